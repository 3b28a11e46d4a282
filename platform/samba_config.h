#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/net_shares.h"

namespace platform {

// The texts a private smbd reads: smb.conf, the included shares.conf and the passwd/group
// files nss_wrapper gives it. smb.conf has no escapes (a line break starts a parameter, '%'
// is always substituted, runs of blanks collapse, ']' ends a section name), so every name,
// path and account is checked here and refused when Samba would read it as something else.

// The account a list names when it lets no one in (Samba reads an empty list as everybody):
// passdb holds a password for it that nobody knows and it is not the guest account, so nobody
// ever logs on as it.
inline constexpr char kSambaNoOne[] = "kovanoone";

struct SambaLayout {
    std::string folder;    // the lasting files: smb.conf, the password database, the logs
    // Lock, state, pid and messaging files, the account files and the share list, all made
    // again from machine.json: kept where a full data disk does not stop smbd (empty: `folder`).
    std::string runFolder;
    int port = 445;
    std::string address;   // empty: every interface
    std::string workgroup = "WORKGROUP";
    bool guestEnabled = false;
    std::string serviceUser; // owner of every file written over SMB
    std::string serviceGroup;
    unsigned serviceUid = 0;
    unsigned serviceGid = 0;
};

struct SambaShare {
    std::string name;
    std::string path;
    std::string comment;
    bool guestOk = false;
    bool open = false; // published without a descriptor: every account may read and write
    // The built-in "homes": each reader reaches only the folder of his own name in `path`
    // (Samba's [homes], served as `homes` and under the user's name).
    bool ownFolders = false;
    std::vector<std::string> readers; // may connect and read
    std::vector<std::string> writers; // may also write (a subset of readers)
    std::vector<std::string> denied;  // kept out whatever else is listed
};

struct SambaAccount {
    std::string name;
    unsigned uid = 0;
    bool home = false; // may open his own folder in "homes", and is offered it under his name
};

// Why Samba would misread the text, empty when it is safe.
std::string sambaShareNameProblem(const std::string& name);
// A path's bytes as the file system holds them; a name that is not UTF-8 is refused too.
std::string sambaPathProblem(const std::string& path);
// The same, and then the folder smbd serves for the path: where every link on the way leads (a
// part not there yet taken as written). smbd names that folder, not the path it was given, in
// every connection's records: a name there that is not UTF-8 ends every connection to it.
std::string sambaServedPathProblem(const std::string& path);
std::string sambaWorkgroupProblem(const std::string& workgroup);
std::string sambaAccountProblem(const std::string& name);
// smbd takes the two names for one: it compares share and account names ignoring case, also
// beyond ASCII (É and é). Text that is not UTF-8 compares as the machine does (ASCII case).
bool sambaSameName(const std::string& a, const std::string& b);
// The name can stand in the passwd file smbd reads (and so in its password database), where
// a name SMB does not serve gets a password nobody knows.
bool sambaPasswdNameFits(const std::string& name);
// The private uid of such a name: the same for the same name, below every mirrored account's.
unsigned sambaRefusedUid(const std::string& name);
// A remark as a comment: control characters and runs of blanks become one space, '%' becomes
// U+FF05 and a trailing backslash goes.
std::string sambaComment(const std::string& remark);

// Who may do what on a share, from its access entries in Windows order: a deny of read data
// keeps the account out, a deny of write data leaves it reading, allows add up. Groups (and
// BUILTIN\Administrators) stand for their members; `members` answers them. Only names in
// `accounts` are kept; the account named "Guest" decides `guestOk`. The share named "homes"
// gets `ownFolders`: no guest, and every other account is denied, so that nobody reaches a
// home through another user's name.
SambaShare sambaShareFor(const NetShare& share, const std::vector<std::string>& accounts,
                         const std::function<std::vector<std::string>(const std::string&)>& members);

std::string smbConfText(const SambaLayout& layout);
// Shares that cannot be written safely are left out and named in `skipped`.
std::string sharesConfText(const std::vector<SambaShare>& shares, const std::string& serviceUser,
                           const std::string& serviceGroup, std::vector<std::string>* skipped);
std::string nssPasswdText(const SambaLayout& layout, const std::vector<SambaAccount>& accounts);
std::string nssGroupText(const SambaLayout& layout);

// smbd's username map, for names the passwd file cannot hold: every name in `leftOut` that the
// map can name as itself alone becomes kSambaNoOne, whose password nobody knows, so it is
// refused with any password instead of being let in as a guest, which is what smbd does with
// a name it does not know.
std::string usernameMapText(const std::vector<std::string>& leftOut);

// An account whose home a client can ask for under its own name: a Windows client drops a dot
// at the end of the share name it asks for, hides one at the start, and a share name holds at
// most 80 characters.
bool sambaHomeNameStaysItself(const std::string& name);

// The private uid of a mirrored account, from the last part of its SID.
unsigned sambaUidForSid(const std::string& sid);

} // namespace platform
