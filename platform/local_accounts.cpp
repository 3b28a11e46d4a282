/*
 * Keeps users and groups as two JSON arrays in the machine state and answers account calls, mostly
 * with Windows codes. Reads search the result of seededState, which adds built-in accounts in
 * memory when a section is missing. Changes go through changeAccounts: refusal check, seeding, a
 * lambda that edits the state, then the write. Password changes finish with mirrorPassword and
 * other changes notify SambaBackend, in both cases after the update, so the file server follows
 * what the machine file already holds. Names are compared without regard to case.
 */
#include "platform/local_accounts.h"

#include "platform/json_members.h"
#include "platform/machine_state.h"
#include "platform/nt_hash.h"
#include "platform/pending_passwords.h"
#include "platform/samba_backend.h"
#include "platform/win_error.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;

const char kUsersSection[] = "users";
const char kGroupsSection[] = "localGroups";
const char kMachineDomainSid[] = "S-1-5-21-3623811015-3361044348-30300820";
// The built-in accounts use 500 to 504, so numbers for added users and groups start above them.
constexpr unsigned kFirstUserRid = 1000;

struct WellKnownAccount {
    const char* name;
    const char* sid;
};

// Principals that resolve without being listed as users or groups.
const WellKnownAccount kWellKnownPrincipals[] = {
    {"Everyone", "S-1-1-0"},
    {"ANONYMOUS LOGON", "S-1-5-7"},
    {"Authenticated Users", "S-1-5-11"},
    {"SYSTEM", "S-1-5-18"},
    {"LOCAL SERVICE", "S-1-5-19"},
    {"NETWORK SERVICE", "S-1-5-20"},
};

std::string domainSid(unsigned rid) { return std::string(kMachineDomainSid) + "-" + std::to_string(rid); }

json builtinUser(const char* name, const char* comment, unsigned flags, unsigned privilege, unsigned rid)
{
    return json{{"name", name},   {"comment", comment}, {"flags", flags},     {"privilege", privilege},
                {"passwordAge", 0}, {"homeDir", ""},     {"scriptPath", ""}, {"sid", domainSid(rid)}};
}

json builtinGroup(const char* name, const char* comment, const char* sid, std::vector<std::string> members)
{
    return json{{"name", name}, {"comment", comment}, {"sid", sid}, {"members", members}};
}

// A fresh machine has the usual built-in accounts; a hand-seeded section stays as written.
void seedBuiltinAccounts(json& state)
{
    // Each section is judged on its own: a seeded users array gets no built-in users, yet missing
    // groups are still filled in. An empty array counts as present and stays empty.
    if (!state.contains(kUsersSection) || !state[kUsersSection].is_array()) {
        const unsigned disabled = kUfScript | kUfAccountDisable | kUfNormalAccount | kUfDontExpirePasswd;
        state[kUsersSection] = json::array({
            builtinUser("Administrator", "Built-in account for administering the computer/domain", disabled,
                        kUserPrivAdmin, 500),
            builtinUser("Guest", "Built-in account for guest access to the computer/domain",
                        disabled | kUfPasswdNotReqd, kUserPrivGuest, 501),
            builtinUser("DefaultAccount", "A user account managed by the system.", disabled | kUfPasswdNotReqd,
                        kUserPrivGuest, 503),
            builtinUser("WDAGUtilityAccount",
                        "A user account managed and used by the system for Windows Defender Application Guard scenarios.",
                        kUfScript | kUfAccountDisable | kUfNormalAccount, kUserPrivGuest, 504),
        });
    }
    if (!state.contains(kGroupsSection) || !state[kGroupsSection].is_array()) {
        state[kGroupsSection] = json::array({
            builtinGroup("Administrators", "Administrators have complete and unrestricted access to the computer/domain",
                         "S-1-5-32-544", {"Administrator"}),
            builtinGroup("Users",
                         "Users are prevented from making accidental or intentional system-wide changes and can run most applications",
                         "S-1-5-32-545", {}),
            builtinGroup("Guests",
                         "Guests have the same access as members of the Users group by default, except for the Guest account which is further restricted",
                         "S-1-5-32-546", {"Guest"}),
            builtinGroup("Power Users", "Power Users are included for backwards compatibility and possess limited administrative powers",
                         "S-1-5-32-547", {}),
            builtinGroup("Backup Operators",
                         "Backup Operators can override security restrictions for the sole purpose of backing up or restoring files",
                         "S-1-5-32-551", {}),
            builtinGroup("Remote Desktop Users", "Members in this group are granted the right to logon remotely",
                         "S-1-5-32-555", {}),
        });
    }
}

