/*
 * Changes the Windows settings that guest access to shares depends on, and stores their earlier
 * state so that it can be put back. Separate functions handle the Guest account, the network logon
 * rights, single registry values and the list of null session shares; none of them takes a
 * snapshot itself. The caller therefore has to collect the old values in an SmbGuestSnapshot and
 * save it before changing anything. The snapshot goes to a JSON file in the data directory, and
 * loadGuestSnapshot accepts it only if it holds the expected number of registry values.
 */
#include "server/sharing/smb_guest.h"

#include "platform/local_accounts.h"
#include "platform/lsa_rights.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/sharing/smb_access.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

namespace {
const char kLsaKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa";
const char kServerParametersKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
const char kWorkstationParametersKey[]
    = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanWorkstation\\Parameters";
const char kWorkstationPolicyKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\LanmanWorkstation";
const char kNullSessionShares[] = "NullSessionShares";
const char kGuestAccount[] = "Guest";
const char kGuestsSid[] = "S-1-5-32-546";
const char kAnonymousSid[] = "S-1-5-7";
const char kEveryoneSid[] = "S-1-1-0";
const char kNetworkLogonRight[] = "SeNetworkLogonRight";
const char kDenyNetworkLogonRight[] = "SeDenyNetworkLogonRight";
const char kSnapshotFile[] = "smb-guest-snapshot.json";
constexpr unsigned kFlagLockout = 0x10;
constexpr unsigned kStatusAccessDenied = 0xC0000022;

QString tr8(const char* text) { return QString::fromUtf8(text); }

bool setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// QJsonDocument takes an object or an array at the top level, so a bare value travels inside a
// one-element array: 1 becomes "[1]" and is taken out again at index 0.
QJsonValue toQt(const nlohmann::json& value)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(nlohmann::json::array({value}).dump())).array().at(0);
}

// The reverse trip of toQt, with the same array wrapper. Parsing runs with exceptions off, so text
// that does not parse yields a null value instead of a throw.
nlohmann::json toStd(const QJsonValue& value)
{
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    const nlohmann::json parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
    return parsed.is_array() && !parsed.empty() ? parsed.at(0) : nlohmann::json();
}

// An absent value is stored as present=false alone, which keeps it distinct from a value that
// exists but holds 0 or an empty list.
QJsonObject savedJson(const SavedRegistryValue& value)
{
    if (!value.present)
        return QJsonObject{{QStringLiteral("present"), false}};
    return QJsonObject{{QStringLiteral("present"), true}, {QStringLiteral("type"), value.type},
                       {QStringLiteral("data"), value.data}};
}

SavedRegistryValue savedFrom(const QJsonObject& object)
{
    SavedRegistryValue value;
    // An object without this key reads as absent, and restoreRegistryValue answers an absent value
    // by deleting it.
    value.present = object.value(QStringLiteral("present")).toBool(false);
    value.type = object.value(QStringLiteral("type")).toString();
    value.data = object.value(QStringLiteral("data"));
    return value;
}

QStringList textList(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}
} // namespace

// The snapshot file stores the old values by position, without key or name. Reordering these rows
// would make an existing file restore values under the wrong names, and a changed row count makes
// loadGuestSnapshot turn older files away.
const GuestRegistryValue kGuestRegistryValues[kGuestRegistryValueCount] = {
    {kLsaKey, "ForceGuest", 0},
    {kLsaKey, "LimitBlankPasswordUse", 0},
    {kLsaKey, "EveryoneIncludesAnonymous", 0},
    {kLsaKey, "RestrictAnonymous", 0},
    {kServerParametersKey, "RestrictNullSessAccess", 0},
    {kWorkstationParametersKey, "AllowInsecureGuestAuth", 1},
    {kWorkstationPolicyKey, "AllowInsecureGuestAuth", 1},
};

SavedRegistryValue readRegistryValue(const QString& key, const QString& name)
{
    platform::RegistryValue stored;
    SavedRegistryValue value;
    // A failed query returns the default value, whose present flag is false.
    if (platform::queryRegistryValue(key.toStdString(), name.toStdString(), &stored) != platform::kErrorSuccess)
        return value;
    value.present = true;
    value.type = QString::fromStdString(stored.type);
    value.data = toQt(stored.data);
    return value;
}

void writeRegistryDword(const QString& key, const QString& name, unsigned value)
{
    if (platform::createRegistryKey(key.toStdString()) != platform::kErrorSuccess)
        return;
    platform::setRegistryValue(key.toStdString(), name.toStdString(), platform::RegistryValue{"REG_DWORD", value});
}

