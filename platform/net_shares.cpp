/*
 * Keeps shares, sessions, open files, the server's hidden flag and folder access lists as JSON
 * sections of the machine state, and hands them out as plain structs. Queries check for an
 * injected failure and then read a copy of a section. Edits to the stored state run as callbacks
 * inside change(), which does the shared checks, the locked write and the call count. Share edits
 * tell the Samba backend afterwards, and the open-file and session calls combine recorded entries
 * with what that backend is serving. A list built by setEntriesInAcl touches no state until it is
 * passed on in a share or to setFolderDacl.
 */
#include "platform/net_shares.h"

#include "platform/local_accounts.h"
#include "platform/json_members.h"
#include "platform/machine_state.h"
#include "platform/samba_backend.h"
#include "platform/win_error.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;

// Top-level keys of the state: renaming one would leave the data already stored under the old key
// unread.
const char kSharesSection[] = "shares";
const char kSessionsSection[] = "sessions";
const char kOpenFilesSection[] = "openFiles";
const char kFolderAclsSection[] = "folderAcls";
// Files held open through Samba carry the serving smbd's process id above this base.
constexpr unsigned kSambaFileIdBase = 0x40000000;

// The keys written here have to match the ones entriesFrom reads, or a stored entry comes back
// with defaults in place of its values.
json entryJson(const AccessEntry& entry)
{
    return json{{"mode", entry.mode},
                {"mask", entry.mask},
                {"inheritance", entry.inheritance},
                {"trusteeType", entry.trusteeType},
                {"name", entry.name},
                {"sid", entry.sid}};
}

json entriesJson(const std::vector<AccessEntry>& entries)
{
    // Starting from an explicit array makes an empty list store as [] and not as null.
    json list = json::array();
    for (const AccessEntry& entry : entries)
        list.push_back(entryJson(entry));
    return list;
}

// Tolerates hand-edited state: a value that is not an array gives an empty list, and elements that
// are not objects are skipped. The fallbacks repeat the defaults of AccessEntry, so the two have
// to change together.
std::vector<AccessEntry> entriesFrom(const json& list)
{
    std::vector<AccessEntry> entries;
    if (!list.is_array())
        return entries;
    for (const json& item : list) {
        if (!item.is_object())
            continue;
        AccessEntry entry;
        entry.mode = numberOf(item, "mode", 2);
        entry.mask = numberOf(item, "mask", 0);
        entry.inheritance = numberOf(item, "inheritance", 0);
        entry.trusteeType = numberOf(item, "trusteeType", 1);
        entry.name = textOf(item, "name");
        entry.sid = textOf(item, "sid");
        entries.push_back(entry);
    }
    return entries;
}

json shareJson(const NetShare& share)
{
    json item = {{"name", share.name},         {"path", share.path},   {"remark", share.remark},
                 {"type", share.type},         {"permissions", share.permissions},
                 {"maxUses", share.maxUses},   {"level", share.level}};
    // Below level 502 the "sd" key is left out altogether; shareFromRecord then finds nothing
    // there and returns an empty list.
    if (share.level == 502)
        item["sd"] = entriesJson(share.sd);
    return item;
}

// Returns a copy, so callers may pass the temporary from MachineState::read() and still loop over
// the result after that temporary is gone. A missing section, or one that is not an array, reads
// as empty.
json arrayOf(const json& state, const char* section)
{
    const auto it = state.find(section);
    return it != state.end() && it->is_array() ? *it : json::array();
}

// Returns a reference into the state, so edits through it are what gets written back. A missing
// section or one of another kind is replaced by an empty array first; if the callback then
// refuses, that replacement is not saved either.
json& arrayIn(json& state, const char* section)
{
    if (!state.contains(section) || !state[section].is_array())
        state[section] = json::array();
    return state[section];
}

// A change under the machine lock: refused before it starts when a failure is injected or
// the caller is not elevated; the state is written and the call counted only on success.
unsigned change(const char* operation, const std::string& object, const std::function<unsigned(json&)>& work)
{
    // Tested before elevation, so an injected code is returned even to a caller that is not
    // elevated.
    if (const unsigned injected = MachineState::injectedFailureFor(operation, object))
        return injected;
    if (!MachineState::isElevated())
        return kErrorAccessDenied;
    // The update callback can only answer true or false, so the Windows code leaves it through
    // this captured variable.
    unsigned code = kErrorSuccess;
    const bool written = MachineState::update([&](json& state) {
        code = work(state);
        if (code != kErrorSuccess)
            return false;
        // Counting inside the callback puts the count and the change into the same write, so
        // neither is stored without the other.
        MachineState::countCall(state, operation, object);
        return true;
    });
    // A refusal by `work` is not a failed update, so its own code, such as 2118 for a duplicate
    // share, is passed on. updateFailure() is used only when the file could not be locked, kept
    // aside or written.
    return written ? code : MachineState::updateFailure();
}

bool isNamedShare(const json& item, const std::string& name)
{
    return item.is_object() && sameAccountName(textOf(item, "name"), name);
}

} // namespace

