#include "common/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

void crashPointForTests(const char* point)
{
    const char* wanted = std::getenv("KOVA_CRASH_AT");
    if (wanted && std::strcmp(wanted, point) == 0)
        ::kill(::getpid(), SIGKILL);
}