bool restoreRegistryValue(const QString& key, const QString& name, const SavedRegistryValue& value)
{
    if (value.present) {
        // The key is created first because it may have been removed since the value was saved. The
        // saved type is written back too, so a value that was not a REG_DWORD regains its own
        // type.
        return platform::createRegistryKey(key.toStdString()) == platform::kErrorSuccess &&
               platform::setRegistryValue(key.toStdString(), name.toStdString(),
                                          platform::RegistryValue{value.type.toStdString(), toStd(value.data)}) ==
                   platform::kErrorSuccess;
    }
    // A key or value that is not there is already as it was.
    unsigned code = platform::openRegistryKey(key.toStdString(), true);
    // One variable carries the result of either the open or the delete, so the check below accepts
    // "not found" from both.
    if (code == platform::kErrorSuccess)
        code = platform::deleteRegistryValue(key.toStdString(), name.toStdString());
    return code == platform::kErrorSuccess || code == platform::kErrorFileNotFound;
}

// Reads the account's flags, reports the old disabled state and then writes the changed flags.
// wasDisabled must not be null; it is filled before the first change, so it is valid even if a
// later step fails, and stays false if the account cannot be read.
bool enableGuestAccount(bool* wasDisabled, QString* error)
{
    *wasDisabled = false;
    platform::LocalUser guest;
    unsigned code = platform::getLocalUser(kGuestAccount, &guest);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("读取 Guest 账户失败: %1").arg(winErrorText(code)));
    *wasDisabled = (guest.flags & platform::kUfAccountDisable) != 0;
    // Only three bits change and the rest are kept. With the standard Windows values, 0x212
    // (normal account, locked out, disabled) loses 0x12 and gains 0x20, which gives 0x220.
    const unsigned flags = (guest.flags & ~(platform::kUfAccountDisable | kFlagLockout)) | platform::kUfPasswdNotReqd;
    code = platform::setLocalUserFlags(kGuestAccount, flags);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("启用 Guest 账户失败: %1").arg(winErrorText(code)));
    code = platform::setLocalUserPassword(kGuestAccount, std::string());
    // A failure here is only logged, since the account is already enabled; the function still
    // returns true.
    if (code != platform::kErrorSuccess)
        logWarn(QStringLiteral("Clear Guest password failed: %1").arg(winErrorText(code)));
    logInfo(QStringLiteral("SMB guest: enabled Windows Guest account (wasDisabled=%1); password cleared to blank (not "
                           "restorable)")
                .arg(*wasDisabled ? QStringLiteral("true") : QStringLiteral("false")));
    return true;
}

bool disableGuestAccount(QString* error)
{
    platform::LocalUser guest;
    unsigned code = platform::getLocalUser(kGuestAccount, &guest);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("读取 Guest 账户失败: %1").arg(winErrorText(code)));
    // Only the disable bit is added. The password-not-required flag set by enableGuestAccount
    // stays, and the earlier password does not come back.
    code = platform::setLocalUserFlags(kGuestAccount, guest.flags | platform::kUfAccountDisable);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("禁用 Guest 账户失败: %1").arg(winErrorText(code)));
    logInfo(QStringLiteral("SMB guest: restored Guest account to disabled"));
    return true;
}

// Gives the network logon right to Guest and to three groups or identities known by fixed SIDs.
// One successful grant is enough for true; single failures are logged.
bool grantGuestNetworkLogon(QString* error)
{
    unsigned code = platform::openLsaPolicy();
    // A failed open is tried once more, at once, before it is reported.
    if (code != platform::kErrorSuccess)
        code = platform::openLsaPolicy();
    if (code != platform::kErrorSuccess) {
        // The message prints a hexadecimal NT status, so the Win32 code for access denied is
        // swapped for its NT counterpart and shows as 0xc0000022 and not 0x5. Other codes are
        // printed as they come.
        const unsigned status = code == platform::kErrorAccessDenied ? kStatusAccessDenied : code;
        return setError(error, tr8("打开 LSA 策略失败 (0x%1)").arg(QString::number(status, 16)));
    }
    QStringList trustees;
    std::string guestSid;
    // The Guest account's SID differs between machines and needs a lookup. If that fails, the
    // fixed SIDs are still processed.
    if (platform::lookupAccountSid(kGuestAccount, &guestSid) == platform::kErrorSuccess)
        trustees.append(QString::fromStdString(guestSid));
    trustees << QLatin1String(kGuestsSid) << QLatin1String(kAnonymousSid) << QLatin1String(kEveryoneSid);
    int granted = 0;
    for (const QString& sid : trustees) {
        // The deny right has to go as well, because in Windows it overrides the matching allow
        // right. "Not found" means that there was nothing to remove, and a failed removal does not
        // stop the grant below.
        code = platform::removeAccountRight(sid.toStdString(), kDenyNetworkLogonRight);
        if (code != platform::kErrorSuccess && code != platform::kErrorFileNotFound)
            logWarn(QStringLiteral("LsaRemoveAccountRights(SeDenyNetworkLogonRight) status=0x%1").arg(code, 0, 16));
        code = platform::addAccountRight(sid.toStdString(), kNetworkLogonRight);
        if (code != platform::kErrorSuccess)
            logWarn(QStringLiteral("LsaAddAccountRights(SeNetworkLogonRight) status=0x%1").arg(code, 0, 16));
        else
            ++granted;
    }
    if (granted == 0)
        return setError(error, tr8("未能授予 Guest 网络登录权限（SeNetworkLogonRight）。请以管理员运行。"));
    logInfo(QStringLiteral("Granted SeNetworkLogonRight and cleared SeDenyNetworkLogonRight for Guest/Guests/Anonymous"));
    return true;
}