// Shared as parsed while both sections are there (they are, once the machine has changed).
std::shared_ptr<const json> seededState()
{
    // Callers must hold the returned pointer as long as they use references or entry pointers into
    // the state. Where a section is missing, the snapshot is copied and seeded in memory; nothing
    // is written, so the built-in accounts reach the file with the first successful change.
    std::shared_ptr<const json> state = MachineState::snapshot();
    const auto arrayAt = [&state](const char* section) {
        const auto found = state->find(section);
        return found != state->end() && found->is_array();
    };
    if (arrayAt(kUsersSection) && arrayAt(kGroupsSection))
        return state;
    json seeded = *state;
    seedBuiltinAccounts(seeded);
    return std::make_shared<const json>(std::move(seeded));
}

bool isNamed(const json& entry, const std::string& name)
{
    // Entries that are not objects match no name, so the searches pass over malformed ones.
    return entry.is_object() && sameAccountName(textOf(entry, "name"), name);
}

// The pointer leads into the section's array and must not be used after an insertion or removal
// there. The first match wins.
json* findNamed(json& section, const std::string& name)
{
    for (json& entry : section) {
        if (isNamed(entry, name))
            return &entry;
    }
    return nullptr;
}

const json* findNamed(const json& section, const std::string& name)
{
    for (const json& entry : section) {
        if (isNamed(entry, name))
            return &entry;
    }
    return nullptr;
}

// Removes the entry of that name from the section; false when there is none.
bool eraseNamed(json& section, const std::string& name)
{
    const auto it = std::find_if(section.begin(), section.end(), [&](const json& entry) { return isNamed(entry, name); });
    if (it == section.end())
        return false;
    section.erase(it);
    return true;
}

LocalUser userFromJson(const json& entry)
{
    LocalUser user;
    user.name = textOf(entry, "name");
    user.comment = textOf(entry, "comment");
    // A missing value means a normal, enabled account, so a user seeded with just a name appears
    // in listLocalUsers. numberOf accepts unsigned numbers alone, so a negative value also gives
    // the fallback.
    user.flags = numberOf(entry, "flags", kUfScript | kUfNormalAccount);
    user.privilege = numberOf(entry, "privilege", kUserPrivUser);
    user.passwordAge = numberOf(entry, "passwordAge", 0);
    user.homeDir = textOf(entry, "homeDir");
    user.scriptPath = textOf(entry, "scriptPath");
    user.sid = textOf(entry, "sid");
    return user;
}

LocalGroup groupFromJson(const json& entry)
{
    return LocalGroup{textOf(entry, "name"), textOf(entry, "comment"), textOf(entry, "sid")};
}

// Returns a copy, so a caller that edits the list has to assign it back to the entry. Elements
// that are not strings are left out, and a missing list reads as empty.
std::vector<std::string> membersOf(const json& group)
{
    std::vector<std::string> members;
    const auto it = group.find("members");
    if (it == group.end() || !it->is_array())
        return members;
    for (const json& member : *it) {
        if (member.is_string())
            members.push_back(member.get<std::string>());
    }
    return members;
}

