#include "platform/samba_backend.h"
#include "platform/json_members.h"
#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/pending_passwords.h"
#include "platform/samba_support.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;
using samba::lower;
using samba::writeIfChanged;

const char* const kRunSubfolders[] = {"lock", "state", "cache", "pid", "ncalrpc", "nss", "winbindd", "usershares"};
const char kGuestAccount[] = "Guest";
constexpr unsigned kUfAccountDisableFlag = 0x2;
constexpr unsigned kDiskTree = 0;
const char kHomesShare[] = "homes";

std::vector<std::string> membersIn(const json& group)
{
    std::vector<std::string> members;
    const auto it = group.find("members");
    if (it != group.end() && it->is_array()) {
        for (const json& member : *it) {
            if (member.is_string())
                members.push_back(member.get<std::string>());
        }
    }
    return members;
}

// System names: the passwd file smbd reads has their lines whoever the household is.
bool systemPasswdName(const SambaLayout& layout, const std::string& name)
{
    for (const std::string& system : {std::string("root"), std::string("nobody"), layout.serviceUser, std::string(kSambaNoOne)}) {
        if (sambaSameName(name, system))
            return true;
    }
    return false;
}

// The names of the disk shares smbd is given. smbd takes a share of a signed-in account's name
// for that account's home, so one name must never be both.
std::vector<std::string> diskShareNames(const json& shareItems)
{
    std::vector<std::string> names;
    for (const json& item : shareItems) {
        const NetShare share = item.is_object() ? shareFromRecord(item) : NetShare();
        if (share.type == kDiskTree && !share.name.empty())
            names.push_back(share.name);
    }
    return names;
}

bool namedIn(const std::vector<std::string>& names, const std::string& name)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string& other) { return sambaSameName(other, name); });
}

// Names SMB refuses that get a passwd line of their own, so that passdb can hold a password
// for them that nobody knows: Samba lets a name it does not know in as a guest, one it knows
// only with its password.
std::vector<SambaAccount> lockedOutAccounts(const SambaLayout& layout, const std::vector<std::string>& leftOut)
{
    std::vector<SambaAccount> out;
    for (const std::string& name : leftOut) {
        if (sambaPasswdNameFits(name) && !systemPasswdName(layout, name))
            out.push_back(SambaAccount{name, sambaRefusedUid(name)});
    }
    return out;
}

// Samba serves a home only where its folder exists, so a missing one is made. A home folder
// that is a link (into another member's home, or out of the storage root) is not his own: smbd
// would serve wherever it leads, so its owner is denied the home and named in `leftOut`.
void keepHomesToTheirOwnFolders(SambaShare* homes, std::vector<std::string>* leftOut)
{
    std::vector<std::string> linked;
    for (const std::string& reader : homes->readers) {
        const std::string folder = homes->path + "/" + reader;
        ::mkdir(folder.c_str(), 0755);
        struct stat info;
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            linked.push_back(reader);
    }
    for (const std::string& name : linked) {
        homes->readers.erase(std::remove(homes->readers.begin(), homes->readers.end(), name), homes->readers.end());
        homes->writers.erase(std::remove(homes->writers.begin(), homes->writers.end(), name), homes->writers.end());
        homes->denied.push_back(name);
        if (leftOut)
            leftOut->push_back("home of " + name + ": its folder is a link or no folder");
    }
}

} // namespace

bool SambaBackend::systemAccountName(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return systemPasswdName(layoutLocked(), name) || sambaSameName(name, "kovasmb");
}

SambaLayout SambaBackend::layoutLocked() const
{
    SambaLayout layout;
    layout.folder = folder_;
    layout.runFolder = runFolder_;
    layout.port = port_;
    layout.workgroup = workgroup_;
    layout.address = addressLocked();
    layout.serviceUid = ::geteuid();
    layout.serviceGid = ::getegid();
    const passwd* user = ::getpwuid(layout.serviceUid);
    const group* grp = ::getgrgid(layout.serviceGid);
    layout.serviceUser = user ? user->pw_name : "kovasvc";
    layout.serviceGroup = grp ? grp->gr_name : "kovasvc";
    return layout;
}

