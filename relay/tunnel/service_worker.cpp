/*
 * Runs relay sessions one after another while the identity file grants an authorization and no
 * process stop is requested. The worker loop reads the identity, looks up a relay for it, builds a
 * fresh configuration and blocks in a session, while a second thread rereads the identity and
 * closes the session when it changes. Waits are cut into short slices so that a stop request is
 * noticed soon. A separate routine renews the inbound UDP firewall rule.
 */
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/directory_watch.h"
#include "relay/tunnel/relay_lookup.h"
#include "relay/tunnel/relay_session.h"
#include "relay/tunnel/service_host.h"
#include "relay/tunnel/stop_flags.h"

#include "platform/firewall.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace portix {
namespace {

constexpr int kSliceMs = 200;
constexpr int kIdleWaitMs = 5000;
constexpr int kRetryWaitMs = 30000;
constexpr int kWatchPeriodMs = 5000;
constexpr int kSettleMs = 300;
const char kFirewallRuleName[] = "LUMO portix_client UDP";

// Waits up to ms in short slices; true when a change notification ended the wait.
bool waitSliced(DirectoryWatch& watch, int ms, const std::atomic<bool>* done = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Checked before each slice, so a stop or a finished session ends a 5000 ms wait within
        // about 200 ms.
        if (stopRequested() || (done && done->load()))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (watch.wait(static_cast<int>(std::min<long long>(left, kSliceMs))))
            return true;
    }
}

// An unreadable file counts as unchanged, so a momentary read failure does not end a running
// session; a file that is not present counts as changed.
bool identityUnchanged(const RelayIdentity& identity)
{
    RelayIdentity now;
    const int result = readIdentityFile(now);
    if (result == kIdentityUnreadable)
        return true;
    return result == kIdentityPresent && now == identity;
}

void waitForIdentityChange(DirectoryWatch& watch, const RelayIdentity& identity, int ms)
{
    const auto start = std::chrono::steady_clock::now();
    while (!stopRequested()) {
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (passed >= ms)
            return;
        // The result is ignored because the file is reread after a notification and a timeout
        // alike. With 28000 of 30000 ms passed, this wait is 2000 ms instead of 5000.
        waitSliced(watch, static_cast<int>(std::min<long long>(ms - passed, kWatchPeriodMs)));
        if (!identityUnchanged(identity))
            return;
    }
}

void watchIdentity(const RelayIdentity& identity, const std::atomic<bool>& done)
{
    DirectoryWatch watch(dataDir());
    // A change made before the watch began is seen by a first look, not 5 s later.
    bool looked = false;
    while (!done.load() && !stopRequested()) {
        if (looked)
            waitSliced(watch, kWatchPeriodMs, &done);
        looked = true;
        if (done.load() || stopRequested())
            return;
        if (identityUnchanged(identity))
            continue;
        // A writer may still be busy with the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        // Looks again after the pause, so a file that was only briefly missing or half written
        // does not close the session.
        if (identityUnchanged(identity))
            continue;
        RelayIdentity now;
        closeRelaySession(readIdentityFile(now) != kIdentityPresent ? "authorization removed" : "authorization changed");
        return;
    }
}

void runSession(const RelayIdentity& identity, const PortixClientCfg& cfg)
{
    if (cfg.kovaId.empty())
        logInfo("[client] auth-sn.json has no kovaId; registering by serial only");
    applyClientConfig(cfg);
    std::atomic<bool> done{false};
    std::thread watcher([&identity, &done] { watchIdentity(identity, done); });
    runRelaySession();
    done.store(true);
    // The thread uses identity and done by reference, so it must end before they go out of scope.
    watcher.join();
}

} // namespace

void requestStop()
{
    // The flag goes up before the session ends; otherwise the worker could return from the
    // session, see no stop and begin another.
    markStopRequested();
    stopRelaySession();
}

void serviceWorker(const ConfigLoader& loader)
{
    DirectoryWatch watch(dataDir());
    bool idleLogged = false;
    while (!stopRequested()) {
        RelayIdentity identity;
        if (readIdentityFile(identity) != kIdentityPresent) {
            if (!idleLogged)
                logInfo("[client] no authorization in data\\auth-sn.json, relay idle");
            idleLogged = true;
            waitSliced(watch, kIdleWaitMs);
            continue;
        }
        idleLogged = false;
        std::string host;
        int port = 0;
        if (!lookupRelay(identity.authSn, host, port)) {
            waitForIdentityChange(watch, identity, kRetryWaitMs);
            continue;
        }
        writeRuntimeConfig(identity.authSn, host, port);
        PortixClientCfg cfg;
        loader(cfg);
        // Set after the loader has run, so the identity and the relay just looked up win over
        // whatever it put in these four fields.
        cfg.authSn = identity.authSn;
        cfg.kovaId = identity.kovaId;
        cfg.server = host;
        cfg.ctlPort = port;
        if (cfg.isComplete()) {
            runSession(identity, cfg);
        } else {
            logError("[client] relay target is not configured, retry in 30s");
            waitForIdentityChange(watch, identity, kRetryWaitMs);
        }
    }
}

void ensureFirewallRule()
{
    const std::string program = modulePath();
    if (program.empty())
        return;
    // Old rules of this name go first, so repeated calls do not pile up duplicates and the new
    // rule carries the current program path.
    platform::Firewall::removeRules(kFirewallRuleName);
    platform::FirewallRule rule;
    rule.name = kFirewallRuleName;
    rule.protocol = platform::kFirewallProtocolUdp;
    rule.program = program;
    const unsigned code = platform::Firewall::addRule(rule);
    if (code == 0)
        logInfo("[p2p] firewall allows inbound UDP");
    else
        logError("[p2p] firewall rule not added (" + std::to_string(code) + "), inbound hole punch will be dropped");
}

} // namespace portix
