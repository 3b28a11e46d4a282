/*
 * Delivers SIGINT, SIGHUP and SIGTERM to a handler on an ordinary thread. The signal handler just
 * writes the signal number into a pipe; a detached thread reads it and calls the current handler.
 * When there is no handler or it returns false, that thread restores the default action and raises
 * the signal again.
 */
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

const int kSignals[] = {SIGINT, SIGHUP, SIGTERM};

std::atomic<ConsoleCtrlHandler> currentHandler{nullptr};
std::atomic<int> signalWriteFd{-1};

void onSignal(int sig)
{
    // write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    const ssize_t written = ::write(signalWriteFd.load(), &byte, 1);
    (void)written;
    errno = savedErrno;
}

unsigned eventFor(int sig)
{
    switch (sig) {
    case SIGINT: return kCtrlCEvent;
    case SIGHUP: return kCtrlCloseEvent;
    default: return kCtrlShutdownEvent;
    }
}

void restoreDefault(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

// The watcher lives as long as the process; it only ever blocks in read().
void watchSignals(int readFd)
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const ConsoleCtrlHandler handler = currentHandler.load();
        if (handler && handler(eventFor(byte)))
            continue;
        restoreDefault(byte);
        ::raise(byte);
    }
}

bool startWatcher()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    signalWriteFd.store(fds[1]);
    std::thread(watchSignals, fds[0]).detach();
    return true;
}

} // namespace

bool setConsoleCtrlHandler(ConsoleCtrlHandler handler)
{
    // One pipe and one thread serve the whole process; a failed start is remembered, so later
    // calls return false too.
    static std::once_flag once;
    static bool watching = false;
    std::call_once(once, [] { watching = startWatcher(); });
    if (!watching)
        return false;
    // Stored before the actions are installed, so the first signal already finds it.
    currentHandler.store(handler);
    for (int sig : kSignals) {
        if (!handler) {
            restoreDefault(sig);
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
    return true;
}

} // namespace platform
