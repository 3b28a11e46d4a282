#include "common/crash_point.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

void crashPointForTests(const char* point)
{
    const char* wanted = std::getenv("KOVA_CRASH_AT");
    if (!wanted)
        return;
    const size_t length = std::strlen(point);
    if (std::strncmp(wanted, point, length) != 0)
        return;
    if (wanted[length] == '\0')
        ::kill(::getpid(), SIGKILL);
    if (wanted[length] != '@')
        return;
    // One batch's point at a time in a test: one count does.
    static std::atomic<long> reached{0};
    if (++reached >= std::atol(wanted + length + 1))
        ::kill(::getpid(), SIGKILL);
}
