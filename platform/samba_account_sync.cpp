/*
 * Keeps Samba's password database in step with the machine's accounts and answers why an account
 * or its home folder is not served. A change to an account takes mutex_, rewrites the files, then
 * hands applyLocked the accounts whose connections must end. syncPasswordsLocked turns the account
 * lists into wanted entries, and syncPassdbLocked compares them with the cache passdb_ and runs
 * pdbedit for the differences. The cache counts only while passdbKnown_ is true; a failed run
 * clears that flag, which forces a new listing. Account names are put in lower case before they
 * key a map or set.
 */
#include "platform/samba_backend.h"
#include "platform/local_accounts.h"
#include "platform/nt_hash.h"
#include "platform/samba_support.h"

#include <algorithm>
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
    // Runs even when the write failed: sessions opened with the old password must end whether or
    // not passdb took the new one.
    applyLocked(changed, revoked);
    return written && !stalePasswords_.count(lower(account));
}

bool SambaBackend::passwordMirrored(const std::string& account, std::string* why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return true;
    // Not looked at yet in this run, or behind: try (again) now.
    if (!granted_ || stalePasswords_.count(lower(account)))
        refreshLocked();
    // Read after the retry above, so the reason describes the present state. An account that is
    // merely left out gives false with an empty reason here; accountProblem tells that one.
    if (why)
        *why = refusalLocked(account);
    return !stalePasswords_.count(lower(account)) && !leftOutAccounts_.count(lower(account));
}

std::string SambaBackend::passwordRefusal(const std::string& account) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return activeLocked() ? refusalLocked(account) : std::string();
}

std::string SambaBackend::refusalLocked(const std::string& account) const
{
    // The stale set decides, not the reason map: syncPassdbLocked adds reasons but does not erase
    // them, so a reason may outlast the failure it describes.
    if (!stalePasswords_.count(lower(account)))
        return std::string();
    const auto reason = staleReasons_.find(lower(account));
    return reason == staleReasons_.end() ? "the password database does not hold it" : reason->second;
}

std::string SambaBackend::homeProblem(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return std::string();
    if (!granted_)
        refreshLocked();
    const auto homes = grants_.find("homes");
    // A written homes share settles the answer by its readers alone; the skipped list matters only
    // when there is no such share.
    if (homes != grants_.end())
        return homes->second.readers.count(lower(account)) ? std::string() : "not on the lists of homes";
    // Skipped entries start with the share's name: "homes: path is a link" is answered as "homes
    // left out: path is a link".
    const std::string prefix = "homes: ";
    for (const std::string& line : skipped_) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return "homes left out: " + line.substr(prefix.size());
    }
    return "no homes share";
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

