/*
 * Turns JSON objects, permission templates and "principal:access" lists into share records, edits
 * a list of them and writes it whole as JSON. No list is kept here: the caller owns it and passes
 * it to each call. load comes first, since it clears the list, and ensureBuiltinShares after it,
 * since that fills only an empty one. upsert, update and replaceAll check their input, recompute
 * the summary and then save. Whether a folder may be published is a separate question, answered by
 * folderProblem, which none of the edits calls.
 */
#include "server/storage/share_store.h"

#include "common/atomic_file.h"
#include "common/kept_bytes_text.h"
#include "common/json_file.h"
#include "common/logger.h"
#include "server/accounts/group_names.h"
#include "server/accounts/name_characters.h"
#include "common/paths.h"
#include "server/storage/file_service.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"
#include "platform/samba_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace {
// Lower case, because isBuiltin lowercases a name before looking here. builtinSharesRoot tries the
// names in this order, so homes is asked first.
const QStringList kBuiltinNames = {QStringLiteral("homes"), QStringLiteral("media"), QStringLiteral("public"),
                                   QStringLiteral("backup")};
// Group names taken without a prefix. The whole name must match, in either case: "Family" does,
// "family2" does not.
const QStringList kBareGroupNames = {QStringLiteral("administrators"), QStringLiteral("users"),
                                     QStringLiteral("family"), QStringLiteral("guests")};
// Spelled exactly as permissionSummary builds its parts, since they are compared as whole strings.
// A guest group with "deny" is not among them, so it does not count as guest access.
const QStringList kGuestSummaries = {QStringLiteral("kova_guests:ro"), QStringLiteral("kova_guests:rw"),
                                     QStringLiteral("lumo_guests:ro"), QStringLiteral("lumo_guests:rw"),
                                     QStringLiteral("guests:ro"), QStringLiteral("guests:rw")};
const QString kGroup = QStringLiteral("group");

// What shares.json holds: a share per record, never none (the built-in shares always stay).
const JsonShape kAclEntryShape{JsonKind::Array,
                               {{"principal", QJsonValue::String, true},
                                {"type", QJsonValue::String},
                                {"access", QJsonValue::String}}};
const JsonShape kSharesShape{JsonKind::Array,
                             {{"name", QJsonValue::String, true},
                              {"path", QJsonValue::String, true},
                              {"protocols", QJsonValue::String},
                              {"permissionSummary", QJsonValue::String},
                              {"allowGuest", QJsonValue::Bool},
                              {"builtin", QJsonValue::Bool},
                              {"acl", QJsonValue::Array, false, &kAclEntryShape}},
                             1};
const QString kAdministrators = QStringLiteral("kova_administrators");

// The result is always false, so a refusal can set its text and leave the caller in one return
// statement.
bool setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Decides which principals go through normalizeGroupName; others keep their spelling. The prefixes
// are matched by case, the bare names are not: "Users" is recognised, "Kova_users" is not.
bool isRecognisedGroupName(const QString& principal)
{
    return principal.startsWith(QLatin1String("kova_")) || principal.startsWith(QLatin1String("lumo_"))
        || std::any_of(kBareGroupNames.begin(), kBareGroupNames.end(),
                       [&principal](const QString& bare) { return principal.compare(bare, Qt::CaseInsensitive) == 0; });
}

// Blanks and case do not matter: " RO " gives "ro". Text that is none of the three, the empty text
// included, gives "rw", the same default normalizeAclEntry uses for a missing access.
QString validAccess(const QString& text)
{
    const QString access = text.trimmed().toLower();
    if (access == QLatin1String("ro") || access == QLatin1String("rw") || access == QLatin1String("deny"))
        return access;
    return QStringLiteral("rw");
}

// Reads the form permissionSummary writes. That form carries no type, so every entry comes back as
// a group. From "anna:RO, guest, :rw" only anna with "ro" remains: "guest" has no colon and the
// last part has no principal.
QVector<ShareAclEntry> principalList(const QString& text)
{
    QVector<ShareAclEntry> entries;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList pieces = part.trimmed().split(QLatin1Char(':'));
        if (pieces.size() < 2)
            continue;
        QString principal = pieces.at(0).trimmed();
        if (isRecognisedGroupName(principal))
            principal = normalizeGroupName(principal);
        if (principal.isEmpty())
            continue;
        entries.append({principal, kGroup, validAccess(pieces.at(1))});
    }
    return entries;
}

