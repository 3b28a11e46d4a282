#pragma once
#include <string>
#include <vector>

namespace platform {

// Local users and local groups of the simulated machine (the `users` and `localGroups`
// sections of machine.json), with the network-management behaviour callers rely on:
// names compare ignoring case, every call returns a Windows error code (0 on success),
// changes need elevation (5 otherwise), and a code injected under the Windows
// function's name ("NetUserAdd", "NetLocalGroupAddMembers", ...) is returned instead.
// The built-in accounts (Administrator, Guest, Users, Administrators, ...) exist until
// someone seeds the sections by hand. Passwords are kept only as crypt(3) hashes.

// User account flags.
constexpr unsigned kUfScript = 0x1;
constexpr unsigned kUfAccountDisable = 0x2;
constexpr unsigned kUfPasswdNotReqd = 0x20;
constexpr unsigned kUfNormalAccount = 0x200;
constexpr unsigned kUfDontExpirePasswd = 0x10000;

constexpr unsigned kUserPrivGuest = 0;
constexpr unsigned kUserPrivUser = 1;
constexpr unsigned kUserPrivAdmin = 2;

struct LocalUser {
    std::string name;
    std::string comment;
    unsigned flags = kUfScript | kUfNormalAccount;
    unsigned privilege = kUserPrivUser;
    unsigned passwordAge = 0;
    std::string homeDir;
    std::string scriptPath;
    std::string sid; // assigned by the machine; ignored when adding
};

struct LocalGroup {
    std::string name;
    std::string comment;
    std::string sid; // assigned by the machine; ignored when adding
};

// True when the two account names are the same ignoring (ASCII) letter case.
bool sameAccountName(const std::string& a, const std::string& b);
// The comment marks an account as one we made: trimmed, it begins with "KOVA" or the older
// "LUMO", in any letter case.
bool markedAccountComment(const std::string& comment);

// What Windows refuses as a user name: one of " / \ [ ] : ; | = , + * ? < > @, a control
// character, a period at the end, or only periods and blanks.
bool isValidWindowsUserName(const std::string& name);

// NetUserAdd: 2224 when the user exists, 2223 when a group has the name, 2202 for a name
// Windows refuses (isValidWindowsUserName). Accounts already held keep their names.
unsigned addLocalUser(const LocalUser& user, const std::string& password);
// NetUserGetInfo: 2221 when there is no such user.
unsigned getLocalUser(const std::string& name, LocalUser* out);
// NetUserSetInfo level 1003.
unsigned setLocalUserPassword(const std::string& name, const std::string& password);
// NetUserSetInfo level 1008.
unsigned setLocalUserFlags(const std::string& name, unsigned flags);
// NetUserDel: also drops the user from every local group; 2221 when missing.
unsigned deleteLocalUser(const std::string& name);
// NetUserEnum with the normal-account filter, all in one batch.
unsigned listLocalUsers(std::vector<LocalUser>* out);
// NetUserGetLocalGroups, direct memberships: 2221 when the user is missing.
unsigned localGroupsOfUser(const std::string& name, std::vector<std::string>* out);
// What a logon would check: the user exists, is enabled and has this password.
bool checkLocalUserPassword(const std::string& name, const std::string& password);

// NetLocalGroupAdd: 1379 when the group exists, 2224 when a user has the name.
unsigned addLocalGroup(const LocalGroup& group);
// NetLocalGroupDel: 2220 when missing.
unsigned deleteLocalGroup(const std::string& name);
// NetLocalGroupEnum, all in one batch.
unsigned listLocalGroups(std::vector<LocalGroup>* out);
// NetLocalGroupGetMembers: 1376 when the group is missing.
unsigned localGroupMembers(const std::string& group, std::vector<std::string>* out);
// NetLocalGroupAddMembers with one member: 1376 no group, 1387 no such account,
// 1378 already a member.
unsigned addLocalGroupMember(const std::string& group, const std::string& member);

// NetLocalGroupDelMembers with one member: 1376 no group, 1377 not a member.
unsigned removeLocalGroupMember(const std::string& group, const std::string& member);

// LookupAccountName: the text form of the SID of a user, a local group or a well-known
// principal ("Everyone", "SYSTEM", ...); an "AUTHORITY\" prefix is ignored. 1332 when unknown.
unsigned lookupAccountSid(const std::string& name, std::string* sid);

} // namespace platform