namespace {

// Accepts lower case only, so a hash must go through lower() first, as listPassdbLocked does.
bool isNtHash(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

bool SambaBackend::listPassdbLocked()
{
    // smbpasswd lines: name:uid:LM hash:NT hash:[flags]:LCT-...:
    std::string listing;
    passdb_.clear();
    passdbKnown_ = runTool({"pdbedit", "-s", confPath(), "-L", "-w"}, std::string(), &listing);
    std::istringstream lines(listing);
    for (std::string line; passdbKnown_ && std::getline(lines, line);) {
        // Empty fields between two colons are kept, so the positions hold: "bob:1001:LM:NT:[UD
        // ]:LCT-0:" gives the NT hash as field 3 and "[UD ]" as field 4. The flags are cut before
        // the bracket, and the D in them marks the account disabled.
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');)
            fields.push_back(field);
        if (fields.size() > 4) {
            const std::string flags = fields[4].substr(0, fields[4].find(']'));
            passdb_[lower(fields[0])] = PassdbEntry{lower(fields[3]), flags.find('D') != std::string::npos};
        }
    }
    if (!passdbKnown_)
        passdb_.clear();
    return passdbKnown_;
}

void SambaBackend::chooseLockedHashLocked()
{
    // Once chosen, the hash stays until attach() clears it. Changing it in between would make the
    // first passwords derived from it unrecognisable.
    if (!lockedHash_.empty())
        return;
    const auto held = passdb_.find(lower(kSambaNoOne));
    if (held != passdb_.end() && isNtHash(held->second.ntHash)) {
        lockedHash_ = held->second.ntHash;
        return;
    }
    // Each byte gives one hex digit; 256 is a multiple of 16, so the remainder favours no digit. A
    // byte of 0x3A, for example, gives 58 % 16 = 10, the digit "a".
    std::ifstream source("/dev/urandom", std::ios::binary);
    for (int k = 0; k < 32 && source; ++k)
        lockedHash_ += "0123456789abcdef"[static_cast<unsigned char>(source.get()) % 16];
    if (lockedHash_.size() != 32)
        lockedHash_ = std::string(32, 'f');
}

// The result is itself used as password text, so passdb ends up holding the NT hash of this hash.
// The same locked hash and name always give the same text, which lets holdsPasswordLocked
// recognise the entry without storing anything.
std::string SambaBackend::firstPasswordLocked(const std::string& account) const
{
    return lower(ntHash(lockedHash_ + ":" + lower(account)));
}

bool SambaBackend::holdsLocked(const WantedPassword& account) const
{
    const auto it = passdb_.find(lower(account.name));
    // An account whose hash the machine does not keep has nothing to be added with, so its absence
    // from passdb counts as in step.
    if (it == passdb_.end())
        return account.keepsItsPassword;
    return it->second.disabled == account.entry.disabled && holdsPasswordLocked(account);
}

bool SambaBackend::holdsPasswordLocked(const WantedPassword& account) const
{
    const auto it = passdb_.find(lower(account.name));
    if (it == passdb_.end())
        return false;
    const std::string& held = it->second.ntHash;
    if (account.keepsItsPassword || held == lower(account.entry.ntHash))
        return true;
    // The first password of an account refused over SMB is as unknown as the locked one.
    return account.entry.ntHash == lockedHash_ && !sameAccountName(account.name, kSambaNoOne) &&
           held == lower(ntHash(firstPasswordLocked(account.name)));
}

std::set<std::string> SambaBackend::syncPasswordsLocked(const std::vector<std::pair<std::string, std::string>>& hashes,
                                                        const std::vector<std::string>& oldPasswords,
                                                        const std::vector<std::string>& disabled)
{
    // The locked hash must exist before the wanted entries are built, because it stands in for
    // empty hashes. passdb is listed first so that the no-one account's present hash can be taken
    // over.
    if (lockedHash_.empty()) {
        if (!passdbKnown_)
            listPassdbLocked();
        chooseLockedHashLocked();
    }
    std::set<std::string> disabledNames;
    for (const std::string& name : disabled)
        disabledNames.insert(lower(name));
    std::vector<WantedPassword> wanted;
    for (const auto& hash : hashes) {
        const bool off = disabledNames.count(lower(hash.first)) > 0;
        wanted.push_back(WantedPassword{hash.first, PassdbEntry{hash.second.empty() ? lockedHash_ : hash.second, off}});
    }
    // The empty hash never reaches pdbedit: syncPassdbLocked skips such an account when passdb
    // lacks it, and holdsPasswordLocked accepts whatever hash it has otherwise.
    for (const std::string& name : oldPasswords)
        wanted.push_back(WantedPassword{name, PassdbEntry{std::string(), disabledNames.count(lower(name)) > 0}, true});
    return syncPassdbLocked(wanted);
}

std::set<std::string> SambaBackend::syncPassdbLocked(const std::vector<WantedPassword>& wanted)
{
    std::set<std::string> stale;
    auto held = [&](const WantedPassword& account) { return holdsLocked(account); };
    if (wanted.empty() || (passdbKnown_ && std::all_of(wanted.begin(), wanted.end(), held)))
        return stale;
    // Only this service writes passdb: listed at a start and after a run that failed, it is
    // known from what was written since.
    if (!passdbKnown_)
        listPassdbLocked();
    bool failed = false;
    for (const WantedPassword& account : wanted) {
        const std::string name = lower(account.name);
        if (passdbKnown_ && held(account))
            continue;
        if (passdbKnown_ && account.keepsItsPassword && !passdb_.count(name))
            continue;
        // When the listing failed, every wanted account becomes stale with this reason, and
        // nothing is written over a state that is not known.
        bool ok = passdbKnown_;
        std::string failure = ok ? std::string() : "pdbedit could not list the password database";
        if (ok && !passdb_.count(name)) {
            // pdbedit adds an account only with a password: one nobody knows, derived from the
            // locked hash, so that a refused account needs nothing more (and is known again
            // after a restart), and a member's is replaced below.
            const std::string first = firstPasswordLocked(account.name);
            ok = runPdbedit({"-a", "-t", "--user=" + account.name}, first + "\n" + first + "\n", "add " + account.name,
                            &failure);
            // The cache follows each successful write at once, so the checks below see the new
            // entry: enabled, with the first password.
            if (ok)
                passdb_[name] = PassdbEntry{lower(ntHash(first)), false};
        }
        // A member just added still has the first password and gets its real hash here. An account
        // wanted with the locked hash already passes, except the no-one account: it must hold the
        // locked hash itself, since chooseLockedHashLocked reads it back from there after a
        // restart.
        if (ok && !holdsPasswordLocked(account)) {
            ok = runPdbedit({"--user=" + account.name, "--set-nt-hash=" + account.entry.ntHash}, std::string(),
                            "set the password of " + account.name, &failure);
            if (ok)
                passdb_[name].ntHash = lower(account.entry.ntHash);
        }
        // One refused account does not stop the others; only its own flag step is skipped.
        if (!ok) {
            stale.insert(name);
            staleReasons_[name] = failure;
            failed = true;
            continue;
        }
        // The files keep a disabled account out of every share first, whether or not passdb
        // takes the flag; pdbedit sets only [NDHLX], and "[]" clears them.
        if (passdb_[name].disabled != account.entry.disabled) {
            // A flag that could not be set does not make the account stale, since its password is
            // held. It still counts as a failure, so passdb is listed again.
            if (runPdbedit({"-r", "--user=" + account.name, "-c", account.entry.disabled ? "[D]" : "[]"}, std::string(),
                           (account.entry.disabled ? "disable " : "enable ") + account.name))
                passdb_[name].disabled = account.entry.disabled;
            else
                failed = true;
        }
    }
    // What a failed run left is not known: the next change lists passdb again and retries.
    if (failed)
        passdbKnown_ = false;
    // stalePasswords_ still holds the earlier result here, as this method only returns the new
    // set. The summary is therefore told when the set of names changes, not again at each retry
    // with the same names.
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
    // The files and passdb's flag follow machine.json.
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    // Disabling ends the account's connections outright; enabling names none to end.
    if (disabled)
        revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

void SambaBackend::accountDeleted(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    // Also while SMB is off: a later member of that name must never find the old entry.
    if (!runTool({"pdbedit", "-s", confPath(), "-x", "--user=" + account}, std::string(), nullptr))
        passdbKnown_ = false;
    // Dropped from the cache even when pdbedit failed. The entry may then still exist, but
    // passdbKnown_ is false, so the cache is not relied on before a new listing.
    passdb_.erase(lower(account));
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

// The text in what completes the sentence of the message: "add bob" is told as "pdbedit could not
// add bob: " and the last lines of the tool's output.
bool SambaBackend::runPdbedit(const std::vector<std::string>& arguments, const std::string& input,
                              const std::string& what, std::string* failure)
{
    std::vector<std::string> full{"pdbedit", "-s", confPath()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    std::string output;
    if (runTool(full, input, &output))
        return true;
    const std::string told = "pdbedit could not " + what + ": " + lastLines(output);
    report(true, told);
    if (failure)
        *failure = told;
    return false;
}

} // namespace platform