// The entries of a stored or sent list; entries without a principal are dropped.
QVector<ShareAclEntry> aclEntries(const QJsonArray& list)
{
    QVector<ShareAclEntry> acl;
    for (const QJsonValue& value : list) {
        // A value that is not an object becomes an empty object here, hence an entry without a
        // principal, and is dropped like one.
        const ShareAclEntry entry = ShareStore::normalizeAclEntry(value.toObject());
        if (!entry.principal.isEmpty())
            acl.append(entry);
    }
    return acl;
}

// Returns the first problem, or an empty string. It runs on normalized entries, so the length
// counted is that of the name as it will be stored, in UTF-16 units.
QString aclProblem(const QVector<ShareAclEntry>& acl)
{
    for (const ShareAclEntry& entry : acl) {
        if (entry.principal.size() > ShareStore::kMaxPrincipalLength)
            return QStringLiteral("共享权限中的账户名不能超过 %1 个字符").arg(ShareStore::kMaxPrincipalLength);
    }
    return QString();
}

// Brings a path to one spelling so paths can be compared as text: "/srv/x/../nas/" becomes
// "/srv/nas". Links are not resolved; resolvedPathOf does that.
QString cleanRoot(const QString& path)
{
    // An empty path has to stop here: QDir would take it for the current directory and return a
    // real folder.
    if (path.trimmed().isEmpty())
        return QString();
    QString cleaned = QDir::cleanPath(QDir(path.trimmed()).absolutePath());
    // The size test keeps the root "/" from being cut down to nothing.
    while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    return cleaned;
}
} // namespace

