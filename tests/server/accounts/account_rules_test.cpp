// The text rules of the account store: group ids, user names, password hashes, the
// file forms of trust names and times.
#include "server/accounts/account_json.h"
#include "server/accounts/group_names.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/user_names.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(GroupNames, NormalizeAndMigrate)
{
    const TextCase cases[] = {
        {"Family", "kova_family"},
        {"  kova_family", "kova_family"},
        {"LUMO_family", "kova_family"},
        {"lumo_guests", "kova_guests"},
        {"KOVA_Users ", "kova_users"},
        {"", ""},
        {"   ", ""},
        {"my group", "kova_my group"},
        {"kova_", "kova_"},
        {"lumo_", "kova_"},
        {"xkova_a", "kova_xkova_a"},
        {"administrators", "kova_administrators"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(normalizeGroupName(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
        EXPECT_EQ(migrateGroupId(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
    }
}

TEST(GroupNames, ValidNewIds)
{
    const QString thirtyOneMore(31, QLatin1Char('b'));
    const struct {
        QString id;
        bool valid;
    } cases[] = {
        {QStringLiteral("kova_a"), true},
        {QStringLiteral("kova_media_2"), true},
        {QStringLiteral("kova_a") + thirtyOneMore, true},
        {QStringLiteral("kova_a") + thirtyOneMore + QLatin1Char('c'), false},
        {QStringLiteral("kova_"), false},
        {QStringLiteral("kova_1a"), false},
        {QStringLiteral("kova_Media"), false},
        {QStringLiteral("kova_my group"), false},
        {QStringLiteral("lumo_media"), false},
        {QStringLiteral("media"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidGroupName(c.id), c.valid) << c.id.toStdString();
}

TEST(GroupNames, AdministratorAndGuestTests)
{
    EXPECT_TRUE(isAdminGroup(QStringLiteral("kova_administrators")));
    EXPECT_TRUE(isAdminGroup(QStringLiteral(" Administrators")));
    EXPECT_TRUE(isAdminGroup(QStringLiteral("LUMO_ADMINISTRATORS")));
    EXPECT_FALSE(isAdminGroup(QStringLiteral("kova_users")));
    EXPECT_FALSE(isAdminGroup(QString()));
    EXPECT_TRUE(isGuestGroup(QStringLiteral("guests")));
    EXPECT_FALSE(isGuestGroup(QStringLiteral("kova_guest")));
}

TEST(PasswordHash, SaltFirstLowerCaseHex)
{
    EXPECT_EQ(hashPassword(QStringLiteral("secret"), QStringLiteral("NaCl")),
              QStringLiteral("1ae64ea46f1b1656b372cb1fc25e17402040909e093a7640a11f2039b073a3d5"));
    EXPECT_EQ(hashPassword(QString::fromUtf8("密码"), QString::fromUtf8("盐")),
              QStringLiteral("072a78622424c60e6f38fc9433c012defebf06e170cb27f0a829448390f81f1d"));
    EXPECT_NE(hashPassword(QStringLiteral("NaCl"), QStringLiteral("secret")),
              hashPassword(QStringLiteral("secret"), QStringLiteral("NaCl")));
}

TEST(PasswordHash, SaltsAreFreshBracelessUuids)
{
    const QString a = newSalt();
    const QString b = newSalt();
    EXPECT_EQ(a.size(), 36);
    EXPECT_FALSE(a.contains(QLatin1Char('{')));
    EXPECT_NE(a, b);
}

TEST(UserNames, OnlyNamesThatMakeOnePathSegment)
{
    const struct {
        QString name;
        bool safe;
    } cases[] = {
        {QStringLiteral("alice"), true},
        {QStringLiteral(" bob "), true},
        {QString::fromUtf8("小明"), true},
        {QStringLiteral("a.b"), true},
        {QStringLiteral("...x"), true},
        {QString(), false},
        {QStringLiteral("   "), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral(" .. "), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("tab\tname"), false},
        {QStringLiteral("new\nline"), false},
        {QString(QLatin1Char('x')) + QChar(0x7f), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSafeUserName(c.name), c.safe) << c.name.toStdString();
}

TEST(AccountJson, TrustNamesBothWays)
{
    const struct {
        int trust;
        const char* name;
    } cases[] = {{0, "pending"}, {1, "trusted"}, {2, "revoked"}, {3, "temporary"}};
    for (const auto& c : cases) {
        EXPECT_EQ(terminalTrustName(c.trust), QLatin1String(c.name));
        EXPECT_EQ(terminalTrustFromName(QLatin1String(c.name)), c.trust);
    }
    EXPECT_EQ(terminalTrustName(7), QStringLiteral("pending"));
    EXPECT_EQ(terminalTrustFromName(QStringLiteral("Trusted")), 0);
    EXPECT_EQ(terminalTrustFromName(QString()), 0);
}

TEST(AccountJson, TimesAreUtcToTheSecond)
{
    const QDateTime time(QDate(2024, 5, 1), QTime(8, 30, 0, 789), Qt::UTC);
    EXPECT_EQ(dateTimeText(time), QStringLiteral("2024-05-01T08:30:00Z"));
    EXPECT_EQ(dateTimeText(time.toOffsetFromUtc(8 * 3600)), QStringLiteral("2024-05-01T08:30:00Z"));
    EXPECT_EQ(dateTimeText(QDateTime()), QString());
    EXPECT_EQ(parseDateTime(QStringLiteral("2024-05-01T08:30:00Z")), QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC));
    EXPECT_FALSE(parseDateTime(QString()).isValid());
    EXPECT_FALSE(parseDateTime(QStringLiteral("yesterday")).isValid());
}

} // namespace