unsigned nextRid(const json& state)
{
    // Starting at 999 makes the first number 1000 on a machine with just the built-in accounts,
    // whose numbers are lower. With 1000 and 1003 taken the result is 1004; gaps are not filled.
    // Both sections must exist, since at throws otherwise; changeAccounts seeds them first.
    unsigned highest = kFirstUserRid - 1;
    const std::string prefix = std::string(kMachineDomainSid) + "-";
    for (const char* section : {kUsersSection, kGroupsSection}) {
        for (const json& entry : state.at(section)) {
            const std::string sid = entry.is_object() ? textOf(entry, "sid") : std::string();
            if (sid.compare(0, prefix.size(), prefix) != 0)
                continue;
            const unsigned long rid = std::strtoul(sid.c_str() + prefix.size(), nullptr, 10);
            highest = std::max<unsigned>(highest, static_cast<unsigned>(rid));
        }
    }
    return highest + 1;
}

std::string hashPassword(const std::string& password)
{
    // Null random bytes let the library draw the salt itself, and a count of 0 takes the method's
    // default cost. The same password therefore hashes differently from call to call.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting))
        return std::string();
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r(password.c_str(), setting, data.get());
    return hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
}

bool passwordMatches(const std::string& password, const std::string& stored)
{
    // An account that has no stored hash, such as a seeded built-in one, takes the empty password
    // and refuses others.
    if (stored.empty())
        return password.empty();
    auto data = std::make_unique<crypt_data>();
    // The stored hash holds its own method and salt, so passing it as the setting repeats the
    // original computation; equal text means the same password.
    const char* hashed = crypt_r(password.c_str(), stored.c_str(), data.get());
    return hashed && stored == hashed;
}

// The code a change fails with before it touches anything, 0 when it may go ahead.
unsigned refusalFor(const char* operation, const std::string& object)
{
    // An injected code comes ahead of the elevation test, so it also shows to a caller without
    // elevation.
    if (const unsigned injected = MachineState::injectedFailureFor(operation, object))
        return injected;
    return MachineState::isElevated() ? kErrorSuccess : kErrorAccessDenied;
}

// Now makes changeAccounts notify the file server itself. WithThePassword leaves that out, and the
// caller must follow a success with mirrorPassword.
enum class Mirror { Now, WithThePassword };

// Runs a change of the account sections under the machine lock; the change returns a
// Windows code and the state is written only when it is 0. A change that sets a password
// leaves the file server to mirrorPassword, which follows at once.
unsigned changeAccounts(const char* operation, const std::string& object,
                        const std::function<unsigned(json&)>& change, Mirror mirror = Mirror::Now)
{
    if (const unsigned refused = refusalFor(operation, object))
        return refused;
    unsigned code = kErrorSuccess;
    const bool written = MachineState::update([&](json& state) {
        // Seeding inside the update gives the change both arrays to work on and saves the built-in
        // accounts along with it.
        seedBuiltinAccounts(state);
        code = change(state);
        if (code != kErrorSuccess)
            return false;
        MachineState::countCall(state, operation, object);
        return true;
    });
    if (!written)
        return MachineState::updateFailure();
    // Groups decide who is on a share's lists; the file server follows at once.
    if (code == kErrorSuccess && mirror == Mirror::Now)
        SambaBackend::instance().machineChanged();
    return code;
}

// The SMB password database follows the machine's new password; while it cannot (a full disk)
// the change counts as failed and the account is refused over SMB.
unsigned mirrorPassword(const std::string& name)
{
    // The machine holds the new password now: the mirror may take it.
    clearPasswordPending(name);
    // When this fails the machine file is not rolled back: the new password is stored there, and
    // the caller sees kErrorDiskFull.
    return SambaBackend::instance().passwordSet(name) ? unsigned(kErrorSuccess) : unsigned(kErrorDiskFull);
}

unsigned readFailure(const char* operation, const std::string& object = std::string())
{
    return MachineState::injectedFailureFor(operation, object);
}

} // namespace