namespace ShareStore {

// Tries an entry list first, then the templates from top to bottom, so a text matching several
// gets the first: "family-home" receives the family entries. Text matching none, such as
// "admin-only" or an empty one, gives access to the administrators alone. allowGuest is reset at
// the start and set only by the guest template, so an entry list leaves it false.
QVector<ShareAclEntry> makeAcl(const QString& templateText, bool* allowGuest)
{
    if (allowGuest)
        *allowGuest = false;
    const QString t = templateText.trimmed().toLower();
    QVector<ShareAclEntry> acl;
    // A "principal:access" list is never read as a template, even when a name in it
    // happens to contain "home", "family" or "admin".
    if (t.contains(QLatin1Char(':'))) {
        // The original text is passed, not the lowercased copy, so principals keep their case. A
        // list without one usable entry, such as ":rw", falls through to the templates.
        acl = principalList(templateText);
        if (!acl.isEmpty())
            return acl;
    }
    if (t.contains(QLatin1String("guest-ro")) || t == QLatin1String("ro") || t.endsWith(QLatin1String("-ro"))) {
        addAclEntry(acl, QStringLiteral("kova_guests"), kGroup, QStringLiteral("ro"));
        addAclEntry(acl, kAdministrators, kGroup, QStringLiteral("rw"));
        if (allowGuest)
            *allowGuest = true;
    } else if (t.contains(QLatin1String("family"))) {
        addAclEntry(acl, QStringLiteral("kova_family"), kGroup, QStringLiteral("rw"));
        addAclEntry(acl, kAdministrators, kGroup, QStringLiteral("rw"));
    } else if (t.contains(QLatin1String("private-home")) || t.contains(QLatin1String("home"))) {
        addAclEntry(acl, QStringLiteral("kova_users"), kGroup, QStringLiteral("rw"));
        addAclEntry(acl, kAdministrators, kGroup, QStringLiteral("rw"));
    } else {
        addAclEntry(acl, kAdministrators, kGroup, QStringLiteral("rw"));
    }
    return acl;
}

// Appends the entry as it is, without normalizing it or looking for a duplicate, so callers pass
// final names and values.
void addAclEntry(QVector<ShareAclEntry>& acl, const QString& principal, const QString& type, const QString& access)
{
    acl.append({principal, type, access});
}

ShareAclEntry normalizeAclEntry(const QJsonObject& object)
{
    ShareAclEntry entry;
    entry.principal = object.value(QStringLiteral("principal")).toString().trimmed();
    // The type is settled before the principal is touched, because only groups are normalized: a
    // user account called "users" must keep its name. A missing or unknown type counts as a group.
    entry.type = object.value(QStringLiteral("type")).toString(kGroup).trimmed().toLower();
    if (entry.type != QLatin1String("user") && entry.type != kGroup)
        entry.type = kGroup;
    entry.access = validAccess(object.value(QStringLiteral("access")).toString(QStringLiteral("rw")));
    if (entry.type == kGroup && !entry.principal.isEmpty() && isRecognisedGroupName(entry.principal))
        entry.principal = normalizeGroupName(entry.principal);
    return entry;
}

// Derives the summary from acl and allowGuest, so it must run again after either changes. An entry
// anna:rw with guests allowed gives "anna:rw,guest"; no entries and no guests give "none".
void permissionSummary(ShareConfig& share)
{
    QStringList parts;
    for (const ShareAclEntry& entry : share.acl) {
        if (!entry.principal.isEmpty())
            parts.append(QStringLiteral("%1:%2").arg(entry.principal, entry.access));
    }
    // A guest group already listed with "ro" or "rw" says what the extra "guest" would say, so the
    // word is added only when no such entry exists.
    const bool guestListed = std::any_of(parts.begin(), parts.end(),
                                         [](const QString& part) { return kGuestSummaries.contains(part); });
    if (share.allowGuest && !guestListed)
        parts.append(QStringLiteral("guest"));
    share.permissionSummary = parts.isEmpty() ? QStringLiteral("none") : parts.join(QLatin1Char(','));
}

ShareConfig makeShare(const QString& name, const QString& path, const QString& protocols, const QString& templateText)
{
    ShareConfig share;
    share.name = name;
    share.path = path;
    share.protocols = protocols;
    bool guest = false;
    // The template decides both the entries and the guest flag. The summary is built last because
    // it depends on the two.
    share.acl = makeAcl(templateText, &guest);
    share.allowGuest = guest;
    permissionSummary(share);
    return share;
}

QJsonObject aclEntryJson(const ShareAclEntry& entry)
{
    QJsonObject object;
    object.insert(QStringLiteral("principal"), entry.principal);
    object.insert(QStringLiteral("type"), entry.type);
    object.insert(QStringLiteral("access"), entry.access);
    return object;
}

// The record alone, without the "builtin" flag; toJson adds that for the list.
QJsonObject shareJson(const ShareConfig& share)
{
    QJsonArray acl;
    for (const ShareAclEntry& entry : share.acl)
        acl.append(aclEntryJson(entry));
    QJsonObject object;
    object.insert(QStringLiteral("name"), share.name);
    object.insert(QStringLiteral("path"), share.path);
    object.insert(QStringLiteral("protocols"), share.protocols);
    object.insert(QStringLiteral("permissionSummary"), share.permissionSummary);
    object.insert(QStringLiteral("allowGuest"), share.allowGuest);
    object.insert(QStringLiteral("acl"), acl);
    return object;
}

QJsonArray toJson(const ShareList& shares)
{
    QJsonArray array;
    for (const ShareConfig& share : shares) {
        QJsonObject object = shareJson(share);
        // Worked out from the name at each write. fromJson does not read it back, so changing the
        // flag in the file does not turn a share into a built-in one.
        object.insert(QStringLiteral("builtin"), isBuiltin(share.name));
        array.append(object);
    }
    return array;
}

// Never refuses: a missing or wrongly typed field becomes empty or false, and the caller decides
// what to do with the record. The name is trimmed, the path is kept as it came, since blanks can
// belong to a folder name.
ShareConfig fromJson(const QJsonObject& object)
{
    ShareConfig share;
    share.name = object.value(QStringLiteral("name")).toString().trimmed();
    share.path = object.value(QStringLiteral("path")).toString();
    share.protocols = object.value(QStringLiteral("protocols")).toString();
    share.allowGuest = object.value(QStringLiteral("allowGuest")).toBool(false);
    share.permissionSummary = object.value(QStringLiteral("permissionSummary")).toString();
    const QJsonValue acl = object.value(QStringLiteral("acl"));
    // An array wins over the summary even when it is empty, so a share whose entries were all
    // removed does not get them back from its old text.
    if (acl.isArray()) {
        share.acl = aclEntries(acl.toArray());
    } else if (!share.permissionSummary.isEmpty()) {
        // Written before access entries existed: the summary is all there is.
        bool guest = false;
        share.acl = makeAcl(share.permissionSummary, &guest);
        // The flag is only ever raised here. An entry list gives false, which must not wipe an
        // allowGuest that the object itself holds as true.
        if (guest)
            share.allowGuest = true;
    }
    // Replaces the stored summary by one derived from the entries: an old "guest-ro" becomes the
    // guest and administrator entries written out.
    permissionSummary(share);
    return share;
}

bool load(ShareList& shares)
{
    shares.clear();
    const QString path = sharesFilePath();
    QJsonDocument document;
    const StateFileRead read = readStateFile(path, kSharesShape, &document, FileAccess::Shared);
    // No file yet is a normal first start: the list stays empty and the result is true.
    // ensureBuiltinShares then has something to do.
    if (read == StateFileRead::Missing)
        return true;
    if (read != StateFileRead::Loaded)
        return false; // kept aside; the built-in shares take its place
    bool migrated = false;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject object = value.toObject();
        // Marks a record that fromJson has to rebuild from its summary. toJson always writes
        // "acl", so after one successful save this no longer holds for any record.
        if (!object.contains(QStringLiteral("acl")) && object.contains(QStringLiteral("permissionSummary")))
            migrated = true;
        const ShareConfig share = fromJson(object);
        if (!share.name.isEmpty())
            shares.append(share);
    }
    // The result is not needed for loading: the list in memory is already converted, save logs a
    // failure, and the next load would convert the old file again.
    if (migrated)
        save(shares);
    return true;
}

