#pragma once
#include <QtGlobal>

// How much work one picture decode of a thumbnail may do before it is stopped and refused: a
// picture whose work the header does not announce ends there instead of holding a thread and a
// core for as long as it asks. Counted in CPU time of the decoding thread (10 s by default,
// `KOVA_DECODE_CPU_MS` in tests), never in time on the clock: the same file gets the same answer
// on an idle box and on one whose every core is busy.
class DecodeWorkBound {
public:
    DecodeWorkBound();
    bool spent() const;

private:
    qint64 startNs_;
    qint64 allowedNs_;
};

// CPU time this thread has used, in nanoseconds.
qint64 threadCpuNs();
