#pragma once
#include <QProcess>

// A child that decodes for a thumbnail (the still worker, a frame grab), bounded by the work it
// does rather than by time on the clock: the kernel stops it past its CPU time (RLIMIT_CPU) and
// past its address space (RLIMIT_AS, when given), and it dies with the service. So the same file
// gets the same answer on an idle box and on a busy one.
class BoundedProcess : public QProcess {
public:
    BoundedProcess(qint64 cpuSeconds, qint64 addressSpaceBytes);

    // Waits for the child to end. One that does no work at all for `stallMs` (it waits on
    // something, it is not decoding) is killed, as is one still there after its CPU time.
    // True when it ended by itself.
    bool waitForEnd(int stallMs);
    // Whether `waitForEnd` ended it for doing no work.
    bool stalled() const { return stalled_; }

protected:
    void setupChildProcess() override;

private:
    qint64 cpuSeconds_;
    qint64 addressSpaceBytes_;
    qint64 parentPid_;
    bool stalled_ = false;
};

// The CPU time a process has used, in milliseconds; -1 when it cannot be read.
qint64 processCpuMs(qint64 pid);