bool SambaBackend::writeFilesLocked(bool* changed, Revocation* revoked)
{
    ::mkdir(folder_.c_str(), 0700);
    ::chmod(folder_.c_str(), 0700);
    ::mkdir(runFolder_.c_str(), 0700);
    for (const char* sub : kRunSubfolders)
        ::mkdir(runPath(sub).c_str(), 0755);
    ::mkdir((folder_ + "/log").c_str(), 0755);
    ::mkdir((folder_ + "/private").c_str(), 0700);

    const json state = MachineState::read();
    SambaLayout layout = layoutLocked();
    std::vector<SambaAccount> accounts;
    std::vector<std::string> names;    // enabled accounts: the ones lists may name
    std::vector<std::string> disabled; // kept out of every share, whatever passdb says
    std::vector<std::pair<std::string, std::string>> hashes; // NT hashes the machine holds
    std::vector<std::string> oldPasswords; // set before the machine kept NT hashes
    skipped_.clear();
    leftOutAccounts_.clear();
    std::vector<std::string> leftOut; // names SMB must refuse, whatever password comes
    std::set<std::string> served;     // lower-case
    // A member named like a share is not served: the share is never his home, and his home is
    // never a share. The share stays, since a share of a member's name is refused when made.
    const json shareItems = state.value("shares", json::array());
    const std::vector<std::string> shareNames = diskShareNames(shareItems);
    const json users = state.value("users", json::array());
    for (const json& user : users) {
        if (!user.is_object())
            continue;
        const std::string name = textOf(user, "name");
        const bool enabled = (numberOf(user, "flags", kUfAccountDisableFlag) & kUfAccountDisableFlag) == 0;
        if (sameAccountName(name, kGuestAccount)) {
            layout.guestEnabled = enabled;
            continue;
        }
        if (!markedAccountComment(textOf(user, "comment")))
            continue;
        std::string problem = sambaAccountProblem(name);
        if (problem.empty() && (systemPasswdName(layout, name) || sameAccountName(name, "kovasmb")))
            problem = "name of a system account";
        if (problem.empty() && namedIn(shareNames, name))
            problem = "a share has this name";
        if (!problem.empty()) {
            skipped_.push_back("account " + name + ": " + problem);
            leftOutAccounts_[lower(name)] = problem;
            leftOut.push_back(name);
            continue;
        }
        served.insert(lower(name));
        accounts.push_back(SambaAccount{name, sambaUidForSid(textOf(user, "sid"))});
        accountsByUid_[accounts.back().uid] = lower(name);
        (enabled ? names : disabled).push_back(name);
        if (!textOf(user, "ntHash").empty())
            hashes.emplace_back(name, textOf(user, "ntHash"));
        else
            oldPasswords.push_back(name);
    }
    // A member the machine holds no served account for (it refused the name) is refused too,
    // never taken for a stranger and let in as a guest.
    for (const std::string& name : householdAccounts_) {
        if (served.count(lower(name)) || leftOutAccounts_.count(lower(name)) || sameAccountName(name, kGuestAccount))
            continue;
        leftOutAccounts_[lower(name)] = "no account on the machine";
        leftOut.push_back(name);
    }
    const std::vector<SambaAccount> lockedOut = lockedOutAccounts(layout, leftOut);
    const json groups = state.value("localGroups", json::array());
    std::function<void(const std::string&, int, std::vector<std::string>*)> expand =
        [&](const std::string& groupName, int depth, std::vector<std::string>* out) {
            for (const json& group : groups) {
                if (!group.is_object() || !sameAccountName(textOf(group, "name"), groupName))
                    continue;
                for (const std::string& member : membersIn(group)) {
                    out->push_back(member);
                    if (depth < 3)
                        expand(member, depth + 1, out);
                }
            }
        };
    auto members = [&](const std::string& groupName) {
        std::vector<std::string> out;
        expand(groupName, 0, &out);
        return out;
    };
    // Samba offers a home under the name of every signed-in account with a home folder in the
    // passwd file: only those who may open their home get one.
    std::set<std::string> homeReaders;
    for (const json& item : shareItems) {
        const NetShare share = item.is_object() ? shareFromRecord(item) : NetShare();
        if (share.type != kDiskTree || !sameAccountName(share.name, kHomesShare))
            continue;
        SambaShare homes = sambaShareFor(share, names, members);
        keepHomesToTheirOwnFolders(&homes, nullptr);
        for (const std::string& reader : homes.readers)
            homeReaders.insert(lower(reader));
    }
    // A password passdb does not hold opens nothing.
    const auto markHomes = [&] {
        for (SambaAccount& account : accounts)
            account.home = homeReaders.count(lower(account.name)) > 0 && !stalePasswords_.count(lower(account.name));
    };
    markHomes();
    // A new password the machine could not take yet: the old one must open nothing meanwhile.
    // Those accounts get the password nobody knows (an empty hash here, chosen below).
    const std::set<std::string> pending = pendingPasswords();
    for (auto& hash : hashes) {
        if (pending.count(lower(hash.first)))
            hash.second.clear();
    }
    hashes.emplace_back(kSambaNoOne, std::string());
    // Every name left out that passwd holds gets that password in passdb; the guest's own name,
    // and the names passwd cannot hold, the username map makes kSambaNoOne.
    std::vector<std::string> mapped;
    for (const std::string& name : leftOut) {
        if (sameAccountName(name, kSambaNoOne))
            continue;
        if (sambaPasswdNameFits(name) && !sameAccountName(name, "nobody"))
            hashes.emplace_back(name, std::string());
        else
            mapped.push_back(name);
    }
    // pdbedit needs the account files and smb.conf; an account whose password passdb does not
    // hold yet is kept out of every share, so its old password opens nothing.
    const auto passwdText = [&] {
        std::vector<SambaAccount> passwdAccounts = accounts;
        passwdAccounts.insert(passwdAccounts.end(), lockedOut.begin(), lockedOut.end());
        return nssPasswdText(layout, passwdAccounts);
    };
    bool ok = writeIfChanged(runPath("nss/passwd"), passwdText(), 0600, changed);
    ok = writeIfChanged(runPath("nss/group"), nssGroupText(layout), 0600, changed) && ok;
    ok = writeIfChanged(runPath("usermap"), usernameMapText(mapped), 0600, changed) && ok;
    ok = writeIfChanged(confPath(), smbConfText(layout), 0644, changed) && ok;
    bool copied = false;
    writeIfChanged(folder_ + "/smb.conf", smbConfText(layout), 0644, &copied);
    stalePasswords_.clear();
    staleReasons_.clear();
    if (passdbFollowsLocked())
        stalePasswords_ = syncPasswordsLocked(hashes, oldPasswords, disabled);
    for (const auto& hash : hashes) {
        if (pending.count(lower(hash.first))) {
            stalePasswords_.insert(lower(hash.first));
            staleReasons_.emplace(lower(hash.first), "a new password has not reached the machine yet");
        }
    }
    // The homes follow what passdb holds now: an account it took just now has his home at once,
    // one it refused none.
    markHomes();
    ok = writeIfChanged(runPath("nss/passwd"), passwdText(), 0600, changed) && ok;
    for (auto it = names.begin(); it != names.end();) {
        if (stalePasswords_.count(lower(*it))) {
            disabled.push_back(*it);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<SambaShare> shares;
    for (const json& item : shareItems) {
        if (!item.is_object())
            continue;
        const NetShare share = shareFromRecord(item);
        if (share.type != kDiskTree || share.name.empty())
            continue;
        // The guest's, root's or the service's name would stand for that account too.
        if (systemPasswdName(layout, share.name)) {
            skipped_.push_back(share.name + ": name of a system account");
            continue;
        }
        SambaShare served = sambaShareFor(share, names, members);
        served.denied.insert(served.denied.end(), disabled.begin(), disabled.end());
        if (served.ownFolders)
            keepHomesToTheirOwnFolders(&served, &skipped_);
        shares.push_back(served);
    }
    const std::string sharesText = sharesConfText(shares, layout.serviceUser, layout.serviceGroup, &skipped_);
    ok = writeIfChanged(runPath("shares.conf"), sharesText, 0644, changed) && ok;
    if (skipped_ != skippedTold_) {
        for (const std::string& line : skipped_)
            report(Level::Warning, "left out " + line);
        skippedTold_ = skipped_;
    }

    // What the files now grant, against what they granted before.
    std::map<std::string, ShareGrant> grants;
    for (const SambaShare& share : shares) {
        const std::string prefix = share.name + ": ";
        if (std::any_of(skipped_.begin(), skipped_.end(),
                        [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }))
            continue; // not served
        ShareGrant grant;
        grant.path = share.path;
        for (const std::string& name : share.readers)
            grant.readers.insert(lower(name));
        for (const std::string& name : share.writers)
            grant.writers.insert(lower(name));
        if (share.open) {
            for (const std::string& name : names) {
                grant.readers.insert(lower(name));
                grant.writers.insert(lower(name));
            }
        }
        if (share.guestOk) {
            grant.readers.insert("nobody");
            if (share.open)
                grant.writers.insert("nobody");
        }
        for (const std::string& name : share.denied) {
            grant.readers.erase(lower(name));
            grant.writers.erase(lower(name));
        }
        grants[lower(share.name)] = grant;
    }
    std::set<std::string> enabledAccounts;
    for (const std::string& name : names)
        enabledAccounts.insert(lower(name));
    if (revoked && granted_) {
        for (const std::string& name : grantedAccounts_) {
            if (!enabledAccounts.count(name))
                revoked->accounts.insert(name);
        }
        for (const auto& old : grants_) {
            const auto now = grants.find(old.first);
            std::set<std::string> lost;
            if (now == grants.end() || now->second.path != old.second.path) {
                lost = old.second.readers;
            } else {
                for (const std::string& name : old.second.readers) {
                    if (!now->second.readers.count(name))
                        lost.insert(name);
                }
                for (const std::string& name : old.second.writers) {
                    if (!now->second.writers.count(name))
                        lost.insert(name);
                }
            }
            if (!lost.empty())
                revoked->shares[old.first].insert(lost.begin(), lost.end());
        }
    }
    if (ok) {
        grants_ = std::move(grants);
        grantedAccounts_ = std::move(enabledAccounts);
        granted_ = true;
    }
    return ok;
}

} // namespace platform
