#include "relay/direct/direct_path.h"
#include "relay/tunnel/service_host.h"

#include <csignal>
#include <malloc.h>

namespace {
// Frames are allocated and freed by different threads at a high rate; without a trim
// threshold the allocator hands pages back and faults them in again all the time.
constexpr int kTrimThresholdBytes = 32 * 1024 * 1024;
} // namespace

int main(int argc, char** argv)
{
    // OpenSSL writes to its sockets without MSG_NOSIGNAL: a lookup server that closes mid-handshake
    // must end that lookup, not the process. Set before any thread, so every one inherits it.
    std::signal(SIGPIPE, SIG_IGN);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    portix::installDirectPath();
    return portix::portixMain(argc, argv);
}
