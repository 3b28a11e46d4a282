#include "relay/direct/direct_path.h"
#include "relay/tunnel/service_host.h"

#include <malloc.h>

namespace {
// Frames are allocated and freed by different threads at a high rate; without a trim
// threshold the allocator hands pages back and faults them in again all the time.
constexpr int kTrimThresholdBytes = 32 * 1024 * 1024;
} // namespace

int main(int argc, char** argv)
{
    ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    portix::installDirectPath();
    return portix::portixMain(argc, argv);
}
