/*
 * Both hooks compare the point's name with the start of an environment variable and then look at
 * the character after it, which picks the action and keeps a point from firing when its name only
 * begins a longer one.
 */
#include "common/crash_point.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

void crashPointForTests(const char* point)
{
    const char* wanted = std::getenv("KOVA_CRASH_AT");
    if (!wanted)
        return;
    const size_t length = std::strlen(point);
    if (std::strncmp(wanted, point, length) != 0)
        return;
    // The equal prefix shows that the variable has at least `length` characters, so this index
    // reaches its terminator at the furthest.
    if (wanted[length] == '\0')
        ::kill(::getpid(), SIGKILL);
    if (wanted[length] != '@')
        return;
    // One batch's point at a time in a test: one count does.
    static std::atomic<long> reached{0};
    // With "@3" the first two matching visits count 1 and 2 and go on; the third ends the process.
    if (++reached >= std::atol(wanted + length + 1))
        ::kill(::getpid(), SIGKILL);
}

void pausePointForTests(const char* point)
{
    const char* wanted = std::getenv("KOVA_PAUSE_AT");
    if (!wanted)
        return;
    const size_t length = std::strlen(point);
    if (std::strncmp(wanted, point, length) != 0 || wanted[length] != ':')
        return;
    const std::string folder(wanted + length + 1);
    const std::string reached = folder + "/reached";
    const std::string go = folder + "/go";
    // O_EXCL: of two threads that reach the point, one waits.
    const int made = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0)
        return;
    ::close(made);
    const struct timespec step = {0, 2000000};
    // 60000 steps of 2 ms make the two minutes.
    for (int waited = 0; waited < 60000 && ::access(go.c_str(), F_OK) != 0; ++waited)
        ::nanosleep(&step, nullptr);
}
