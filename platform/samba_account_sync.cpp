#include "platform/samba_backend.h"
#include "platform/samba_support.h"

#include <fstream>
#include <sstream>

namespace platform {

using samba::lastLines;
using samba::lower;
using samba::readText;

bool SambaBackend::passwordSet(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return true;
    bool changed = false;
    Revocation revoked;
    const bool written = writeFilesLocked(&changed, &revoked);
    // Whoever logged on with the old password is logged off.
    revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
    return written && !stalePasswords_.count(lower(account));
}

bool SambaBackend::passwordMirrored(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return true;
    // Not looked at yet in this run, or behind: try (again) now.
    if (!granted_ || stalePasswords_.count(lower(account)))
        refreshLocked();
    return !stalePasswords_.count(lower(account)) && !leftOutAccounts_.count(lower(account));
}

std::string SambaBackend::accountProblem(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return std::string();
    if (!granted_)
        refreshLocked();
    const auto it = leftOutAccounts_.find(lower(account));
    return it == leftOutAccounts_.end() ? std::string() : it->second;
}

std::set<std::string> SambaBackend::syncPasswordsLocked(const std::vector<std::pair<std::string, std::string>>& wanted)
{
    std::set<std::string> stale;
    if (wanted.empty())
        return stale;
    // smbpasswd lines: name:uid:LM hash:NT hash:[flags]:LCT-...:
    std::string listing;
    const bool listed = runTool({"pdbedit", "-s", confPath(), "-L", "-w"}, std::string(), &listing);
    std::map<std::string, std::string> held;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');)
            fields.push_back(field);
        if (fields.size() > 3)
            held[lower(fields[0])] = lower(fields[3]);
    }
    for (const auto& account : wanted) {
        const std::string name = lower(account.first);
        const auto it = held.find(name);
        if (listed && it != held.end() && it->second == lower(account.second))
            continue;
        bool ok = listed;
        if (ok && it == held.end()) {
            // pdbedit adds an account only with a password: a throwaway one, replaced below.
            std::string random;
            std::ifstream source("/dev/urandom", std::ios::binary);
            for (int k = 0; k < 24 && source; ++k)
                random += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(source.get()) % 36];
            ok = runPdbedit({"-a", "-t", "--user=" + account.first}, random + "\n" + random + "\n", "add " + account.first);
        }
        ok = ok && runPdbedit({"--user=" + account.first, "--set-nt-hash=" + account.second}, std::string(),
                              "set the password of " + account.first);
        if (!ok)
            stale.insert(name);
    }
    if (!stale.empty() && stale != stalePasswords_) {
        std::string text;
        for (const std::string& name : stale)
            text += (text.empty() ? "" : ", ") + name;
        report(true, "the password database does not hold the current password of " + text +
                         "; refused over SMB until it does");
    }
    return stale;
}

void SambaBackend::accountFlagsSet(const std::string& account, bool disabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    // The files keep a disabled account out of every share first, whether or not passdb
    // takes the flag.
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    if (!mirroredLocked(account)) {
        applyLocked(changed, revoked);
        return;
    }
    // pdbedit sets only [NDHLX]; "[]" clears them.
    runPdbedit({"-r", "--user=" + account, "-c", disabled ? "[D]" : "[]"}, std::string(),
               (disabled ? "disable " : "enable ") + account);
    if (disabled)
        revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

void SambaBackend::accountDeleted(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    runTool({"pdbedit", "-s", confPath(), "-x", "--user=" + account}, std::string(), nullptr);
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

bool SambaBackend::mirroredLocked(const std::string& account) const
{
    std::string passwd;
    readText(runPath("nss/passwd"), &passwd);
    return passwd.find("\n" + account + ":") != std::string::npos;
}

bool SambaBackend::runPdbedit(const std::vector<std::string>& arguments, const std::string& input,
                              const std::string& what)
{
    std::vector<std::string> full{"pdbedit", "-s", confPath()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    std::string output;
    if (runTool(full, input, &output))
        return true;
    report(true, "pdbedit could not " + what + ": " + lastLines(output));
    return false;
}

} // namespace platform
