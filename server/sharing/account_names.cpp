/*
 * Decides which account and group names are reserved and which markers show that something belongs
 * to the product, and words Windows errors for display. isReservedAccountName joins the list of
 * built-in names with the product's own group ids, which it compares in normalised form.
 */
#include "server/sharing/account_names.h"

#include "platform/win_error.h"
#include "server/accounts/group_names.h"

#include <QSet>

const char kAccountComment[] = "KOVA";

namespace {
// Compared with a lower-cased name, so each entry must be lower case or it will never match.
const char* const kReservedNames[] = {
    "administrator", "guest",  "defaultaccount", "wdagutilityaccount", "krbtgt",      "system",
    "localsystem",   "localservice", "networkservice", "everyone",     "authenticated users",
    "users",         "guests", "administrators", "power users",        "backup operators", "remote desktop users",
};

const QSet<QString>& reservedNames()
{
    // Filled on the first call and kept; C++ makes this initialisation happen once even with
    // several threads.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const char* name : kReservedNames)
            set.insert(QLatin1String(name));
        return set;
    }();
    return names;
}
} // namespace

bool isReservedAccountName(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return true;
    const QString lower = trimmed.toLower();
    if (reservedNames().contains(lower))
        return true;
    // The prefix alone does not reserve a name; its normalised form must also be one of the
    // product group ids.
    return hasProductGroupPrefix(lower) && productGroupNames().contains(normalizeGroupName(lower));
}

bool hasKovaCommentMarker(const QString& comment)
{
    const QString trimmed = comment.trimmed();
    return trimmed.startsWith(QLatin1String("KOVA"), Qt::CaseInsensitive)
           || trimmed.startsWith(QLatin1String("LUMO"), Qt::CaseInsensitive);
}

bool hasProductGroupPrefix(const QString& name)
{
    return name.startsWith(QLatin1String("kova_"), Qt::CaseInsensitive)
           || name.startsWith(QLatin1String("lumo_"), Qt::CaseInsensitive);
}

QString windowsGroupName(const QString& group)
{
    const QString id = normalizeGroupName(group);
    return id.isEmpty() ? normalizeGroupName(QLatin1String(kUsersGroupId)) : id;
}

QStringList productGroupNames()
{
    return {QLatin1String(kAdminGroupId), QLatin1String(kUsersGroupId), QLatin1String(kFamilyGroupId),
            QLatin1String(kGuestsGroupId)};
}

QString accountErrorText(unsigned code)
{
    const std::string message = platform::win32ErrorMessage(code);
    // Recognises the fallback text by its exact wording: "Win32 error 5" for code 5 becomes "error
    // 5". The two wordings must change together.
    if (message == "Win32 error " + std::to_string(code))
        return QStringLiteral("error %1").arg(code);
    return QString::fromStdString(message).trimmed();
}
