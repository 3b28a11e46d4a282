#pragma once
#include <QProcess>

// A child that decodes for a thumbnail (the still worker, a frame grab, a probe), bounded by the
// work it does rather than by time on the clock, and by the memory it may hold: the kernel stops
// it past its CPU time (RLIMIT_CPU) and refuses it private writable memory (heap, anonymous maps,
// thread stacks: RLIMIT_DATA) past `dataBytes`, so a file that needs more than the child is
// charged fails its allocation in the child. It dies with the service. Its allocator keeps two
// arenas and OpenMP two threads whatever the cores, so the same file gets the same answer on an
// idle box and on a busy one, on a small machine and on a large one.
class BoundedProcess : public QProcess {
public:
    BoundedProcess(qint64 cpuSeconds, qint64 dataBytes);

    // Waits for the child to end. One that does no work at all for `stallMs` (it waits on
    // something, it is not decoding; the work of processes it started counts as its own) is
    // killed, and what it started with it; one still there after its CPU time is ended too. True
    // when it ended by itself.
    bool waitForEnd(int stallMs);
    // Whether `waitForEnd` ended it for doing no work.
    bool stalled() const { return stalled_; }

protected:
    void setupChildProcess() override;

private:
    qint64 cpuSeconds_;
    qint64 dataBytes_;
    qint64 parentPid_;
    bool stalled_ = false;
};

// What a decoding child holds beside what its data limit counts: its program's and libraries'
// pages read from their files and its main stack (ffmpeg about 16 MiB at its peak, the still
// worker about 20).
constexpr qint64 kChildResidentBytes = qint64(24) << 20;
// The decode budget's charge of a child whose data limit is `dataBytes`: what it may hold at most.
constexpr qint64 chargeOfDataLimit(qint64 dataBytes) { return dataBytes + kChildResidentBytes; }
// The data limit of a child charged `charge`.
constexpr qint64 dataLimitOfCharge(qint64 charge) { return charge - kChildResidentBytes; }

// The CPU time a process has used, in milliseconds; -1 when it cannot be read.
qint64 processCpuMs(qint64 pid);
// The same with the processes it started and theirs (a few generations deep): a child that
// only waits for a program it started does the work through it.
qint64 processTreeCpuMs(qint64 pid, int depth = 0);