// A missing value, another registry type or data that is not an array all give an empty list.
QStringList readNullSessionShares()
{
    platform::RegistryValue value;
    if (platform::queryRegistryValue(kServerParametersKey, kNullSessionShares, &value) != platform::kErrorSuccess ||
        value.type != "REG_MULTI_SZ" || !value.data.is_array())
        return {};
    QStringList names;
    for (const nlohmann::json& item : value.data) {
        // An empty string ends a REG_MULTI_SZ, so reading stops there: "a", "", "b" gives just
        // "a". An item that is not a string ends the list too.
        if (!item.is_string() || item.get<std::string>().empty())
            break;
        names.append(QString::fromStdString(item.get<std::string>()));
    }
    return names;
}

// Replaces the whole list. Callers that want to keep the present names go through
// mergeNullSessionShares.
bool writeNullSessionShares(const QStringList& names, QString* error)
{
    unsigned code = platform::createRegistryKey(kServerParametersKey);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("打开 LanmanServer\\Parameters 失败: %1").arg(winErrorText(code)));
    // An empty list is expressed by removing the value. The result is not checked, as the value
    // may not exist in the first place.
    if (names.isEmpty()) {
        platform::deleteRegistryValue(kServerParametersKey, kNullSessionShares);
        return true;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const QString& name : names)
        list.push_back(name.toStdString());
    code = platform::setRegistryValue(kServerParametersKey, kNullSessionShares, platform::RegistryValue{"REG_MULTI_SZ", list});
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("写入 NullSessionShares 失败: %1").arg(winErrorText(code)));
    return true;
}

// Existing names keep their place and new ones follow, each added once. The comparison is
// case-sensitive, so "Docs" and "docs" count as two names.
bool mergeNullSessionShares(const QStringList& names, QString* error)
{
    QStringList merged = readNullSessionShares();
    for (const QString& name : names) {
        if (!merged.contains(name))
            merged.append(name);
    }
    return writeNullSessionShares(merged, error);
}

QString guestSnapshotPath() { return QDir(dataDir()).filePath(QLatin1String(kSnapshotFile)); }

// The taken flag is not written, because the file's existence stands for it and loadGuestSnapshot
// sets it again. After false the file cannot be relied on for a later restore.
bool saveGuestSnapshot(const SmbGuestSnapshot& snapshot)
{
    QJsonArray values;
    for (const SavedRegistryValue& value : snapshot.values)
        values.append(savedJson(value));
    const QJsonObject object{{QStringLiteral("guestWasDisabled"), snapshot.guestWasDisabled},
                             {QStringLiteral("guestPasswordCleared"), snapshot.guestPasswordCleared},
                             {QStringLiteral("values"), values},
                             {QStringLiteral("nullSessionSharesBefore"),
                              QJsonArray::fromStringList(snapshot.nullSessionSharesBefore)},
                             {QStringLiteral("guestShares"), QJsonArray::fromStringList(snapshot.guestShares)}};
    QString error;
    if (writeFileAtomic(guestSnapshotPath(), QJsonDocument(object).toJson(), &error))
        return true;
    logWarn(QStringLiteral("SMB guest: cannot save the snapshot: %1").arg(error));
    return false;
}

bool loadGuestSnapshot(SmbGuestSnapshot* snapshot)
{
    QFile file(guestSnapshotPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonArray values = document.object().value(QStringLiteral("values")).toArray();
    // A file that does not parse gives an empty object and so zero values, which fails this test
    // like a wrong count does. Such a file is set aside and treated as no snapshot.
    if (!document.isObject() || values.size() != kGuestRegistryValueCount) {
        keepAsideBadFile(guestSnapshotPath(), QStringLiteral("unreadable SMB guest snapshot"));
        return false;
    }
    // The caller's snapshot is overwritten only from here on, after the checks, so a false return
    // leaves it as it was.
    const QJsonObject object = document.object();
    *snapshot = SmbGuestSnapshot();
    snapshot->taken = true;
    snapshot->guestWasDisabled = object.value(QStringLiteral("guestWasDisabled")).toBool(false);
    snapshot->guestPasswordCleared = object.value(QStringLiteral("guestPasswordCleared")).toBool(false);
    for (int i = 0; i < kGuestRegistryValueCount; ++i)
        snapshot->values[i] = savedFrom(values.at(i).toObject());
    snapshot->nullSessionSharesBefore = textList(object.value(QStringLiteral("nullSessionSharesBefore")));
    snapshot->guestShares = textList(object.value(QStringLiteral("guestShares")));
    return true;
}

// Belongs after the restore has succeeded: once the file is gone, loadGuestSnapshot has no
// previous values to offer.
void deleteGuestSnapshot() { QFile::remove(guestSnapshotPath()); }