bool sameAccountName(const std::string& a, const std::string& b)
{
    // Equal sizes are required first, as std::equal is not told where b ends. Folding is by byte,
    // so in the C locale letters outside ASCII have to match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isValidWindowsUserName(const std::string& name)
{
    if (name.empty() || name.back() == '.')
        return false;
    // A name ending in a dot is gone by now; this catches the rest made of dots and spaces, such
    // as ".. " or a single space.
    if (name.find_first_not_of(". ") == std::string::npos)
        return false;
    for (char c : name) {
        // Without the cast, bytes of 0x80 and up could be negative and count as control
        // characters, which would refuse UTF-8 names.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return name.find_first_of("\"/\\[]:;|=,+*?<>@") == std::string::npos;
}

bool markedAccountComment(const std::string& comment)
{
    size_t start = 0;
    while (start < comment.size() && std::isspace(static_cast<unsigned char>(comment[start])))
        ++start;
    // `start` is at most the size, where substr gives an empty string rather than throwing. "
    // Kova guest" yields "Kova" and matches; text after the four letters is not looked at.
    const std::string head = comment.substr(start, 4);
    return sameAccountName(head, "KOVA") || sameAccountName(head, "LUMO");
}

unsigned addLocalUser(const LocalUser& user, const std::string& password)
{
    if (user.name.empty())
        return kErrorInvalidParameter;
    if (!isValidWindowsUserName(user.name))
        return kNerrBadUsername;
    // Hashing is slow by design, so it is done before the update takes the machine lock.
    const std::string hashed = hashPassword(password);
    const unsigned code = changeAccounts("NetUserAdd", user.name, [&](json& state) -> unsigned {
        if (findNamed(state[kUsersSection], user.name))
            return kNerrUserExists;
        if (findNamed(state[kGroupsSection], user.name))
            return kNerrGroupExists;
        // The SID's number is picked inside the update, so two additions cannot take the same one.
        // ntHash is computed here because it cannot be derived later from the salted hash.
        json entry = {{"name", user.name},         {"comment", user.comment},  {"flags", user.flags},
                      {"privilege", user.privilege}, {"passwordAge", user.passwordAge}, {"homeDir", user.homeDir},
                      {"scriptPath", user.scriptPath}, {"sid", domainSid(nextRid(state))}, {"password", hashed},
                      {"ntHash", ntHash(password)}};
        state[kUsersSection].push_back(entry);
        return kErrorSuccess;
    }, Mirror::WithThePassword);
    return code == kErrorSuccess ? mirrorPassword(user.name) : code;
}

unsigned getLocalUser(const std::string& name, LocalUser* out)
{
    if (const unsigned injected = readFailure("NetUserGetInfo", name))
        return injected;
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    const json* entry = findNamed(state.at(kUsersSection), name);
    if (!entry)
        return kNerrUserNotFound;
    // A null `out` turns the call into a plain test for existence.
    if (out)
        *out = userFromJson(*entry);
    return kErrorSuccess;
}

unsigned setLocalUserPassword(const std::string& name, const std::string& password)
{
    const std::string hashed = hashPassword(password);
    const unsigned code = changeAccounts("NetUserSetInfo", name, [&](json& state) -> unsigned {
        // Both hashes and the age change in one update, so a reader does not find the new hash
        // beside the old ntHash.
        json* entry = findNamed(state[kUsersSection], name);
        if (!entry)
            return kNerrUserNotFound;
        (*entry)["password"] = hashed;
        (*entry)["ntHash"] = ntHash(password);
        (*entry)["passwordAge"] = 0;
        return kErrorSuccess;
    }, Mirror::WithThePassword);
    return code == kErrorSuccess ? mirrorPassword(name) : code;
}

// Replaces the whole flag set, so a caller changing one bit has to start from the flags
// getLocalUser returns. Failures are injected under the same name as for setLocalUserPassword.
unsigned setLocalUserFlags(const std::string& name, unsigned flags)
{
    const unsigned code = changeAccounts("NetUserSetInfo", name, [&](json& state) -> unsigned {
        json* entry = findNamed(state[kUsersSection], name);
        if (!entry)
            return kNerrUserNotFound;
        (*entry)["flags"] = flags;
        return kErrorSuccess;
    });
    if (code == kErrorSuccess)
        SambaBackend::instance().accountFlagsSet(name, (flags & kUfAccountDisable) != 0);
    return code;
}

unsigned deleteLocalUser(const std::string& name)
{
    const unsigned code = changeAccounts("NetUserDel", name, [&](json& state) -> unsigned {
        if (!eraseNamed(state[kUsersSection], name))
            return kNerrUserNotFound;
        // Groups list members by name, so the name goes from them in the same update; otherwise a
        // later account of that name would inherit the memberships.
        for (json& group : state[kGroupsSection]) {
            std::vector<std::string> members = membersOf(group);
            members.erase(std::remove_if(members.begin(), members.end(),
                                         [&](const std::string& member) { return sameAccountName(member, name); }),
                          members.end());
            // membersOf gives an empty list for a malformed entry; indexing it by name here would
            // throw or turn a null into an object.
            if (group.is_object())
                group["members"] = members;
        }
        return kErrorSuccess;
    });
    if (code == kErrorSuccess)
        SambaBackend::instance().accountDeleted(name);
    return code;
}

unsigned listLocalUsers(std::vector<LocalUser>* out)
{
    if (const unsigned injected = readFailure("NetUserEnum"))
        return injected;
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    out->clear();
    for (const json& entry : state.at(kUsersSection)) {
        if (!entry.is_object())
            continue;
        LocalUser user = userFromJson(entry);
        // Entries without a name or without the normal-account flag are left out, though
        // getLocalUser still finds the latter.
        if (!user.name.empty() && (user.flags & kUfNormalAccount))
            out->push_back(user);
    }
    return kErrorSuccess;
}

unsigned localGroupsOfUser(const std::string& name, std::vector<std::string>* out)
{
    if (const unsigned injected = readFailure("NetUserGetLocalGroups"))
        return injected;
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    // An unknown user is an error, while a known one in no group gets success and an empty list.
    if (!findNamed(state.at(kUsersSection), name))
        return kNerrUserNotFound;
    out->clear();
    for (const json& group : state.at(kGroupsSection)) {
        const std::vector<std::string> members = membersOf(group);
        if (std::any_of(members.begin(), members.end(), [&](const std::string& m) { return sameAccountName(m, name); }))
            out->push_back(textOf(group, "name"));
    }
    return kErrorSuccess;
}

bool checkLocalUserPassword(const std::string& name, const std::string& password)
{
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    const json* entry = findNamed(state.at(kUsersSection), name);
    // An unknown name, a disabled account and a wrong password give the same false, so the caller
    // cannot tell them apart. Neither elevation nor injected failures play a part.
    if (!entry || (userFromJson(*entry).flags & kUfAccountDisable))
        return false;
    return passwordMatches(password, textOf(*entry, "password"));
}

unsigned addLocalGroup(const LocalGroup& group)
{
    if (group.name.empty())
        return kErrorInvalidParameter;
    return changeAccounts("NetLocalGroupAdd", group.name, [&](json& state) -> unsigned {
        if (findNamed(state[kGroupsSection], group.name))
            return kErrorAliasExists;
        if (findNamed(state[kUsersSection], group.name))
            return kNerrUserExists;
        state[kGroupsSection].push_back(json{{"name", group.name},
                                             {"comment", group.comment},
                                             {"sid", domainSid(nextRid(state))},
                                             {"members", json::array()}});
        return kErrorSuccess;
    });
}

unsigned deleteLocalGroup(const std::string& name)
{
    return changeAccounts("NetLocalGroupDel", name, [&](json& state) -> unsigned {
        // Deleting an unknown group gives kNerrGroupNotFound, while the member calls answer
        // kErrorNoSuchAlias; callers have to test for the right one.
        if (!eraseNamed(state[kGroupsSection], name))
            return kNerrGroupNotFound;
        return kErrorSuccess;
    });
}

unsigned listLocalGroups(std::vector<LocalGroup>* out)
{
    if (const unsigned injected = readFailure("NetLocalGroupEnum"))
        return injected;
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    out->clear();
    for (const json& entry : state.at(kGroupsSection)) {
        if (entry.is_object())
            out->push_back(groupFromJson(entry));
    }
    return kErrorSuccess;
}

unsigned localGroupMembers(const std::string& group, std::vector<std::string>* out)
{
    if (const unsigned injected = readFailure("NetLocalGroupGetMembers", group))
        return injected;
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    const json* entry = findNamed(state.at(kGroupsSection), group);
    if (!entry)
        return kErrorNoSuchAlias;
    *out = membersOf(*entry);
    return kErrorSuccess;
}

unsigned addLocalGroupMember(const std::string& group, const std::string& member)
{
    return changeAccounts("NetLocalGroupAddMembers", group, [&](json& state) -> unsigned {
        json* entry = findNamed(state[kGroupsSection], group);
        if (!entry)
            return kErrorNoSuchAlias;
        // Groups may be members too. The name is looked up as given: no domain part is cut off and
        // the well-known principals are not consulted, so "Everyone" gives kErrorNoSuchMember
        // unless an entry has that name.
        const json* account = findNamed(state[kUsersSection], member);
        if (!account)
            account = findNamed(state[kGroupsSection], member);
        if (!account)
            return kErrorNoSuchMember;
        std::vector<std::string> members = membersOf(*entry);
        if (std::any_of(members.begin(), members.end(), [&](const std::string& m) { return sameAccountName(m, member); }))
            return kErrorMemberInAlias;
        // Stores the account's own spelling: adding "BOB" for the user "bob" lists "bob".
        members.push_back(textOf(*account, "name"));
        (*entry)["members"] = members;
        return kErrorSuccess;
    });
}

unsigned removeLocalGroupMember(const std::string& group, const std::string& member)
{
    return changeAccounts("NetLocalGroupDelMembers", group, [&](json& state) -> unsigned {
        json* entry = findNamed(state[kGroupsSection], group);
        if (!entry)
            return kErrorNoSuchAlias;
        // The member's account is not looked up, so a name left in the list without an account can
        // still be removed.
        std::vector<std::string> members = membersOf(*entry);
        const auto it = std::find_if(members.begin(), members.end(),
                                     [&](const std::string& m) { return sameAccountName(m, member); });
        if (it == members.end())
            return kErrorMemberNotInAlias;
        members.erase(it);
        (*entry)["members"] = members;
        return kErrorSuccess;
    });
}

unsigned lookupAccountSid(const std::string& name, std::string* sid)
{
    if (const unsigned injected = readFailure("LookupAccountName", name))
        return injected;
    // Cuts everything up to the last backslash without checking it: "HOST\bob" becomes "bob", and
    // "HOST\" leaves nothing and gives kErrorNoneMapped.
    const size_t slash = name.rfind('\\');
    const std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
    if (bare.empty())
        return kErrorNoneMapped;
    // These come first, so a user named "Everyone" would not be reached by this call.
    for (const WellKnownAccount& known : kWellKnownPrincipals) {
        if (sameAccountName(bare, known.name)) {
            *sid = known.sid;
            return kErrorSuccess;
        }
    }
    const std::shared_ptr<const json> seeded = seededState();
    const json& state = *seeded;
    for (const char* section : {kUsersSection, kGroupsSection}) {
        if (const json* entry = findNamed(state.at(section), bare)) {
            *sid = textOf(*entry, "sid");
            // Users are searched before groups, and the first match decides: without a SID it
            // gives kErrorNoneMapped and the other section is not tried.
            return sid->empty() ? kErrorNoneMapped : kErrorSuccess;
        }
    }
    return kErrorNoneMapped;
}

} // namespace platform