// Acts on an empty list only. A list with even one share is taken as it is, and a built-in share
// absent from it is not added.
void ensureBuiltinShares(ShareList& shares)
{
    if (!shares.isEmpty())
        return;
    shares.append(makeShare(QStringLiteral("homes"), homesDir(), QStringLiteral("smb,webdav"), QStringLiteral("private-home")));
    shares.append(makeShare(QStringLiteral("media"), mediaDir(), QStringLiteral("smb,webdav"), QStringLiteral("family-rw")));
    shares.append(makeShare(QStringLiteral("public"), publicDir(), QStringLiteral("smb,webdav"), QStringLiteral("guest-ro")));
    // "admin-only" matches no template in makeAcl and so takes its last branch, administrators
    // with "rw". This is also the one built-in share without SMB.
    shares.append(makeShare(QStringLiteral("backup"), backupDir(), QStringLiteral("webdav"), QStringLiteral("admin-only")));
    save(shares);
}

bool save(const ShareList& shares, QString* error)
{
    const QString path = sharesFilePath();
    QString cause;
    if (saveWithPreviousCopy(path, QJsonDocument(toJson(shares)).toJson(QJsonDocument::Indented), &cause, FileAccess::Shared))
        return true;
    logError(QStringLiteral("Cannot write %1: %2").arg(path, cause));
    if (error)
        *error = saveFailureText(path, cause);
    return false;
}

bool stage(StateFileBatch& batch, const ShareList& shares, QString* error)
{
    const QString path = sharesFilePath();
    QString cause;
    // Must produce the same text with the same file access as save, since load reads the result of
    // either; a change to the stored form belongs in both.
    if (batch.stage(path, QJsonDocument(toJson(shares)).toJson(QJsonDocument::Indented), &cause, FileAccess::Shared))
        return true;
    logError(QStringLiteral("Cannot write %1: %2").arg(path, cause));
    if (error)
        *error = saveFailureText(path, cause);
    return false;
}

