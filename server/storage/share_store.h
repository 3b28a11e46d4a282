#pragma once
#include "server/storage/share_config.h"

#include <QJsonArray>

class StateFileBatch;
#include <QJsonObject>

// The share list and shares.json. The list lives on the Qt thread; every change
// writes the whole file before it returns. Errors are Chinese texts for the admin UI.
namespace ShareStore {

// Windows serves share names of at most 80 characters.
constexpr int kMaxShareNameLength = 80;
// An access entry names a Windows account or group: at most 256 characters.
constexpr int kMaxPrincipalLength = 256;

bool load(ShareList& list);
void ensureBuiltinShares(ShareList& list);
// On failure `error` gets saveFailureText (atomic_file.h) with the cause; the failure is logged.
bool save(const ShareList& list, QString* error = nullptr);
// Adds shares.json to a batch of files saved together; false with saveFailureText in `error`.
bool stage(StateFileBatch& batch, const ShareList& list, QString* error = nullptr);
ShareList list(const ShareList& list);
ShareConfig find(const ShareList& list, const QString& name);
bool isBuiltin(const QString& name);

QJsonArray toJson(const ShareList& list);
QJsonObject shareJson(const ShareConfig& share);
QJsonObject aclEntryJson(const ShareAclEntry& entry);
ShareConfig fromJson(const QJsonObject& object);
ShareAclEntry normalizeAclEntry(const QJsonObject& object);

// Entries from a "principal:access,..." list or a permission template
// ("guest-ro", "family-rw", "private-home", "admin-only", ...).
QVector<ShareAclEntry> makeAcl(const QString& templateText, bool* allowGuest = nullptr);
void permissionSummary(ShareConfig& share);
ShareConfig makeShare(const QString& name, const QString& path, const QString& protocols, const QString& templateText);
void addAclEntry(QVector<ShareAclEntry>& acl, const QString& principal, const QString& type, const QString& access);

// Two share names are one where smbd takes them for one: ignoring case, beyond ASCII too
// (Dup and dup, Éclair and éclair). Every way a share is looked up, made or replaced compares so.
bool sameName(const QString& a, const QString& b);

// Why the share's name or one of its access entries cannot be stored; empty when they can.
QString nameProblem(const ShareConfig& share);
// Why `given` (a share's name as the caller sent it, before trimming) is no new share name:
// the name rule's code for a control or noncharacter, the sentence for a hidden character.
// A share stored under exactly that name keeps it.
QString nameCharacterProblem(const ShareList& stored, const QString& given);

bool upsert(ShareList& list, const ShareConfig& share, QString* error = nullptr);
bool update(ShareList& list, const QString& name, const QJsonObject& changes, QString* error = nullptr);
bool remove(ShareList& list, const QString& name, QString* error = nullptr);
bool replaceAll(ShareList& list, const ShareList& shares, QString* error = nullptr);
int relocateRoot(ShareList& list, const QString& oldRoot, const QString& newRoot);
// The storage root the built-in shares were made under: the folder holding the first built-in
// share whose folder carries its own name; empty when none does.
QString builtinSharesRoot(const ShareList& list);

// What may be published (a share over SMB or WebDAV, a site's root): a folder strictly inside
// the storage root, also where links lead, that is neither the trash nor the data directory
// (nor inside or above either), and that does not hold other users' homes or backups. Only
// the built-in share "homes" may be the homes folder and "backup" the backup folder; a site
// stays out of both altogether, since it serves without a login. A share that goes out over
// SMB also needs a path smb.conf can hold (no '%', backslash, control character, blank at
// either end or two blanks in a row), or it would be answered ok and never served.
enum class FolderUse { Share, SmbShare, Site };
enum class FolderProblem { None, Missing, StorageRoot, Outside, Trash, DataDir, OthersFolders, NotForSmb };
// Why smb.conf cannot hold the folder as a share's path, or smbd cannot serve the folder it
// leads to through links; empty when both can. Every folder SMB is to serve passes it: a
// share's, and the storage root, whose folders homes, media and public are.
QString smbPathProblem(const QString& folder);
// `folder` is absolute; a share's folder must exist, a site's is made when missing.
FolderProblem folderProblem(const QString& folder, FolderUse use, const QString& shareName = QString());
// The answer the share routes give for it; NotForSmb names `folder` and what smb.conf would
// make of it.
QString folderProblemText(FolderProblem problem, const QString& folder = QString());

} // namespace ShareStore
