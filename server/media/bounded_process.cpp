#include "server/media/bounded_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr int kWaitSliceMs = 250;
constexpr int kReapMs = 2000;
constexpr int kMallocArenas = 2;
constexpr int kOpenMpThreads = 2;
constexpr int kTreeDepth = 4;

// The processes `pid`'s threads started that are still running.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : file.readAll().split(' '))
            if (const qint64 id = child.trimmed().toLongLong(); id > 0)
                children << id;
    }
    return children;
}
} // namespace

qint64 processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong(); // utime stime
    return ticks * 1000 / qint64(::sysconf(_SC_CLK_TCK));
}

namespace {
// Ends what `pid` started, a few generations deep, before `pid` itself is ended: once their
// parent is gone they would run on outside every limit. `pid` is stopped first, and each child
// before its own are read, so that none starts another between the reading and the kill.
void killDescendants(qint64 pid, int depth = 0)
{
    ::kill(pid_t(pid), SIGSTOP);
    if (depth >= kTreeDepth)
        return;
    for (const qint64 child : childrenOf(pid)) {
        killDescendants(child, depth + 1);
        ::kill(pid_t(child), SIGKILL);
    }
}
} // namespace

qint64 processTreeCpuMs(qint64 pid, int depth)
{
    qint64 total = processCpuMs(pid);
    if (total < 0 || depth >= kTreeDepth)
        return total;
    for (const qint64 child : childrenOf(pid))
        total += std::max<qint64>(0, processTreeCpuMs(child, depth + 1));
    return total;
}

BoundedProcess::BoundedProcess(qint64 cpuSeconds, qint64 dataBytes)
    : cpuSeconds_(cpuSeconds), dataBytes_(dataBytes), parentPid_(::getpid())
{
    // A thread of its own arena each, or one per core, would let what it maps follow the machine.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MALLOC_ARENA_MAX"), QString::number(kMallocArenas));
    environment.insert(QStringLiteral("OMP_NUM_THREADS"), QString::number(kOpenMpThreads));
    setProcessEnvironment(environment);
}

void BoundedProcess::setupChildProcess()
{
    // In the child, between fork and exec.
    const rlimit cpu{rlim_t(cpuSeconds_), rlim_t(cpuSeconds_ + 1)};
    (void)::setrlimit(RLIMIT_CPU, &cpu);
    if (dataBytes_ > 0) {
        const rlimit data{rlim_t(dataBytes_), rlim_t(dataBytes_)};
        (void)::setrlimit(RLIMIT_DATA, &data);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parentPid_)
        ::_exit(127);
}

bool BoundedProcess::waitForEnd(int stallMs)
{
    const qint64 pid = processId();
    qint64 lastCpu = -1;
    QElapsedTimer sinceWork;
    sinceWork.start();
    while (!waitForFinished(kWaitSliceMs)) {
        if (state() == QProcess::NotRunning)
            break;
        const qint64 cpu = processTreeCpuMs(pid);
        if (cpu != lastCpu) {
            lastCpu = cpu;
            sinceWork.restart();
        } else if (sinceWork.elapsed() >= stallMs) {
            stalled_ = true;
            killDescendants(pid);
            kill();
            waitForFinished(kReapMs);
            return false;
        }
    }
    return exitStatus() == QProcess::NormalExit;
}
