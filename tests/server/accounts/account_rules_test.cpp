// The text rules of the account store: group ids, user names, the characters a name may not
// hide, password hashes, the file forms of trust names and times.
#include "server/accounts/account_json.h"
#include "server/accounts/attempt_window.h"
#include "server/accounts/group_names.h"
#include "server/accounts/name_characters.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/user_names.h"

#include <gtest/gtest.h>

namespace {

// Calls the helper functions beneath the account store directly, with no data directory and no
// store built. Several tests walk a table of inputs and expected results, so a new case is usually
// one more row. The attempt window is the one object here that keeps state between calls; its test
// passes the time in with each call and never waits on a real clock. The tests share no variables,
// so they can run alone or in any order.
struct TextCase {
    const char* input;
    const char* expected;
};

// Both functions must agree on these rows: trim, lower-case, turn a leading "lumo_" into "kova_",
// then add "kova_" if it is still absent. "KOVA_Users " becomes "kova_users" with nothing added,
// while "xkova_a" gains the prefix because it only counts at the start. Blank input stays empty
// instead of becoming a bare "kova_".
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

// Stricter than normalizing: "kova_my group" is a result of the test above, yet it is refused as a
// new id. After the prefix comes a lower-case letter first, so "kova_1a" fails while the later
// digit in "kova_media_2" is fine.
TEST(GroupNames, ValidNewIds)
{
    // With the "a" in front these make 1 + 31 = 32 characters after the prefix, the longest id
    // accepted; the extra "c" in the next row makes 33 and is refused.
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

// The group tests accept the same loose spellings as normalizing does, so a caller need not clean
// the id first. The whole id has to match: "kova_guest" is one letter short of the guest group and
// fails.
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

// The digests are written out so that a change of input order, text encoding or letter case fails
// here. Any of these would stop passwords from matching hashes made earlier.
TEST(PasswordHash, SaltFirstLowerCaseHex)
{
    EXPECT_EQ(hashPassword(QStringLiteral("secret"), QStringLiteral("NaCl")),
              QStringLiteral("1ae64ea46f1b1656b372cb1fc25e17402040909e093a7640a11f2039b073a3d5"));
    // ASCII text gives the same bytes in many encodings, so only a row like this one pins how the
    // text becomes bytes.
    EXPECT_EQ(hashPassword(QString::fromUtf8("密码"), QString::fromUtf8("盐")),
              QStringLiteral("072a78622424c60e6f38fc9433c012defebf06e170cb27f0a829448390f81f1d"));
    // Swapping the two arguments must change the digest, which shows that password and salt are
    // not interchangeable.
    EXPECT_NE(hashPassword(QStringLiteral("NaCl"), QStringLiteral("secret")),
              hashPassword(QStringLiteral("secret"), QStringLiteral("NaCl")));
}

TEST(PasswordHash, SaltsAreFreshBracelessUuids)
{
    const QString a = newSalt();
    const QString b = newSalt();
    // 32 hex digits and four hyphens make 36; the form with braces would be 38.
    EXPECT_EQ(a.size(), 36);
    EXPECT_FALSE(a.contains(QLatin1Char('{')));
    EXPECT_NE(a, b);
}

// Surrounding blanks are ignored before the name is judged, which is why " bob " passes and " .. "
// is refused like "..". Only the exact names "." and ".." are barred for their dots, so "...x"
// passes. Both slash directions are refused whatever the platform.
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

// Every character that draws nothing or acts instead of showing, by Unicode's properties; each
// one hidden inside "ad|min" makes the name one that is refused (and marked on the pages).
TEST(NameCharacters, HiddenByUnicodePropertiesVisibleOtherwise)
{
    // Neighbouring rows keep the rule from being widened to whole blocks: U+2800 is hidden but
    // U+2801 is not, and the combining acute stays visible although the grapheme joiner is also a
    // combining mark.
    const struct {
        char32_t code;
        bool hidden;
        const char* why;
    } cases[] = {
        {0x0000, true, "control"},
        {0x001B, true, "control"},
        {0x007F, true, "control"},
        {0x0085, true, "control, next line"},
        {0x0009, true, "tab"},
        {0x00A0, true, "no-break space"},
        {0x00AD, true, "soft hyphen"},
        {0x034F, true, "combining grapheme joiner"},
        {0x115F, true, "Hangul choseong filler"},
        {0x1160, true, "Hangul jungseong filler"},
        {0x180B, true, "Mongolian variation selector"},
        {0x180E, true, "Mongolian vowel separator"},
        {0x1680, true, "Ogham space mark"},
        {0x200B, true, "zero-width space"},
        {0x200D, true, "zero-width joiner"},
        {0x200E, true, "left-to-right mark"},
        {0x2007, true, "figure space"},
        {0x2028, true, "line separator"},
        {0x2029, true, "paragraph separator"},
        {0x202E, true, "right-to-left override"},
        {0x2060, true, "word joiner"},
        {0x2066, true, "left-to-right isolate"},
        {0x2800, true, "braille blank"},
        {0x3000, true, "ideographic space"},
        {0x3164, true, "Hangul filler"},
        {0xE000, true, "private use"},
        {0xFE00, true, "variation selector 1"},
        {0xFE0F, true, "variation selector 16"},
        {0xFEFF, true, "byte-order mark"},
        {0xFFA0, true, "half-width Hangul filler"},
        {0x1D173, true, "musical symbol begin beam"},
        {0xE0001, true, "language tag"},
        {0xE0100, true, "variation selector 17"},
        {0xF0000, true, "supplementary private use"},
        {U'a', false, "letter"},
        {U' ', false, "plain space"},
        {U'_', false, "low line"},
        {0x00E9, false, "e acute"},
        {0x0301, false, "combining acute"},
        {0x4E2D, false, "CJK ideograph"},
        {0x2801, false, "braille dot"},
        {0x1F600, false, "emoji"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isHiddenCharacter(c.code), c.hidden);
        // The array has no terminator and one row puts U+0000 in the middle, so the length 6 is
        // passed explicitly. Code points above U+FFFF become two UTF-16 units in the QString, so
        // the name check has to join surrogate pairs before judging them.
        const char32_t name[] = {U'a', U'd', c.code, U'm', U'i', U'n'};
        EXPECT_EQ(hasHiddenCharacter(QString::fromUcs4(name, 6)), c.hidden);
    }
    // A lone surrogate is no character at all.
    EXPECT_TRUE(hasHiddenCharacter(QStringLiteral("ad") + QChar(0xD800) + QStringLiteral("min")));
    // Here the stray half is a low surrogate at the end; the line above has a high one followed by
    // an ordinary letter. The emoji below is a proper pair and must not be mistaken for either.
    EXPECT_TRUE(hasHiddenCharacter(QStringLiteral("admin") + QChar(0xDC00)));
    EXPECT_FALSE(hasHiddenCharacter(QString::fromUtf8("小明 😀")));
}

// Keys a client makes up are bounded, the oldest going first, and a flood of them never washes
// out a key that is holding a caller back.
TEST(AttemptWindow, KeysAreBoundedAndBlockedOnesStay)
{
    // Three records block a key and at most 100 keys are kept.
    AttemptWindow window(3, 60000, 100);
    QDateTime now = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1700000000000), Qt::UTC);
    for (int i = 0; i < 3; ++i)
        window.record(QStringLiteral("guessed"), now);
    ASSERT_TRUE(window.blocked(QStringLiteral("guessed"), now));
    // The flood lasts one simulated second. "guessed" is then the oldest of 1001 keys, so dropping
    // keys by age alone would lose it.
    for (int i = 0; i < 1000; ++i) {
        now = now.addMSecs(1);
        window.record(QStringLiteral("made-up-%1").arg(i), now);
    }
    EXPECT_LE(window.keyCount(), 100);
    EXPECT_TRUE(window.blocked(QStringLiteral("guessed"), now));
    // The newest keys kept their counts.
    for (int i = 0; i < 2; ++i)
        window.record(QStringLiteral("made-up-999"), now);
    // One record from the flood and two more make three. Had the key been dropped in between, its
    // count would be two and it would not be blocked.
    EXPECT_TRUE(window.blocked(QStringLiteral("made-up-999"), now));
    EXPECT_FALSE(window.blocked(QStringLiteral("made-up-0"), now));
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
    // An unknown number falls back to "pending", and an unknown, wrongly cased or empty name falls
    // back to 0, so unreadable data never turns into "trusted".
    EXPECT_EQ(terminalTrustName(7), QStringLiteral("pending"));
    EXPECT_EQ(terminalTrustFromName(QStringLiteral("Trusted")), 0);
    EXPECT_EQ(terminalTrustFromName(QString()), 0);
}

TEST(AccountJson, TimesAreUtcToTheSecond)
{
    // The 789 ms are cut off, not rounded, as rounding would give 08:30:01. The second check
    // passes the same instant as 16:30 at +08:00 and expects identical text.
    const QDateTime time(QDate(2024, 5, 1), QTime(8, 30, 0, 789), Qt::UTC);
    EXPECT_EQ(dateTimeText(time), QStringLiteral("2024-05-01T08:30:00Z"));
    EXPECT_EQ(dateTimeText(time.toOffsetFromUtc(8 * 3600)), QStringLiteral("2024-05-01T08:30:00Z"));
    // An invalid time is written as empty text, and empty text reads back as an invalid time, so
    // "no time" survives a round trip.
    EXPECT_EQ(dateTimeText(QDateTime()), QString());
    EXPECT_EQ(parseDateTime(QStringLiteral("2024-05-01T08:30:00Z")), QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC));
    EXPECT_FALSE(parseDateTime(QString()).isValid());
    EXPECT_FALSE(parseDateTime(QStringLiteral("yesterday")).isValid());
}

} // namespace