ShareList list(const ShareList& shares) { return shares; }

// Returns a copy, so changing it does not change the list. When no name matches, the result is the
// empty record, which the caller recognises by isEmpty().
ShareConfig find(const ShareList& shares, const QString& name)
{
    for (const ShareConfig& share : shares) {
        if (sameName(share.name, name))
            return share;
    }
    return ShareConfig();
}

bool sameName(const QString& a, const QString& b)
{
    // Either answer is enough. Qt's comparison settles the ordinary pairs, and sambaSameName is
    // asked only when it finds a difference, for names that smbd alone treats as equal. Neither
    // side is trimmed.
    return a.compare(b, Qt::CaseInsensitive) == 0 || platform::sambaSameName(a.toStdString(), b.toStdString());
}

// A new name may not hide characters nor hold one no listing can carry; a share stored with one
// keeps its name through edits of the list, since refusing it there would block every other change.
QString nameCharacterProblem(const ShareList& stored, const QString& given)
{
    // Blanks at either end are trimmed before a hidden character is looked for; a control or a
    // noncharacter counts wherever it is.
    const QString name = given.trimmed();
    const bool unwritable = hasUnwritableNameCharacter(given);
    if (!unwritable && !hasHiddenCharacter(name))
        return QString();
    // The spelling to look for among the stored names: the untrimmed one for an unwritable
    // character, which may itself sit at an end and be lost in trimming, otherwise the trimmed
    // one.
    const QString& spelling = unwritable ? given : name;
    // Compared exactly, not with sameName: another casing of a stored odd name would be a new
    // spelling and gets no exception.
    const bool kept = std::any_of(stored.begin(), stored.end(), [&spelling](const ShareConfig& share) { return share.name == spelling; });
    if (kept)
        return QString();
    return unwritable ? QString::fromLatin1(kUnwritableNameCode) : QString::fromUtf8("共享名不能包含不可见字符或控制字符");
}

bool isBuiltin(const QString& name) { return kBuiltinNames.contains(name.trimmed().toLower()); }

// Judges the access entries as well as the name, and stops at the first problem. Characters are
// left to nameCharacterProblem, which needs the stored list; upsert and replaceAll call both. A
// name of 80 units passes, one of 81 does not.
QString nameProblem(const ShareConfig& share)
{
    if (share.name.isEmpty())
        return QStringLiteral("共享名不能为空");
    if (share.name.size() > kMaxShareNameLength)
        return QStringLiteral("共享名不能超过 %1 个字符").arg(kMaxShareNameLength);
    return aclProblem(share.acl);
}

// Replaces the whole record, unlike update, so fields the caller left at their defaults overwrite
// the stored ones. With "Dup" stored, a share "dup" takes its place in the list and brings its own
// spelling.
bool upsert(ShareList& shares, const ShareConfig& share, QString* error)
{
    QString problem = nameProblem(share);
    if (problem.isEmpty())
        problem = nameCharacterProblem(shares, share.name);
    if (!problem.isEmpty())
        return setError(error, problem);
    ShareConfig copy = share;
    permissionSummary(copy);
    auto found = std::find_if(shares.begin(), shares.end(),
                              [&copy](const ShareConfig& existing) { return sameName(existing.name, copy.name); });
    if (found != shares.end())
        *found = copy;
    else
        shares.append(copy);
    return save(shares, error);
}

// Touches only the fields named in the changes; a "name" or "permissionSummary" among them is
// ignored. Path and protocols are stored as sent.
bool update(ShareList& shares, const QString& name, const QJsonObject& changes, QString* error)
{
    auto found = std::find_if(shares.begin(), shares.end(),
                              [&name](const ShareConfig& existing) { return sameName(existing.name, name); });
    if (found == shares.end())
        return setError(error, QStringLiteral("共享不存在: %1").arg(name));
    // Remembered because a missing "acl" also reads as an empty array below. Without this flag, a
    // change of path alone would remove all access entries.
    const bool changesAcl = changes.contains(QStringLiteral("acl"));
    const QVector<ShareAclEntry> acl = aclEntries(changes.value(QStringLiteral("acl")).toArray());
    // Checked before anything changes, so a refusal leaves the share as it was.
    const QString problem = aclProblem(acl);
    if (!problem.isEmpty())
        return setError(error, problem);
    if (changes.contains(QStringLiteral("path")))
        found->path = changes.value(QStringLiteral("path")).toString();
    if (changes.contains(QStringLiteral("protocols")))
        found->protocols = changes.value(QStringLiteral("protocols")).toString();
    if (changes.contains(QStringLiteral("allowGuest")))
        found->allowGuest = changes.value(QStringLiteral("allowGuest")).toBool(false);
    if (changesAcl)
        found->acl = acl;
    permissionSummary(*found);
    return save(shares, error);
}

