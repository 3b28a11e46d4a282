#pragma once
#include <QtGlobal>

// How fast a connection takes the answers handed to it: tells a reader that keeps its answers
// waiting while more of its requests wait behind them (a pipelining client reading a kilobyte a
// second holds its place for hours) from one that keeps up. While answers wait, after a first
// window of 10 s it must take at least 4 KiB a second over each window of 10 s
// (`KOVA_READER_PACE_MS="<window>"` shortens the windows in tests). Kept per connection.
class ReaderPace {
public:
    // `bytes` of an answer were handed to the socket; `queued` of all handed still wait for the kernel.
    void handed(qint64 bytes, qint64 queued, qint64 nowMs);
    // Every byte handed reached the kernel and no request waits behind: the reader keeps up.
    void caughtUp() { sinceMs_ = -1; }
    // Answers have waited for a window or more and the reader took less than the pace asks
    // (a window on pace starts the next one).
    bool behind(qint64 queued, qint64 nowMs);
    // Since when answers wait on the reader; -1 when they do not.
    qint64 waitingSinceMs() const { return sinceMs_; }

private:
    qint64 handed_ = 0;
    qint64 sinceMs_ = -1;
    qint64 takenAtWindowStart_ = 0;
};
