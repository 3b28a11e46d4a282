/*
 * Holds the one process-wide set of direct path hooks behind a mutex and supplies the defaults
 * used until another set is installed. Callers fetch the current set through the accessor and call
 * its virtual methods, so the session code needs no check for a missing direct path.
 */
#include "relay/tunnel/direct_path_hooks.h"

#include <mutex>

namespace portix {
namespace {
// Threads that end after main may still ask for the hooks: never destroyed.
std::mutex& hooksMutex = *new std::mutex;
std::shared_ptr<DirectPathHooks>& installedHooks()
{
    static auto* hooks = new std::shared_ptr<DirectPathHooks>(std::make_shared<DirectPathHooks>());
    return *hooks;
}
} // namespace

bool DirectPathHooks::start(DirectFrameCallback, DirectClosedCallback) { return false; }
int DirectPathHooks::localUdpPort() const { return 0; }
void DirectPathHooks::setPunchKey(const std::string&) {}
void DirectPathHooks::onPeer(const uint8_t*, uint16_t) {}
void DirectPathHooks::setRendezvous6(const std::string&) {}
void DirectPathHooks::stop() {}
std::shared_ptr<Tunnel> DirectPathHooks::activeTunnel() const { return nullptr; }
std::string DirectPathHooks::transportStats() const { return std::string(); }
std::string DirectPathHooks::routerStatusText() const { return std::string(); }
void DirectPathHooks::startRouterIfIdle() {}
void DirectPathHooks::wakeRouter(const std::string&) {}

DirectPathHooks& directPath()
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    return *installedHooks();
}

void setDirectPathHooks(std::shared_ptr<DirectPathHooks> hooks)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    // Null puts the do-nothing defaults back, so the stored pointer is never null and directPath
    // can dereference it without a test.
    installedHooks() = hooks ? std::move(hooks) : std::make_shared<DirectPathHooks>();
}

} // namespace portix