bool remove(ShareList& shares, const QString& name, QString* error)
{
    if (name.trimmed().isEmpty())
        return setError(error, QStringLiteral("共享名不能为空"));
    // Asked before the search, so a built-in name is refused with this text whether or not the
    // list holds such a share.
    if (isBuiltin(name))
        return setError(error, QStringLiteral("内置共享不可删除"));
    for (int i = 0; i < shares.size(); ++i) {
        if (sameName(shares.at(i).name, name)) {
            // The entries behind it move down by one, so the loop must not go on with its index;
            // the return below ends it.
            shares.removeAt(i);
            return save(shares, error);
        }
    }
    return setError(error, QStringLiteral("共享不存在: %1").arg(name));
}

// Builds the new list aside and puts it in place only when every share has passed, so one refusal
// leaves the current list whole.
bool replaceAll(ShareList& shares, const ShareList& replacement, QString* error)
{
    ShareList fresh;
    for (const ShareConfig& share : replacement) {
        QString problem = nameProblem(share);
        // Judged against the current list, not the new one, so a share already stored under an odd
        // name can be sent back unchanged.
        if (problem.isEmpty())
            problem = nameCharacterProblem(shares, share.name);
        if (!problem.isEmpty())
            return setError(error, problem);
        // smbd would serve two shares of one name as one, the first one's folder to both.
        if (std::any_of(fresh.begin(), fresh.end(), [&share](const ShareConfig& kept) { return sameName(kept.name, share.name); }))
            return setError(error, QStringLiteral("共享名已存在: %1").arg(share.name));
        ShareConfig copy = share;
        permissionSummary(copy);
        fresh.append(copy);
    }
    shares = fresh;
    return save(shares, error);
}

// Moves paths from one root to another by text and returns how many records changed. From
// "/srv/nas" to "/mnt/big", the share path "/srv/nas/media" becomes "/mnt/big/media". Shares
// elsewhere keep their text exactly, and nothing is written when none changed.
int relocateRoot(ShareList& shares, const QString& oldRootText, const QString& newRootText)
{
    const QString oldRoot = cleanRoot(oldRootText);
    const QString newRoot = cleanRoot(newRootText);
    if (oldRoot.isEmpty() || newRoot.isEmpty() || oldRoot == newRoot)
        return 0;
    int changed = 0;
    for (ShareConfig& share : shares) {
        const QString path = cleanRoot(share.path);
        if (path.isEmpty())
            continue;
        if (path == oldRoot) {
            share.path = newRoot;
            ++changed;
        } else if (path.startsWith(oldRoot + QLatin1Char('/'))) {
            // The test above includes the slash, so "/srv/nas2" is not taken for a folder under
            // "/srv/nas". mid skips the old root and that slash: 8 + 1 characters in this example,
            // leaving "media".
            share.path = newRoot + QLatin1Char('/') + path.mid(oldRoot.size() + 1);
            ++changed;
        }
    }
    if (changed > 0)
        save(shares);
    return changed;
}

// With homes at "/srv/nas/homes" the answer is "/srv/nas". If homes was pointed at "/srv/people",
// its folder name no longer matches and media is tried next.
QString builtinSharesRoot(const ShareList& shares)
{
    for (const QString& name : kBuiltinNames) {
        for (const ShareConfig& share : shares) {
            if (share.name.compare(name, Qt::CaseInsensitive) != 0)
                continue;
            const QFileInfo folder(cleanRoot(share.path));
            if (folder.fileName() == name)
                return folder.path();
        }
    }
    return QString();
}