// The item must be a JSON object, because value() throws on other kinds; the callers here test
// that first.
NetShare shareFromRecord(const json& item)
{
    NetShare share;
    share.name = textOf(item, "name");
    share.path = textOf(item, "path");
    share.remark = textOf(item, "remark");
    share.type = numberOf(item, "type", 0);
    share.permissions = numberOf(item, "permissions", 0);
    const auto maxUses = item.find("maxUses");
    // Only an integer counts as a limit: 10 is kept, while "10" as text or a missing member gives
    // -1, which means unlimited.
    share.maxUses = maxUses != item.end() && maxUses->is_number_integer() ? maxUses->get<int>() : -1;
    share.level = numberOf(item, "level", 2);
    share.sd = entriesFrom(item.value("sd", json()));
    return share;
}

unsigned addShare(const NetShare& share)
{
    // Refused before change(), so an empty name or path gives the invalid-parameter code even when
    // a failure is injected.
    if (share.name.empty() || share.path.empty())
        return kErrorInvalidParameter;
    const unsigned code = change("NetShareAdd", share.name, [&](json& state) -> unsigned {
        json& shares = arrayIn(state, kSharesSection);
        // The search and the append share one locked update, so two callers cannot both add the
        // same name. Case is ignored: with "Public" stored, adding "public" is a duplicate.
        if (std::any_of(shares.begin(), shares.end(), [&](const json& item) { return isNamedShare(item, share.name); }))
            return kNerrDuplicateShare;
        shares.push_back(shareJson(share));
        return kErrorSuccess;
    });
    // The backend is told only after the update has succeeded, so a refused or unwritten change
    // does not reach it.
    if (code == kErrorSuccess)
        SambaBackend::instance().machineChanged();
    return code;
}

// `out` may be null when only the existence of the share matters; it is left as it was when the
// share is not found.
unsigned getShare(const std::string& name, NetShare* out)
{
    if (const unsigned injected = MachineState::injectedFailureFor("NetShareGetInfo", name))
        return injected;
    const json shares = arrayOf(MachineState::read(), kSharesSection);
    for (const json& item : shares) {
        if (isNamedShare(item, name)) {
            if (out)
                *out = shareFromRecord(item);
            return kErrorSuccess;
        }
    }
    return kNerrNetNameNotFound;
}

unsigned setShareInfo(const NetShare& share)
{
    if (share.name.empty())
        return kErrorInvalidParameter;
    const unsigned code = change("NetShareSetInfo", share.name, [&](json& state) -> unsigned {
        json& shares = arrayIn(state, kSharesSection);
        const auto it
            = std::find_if(shares.begin(), shares.end(), [&](const json& item) { return isNamedShare(item, share.name); });
        if (it == shares.end())
            return kNerrNetNameNotFound;
        // Starting from the stored record keeps path, type, permissions, maxUses and the stored
        // spelling of the name; whatever the caller put in those fields is ignored.
        NetShare updated = shareFromRecord(*it);
        updated.remark = share.remark;
        updated.level = share.level;
        // The list follows the level. Moving a share from 502 with two entries to level 2 empties
        // the list here, and shareJson then drops "sd" from the record.
        updated.sd = share.level == 502 ? share.sd : std::vector<AccessEntry>();
        *it = shareJson(updated);
        return kErrorSuccess;
    });
    if (code == kErrorSuccess)
        SambaBackend::instance().machineChanged();
    return code;
}

unsigned deleteShare(const std::string& name)
{
    const unsigned code = change("NetShareDel", name, [&](json& state) -> unsigned {
        json& shares = arrayIn(state, kSharesSection);
        const auto it
            = std::find_if(shares.begin(), shares.end(), [&](const json& item) { return isNamedShare(item, name); });
        if (it == shares.end())
            return kNerrNetNameNotFound;
        // Removes the record only; the folder the share points to is not touched.
        shares.erase(it);
        return kErrorSuccess;
    });
    if (code == kErrorSuccess)
        SambaBackend::instance().machineChanged();
    return code;
}

unsigned listShares(std::vector<NetShare>* out)
{
    if (const unsigned injected = MachineState::injectedFailure("NetShareEnum"))
        return injected;
    // Cleared after the injected-failure test, so a failed call leaves the caller's list as it
    // was. `out` must not be null.
    out->clear();
    for (const json& item : arrayOf(MachineState::read(), kSharesSection)) {
        if (item.is_object())
            out->push_back(shareFromRecord(item));
    }
    return kErrorSuccess;
}

// Recorded files come first, then those served by Samba. A served file's id is the base plus its
// process id: pid 1234 gives 1073741824 + 1234 = 1073743058. Files held by one process therefore
// share an id.
unsigned listOpenFiles(std::vector<OpenFile>* out)
{
    if (const unsigned injected = MachineState::injectedFailure("NetFileEnum"))
        return injected;
    out->clear();
    for (const json& item : arrayOf(MachineState::read(), kOpenFilesSection)) {
        if (item.is_object())
            out->push_back(OpenFile{numberOf(item, "id", 0), textOf(item, "path"), textOf(item, "user")});
    }
    std::vector<SambaBackend::OpenFile> served;
    SambaBackend::instance().openFiles(&served);
    for (const SambaBackend::OpenFile& file : served)
        out->push_back(OpenFile{kSambaFileIdBase + unsigned(file.pid), file.path, file.user});
    return kErrorSuccess;
}

