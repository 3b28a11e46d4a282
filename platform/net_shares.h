#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace platform {

// The file-server side of the simulated machine: the `shares`, `sessions`, `openFiles` and
// `server` sections of machine.json, and the access lists of folders (`folderAcls`).
// Share names compare ignoring case, folders exactly; paths keep "/". Every call returns a
// Windows error code; a code injected under the Windows function's name, for one object
// ("NetShareAdd:public") or for all, is returned instead. Changes need elevation (5
// otherwise) and each successful change is counted in `callCounts`.

// One access entry as the explicit-access records carry it: mode 2 allows, 3 denies;
// inheritance 0 (share) or 3 (object and container inherit); trustee type 1 user, 2 group.
struct AccessEntry {
    unsigned mode = 2;
    unsigned mask = 0;
    unsigned inheritance = 0;
    unsigned trusteeType = 1;
    std::string name;
    std::string sid;

    bool operator==(const AccessEntry& other) const
    {
        return mode == other.mode && mask == other.mask && inheritance == other.inheritance &&
               trusteeType == other.trusteeType && name == other.name && sid == other.sid;
    }
};

// A disk share. Level 502 carries a security descriptor (its discretionary list in `sd`);
// level 2 has none, and then everyone may connect.
struct NetShare {
    std::string name;
    std::string path;
    std::string remark;
    unsigned type = 0; // disk tree
    unsigned permissions = 0;
    int maxUses = -1; // unlimited
    unsigned level = 2;
    std::vector<AccessEntry> sd;
};

struct OpenFile {
    unsigned id = 0;
    std::string path;
    std::string user;
};

struct ServerSession {
    std::string client;
    std::string user;
};

// A share as machine.json records it (missing members take their defaults).
NetShare shareFromRecord(const nlohmann::json& item);

// NetShareAdd at level 2 or 502: 2118 when a share of that name exists.
unsigned addShare(const NetShare& share);
// NetShareGetInfo at level 2 (with the descriptor when it has one): 2310 when missing.
unsigned getShare(const std::string& name, NetShare* out);
// NetShareSetInfo at level 502: the remark, level and descriptor of an existing share change in
// place (name and folder stay), so connected clients stay connected; 2310 when missing.
unsigned setShareInfo(const NetShare& share);
// NetShareDel: 2310 when missing.
unsigned deleteShare(const std::string& name);
// NetShareEnum, all in one batch.
unsigned listShares(std::vector<NetShare>* out);

// NetFileEnum / NetFileClose (2314 when the file is not open).
unsigned listOpenFiles(std::vector<OpenFile>* out);
unsigned closeOpenFile(unsigned id);
// NetSessionEnum / NetSessionDel (2312 when no session matches).
unsigned listSessions(std::vector<ServerSession>* out);
unsigned deleteSession(const std::string& client, const std::string& user);

// NetServerSetInfo level 1016: whether the server hides from network browsing.
unsigned setServerHidden(bool hidden);

// SetEntriesInAcl with no previous list: the new list is the entries in order. `object`
// names what the list is for, so a failure can be injected for one of them.
unsigned setEntriesInAcl(const std::vector<AccessEntry>& entries, const std::string& object,
                         std::vector<AccessEntry>* acl);
// SetNamedSecurityInfo with a discretionary list on a folder; protected drops what the
// folder inherited. 2 when the folder does not exist.
unsigned setFolderDacl(const std::string& path, const std::vector<AccessEntry>& acl, bool protectedDacl);

} // namespace platform