QString smbPathProblem(const QString& folder)
{
    // The folder's own bytes: a name that is not UTF-8 travels as kept bytes, which toUtf8
    // would turn into another, valid name. smbd serves where the path leads: that folder is
    // judged too.
    return QString::fromStdString(platform::sambaServedPathProblem(keptBytesOf(folder).toStdString()));
}

// The first problem found is the answer, so the order decides which text the user sees. Both sides
// of each comparison are resolved, so a link inside the root cannot hide a target outside it, and
// a root reached through a link still matches its own folders.
FolderProblem folderProblem(const QString& folder, FolderUse use, const QString& shareName)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return FolderProblem::Outside;
    const bool share = use != FolderUse::Site;
    if (share && !QFileInfo(folder).isDir())
        return FolderProblem::Missing;
    const QString resolved = resolvedPathOf(folder);
    const QString root = resolvedPathOf(storageRoot());
    if (resolved.isEmpty() || root.isEmpty())
        return FolderProblem::Outside;
    // Asked before the containment test so the root itself gets its own answer, the advice to
    // choose a subfolder.
    if (resolved == root)
        return FolderProblem::StorageRoot;
    if (!isSameOrUnder(resolved, root))
        return FolderProblem::Outside;
    // Either way round: a folder above the trash or the data directory serves them too.
    auto touches = [&resolved](const QString& guarded) {
        const QString other = resolvedPathOf(guarded);
        return !other.isEmpty() && (isSameOrUnder(resolved, other) || isSameOrUnder(other, resolved));
    };
    if (touches(trashRootDir()))
        return FolderProblem::Trash;
    if (touches(dataDir()))
        return FolderProblem::DataDir;
    const struct {
        QString folder;
        const char* owner;
    } personal[] = {{homesDir(), "homes"}, {backupDir(), "backup"}};
    // A site may be neither inside nor above these folders. A share is refused when it is one of
    // them or holds it, except at exactly that folder under the owner's name: "homes" may be the
    // homes folder, but not its parent and not the backup folder. With the default empty shareName
    // there is no exception.
    for (const auto& entry : personal) {
        const QString other = resolvedPathOf(entry.folder);
        if (other.isEmpty())
            continue;
        if (use == FolderUse::Site && (isSameOrUnder(resolved, other) || isSameOrUnder(other, resolved)))
            return FolderProblem::OthersFolders;
        if (share && isSameOrUnder(other, resolved)
            && !(resolved == other && shareName.compare(QLatin1String(entry.owner), Qt::CaseInsensitive) == 0))
            return FolderProblem::OthersFolders;
    }
    // The path as named is passed, not the resolved one, because smbPathProblem judges both the
    // text and the folder it leads to.
    if (use == FolderUse::SmbShare && !smbPathProblem(folder).isEmpty())
        return FolderProblem::NotForSmb;
    return FolderProblem::None;
}

// For NotForSmb the reason is worked out again from `folder`, so it must be the path folderProblem
// was given. The other answers do not use it.
QString folderProblemText(FolderProblem problem, const QString& folder)
{
    switch (problem) {
    case FolderProblem::None:
        return QString();
    case FolderProblem::Missing:
        return QStringLiteral("目录不存在");
    case FolderProblem::StorageRoot:
        return QStringLiteral("请选择存储根下的子文件夹");
    case FolderProblem::Outside:
        return QStringLiteral("路径必须位于存储根目录下");
    case FolderProblem::Trash:
        return QStringLiteral("不能共享回收站");
    case FolderProblem::DataDir:
        return QStringLiteral("不能共享服务的数据目录");
    case FolderProblem::OthersFolders:
        return QStringLiteral("不能共享存放其他用户主目录或备份的文件夹");
    case FolderProblem::NotForSmb:
        return QStringLiteral("共享路径无法用于 SMB: %1（%2）").arg(folder, smbPathProblem(folder));
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new problem has no text.
    return QString();
}

} // namespace ShareStore
