/*
 * Brings group names typed or stored in different ways to one lower-case id with a fixed prefix,
 * so that ids can be compared as plain text.
 */
#include "server/accounts/group_names.h"

#include <QRegularExpression>

const char kAdminGroupId[] = "kova_administrators";
const char kUsersGroupId[] = "kova_users";
const char kFamilyGroupId[] = "kova_family";
const char kGuestsGroupId[] = "kova_guests";

namespace {
const QLatin1String kPrefix("kova_");
const QLatin1String kLegacyPrefix("lumo_");

const QRegularExpression& validIdPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^kova_[a-z][a-z0-9_]{0,%1}$").arg(kMaxGroupNameLength - 1));
    return pattern;
}
} // namespace

QString normalizeGroupName(const QString& name)
{
    QString id = name.trimmed().toLower();
    if (id.isEmpty())
        return id;
    // Must run before the prefix is added, or "lumo_family" would become "kova_lumo_family"
    // instead of "kova_family". A bare "kova_" passes through unchanged, and isValidGroupName
    // refuses it.
    if (id.startsWith(kLegacyPrefix))
        id = kPrefix + id.mid(kLegacyPrefix.size());
    if (!id.startsWith(kPrefix))
        id.prepend(kPrefix);
    return id;
}

bool isValidGroupName(const QString& id) { return validIdPattern().match(id).hasMatch(); }

QString migrateGroupId(const QString& id)
{
    const QString text = id.trimmed().toLower();
    if (text.isEmpty())
        return text;
    static const QStringList bareBuiltins{QStringLiteral("administrators"), QStringLiteral("users"),
                                          QStringLiteral("family"), QStringLiteral("guests")};
    if (bareBuiltins.contains(text))
        return kPrefix + text;
    return normalizeGroupName(text);
}

bool isAdminGroup(const QString& group) { return normalizeGroupName(group) == QLatin1String(kAdminGroupId); }

bool isGuestGroup(const QString& group) { return normalizeGroupName(group) == QLatin1String(kGuestsGroupId); }
