#include "platform/samba_backend.h"
#include "platform/json_members.h"
#include "platform/samba_process.h"
#include "platform/samba_support.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace platform {

using namespace samba;
using nlohmann::json;

void SambaBackend::applyLocked(bool changed, const Revocation& revoked)
{
    if (pid_ <= 0 || !childAliveLocked())
        return;
    // New connections read changed files themselves; the signal makes running ones look too.
    if (changed)
        ::kill(pid_, SIGHUP);
    endConnectionsLocked(revoked);
}

void SambaBackend::endConnectionsLocked(const Revocation& revoked)
{
    if (revoked.empty() || pid_ <= 0)
        return;
    // Sessions and tree connects, each asked alone: listing locks too walks every share entry,
    // which is what crashes under load.
    std::string text;
    std::string shares;
    const bool listed = runTool({"smbstatus", "-s", confPath(), "--json", "-b"}, std::string(), &text) &&
                        runTool({"smbstatus", "-s", confPath(), "--json", "-S"}, std::string(), &shares);
    json status = listed ? json::parse(text, nullptr, false) : json();
    const json tconList = listed ? json::parse(shares, nullptr, false) : json();
    if (status.is_object() && tconList.is_object())
        status["tcons"] = tconList.value("tcons", json::object());
    else
        status = json();
    if (!status.is_object()) {
        report(true, "smbstatus failed (" + lastLines(text) + "); ending the connections that lost rights share by share");
        endConnectionsBlindLocked(revoked);
        return;
    }
    std::map<std::string, std::string> userOfSession; // session id -> lower-case user
    std::map<int, std::string> doomed;                // connection -> why
    const json sessions = status.value("sessions", json::object());
    for (const auto& item : sessions.items()) {
        if (!item.value().is_object())
            continue;
        std::string user = lower(textOf(item.value(), "username"));
        const json uid = item.value().value("uid", json());
        if (uid.is_number_unsigned() || uid.is_number_integer()) {
            const auto known = accountsByUid_.find(uid.get<unsigned>());
            if (known != accountsByUid_.end())
                user = known->second;
        }
        userOfSession[textOf(item.value(), "session_id")] = user;
        if (revoked.accounts.count(user) && pidOf(item.value()) > 0)
            doomed[pidOf(item.value())] = user + " may no longer log on";
    }
    const json tcons = status.value("tcons", json::object());
    for (const auto& item : tcons.items()) {
        if (!item.value().is_object())
            continue;
        const std::string user = userOfSession[textOf(item.value(), "session_id")];
        std::string share = lower(textOf(item.value(), "service"));
        // A home is served under its owner's name.
        if (!grants_.count(share) && !revoked.shares.count(share) && share == user)
            share = "homes";
        const auto lost = revoked.shares.find(share);
        if (lost != revoked.shares.end() && lost->second.count(user) && pidOf(item.value()) > 0)
            doomed[pidOf(item.value())] = user + " lost rights on " + share;
    }
    for (const auto& connection : doomed) {
        std::string output;
        if (runTool({"smbcontrol", "-s", confPath(), std::to_string(connection.first), "shutdown"}, std::string(),
                    &output))
            report(false, "ended connection " + std::to_string(connection.first) + ": " + connection.second);
        else
            report(true, "could not end connection " + std::to_string(connection.first) + " (" + connection.second +
                             "): " + lastLines(output));
    }
    // The change is done when they are gone: a request that took rights away answers after.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (const auto& connection : doomed) {
        while (!processGone(connection.first) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SambaBackend::endConnectionsBlindLocked(const Revocation& revoked)
{
    // Without knowing who holds which connection, every connection to a share where someone
    // lost rights ends (the others connect again at once), and so do those to every share the
    // revoked accounts reach, their homes included (served under their names).
    std::set<std::string> shares;
    for (const auto& share : revoked.shares)
        shares.insert(share.first);
    for (const std::string& account : revoked.accounts) {
        for (const auto& share : grants_) {
            if (share.second.readers.count(account))
                shares.insert(share.first);
        }
    }
    // A disabled or deleted account is on no list now: what it held is in `shares` already.
    if (shares.count("homes")) {
        for (const std::string& account : revoked.accounts)
            shares.insert(account);
        for (const std::string& account : revoked.shares.count("homes") ? revoked.shares.at("homes") : std::set<std::string>())
            shares.insert(account);
    }
    for (const std::string& share : shares) {
        std::string output;
        if (runTool({"smbcontrol", "-s", confPath(), "smbd", "close-share", share}, std::string(), &output))
            report(false, "closed every connection to " + share);
        else
            report(true, "could not close the connections to " + share + ": " + lastLines(output));
    }
}

} // namespace platform