// The id alone decides the route: 1073743058 is at or above the base and closes the connection of
// pid 1234, with every file it holds, while 7 is looked up in the recorded section. Recorded ids
// must stay below the base to be found here.
unsigned closeOpenFile(unsigned id)
{
    // Samba closes files with the connection that holds them.
    if (id >= kSambaFileIdBase)
        return SambaBackend::instance().closeConnection(int(id - kSambaFileIdBase)) ? unsigned(kErrorSuccess)
                                                                                   : unsigned(kNerrFileIdNotFound);
    return change("NetFileClose", std::to_string(id), [&](json& state) -> unsigned {
        json& files = arrayIn(state, kOpenFilesSection);
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const json& item) { return item.is_object() && numberOf(item, "id", 0) == id; });
        if (it == files.end())
            return kNerrFileIdNotFound;
        files.erase(it);
        return kErrorSuccess;
    });
}

// Recorded sessions are followed by those Samba is serving, without merging duplicates between the
// two sources.
unsigned listSessions(std::vector<ServerSession>* out)
{
    if (const unsigned injected = MachineState::injectedFailure("NetSessionEnum"))
        return injected;
    out->clear();
    for (const json& item : arrayOf(MachineState::read(), kSessionsSection)) {
        if (item.is_object())
            out->push_back(ServerSession{textOf(item, "client"), textOf(item, "user")});
    }
    std::vector<SambaBackend::Session> served;
    SambaBackend::instance().sessions(&served);
    for (const SambaBackend::Session& session : served)
        out->push_back(ServerSession{session.client, session.user});
    return kErrorSuccess;
}

// Ends the client's sessions in both places, served and recorded. An empty user matches every user
// of that client; the client name is compared exactly, the user name as an account name.
unsigned deleteSession(const std::string& client, const std::string& user)
{
    bool closed = false;
    std::vector<SambaBackend::Session> served;
    SambaBackend::instance().sessions(&served);
    for (const SambaBackend::Session& session : served) {
        // closeConnection stands before `|| closed` so that it runs for each matching session; the
        // other way round, the first success would skip the rest.
        if (session.client == client && (user.empty() || sameAccountName(session.user, user)))
            closed = SambaBackend::instance().closeConnection(session.pid) || closed;
    }
    const unsigned code = change("NetSessionDel", client, [&](json& state) -> unsigned {
        json& sessions = arrayIn(state, kSessionsSection);
        const auto before = sessions.size();
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [&](const json& item) {
                                          return item.is_object() && textOf(item, "client") == client &&
                                                 (user.empty() || sameAccountName(textOf(item, "user"), user));
                                      }),
                       sessions.end());
        // An unchanged size means nothing matched: three records before and three after gives
        // 2312, and the state is not written.
        return sessions.size() == before ? unsigned(kNerrClientNameNotFound) : unsigned(kErrorSuccess);
    });
    // A client known only to Samba has no record to remove, so "not found" becomes success once a
    // connection was closed. Other codes, such as access denied, still go back to the caller.
    return closed && code == kNerrClientNameNotFound ? unsigned(kErrorSuccess) : code;
}

unsigned setServerHidden(bool hidden)
{
    return change("NetServerSetInfo", std::string(), [&](json& state) -> unsigned {
        // Indexing a missing key inserts null, which is not an object, so one test covers both a
        // missing and a malformed section. Other members of an existing section are kept.
        if (!state["server"].is_object())
            state["server"] = json::object();
        state["server"]["hidden"] = hidden;
        return kErrorSuccess;
    });
}

// Works in memory only: it needs no elevation and is not counted. On an injected failure `acl`
// keeps its old content.
unsigned setEntriesInAcl(const std::vector<AccessEntry>& entries, const std::string& object,
                         std::vector<AccessEntry>* acl)
{
    if (const unsigned injected = MachineState::injectedFailureFor("SetEntriesInAcl", object))
        return injected;
    *acl = entries;
    return kErrorSuccess;
}

unsigned setFolderDacl(const std::string& path, const std::vector<AccessEntry>& acl, bool protectedDacl)
{
    struct stat info {};
    // Checked before change(), so a missing path is reported ahead of an injected failure or
    // missing elevation.
    if (::stat(path.c_str(), &info) != 0)
        return kErrorFileNotFound;
    return change("SetNamedSecurityInfo", path, [&](json& state) -> unsigned {
        if (!state[kFolderAclsSection].is_object())
            state[kFolderAclsSection] = json::object();
        // Replaces the whole entry for this path; earlier access entries are not merged in. The
        // path is the key exactly as given, so another spelling of the same folder gets an entry
        // of its own.
        state[kFolderAclsSection][path] = json{{"protected", protectedDacl}, {"aces", entriesJson(acl)}};
        return kErrorSuccess;
    });
}

} // namespace platform
