// Users and groups of the account store: rules, files, migration and start-up.
#include "account_fixture.h"

#include "server/accounts/account_json.h"
#include "server/accounts/group_names.h"
#include "server/accounts/password_hash.h"

#include <QMap>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <sys/stat.h>
#include <vector>

#include "support/log_capture.h"
#include "support/small_tmpfs.h"

namespace {
// A user as the store writes it: with a password hash and its salt ("pw").
QJsonObject storedUser(const QString& name, const QString& group)
{
    // The same salt goes into the hash and into the record, so the store can recompute the hash
    // from "pw" when it checks the password.
    const QString salt = QStringLiteral("0f6c3c4e-2a4b-4b0e-9d59-7f2f3b1c0a11");
    // The record carries neither "enabled" nor "quotaBytes". Tests that load it therefore also
    // lean on the loader's defaults, and OldUserFilesMigrateOnLoad looks for the "enabled" value
    // that a rewrite adds.
    return QJsonObject{{QStringLiteral("username"), name},
                       {QStringLiteral("group"), group},
                       {QStringLiteral("salt"), salt},
                       {QStringLiteral("passwordHash"), hashPassword(QStringLiteral("pw"), salt)}};
}

// A users file with one member and no administrator: the default one is made beside it.
const QByteArray kOneMember = QJsonDocument(QJsonArray{storedUser(QStringLiteral("keeper"), QStringLiteral("kova_users"))}).toJson();

// Adds to the fixture a look at a single user as saved on disk, so a test can compare what the
// store answers from memory with what it has written.
class AuthUsers : public AccountFixture {
protected:
    // Matches the name exactly, case included, unlike the store's own lookups: a test must pass
    // the stored spelling. Reading the file afresh on each call means that the result reflects the
    // last save.
    QJsonObject userInFile(const QString& name) const
    {
        for (const QJsonValue& value : readArray(QStringLiteral("users.json"))) {
            if (value.toObject().value(QStringLiteral("username")).toString() == name)
                return value.toObject();
        }
        // An empty object stands for "not in the file"; DeleteAndMoveUsers tests for it with
        // isEmpty().
        return {};
    }
};

// Feeds one store a table of names in sequence. Rows depend on the accepted ones above them:
// "ALICE" is a duplicate because "alice" went in first, and "kova_bob" clashes because "kova:bob"
// did. Moving or removing an accepted row changes what later rows must answer, and the total at
// the end.
TEST_F(AuthUsers, CreateUserRulesInOrder)
{
    // Without initialize() there is no default administrator and there are no built-in groups, so
    // the users counted at the end are those from the table.
    AuthService store;
    // Strings are held as UTF-8 bytes so that composed and decomposed accents can be spelled out
    // exactly. The password of "carol" is three blanks and is accepted: names are trimmed before
    // the emptiness check, passwords are not.
    const struct {
        const char* name;
        const char* password;
        const char* group;
        const char* error;       // empty: accepted
        // The trimmed name in the spelling it was given, accents left as composed or decomposed.
        // Rows that are refused leave this and the group empty, and neither is read for them.
        const char* storedName;
        // The group after normalising: "" becomes kova_users, "Family" becomes kova_family and the
        // old prefix in "lumo_guests" is replaced to give kova_guests. "my group" is kept as
        // "kova_my group", although createGroup would refuse that name.
        const char* storedGroup;
    } cases[] = {
        {"alice", "pw", "", "", "alice", "kova_users"},
        {"  bob  ", "pw", "Family", "", "bob", "kova_family"},
        {"carol", "   ", "lumo_guests", "", "carol", "kova_guests"},
        {"dave", "pw", "my group", "", "dave", "kova_my group"},
        {"", "pw", "", "用户名和密码不能为空", "", ""},
        {"   ", "pw", "", "用户名和密码不能为空", "", ""},
        {"erin", "", "", "用户名和密码不能为空", "", ""},
        {" Administrator ", "pw", "", "用户名与 Windows 保留/系统账户冲突: Administrator", "", ""},
        {"LUMO_FAMILY", "pw", "", "用户名与 Windows 保留/系统账户冲突: LUMO_FAMILY", "", ""},
        {"ALICE", "pw", "", "用户已存在", "", ""},
        // One name in composed and decomposed code points looks the same: the second is a twin.
        {"\xC3\x89mile", "pw", "", "", "\xC3\x89mile", "kova_users"},
        {"E\xCC\x81mile", "pw", "", "用户已存在", "", ""},
        {"e\xCC\x81MILE", "pw", "", "用户已存在", "", ""},
        {"Zoe\xCC\x88", "pw", "", "", "Zoe\xCC\x88", "kova_users"},
        {"ZO\xC3\x8B", "pw", "", "用户已存在", "", ""},
        // Names that clean to another user's folder name would share that user's folders: the
        // answer names him and the name both map to.
        {"alice.", "pw", "", "用户名 alice. 与已有用户 alice 对应同一个名称: alice", "", ""},
        {" .Alice ", "pw", "", "用户名 .Alice 与已有用户 alice 对应同一个名称: Alice", "", ""},
        {"bob..", "pw", "", "用户名 bob.. 与已有用户 bob 对应同一个名称: bob", "", ""},
        {"kova:bob", "pw", "", "", "kova:bob", "kova_users"},
        {"kova_bob", "pw", "", "用户名 kova_bob 与已有用户 kova:bob 对应同一个名称: kova_bob", "", ""},
        {"kova?bob", "pw", "", "用户名 kova?bob 与已有用户 kova:bob 对应同一个名称: kova_bob", "", ""},
        {"KOVA|BOB", "pw", "", "用户名 KOVA|BOB 与已有用户 kova:bob 对应同一个名称: KOVA_BOB", "", ""},
        {"..", "pw", "", "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符", "", ""},
        {".", "pw", "", "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符", "", ""},
        {"a/b", "pw", "", "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符", "", ""},
        {"a\\b", "pw", "", "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符", "", ""},
        // A control character is refused by the rule of file names, with its code.
        {"tab\there", "pw", "", "unsafe_path", "", ""},
        {"nel\xC2\x85", "pw", "", "unsafe_path", "", ""},
        {"non\xEF\xBF\xBE", "pw", "", "unsafe_path", "", ""},
        // A Windows account name holds at most 20 characters; blanks around it do not count.
        {" abcdefghij0123456789 ", "pw", "", "", "abcdefghij0123456789", "kova_users"},
        {"abcdefghij0123456789x", "pw", "", "用户名不能超过 20 个字符", "", ""},
        {"名字名字名字名字名字名字名字名字名字名字名", "pw", "", "用户名不能超过 20 个字符", "", ""},
    };
    for (const auto& c : cases) {
        // Declared anew for each row, so a message from a refused row cannot be taken for the
        // answer to the next.
        QString error;
        const bool ok = store.createUser(QString::fromUtf8(c.name), QString::fromUtf8(c.password),
                                         QString::fromUtf8(c.group), 1024, &error);
        // An empty expected error doubles as "must be accepted", so the table needs no separate
        // flag that could disagree with it.
        EXPECT_EQ(ok, *c.error == '\0') << c.name;
        // Compared for accepted rows as well: success has to leave the error text empty.
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
        if (ok) {
            // Looked up by the stored name, not the typed one, which for "  bob  " still has its
            // blanks. The username is then compared exactly because the lookup itself ignores
            // case.
            const UserRecord user = store.findUser(QString::fromUtf8(c.storedName));
            EXPECT_EQ(user.username, QString::fromUtf8(c.storedName));
            EXPECT_EQ(user.group, QString::fromUtf8(c.storedGroup));
            EXPECT_EQ(user.quotaBytes, 1024);
            EXPECT_TRUE(user.enabled);
            // No save is asked for here, so finding the group in the file shows that createUser
            // wrote the record before it returned.
            EXPECT_EQ(userInFile(user.username).value(QStringLiteral("group")).toString(), user.group);
        }
    }
    // The accepted rows are alice, bob, carol, dave, the two accented names, kova:bob and the name
    // of exactly 20 characters. A refused row that still left a record behind would raise the
    // count.
    EXPECT_EQ(store.users().size(), 8);
}

// Covers accounts that today's createUser would refuse but that are already in the file. "Alice."
// cleans to "Alice", which differs from "alice" in case alone, so both would use one folder. The
// start succeeds, "alice" keeps access and "Alice." loses it.
TEST_F(AuthUsers, StoredUsersSharingAFolderNameCannotSignIn)
{
    // Written by an older service, which let both in.
    QJsonArray users;
    // "bob" is the control: he shares no folder name and has to be able to sign in as before.
    for (const char* name : {"alice", "Alice.", "bob"}) {
        UserRecord user;
        user.username = QLatin1String(name);
        user.salt = QStringLiteral("salt");
        // The salt has to be set before this line, since the hash is made from the record's own
        // salt.
        user.passwordHash = hashPassword(QStringLiteral("pw"), user.salt);
        // With administrators already present, initialize() adds no default one, which is why the
        // file can be expected to hold exactly three records at the end.
        user.group = QStringLiteral("kova_administrators");
        users.append(userToJson(user));
    }
    writeDataFile(QStringLiteral("users.json"), QJsonDocument(users).toJson());
    // Set up before initialize(), because the clash is reported while the store starts.
    LogCapture log;
    AuthService store;
    ASSERT_TRUE(store.initialize());
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] User 'Alice.' has the folder name of user 'alice'; it cannot log in")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("pw")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("bob"), QStringLiteral("pw")));
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("Alice."), QStringLiteral("pw")));
    // login() reports through a JSON object rather than a bool, so it is checked separately from
    // verifyPassword: both ways in have to refuse the name.
    EXPECT_EQ(store.login(QStringLiteral("Alice."), QStringLiteral("pw"), QStringLiteral("pc"), QStringLiteral("web"),
                          QStringLiteral("Web"), true).value(QStringLiteral("error")).toString(),
              QStringLiteral("invalid_credentials"));
    // A session it held from before is refused too; the record itself stays in the file.
    const QString token = store.createSession(QStringLiteral("Alice."), QString(), 1);
    // createSession hands out a token without a password check, which lets the test stand in for a
    // session from earlier. The refusal must therefore come from authenticate() itself.
    EXPECT_FALSE(store.authenticate(token));
    // Blocking the account must not drop its record: all three are still there after the start.
    EXPECT_EQ(readArray(QStringLiteral("users.json")).size(), 3);
}

// Follows the matching rules for sign-in: the name ignores case and the way accents are composed,
// the password is taken exactly, and a disabled user fails even with the right password. It then
// pins which error wins when several apply.
TEST_F(AuthUsers, PasswordChecks)
{
    AuthService store;
    ASSERT_TRUE(store.createUser(QStringLiteral("Alice"), QStringLiteral("s3cret"), QString(), -1));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("s3cret")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("ALICE"), QStringLiteral("s3cret")));
    // One letter of the password differs in case. The name may vary like that, the password may
    // not.
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("S3cret")));
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("nobody"), QStringLiteral("s3cret")));
    // One name however its accents were composed, as creation calls it one: stored in NFC, typed in
    // NFD (a Mac), and the other way round.
    ASSERT_TRUE(store.createUser(QStringLiteral("\u00c9mile"), QStringLiteral("pw-e"), QString(), -1));
    // Stored in decomposed form here, while the user above is stored composed, so the comparison
    // is tried in both directions.
    ASSERT_TRUE(store.createUser(QStringLiteral("Zoe\u0308"), QStringLiteral("pw-z"), QString(), -1));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("E\u0301mile"), QStringLiteral("pw-e")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("e\u0301MILE"), QStringLiteral("pw-e")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("zo\u00eb"), QStringLiteral("pw-z")));
    // The lookup returns the spelling used at creation, not the one typed. Callers that need the
    // stored name have to take it from the record.
    EXPECT_EQ(store.findUser(QStringLiteral("E\u0301mile")).username, QStringLiteral("\u00c9mile"));
    // Normalising joins a letter with its accent but does not drop the accent, so the plain
    // "Emile" is someone else.
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("Emile"), QStringLiteral("pw-e")));

    // Held by value, so it still shows the old salt and hash after the password is set again
    // below.
    const UserRecord first = store.findUser(QStringLiteral("alice"));
    EXPECT_EQ(first.passwordHash, hashPassword(QStringLiteral("s3cret"), first.salt));
    // The same password is set on purpose. The hash can then differ only because a new salt was
    // drawn, and reusing the old salt would make both comparisons below fail.
    ASSERT_TRUE(store.setPassword(QStringLiteral("alice"), QStringLiteral("s3cret")));
    const UserRecord second = store.findUser(QStringLiteral("alice"));
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.passwordHash, second.passwordHash);

    // The password is still the right one, so the refusal that follows is due to the "enabled"
    // flag alone.
    ASSERT_TRUE(store.updateUser(QStringLiteral("alice"), QJsonObject{{QStringLiteral("enabled"), false}}));
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("s3cret")));

    QString error;
    // Both faults apply here, an unknown user and an empty password. The password is checked
    // first, so its message is the one returned; the next call has a usable password and gets as
    // far as the missing user.
    EXPECT_FALSE(store.setPassword(QStringLiteral("nobody"), QString(), &error));
    EXPECT_EQ(error, QString::fromUtf8("密码不能为空"));
    EXPECT_FALSE(store.setPassword(QStringLiteral("nobody"), QStringLiteral("x"), &error));
    EXPECT_EQ(error, QString::fromUtf8("用户不存在"));
}

// Pins the argument order of hashPassword as password first, salt second. Two users share salt and
// password, but the hash of "wrong" was made with the arguments swapped. If the order stopped
// mattering, or were reversed in the check, one of the two results would flip.
TEST_F(AuthUsers, HashInTheOtherOrderFailsVerification)
{
    const QString salt = QStringLiteral("0f6c3c4e-2a4b-4b0e-9d59-7f2f3b1c0a11");
    // The records leave out group, quota and enabled, so the same file also shows which defaults
    // the loader fills in.
    writeDataFile(QStringLiteral("users.json"),
                  QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("wrong")},
                                                       {QStringLiteral("salt"), salt},
                                                       {QStringLiteral("passwordHash"), hashPassword(salt, QStringLiteral("pw"))}},
                                           QJsonObject{{QStringLiteral("username"), QStringLiteral("right")},
                                                       {QStringLiteral("salt"), salt},
                                                       {QStringLiteral("passwordHash"), hashPassword(QStringLiteral("pw"), salt)}}})
                      .toJson());
    AuthService store;
    // loadUsers() alone is enough: no groups, folders or default administrator are needed for
    // checking a password.
    ASSERT_TRUE(store.loadUsers());
    EXPECT_FALSE(store.verifyPassword(QStringLiteral("wrong"), QStringLiteral("pw")));
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("right"), QStringLiteral("pw")));
    // A missing group means kova_users, and a missing quota means -1, the same value that other
    // tests pass to createUser.
    EXPECT_EQ(store.findUser(QStringLiteral("right")).group, QStringLiteral("kova_users"));
    EXPECT_EQ(store.findUser(QStringLiteral("right")).quotaBytes, -1);
}

// An update is all or nothing. Valid changes are sent together with a bad password, and neither
// the record in memory nor the bytes of the file may differ afterwards.
TEST_F(AuthUsers, RefusedUpdateLeavesTheRecordAsItWas)
{
    AuthService store;
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("family"), 100));
    const UserRecord before = store.findUser(QStringLiteral("alice"));
    // Kept as raw bytes rather than parsed, so even a change in layout or an added key would show.
    const QByteArray fileBefore = readDataFile(QStringLiteral("users.json"));

    // A password that is present but empty, a number or null is refused. This differs from the
    // other keys, where a value of the wrong type is passed over (see UpdateAppliesEachKnownKey).
    for (const QJsonValue& badPassword : {QJsonValue(QString()), QJsonValue(42), QJsonValue(QJsonValue::Null)}) {
        QString error;
        // Group, quota and enabled are valid and differ from the stored values. Had any been
        // applied before the password was checked, the comparisons after the loop would catch it.
        EXPECT_FALSE(store.updateUser(QStringLiteral("alice"),
                                      QJsonObject{{QStringLiteral("group"), QStringLiteral("guests")},
                                                  {QStringLiteral("quotaBytes"), 5},
                                                  {QStringLiteral("enabled"), false},
                                                  {QStringLiteral("password"), badPassword}},
                                      &error));
        EXPECT_EQ(error, QString::fromUtf8("密码不能为空"));
    }
    const UserRecord after = store.findUser(QStringLiteral("alice"));
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.quotaBytes, before.quotaBytes);
    EXPECT_EQ(after.enabled, before.enabled);
    EXPECT_EQ(after.passwordHash, before.passwordHash);
    // A refused update might have changed memory without writing. Saving now puts whatever the
    // store holds into the file, so equal bytes show that memory was untouched too.
    ASSERT_TRUE(store.saveUsers());
    EXPECT_EQ(readDataFile(QStringLiteral("users.json")), fileBefore);

    QString error;
    // Even an empty set of changes needs an existing user; having nothing to do does not count as
    // success.
    EXPECT_FALSE(store.updateUser(QStringLiteral("nobody"), QJsonObject{}, &error));
    EXPECT_EQ(error, QString::fromUtf8("用户不存在"));
}

// Checks the keys that updateUser understands, first with usable values and then with values of
// the wrong type, which are skipped while the call still succeeds.
TEST_F(AuthUsers, UpdateAppliesEachKnownKey)
{
    AuthService store;
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("pw"), QString(), -1));
    // The quota is cut, not rounded: 1536.9 is stored as 1536. "enabled" is not sent and so keeps
    // its value, and the name finds the user regardless of case.
    ASSERT_TRUE(store.updateUser(QStringLiteral("ALICE"), QJsonObject{{QStringLiteral("group"), QStringLiteral("Family")},
                                                                      {QStringLiteral("quotaBytes"), 1536.9},
                                                                      {QStringLiteral("password"), QStringLiteral("new")}}));
    UserRecord user = store.findUser(QStringLiteral("alice"));
    EXPECT_EQ(user.group, QStringLiteral("kova_family"));
    EXPECT_EQ(user.quotaBytes, 1536);
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("new")));

    // Values of the wrong type keep what is stored; an empty group means kova_users.
    ASSERT_TRUE(store.updateUser(QStringLiteral("alice"), QJsonObject{{QStringLiteral("group"), 7},
                                                                      {QStringLiteral("quotaBytes"), QStringLiteral("big")},
                                                                      {QStringLiteral("enabled"), QStringLiteral("no")}}));
    user = store.findUser(QStringLiteral("alice"));
    EXPECT_EQ(user.group, QStringLiteral("kova_family"));
    EXPECT_EQ(user.quotaBytes, 1536);
    // "no" is a string, not a boolean, so it does not disable the account.
    EXPECT_TRUE(user.enabled);
    // A blank group is read as a choice of the default group. moveUsersToGroup, in contrast,
    // refuses a blank source group.
    ASSERT_TRUE(store.updateUser(QStringLiteral("alice"), QJsonObject{{QStringLiteral("group"), QStringLiteral(" ")}}));
    EXPECT_EQ(store.findUser(QStringLiteral("alice")).group, QStringLiteral("kova_users"));
    EXPECT_EQ(userInFile(QStringLiteral("alice")).value(QStringLiteral("group")).toString(), QStringLiteral("kova_users"));
}

// Group names are compared after normalising, here as elsewhere, so "family", "Family" and
// "lumo_family" all mean kova_family when users are counted or moved.
TEST_F(AuthUsers, DeleteAndMoveUsers)
{
    AuthService store;
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("family"), -1));
    ASSERT_TRUE(store.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QStringLiteral("lumo_family"), -1));
    ASSERT_TRUE(store.createUser(QStringLiteral("carol"), QStringLiteral("pw"), QString(), -1));
    // Alice joined as "family" and bob as "lumo_family", which end up in the same group. Carol is
    // in the default group and does not count.
    EXPECT_EQ(store.userCountInGroup(QStringLiteral("Family")), 2);

    // kova_kids was not created as a group in this store. The move changes the users' group names
    // and does not require the target to exist.
    ASSERT_TRUE(store.moveUsersToGroup(QStringLiteral("family"), QStringLiteral("kova_kids")));
    EXPECT_EQ(store.userCountInGroup(QStringLiteral("kova_kids")), 2);
    EXPECT_EQ(store.userCountInGroup(QStringLiteral("family")), 0);

    QString error;
    EXPECT_FALSE(store.moveUsersToGroup(QStringLiteral(" "), QStringLiteral("x"), &error));
    EXPECT_EQ(error, QString::fromUtf8("组名无效"));

    // Moving out of an empty group changes nothing and writes nothing.
    QFile::remove(dataFile(QStringLiteral("users.json")));
    // The file was removed just before, so its absence afterwards proves that nothing was written.
    // With the file still in place, a needless save of equal content would go unnoticed.
    EXPECT_TRUE(store.moveUsersToGroup(QStringLiteral("nobody_here"), QStringLiteral("users")));
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("users.json"))));

    ASSERT_TRUE(store.deleteUser(QStringLiteral("BOB")));
    EXPECT_FALSE(store.userExists(QStringLiteral("bob")));
    EXPECT_TRUE(userInFile(QStringLiteral("bob")).isEmpty());
    // Deleting a user who is already gone is an error, not a quiet success.
    EXPECT_FALSE(store.deleteUser(QStringLiteral("bob"), &error));
    EXPECT_EQ(error, QString::fromUtf8("用户不存在"));
}

// Walks a group through its life. An id is normalised first (lower case, kova_ prefix) and then
// checked for form and for duplicates; built-in groups can be described anew but not renamed or
// deleted.
TEST_F(AuthUsers, GroupsCreateRenameDelete)
{
    AuthService store;
    // Puts the four built-in groups at positions 0 to 3. The group created next takes position 4,
    // which the index check further down relies on.
    ASSERT_TRUE(store.ensureBuiltinGroups());
    QString error;
    // "MEDIA" is stored as kova_media, and the blanks around the description are trimmed.
    ASSERT_TRUE(store.createGroup(QStringLiteral("MEDIA"), QStringLiteral("  films  "), &error));
    EXPECT_EQ(store.findGroup(QStringLiteral("media")).description, QStringLiteral("films"));
    EXPECT_FALSE(store.findGroup(QStringLiteral("media")).builtin);

    const struct {
        const char* name;
        // The first three names fail on form: a blank inside, a leading digit, nothing at all. The
        // others are well formed but normalise to an id already taken, such as " LUMO_media" to
        // kova_media.
        const char* error;
    } refused[] = {
        {"my group", "组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）"},
        {"1abc", "组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）"},
        {"", "组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）"},
        {"kova_Media", "群组已存在"},
        {" LUMO_media", "群组已存在"},
        {"family", "群组已存在"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(store.createGroup(QString::fromUtf8(c.name), QString(), &error)) << c.name;
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
    }

    // A refused rename changes nothing, not even the description sent with it.
    const struct {
        const char* group;
        // The new name may come under "id" or under "name"; the rows use both. All but the last
        // also carry a description, to show that it is not applied when the rename is refused.
        QJsonObject changes;
        const char* error;
    } renames[] = {
        {"family", {{QStringLiteral("id"), QStringLiteral("kin")}, {QStringLiteral("description"), QStringLiteral("x")}},
         "内置群组不可改名"},
        {"media", {{QStringLiteral("name"), QStringLiteral("bad name")}, {QStringLiteral("description"), QStringLiteral("x")}},
         "组名格式无效"},
        {"media", {{QStringLiteral("id"), QStringLiteral("Family")}, {QStringLiteral("description"), QStringLiteral("x")}},
         "目标群组已存在"},
        {"nothing", {}, "群组不存在"},
    };
    for (const auto& c : renames) {
        EXPECT_FALSE(store.updateGroup(QString::fromUtf8(c.group), c.changes, &error)) << c.group;
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.group;
    }
    // The built-in description is still the one ensureBuiltinGroups gave it, and "films" is still
    // that of media, so no refused row got as far as changing a description.
    EXPECT_EQ(store.findGroup(QStringLiteral("family")).description, QString::fromUtf8("家庭成员"));
    EXPECT_EQ(store.findGroup(QStringLiteral("media")).description, QStringLiteral("films"));

    ASSERT_TRUE(store.updateGroup(QStringLiteral("family"), {{QStringLiteral("description"), QStringLiteral("kin")}}));
    EXPECT_EQ(store.findGroup(QStringLiteral("kova_family")).description, QStringLiteral("kin"));
    // "LUMO_FAMILY" normalises to kova_family, the id the group already has. Since nothing would
    // be renamed, the call succeeds even for a built-in group.
    ASSERT_TRUE(store.updateGroup(QStringLiteral("family"), {{QStringLiteral("id"), QStringLiteral("LUMO_FAMILY")}}));
    // A rename changes the entry in place: kova_movies is found at position 4, where kova_media
    // was, and the old id no longer exists.
    ASSERT_TRUE(store.updateGroup(QStringLiteral("media"), {{QStringLiteral("id"), QStringLiteral("movies")}}));
    EXPECT_FALSE(store.hasGroup(QStringLiteral("media")));
    EXPECT_TRUE(store.hasGroup(QStringLiteral("Movies")));
    EXPECT_EQ(store.indexOfGroup(QStringLiteral("movies")), 4);

    EXPECT_FALSE(store.deleteGroup(QStringLiteral("guests"), &error));
    EXPECT_EQ(error, QString::fromUtf8("内置群组不可删除"));
    // The group lives on under its new name, so deleting it by the old one has to fail.
    EXPECT_FALSE(store.deleteGroup(QStringLiteral("media"), &error));
    EXPECT_EQ(error, QString::fromUtf8("群组不存在"));
    ASSERT_TRUE(store.deleteGroup(QStringLiteral("movies")));
    // The custom group is gone from the file as well, which leaves the four built-in ones.
    EXPECT_EQ(readArray(QStringLiteral("groups.json")).size(), 4);
}

// Loading cleans records in memory each time but rewrites the file only for a real migration, such
// as a group with the old lumo_ prefix. A difference of case or blanks alone leaves the file byte
// for byte as it was.
TEST_F(AuthUsers, OldUserFilesMigrateOnLoad)
{
    // Ann's group differs from kova_family only in case and a trailing blank. The third record has
    // no name and is dropped on load, so two users remain.
    const QJsonArray users{
        storedUser(QStringLiteral("ann"), QStringLiteral("KOVA_Family ")),
        storedUser(QStringLiteral("ben"), QStringLiteral("kova_users")),
        storedUser(QString(), QStringLiteral("kova_users")),
    };
    const QByteArray plain = QJsonDocument(users).toJson();
    writeDataFile(QStringLiteral("users.json"), plain);
    {
        // The inner block ends this store before the file is replaced for the second half.
        AuthService store;
        ASSERT_TRUE(store.loadUsers());
        EXPECT_EQ(store.findUser(QStringLiteral("ann")).group, QStringLiteral("kova_family"));
        EXPECT_EQ(store.users().size(), 2);
        EXPECT_EQ(readDataFile(QStringLiteral("users.json")), plain) << "a change of case or blanks is no migration";
    }
    // The same three records plus one with the old prefix: that one entry is what makes the
    // difference between leaving the file and rewriting it.
    QJsonArray legacy = users;
    legacy.append(storedUser(QStringLiteral("cat"), QStringLiteral("lumo_family")));
    writeDataFile(QStringLiteral("users.json"), QJsonDocument(legacy).toJson());
    AuthService store;
    ASSERT_TRUE(store.loadUsers());
    EXPECT_EQ(store.findUser(QStringLiteral("cat")).group, QStringLiteral("kova_family"));
    const QJsonArray rewritten = readArray(QStringLiteral("users.json"));
    // Four records went in and the nameless one was dropped, which puts ann at 0, ben at 1 and cat
    // at 2.
    ASSERT_EQ(rewritten.size(), 3);
    EXPECT_EQ(rewritten[2].toObject().value(QStringLiteral("group")).toString(), QStringLiteral("kova_family"));
    // Once a rewrite happens, it saves the cleaned state of every record, so ann's group is now
    // tidy on disk too.
    EXPECT_EQ(rewritten[0].toObject().value(QStringLiteral("group")).toString(), QStringLiteral("kova_family"));
    // The input had no "enabled" key. The fallback passed to toBool is false, so this holds only
    // if the rewrite really stored the key as true.
    EXPECT_EQ(rewritten[0].toObject().value(QStringLiteral("enabled")).toBool(false), true);
}

// Four old entries shrink to two: "users" and "kova_users" are the same id and the first one wins,
// "lumo_Media" becomes kova_media, and the blank id is dropped. The three built-in groups still
// missing are then added, which makes five.
TEST_F(AuthUsers, OldGroupFilesMigrateOnLoad)
{
    writeDataFile(QStringLiteral("groups.json"),
                  QJsonDocument(QJsonArray{
                                    QJsonObject{{QStringLiteral("id"), QStringLiteral("users")}, {QStringLiteral("description"), QStringLiteral("old")}},
                                    QJsonObject{{QStringLiteral("id"), QStringLiteral("kova_users")}, {QStringLiteral("description"), QStringLiteral("dup")}},
                                    QJsonObject{{QStringLiteral("id"), QStringLiteral("lumo_Media")}, {QStringLiteral("builtin"), false}},
                                    QJsonObject{{QStringLiteral("id"), QStringLiteral("  ")}},
                                })
                      .toJson());
    AuthService store;
    ASSERT_TRUE(store.loadGroups());
    // Runs after the load, so groups from the file keep their place and the missing built-in ones
    // are appended behind them.
    ASSERT_TRUE(store.ensureBuiltinGroups());
    const QVector<GroupRecord> groups = store.groups();
    ASSERT_EQ(groups.size(), 5);
    EXPECT_EQ(groups[0].id, QStringLiteral("kova_users"));
    EXPECT_EQ(groups[0].description, QStringLiteral("old"));
    // The entry in the file did not say that it was built in; the flag belongs to the id, not to
    // what an old file happens to state.
    EXPECT_TRUE(groups[0].builtin);
    EXPECT_EQ(groups[1].id, QStringLiteral("kova_media"));
    // The first of the appended groups, right behind the two that came from the file.
    EXPECT_EQ(groups[2].id, QStringLiteral("kova_administrators"));
    const QJsonArray file = readArray(QStringLiteral("groups.json"));
    ASSERT_EQ(file.size(), 5);
    EXPECT_EQ(file[0].toObject().value(QStringLiteral("id")).toString(), QStringLiteral("kova_users"));
    EXPECT_TRUE(file[0].toObject().value(QStringLiteral("builtin")).toBool());
}

// The first start on empty data: the built-in groups, one administrator with the configured name
// and password, his home folder and both files on disk.
TEST_F(AuthUsers, InitializeWritesBuiltinsAndDefaultAdmin)
{
    AuthService store;
    ASSERT_TRUE(store.initialize());
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
    EXPECT_EQ(store.findUser(QStringLiteral("admin")).group, QStringLiteral("kova_administrators"));
    QStringList ids;
    for (const GroupRecord& group : store.groups())
        ids << group.id;
    // The order is part of the check. The extra parentheses are needed because the commas inside
    // the braces would otherwise split the macro's arguments.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("kova_administrators"), QStringLiteral("kova_users"),
                                QStringLiteral("kova_family"), QStringLiteral("kova_guests")}));
    EXPECT_EQ(readArray(QStringLiteral("users.json")).size(), 1);
    EXPECT_EQ(readArray(QStringLiteral("groups.json")).size(), 4);
    EXPECT_TRUE(QFileInfo(homesDir() + QStringLiteral("/admin")).isDir());
    // The files are indented with four spaces.
    EXPECT_TRUE(readDataFile(QStringLiteral("users.json")).contains("\n        \"enabled\": true"));
}

// Three stores one after another stand for three runs of the service on the same files. The
// default administrator is made only when no user is in the administrators group, not whenever the
// name "admin" is missing.
TEST_F(AuthUsers, DefaultAdminComesBackOnlyWithoutAnyAdministrator)
{
    {
        AuthService store;
        store.initialize();
        // The second administrator is created before "admin" is deleted, so the store has one at
        // the end of this run.
        ASSERT_TRUE(store.createUser(QStringLiteral("root2"), QStringLiteral("pw"), QStringLiteral("administrators"), -1));
        ASSERT_TRUE(store.deleteUser(QStringLiteral("admin")));
    }
    {
        AuthService store;
        store.initialize();
        EXPECT_FALSE(store.userExists(QStringLiteral("admin"))) << "the published password must not return";
        // Moves the last administrator to an ordinary group, which sets up the state in which the
        // next start has to create the default one again.
        ASSERT_TRUE(store.updateUser(QStringLiteral("root2"), {{QStringLiteral("group"), QStringLiteral("users")}}));
    }
    AuthService store;
    store.initialize();
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
}

// The configured name goes through the same kind of checks as a created user. When it is refused,
// no administrator is made at all, not even under a fallback name.
TEST_F(AuthUsers, BootstrapRefusesReservedUnsafeAndEmpty)
{
    const struct {
        const char* name;
        const char* password;
    } cases[] = {{"Administrator", "pw"}, {"../escape", "pw"}, {"", "pw"}, {"boss", ""}};
    for (const auto& c : cases) {
        // The settings have to be in place before initialize(), which is where the default
        // administrator is made.
        Config::root().insert(QStringLiteral("defaultAdminUser"), QString::fromUtf8(c.name));
        Config::root().insert(QStringLiteral("defaultAdminPassword"), QString::fromUtf8(c.password));
        AuthService store;
        store.initialize();
        EXPECT_TRUE(store.users().isEmpty()) << c.name;
    }
    // A home folder built from "../escape" would land outside the homes folder, so the test looks
    // for it beside that folder.
    EXPECT_FALSE(QFileInfo::exists(storageRoot() + QStringLiteral("/escape")));
}

// The configured name is "admin" and the file says "Admin". The account counts as the same one, so
// none is added, and its home folder takes the spelling from the file. On a file system that tells
// case apart, the wrong spelling would create a second folder.
TEST_F(AuthUsers, AdminHomeUsesTheStoredSpelling)
{
    writeDataFile(QStringLiteral("users.json"),
                  QJsonDocument(QJsonArray{storedUser(QStringLiteral("Admin"), QStringLiteral("kova_administrators"))}).toJson());
    AuthService store;
    store.initialize();
    EXPECT_EQ(store.users().size(), 1);
    EXPECT_TRUE(QFileInfo(homesDir() + QStringLiteral("/Admin")).isDir());
    EXPECT_FALSE(QFileInfo::exists(homesDir() + QStringLiteral("/admin")));
}

// Compares the whole log of a short session, in order, so an additional line fails the test just
// as a missing one does.
TEST_F(AuthUsers, LogLinesOfTheStore)
{
    LogCapture log;
    AuthService store;
    store.initialize();
    // No line is expected for this: creating a user is not logged, while creating a group is.
    ASSERT_TRUE(store.createUser(QStringLiteral("Bob"), QStringLiteral("pw"), QString(), -1));
    // Deleted as "BOB" but logged as "Bob": the line uses the stored spelling. Groups likewise
    // appear under their normalised id, kova_kids for "Kids".
    ASSERT_TRUE(store.deleteUser(QStringLiteral("BOB")));
    ASSERT_TRUE(store.createGroup(QStringLiteral("Kids"), QString()));
    ASSERT_TRUE(store.deleteGroup(QStringLiteral("kids")));
    // The leading blank is ignored when the name is compared with the reserved ones, yet the
    // warning quotes the name as it was given.
    EXPECT_FALSE(store.bootstrapAdmin(QStringLiteral(" Guest"), QStringLiteral("pw")));

    EXPECT_EQ(log.linesWithoutTime(), (QStringList{QStringLiteral("[INFO] Created default admin user 'admin'"),
                                  QStringLiteral("[INFO] Auth service ready"),
                                  QStringLiteral("[INFO] Deleted user Bob"),
                                  QStringLiteral("[INFO] Created group kova_kids"),
                                  QStringLiteral("[INFO] Deleted group kova_kids"),
                                  QStringLiteral("[WARN] Default admin username ' Guest' is a reserved Windows name; "
                                                 "skip bootstrap")}));
}

// Tries each of the three files with each kind of damage, nine rounds in all. A bad file must be
// moved to a ".bad-" name with its bytes unchanged before a new one is written in its place.
TEST_F(AuthUsers, BadAccountFilesAreKeptAsideBeforeAnythingIsSaved)
{
    const char* const files[] = {"groups.json", "sessions.json", "terminals.json"};
    // JSON cut off in the middle, valid JSON that is an object instead of an array, and an empty
    // file. All three count as damaged.
    const QByteArray contents[] = {QByteArrayLiteral("[{\"username\": \"alice\", "), QByteArrayLiteral("{\"id\": \"x\"}"),
                                   QByteArrayLiteral("")};
    // The users are there (other state without them stops the start).
    writeDataFile(QStringLiteral("users.json"), kOneMember);
    for (const char* file : files) {
        for (const QByteArray& content : contents) {
            const QString name = QLatin1String(file);
            writeDataFile(name, content);
            AuthService store;
            // "keeper" is no administrator, so the first round also creates the default one, which
            // the login below needs.
            store.initialize();
            // The sign-in gives the store a session and a terminal to write; without it those two
            // files would have no new content to check for.
            store.login(QStringLiteral("admin"), QStringLiteral("maple735"), QStringLiteral("pc"), QStringLiteral("web"),
                        QStringLiteral("Web"), true);
            // Sessions and terminals are saved by a writer thread. Looking at the files before it
            // has finished would give chance results.
            store.waitForWrites();
            const QStringList aside = dataEntries(name + QStringLiteral(".bad-"));
            // Asserted rather than expected, because first() below needs an entry in the list.
            ASSERT_EQ(aside.size(), 1) << file << " / " << content.constData();
            QFile kept(dataFile(aside.first()));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), content);
            EXPECT_FALSE(readArray(name).isEmpty()) << "a new file was written: " << file;
            // Clears the kept copy and the three files for the next round, which counts the
            // ".bad-" entries again and expects exactly one. The users file stays.
            kept.remove();
            for (const char* other : files)
                QFile::remove(dataFile(QLatin1String(other)));
        }
    }
}

TEST_F(AuthUsers, UnopenableFileIsKeptAsideToo)
{
    // A folder under the file's name is a simple way to make opening fail, and does not depend on
    // permissions, which would not stop a test run as root.
    QDir().mkpath(dataFile(QStringLiteral("groups.json")));
    AuthService store;
    // The failure is reported, but the folder has been moved out of the way by then, so the
    // built-in groups can be saved under the proper name right after.
    EXPECT_FALSE(store.loadGroups());
    EXPECT_EQ(dataEntries(QStringLiteral("groups.json.bad-")).size(), 1);
    EXPECT_TRUE(store.ensureBuiltinGroups());
    EXPECT_FALSE(readArray(QStringLiteral("groups.json")).isEmpty());
}

// Setting a damaged users file aside would leave only a fresh default administrator with the
// published password, and every real user locked out.
TEST_F(AuthUsers, DamagedUsersFileStopsTheStartAndStaysAsItIs)
{
    // Truncated JSON, an empty file, binary data and an object where an array belongs. The binary
    // entry gives its length because its first byte is zero: measured as a C string it would be
    // empty.
    const QByteArray damaged[] = {QByteArrayLiteral("[{\"username\": \"alice\", \"passwordHash\": \"ab"),
                                  QByteArray(), QByteArray("\x00\x9f\xff\x01binary", 10),
                                  QByteArrayLiteral("{\"username\": \"alice\"}")};
    for (const QByteArray& content : damaged) {
        writeDataFile(QStringLiteral("users.json"), content);
        LogCapture log;
        AuthService store;
        // The content is printed as hex on failure, as it may hold bytes that cannot be shown as
        // text.
        EXPECT_FALSE(store.initialize()) << content.toHex().constData();
        EXPECT_TRUE(log.text().contains(
            QStringLiteral("[ERROR] Cannot load the user accounts from %1; not starting").arg(dataFile(QStringLiteral("users.json")))));
        EXPECT_FALSE(store.verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
        // A store whose load failed holds no users. Saving that state would replace the damaged
        // but perhaps recoverable file with an empty list, so the save itself has to refuse.
        EXPECT_FALSE(store.saveUsers()) << "the damaged file is never written over";
        EXPECT_EQ(readDataFile(QStringLiteral("users.json")), content);
        EXPECT_TRUE(dataEntries(QStringLiteral("users.json.bad-")).isEmpty());
    }
    // A folder in its place cannot be read either.
    QFile::remove(dataFile(QStringLiteral("users.json")));
    // A folder in place of groups.json is moved aside; in place of users.json it has to stay where
    // it is, just like a damaged file.
    ASSERT_TRUE(QDir().mkpath(dataFile(QStringLiteral("users.json"))));
    AuthService store;
    EXPECT_FALSE(store.initialize());
    EXPECT_TRUE(QFileInfo(dataFile(QStringLiteral("users.json"))).isDir());
}

// Returns the permission bits alone, without the file type, so the result can be compared with
// 0600. A path that cannot be examined gives -1, which equals no real mode and makes such a
// comparison fail.
int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Two names for one file share an inode number, which is how the caller tells a copy from a hard
// link. A failed lookup gives 0, so the file's existence has to be checked separately.
ino_t inodeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Every save, on the caller's thread or the writer's, leaves the previous copy equal to the file
// it saved: a file of its own, private like the file, and no temporary stays behind.
TEST_F(AuthUsers, EverySaveBringsThePreviousCopyUpToDate)
{
    AuthService store;
    ASSERT_TRUE(store.initialize());
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("pw"), QString(), -1));
    // A second change after the user was created: a copy that lagged one save behind would still
    // hold the first password's hash and differ from the file.
    ASSERT_TRUE(store.setPassword(QStringLiteral("alice"), QStringLiteral("second")));
    ASSERT_TRUE(store.createGroup(QStringLiteral("cellar"), QString()));
    for (const char* device : {"pc", "tv"}) {
        ASSERT_FALSE(store.login(QStringLiteral("alice"), QStringLiteral("second"), QLatin1String(device), QStringLiteral("web"),
                                 QStringLiteral("Web"), true)
                         .value(QStringLiteral("token")).toString().isEmpty());
        // Waiting inside the loop lets the writer finish the first sign-in before the second
        // arrives, so its files are saved again over an existing copy.
        store.waitForWrites();
    }
    EXPECT_EQ(readArray(QStringLiteral("sessions.json")).size(), 2);
    for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json"}) {
        const QString file = dataFile(QLatin1String(name));
        const QString previous = file + QStringLiteral(".prev");
        EXPECT_EQ(readDataFile(QLatin1String(name) + QStringLiteral(".prev")), readDataFile(QLatin1String(name))) << name;
        // The file holds password hashes or session data for some of these names, so the copy must
        // be readable by its owner alone, like the file.
        EXPECT_EQ(modeOf(previous), 0600) << name;
        EXPECT_NE(inodeOf(previous), inodeOf(file)) << name << " is a copy, not a second name of the file";
        // Lists what is in the data folder under this name. Exactly the file and its ".prev" may
        // be there; a leftover temporary beside them would make the list longer.
        EXPECT_EQ(dataEntries(QLatin1String(name)), (QStringList{QLatin1String(name), QLatin1String(name) + QStringLiteral(".prev")}));
    }
    // Guards against two files that are equal but both out of date: the copy has to contain the
    // group created last.
    EXPECT_TRUE(readDataFile(QStringLiteral("groups.json.prev")).contains("kova_cellar"));
}

// On a full disk a change of users or groups fails with the cause and is not in force, the
// sessions and terminals of a sign-in wait in memory, and no file or previous copy changes. Once
// there is room, the next change is saved and the waiting sign-in is written by itself.
TEST_F(AuthUsers, OnAFullDiskNothingIsLostAndNothingFailedLooksDone)
{
    // Mounted over the data folder before the store writes anything, so all account files lie on
    // the small disk. Declared ahead of the store, it is also destroyed after it.
    SmallTmpfs disk(dataDir(), QStringLiteral("1m"));
    ASSERT_TRUE(disk.mounted());
    AuthService store;
    ASSERT_TRUE(store.initialize());
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("first"), QString(), -1));
    ASSERT_TRUE(store.createGroup(QStringLiteral("cellar"), QString()));
    store.login(QStringLiteral("alice"), QStringLiteral("first"), QStringLiteral("pc"), QString(), QString(), true);
    // The snapshot below must contain finished files, so the writer has to be done with the first
    // sign-in.
    store.waitForWrites();
    const QStringList files{QStringLiteral("users.json"), QStringLiteral("groups.json"), QStringLiteral("sessions.json"),
                            QStringLiteral("terminals.json")};
    // Holds the bytes of each of the four files and of its previous copy, eight entries keyed by
    // file name.
    QMap<QString, QByteArray> before;
    for (const QString& name : files) {
        before[name] = readDataFile(name);
        before[name + QStringLiteral(".prev")] = readDataFile(name + QStringLiteral(".prev"));
    }
    ASSERT_TRUE(disk.fill());

    // The message names the file and gives the system's own text for the cause. User changes and
    // group changes differ in the file they name.
    const QString usersFull = QStringLiteral("Cannot save users.json: No space left on device");
    const QString groupsFull = QStringLiteral("Cannot save groups.json: No space left on device");
    QString error;
    EXPECT_FALSE(store.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1, &error));
    EXPECT_EQ(error, usersFull);
    // The new user must not stay in memory after the failed save, or he could sign in until the
    // next restart and then vanish.
    EXPECT_FALSE(store.userExists(QStringLiteral("bob")));
    // Cleared between calls, because the expected text is the same each time and a leftover would
    // hide a call that sets no error.
    error.clear();
    EXPECT_FALSE(store.setPassword(QStringLiteral("alice"), QStringLiteral("second"), &error));
    EXPECT_EQ(error, usersFull);
    error.clear();
    EXPECT_FALSE(store.updateUser(QStringLiteral("alice"), QJsonObject{{QStringLiteral("quotaBytes"), 5}}, &error));
    EXPECT_EQ(error, usersFull);
    EXPECT_FALSE(store.deleteUser(QStringLiteral("alice")));
    // One check for two refused changes: alice was not deleted, and her password is still the
    // first one.
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("first")));
    EXPECT_EQ(store.findUser(QStringLiteral("alice")).quotaBytes, -1);
    error.clear();
    EXPECT_FALSE(store.createGroup(QStringLiteral("attic"), QString(), &error));
    EXPECT_EQ(error, groupsFull);
    EXPECT_FALSE(store.updateGroup(QStringLiteral("cellar"), QJsonObject{{QStringLiteral("description"), QStringLiteral("x")}}));
    EXPECT_FALSE(store.deleteGroup(QStringLiteral("cellar")));
    // Each of the three refused group changes is looked at in turn: attic was not added, cellar
    // kept its empty description, and cellar was not deleted.
    EXPECT_FALSE(store.hasGroup(QStringLiteral("attic")));
    EXPECT_EQ(store.findGroup(QStringLiteral("cellar")).description, QString());
    EXPECT_TRUE(store.hasGroup(QStringLiteral("cellar")));
    // Unlike the changes above, a sign-in succeeds while the disk is full. Its session lives in
    // memory and is written later.
    const QString token = store.login(QStringLiteral("alice"), QStringLiteral("first"), QStringLiteral("tv"), QString(), QString(),
                                      true).value(QStringLiteral("token")).toString();
    EXPECT_FALSE(token.isEmpty());
    store.waitForWrites();
    // Only the files of users and groups and their copies are compared, as those have to be
    // exactly as before the disk filled up.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        // Sessions that cannot be saved go from the disk rather than stay as they were, so that
        // no ended one comes back (see the sessions' tests); the room that gives back may let
        // the sign-in's device record through.
        if (!it.key().startsWith(QLatin1String("sessions.json")) && !it.key().startsWith(QLatin1String("terminals.json")))
            EXPECT_EQ(readDataFile(it.key()), it.value()) << it.key().toStdString();
    }

    // Room comes back. From here a direct change must be saved at once, and the waiting sign-in
    // must follow without another one being made.
    ASSERT_TRUE(disk.release());
    ASSERT_TRUE(store.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1, &error));
    EXPECT_TRUE(readDataFile(QStringLiteral("users.json")).contains("\"bob\""));
    EXPECT_EQ(readDataFile(QStringLiteral("users.json.prev")), readDataFile(QStringLiteral("users.json")));
    // Polls for up to 20 seconds, since the writer tries again in its own time. The two sessions
    // are those of "pc" and "tv".
    EXPECT_TRUE(QTest::qWaitFor([&] { return readArray(QStringLiteral("sessions.json")).size() == 2; }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return readArray(QStringLiteral("terminals.json")).size() == 2; }, 20000));
    // The token handed out while the disk was full is the one that reaches the file, so the client
    // keeps its session.
    EXPECT_TRUE(readDataFile(QStringLiteral("sessions.json")).contains(token.toUtf8()));
}

// A damaged users file with a good previous copy: the damaged one is kept aside, the copy takes
// its place and the start goes on with the accounts as they were, saying so. Without a good copy
// the start stops and the file stays as it is.
TEST_F(AuthUsers, ADamagedUsersFileGivesWayToThePreviousGoodCopy)
{
    {
        AuthService store;
        ASSERT_TRUE(store.initialize());
        ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("first"), QString(), -1));
        // Changing the password makes the last save distinguishable from the one before: the
        // restored copy must accept "second".
        ASSERT_TRUE(store.setPassword(QStringLiteral("alice"), QStringLiteral("second")));
    }
    // Both contents are held in memory because each round below overwrites the files.
    const QByteArray good = readDataFile(QStringLiteral("users.json"));
    const QByteArray previous = readDataFile(QStringLiteral("users.json.prev"));
    ASSERT_EQ(previous, good) << "the copy is the last save, not the one before";
    const struct {
        const char* name;
        QByteArray content;
    } damage[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("\x00\x9f\xff\x01binary", 10)},
        {"truncated", good.left(good.size() / 2)},
        {"not an array", QByteArrayLiteral("{\"username\": \"alice\"}")},
    };
    const QString usersPath = dataFile(QStringLiteral("users.json"));
    for (const auto& d : damage) {
        // The damaged file and the good copy are both written anew for each row, so no row depends
        // on how the one before it ended.
        writeDataFile(QStringLiteral("users.json"), d.content);
        writeDataFile(QStringLiteral("users.json.prev"), previous);
        // Files set aside in earlier rounds are left in place. Each round therefore compares with
        // the names it found at its start.
        const QStringList asideBefore = dataEntries(QStringLiteral("users.json.bad-"));
        LogCapture log;
        AuthService store;
        ASSERT_TRUE(store.initialize()) << d.name;
        // The accounts as last saved: alice with her second password.
        EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("second"))) << d.name;
        EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the damaged %1")
                                            .arg(usersPath)))
            << d.name;
        // Compared as parsed JSON, so the accounts have to match but the layout of the text is not
        // pinned.
        EXPECT_EQ(readArray(QStringLiteral("users.json")), QJsonDocument::fromJson(previous).array()) << d.name;
        // The file put in place of the damaged one must be private too, whichever way it was
        // created.
        EXPECT_EQ(modeOf(usersPath), 0600) << d.name;
        const QStringList aside = dataEntries(QStringLiteral("users.json.bad-"));
        ASSERT_EQ(aside.size(), asideBefore.size() + 1) << d.name << " each damaged file under a name of its own";
        // Finds the one name that was not there before. The assertion above makes sure that there
        // is exactly one, so the order of the list does not matter.
        QString added;
        for (const QString& name : aside)
            added = asideBefore.contains(name) ? added : name;
        EXPECT_EQ(readDataFile(added), d.content) << d.name;
        EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Cannot read %1 (").arg(usersPath))) << d.name;
    }

    // No good copy: the start stops as before, and nothing is moved or written.
    for (const QByteArray& prev : {QByteArray(), QByteArrayLiteral("[{\"username\": ")}) {
        writeDataFile(QStringLiteral("users.json"), "[{");
        QFile::remove(dataFile(QStringLiteral("users.json.prev")));
        if (!prev.isNull())
            writeDataFile(QStringLiteral("users.json.prev"), prev);
        const int asideBefore = dataEntries(QStringLiteral("users.json.bad-")).size();
        AuthService store;
        EXPECT_FALSE(store.initialize());
        EXPECT_EQ(readDataFile(QStringLiteral("users.json")), QByteArray("[{"));
        // The count is compared rather than expected to be zero, because the rounds above left
        // their files there.
        EXPECT_EQ(dataEntries(QStringLiteral("users.json.bad-")).size(), asideBefore);
    }
}

// A missing account file beside its previous copy was lost, not never made: each of the four
// comes back as it was last saved, the last change included, and the next change is saved with
// its copy.
TEST_F(AuthUsers, AMissingAccountFileComesBackFromItsPreviousCopy)
{
    // Declared outside the block so that the session can be tried again on the second store.
    QString token;
    {
        AuthService store;
        ASSERT_TRUE(store.initialize());
        ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("first"), QString(), -1));
        ASSERT_TRUE(store.createGroup(QStringLiteral("cellar"), QString()));
        token = store.login(QStringLiteral("alice"), QStringLiteral("first"), QStringLiteral("phone"), QString(), QString(),
                            true).value(QStringLiteral("token")).toString();
        ASSERT_FALSE(token.isEmpty());
        // The last argument names the session to keep. That token has to work after the restart,
        // although the password it was opened with has changed.
        ASSERT_TRUE(store.setPassword(QStringLiteral("alice"), QStringLiteral("second"), nullptr, token));
        store.waitForWrites();
    }
    const QByteArray users = readDataFile(QStringLiteral("users.json"));
    // Removes the four files but leaves their ".prev" copies, which are all the next start has to
    // go by.
    for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json"})
        ASSERT_TRUE(QFile::remove(dataFile(QLatin1String(name)))) << name;

    LogCapture log;
    AuthService store;
    ASSERT_TRUE(store.initialize());
    // Accepting the second password shows that the copy already held the last change when the file
    // was lost.
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("alice"), QStringLiteral("second")));
    EXPECT_TRUE(store.hasGroup(QStringLiteral("cellar")));
    EXPECT_TRUE(store.authenticate(token));
    // The size is asserted first because the next line reads the first element.
    ASSERT_EQ(store.terminals().size(), 1);
    EXPECT_EQ(store.terminals().first().name, QStringLiteral("phone"));
    for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json"}) {
        EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the missing %1")
                                            .arg(dataFile(QLatin1String(name)))))
            << name;
        EXPECT_EQ(modeOf(dataFile(QLatin1String(name))), 0600) << name;
    }
    // The restored file is byte for byte what was lost, so the start added nothing of its own,
    // such as a second default administrator.
    EXPECT_EQ(readDataFile(QStringLiteral("users.json")), users);
    // The restored state must be writable again, and this save has to refresh the copy just used
    // for the recovery.
    ASSERT_TRUE(store.createUser(QStringLiteral("bob"), QStringLiteral("bobs-pw"), QString(), -1));
    EXPECT_TRUE(readDataFile(QStringLiteral("users.json.prev")).contains("\"bob\""));
}

// Groups gone with their copy while the users are there were lost: the built-in ones come back
// and the log says so. A first start on an empty data directory makes them without a word.
TEST_F(AuthUsers, LostGroupsAreReportedAndAFirstStartIsSilent)
{
    const QString groups = dataFile(QStringLiteral("groups.json"));
    {
        // A first start, with a log of its own so that it can be searched for errors apart from
        // the second start below.
        LogCapture log;
        AuthService store;
        ASSERT_TRUE(store.initialize());
        ASSERT_TRUE(store.createGroup(QStringLiteral("cellar"), QString()));
        EXPECT_FALSE(log.text().contains(QStringLiteral("[ERROR]"))) << log.text().toStdString();
    }
    // With the copy gone as well there is nothing to restore from. The users file stays, and that
    // is what tells this start from a first one.
    ASSERT_TRUE(QFile::remove(groups));
    ASSERT_TRUE(QFile::remove(groups + QStringLiteral(".prev")));
    LogCapture log;
    AuthService store;
    ASSERT_TRUE(store.initialize());
    EXPECT_TRUE(log.hasLine("ERROR", QStringLiteral("%1 is missing and has no previous copy; the groups start again from the built-in ones")
                                         .arg(groups)))
        << log.text().toStdString();
    // The four built-in groups and no more: "cellar" cannot be recovered, which is why the loss
    // has to be reported.
    EXPECT_EQ(store.groups().size(), 4);
}

// Users gone with their copy while other account files are there were lost: the start stops
// with an ERROR that says what to restore, instead of a fresh administrator with the published
// password. A data directory without account files is a first start.
TEST_F(AuthUsers, UsersGoneWhileOtherStateIsThereStopTheStart)
{
    {
        AuthService store;
        ASSERT_TRUE(store.initialize());
        // With this password stored, the default one could work again only if a fresh
        // administrator were created.
        ASSERT_TRUE(store.setPassword(QStringLiteral("admin"), QStringLiteral("not-published")));
        // Signing in makes the store write sessions and terminals, so all three kinds of other
        // state exist to be kept below.
        store.login(QStringLiteral("admin"), QStringLiteral("not-published"), QStringLiteral("pc"), QString(), QString(), true);
        store.waitForWrites();
    }
    const QStringList others{QStringLiteral("groups.json"), QStringLiteral("sessions.json"), QStringLiteral("terminals.json")};
    QMap<QString, QByteArray> kept;
    for (const QString& name : others) {
        for (const QString& file : {name, name + QStringLiteral(".prev")})
            kept[file] = readDataFile(file);
    }
    // Any one of the other files, or only its previous copy, is state enough.
    for (const QString& name : others) {
        // Six rounds: each of the three files, once as the file itself and once as its ".prev"
        // alone.
        for (const QString& left : {name, name + QStringLiteral(".prev")}) {
            // Empties the data folder, so the file written next is the only trace of earlier use.
            for (const QString& file : QDir(dataDir()).entryList(QDir::Files))
                QFile::remove(dataFile(file));
            writeDataFile(left, kept.value(left, "[]"));
            LogCapture log;
            AuthService store;
            EXPECT_FALSE(store.initialize()) << left.toStdString();
            // The message gives the plain file name even when only its previous copy is there.
            // Both values go into one arg() call, which fills all places for %1 and %2 together.
            EXPECT_TRUE(log.text().contains(
                QStringLiteral("[ERROR] %1 and its previous copy %1.prev are missing while %2 of this data directory is there: "
                               "its accounts were lost. Restore %1 from a backup")
                    .arg(dataFile(QStringLiteral("users.json")), name)))
                << log.text().toStdString();
            // A new users file would make the next start look normal and hide the loss, so none
            // may be written.
            EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("users.json")))) << left.toStdString();
            EXPECT_FALSE(store.verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
        }
    }
    for (const QString& file : QDir(dataDir()).entryList(QDir::Files))
        QFile::remove(dataFile(file));
    // The configuration and a share list written by hand before the first start are no accounts.
    writeDataFile(QStringLiteral("shares.json"), "[]");
    writeDataFile(QStringLiteral("lumo.json"), "{\"defaultAdminPassword\": \"own-first\"}");
    // Reads the lumo.json just written, so that its password for the default administrator is in
    // force before the store starts.
    Config::load(Config::root());
    LogCapture log;
    AuthService store;
    ASSERT_TRUE(store.initialize());
    // The password from the configuration works, which shows that the start went ahead and created
    // the administrator as on empty data.
    EXPECT_TRUE(store.verifyPassword(QStringLiteral("admin"), QStringLiteral("own-first")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("[ERROR]"))) << log.text().toStdString();
}

// A missing file whose previous copy cannot be read: the users stop the start and both stay as
// they are; the others start afresh only with that copy kept aside, never written over.
TEST_F(AuthUsers, AFreshFileNeverReplacesAPreviousCopy)
{
    const QByteArray damaged = QByteArrayLiteral("[{\"username\": \"al");
    // Only a damaged copy exists, without a users file. That is enough to stop the start, as it
    // shows that there were accounts.
    writeDataFile(QStringLiteral("users.json.prev"), damaged);
    {
        AuthService store;
        EXPECT_FALSE(store.initialize());
    }
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("users.json"))));
    EXPECT_EQ(readDataFile(QStringLiteral("users.json.prev")), damaged);
    // Removed so that the second half can start; otherwise the users would go on stopping it.
    ASSERT_TRUE(QFile::remove(dataFile(QStringLiteral("users.json.prev"))));

    // The users are there (other state without them stops the start).
    writeDataFile(QStringLiteral("users.json"), kOneMember);
    for (const char* name : {"groups.json", "sessions.json", "terminals.json"})
        writeDataFile(QLatin1String(name) + QStringLiteral(".prev"), damaged);
    AuthService store;
    ASSERT_TRUE(store.initialize());
    // From here on each kind of file is saved at least once. Every save also renews the ".prev"
    // copy, which is what could overwrite the damaged one if it had not been moved first.
    ASSERT_TRUE(store.createUser(QStringLiteral("alice"), QStringLiteral("first"), QString(), -1));
    ASSERT_TRUE(store.createGroup(QStringLiteral("cellar"), QString()));
    store.login(QStringLiteral("alice"), QStringLiteral("first"), QStringLiteral("phone"), QString(), QString(), true);
    // A second sign-in makes more to save for sessions and terminals. It must not lead to another
    // file being set aside: one per name is expected.
    store.login(QStringLiteral("alice"), QStringLiteral("first"), QStringLiteral("phone"), QString(), QString(), true);
    store.waitForWrites();
    for (const char* name : {"groups.json", "sessions.json", "terminals.json"}) {
        const QStringList aside = dataEntries(QLatin1String(name) + QStringLiteral(".prev.bad-"));
        ASSERT_EQ(aside.size(), 1) << name;
        EXPECT_EQ(readDataFile(aside.first()), damaged) << name;
        // The name ".prev" is in use again, now for a copy of the new file, while the damaged
        // content survives under its ".bad-" name.
        EXPECT_NE(readDataFile(QLatin1String(name) + QStringLiteral(".prev")), damaged) << name;
    }
}

// Calls each loader on its own, first with cut-off JSON and then with a folder in place of the
// file, and compares the result, the log and what became of the file.
TEST_F(AuthUsers, LoadersReportBadFilesAndKeepThemAside)
{
    // Users and groups report an unopenable file; sessions and terminals load it as empty.
    // A bad users file stays where it is.
    const struct {
        const char* file;
        // A pointer to the member function lets one table drive all four loaders. It is called as
        // (store.*c.load)(), where the outer parentheses are needed because a call binds tighter
        // than .* does.
        bool (AuthService::*load)();
        bool malformedResult;
        bool unopenableResult;
        bool keptAside;
    } cases[] = {
        {"users.json", &AuthService::loadUsers, false, false, false},
        {"groups.json", &AuthService::loadGroups, false, false, true},
        {"sessions.json", &AuthService::loadSessions, false, true, true},
        {"terminals.json", &AuthService::loadTerminals, false, true, true},
    };
    for (const auto& c : cases) {
        const QString name = QLatin1String(c.file);
        for (const bool unopenable : {false, true}) {
            if (unopenable)
                ASSERT_TRUE(QDir().mkpath(dataFile(name)));
            else
                writeDataFile(name, QByteArrayLiteral("[{\"token\": "));
            LogCapture log;
            AuthService store;
            // Malformed content is a failure for all four. An unopenable file is one for users and
            // groups only; the other two return true and go on empty, yet the error is logged and
            // the entry moved aside for them as well.
            EXPECT_EQ((store.*c.load)(), unopenable ? c.unopenableResult : c.malformedResult) << c.file << unopenable;
            EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Cannot read %1").arg(dataFile(name)))) << c.file;
            const QStringList aside = dataEntries(name + QStringLiteral(".bad-"));
            ASSERT_EQ(aside.size(), c.keptAside ? 1 : 0) << c.file << unopenable;
            // Either the file was moved away or it stayed, never both: with keptAside set, nothing
            // may be left under the name.
            EXPECT_EQ(QFileInfo::exists(dataFile(name)), !c.keptAside);
            // Whatever the loader left behind, under either name, has to go before the next round
            // uses the same file name. A folder needs a different call from a file, hence the two
            // branches.
            const QString kept = c.keptAside ? dataFile(aside.first()) : dataFile(name);
            if (unopenable)
                QDir(kept).removeRecursively();
            else
                QFile::remove(kept);
        }
    }
}

// Eight threads create and check users on one store at the same time. Each works on names of its
// own, so every call has to succeed, and a lost update would show in the totals.
TEST_F(AuthUsers, UsersAreSafeToUseFromManyThreads)
{
    AuthService store;
    constexpr int kThreads = 8;
    constexpr int kUsersEach = 12;
    // Failures are counted in an atomic because several threads may add to it at once; the main
    // thread compares it after they have ended.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run. The rest is captured by reference and outlives them because of the join
        // below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kUsersEach; ++i) {
                // Gives u0_0 to u7_11: no two threads share a name, and even the longest stays
                // well below the limit of 20 characters. The name also serves as the password.
                const QString name = QStringLiteral("u%1_%2").arg(t).arg(i);
                if (!store.createUser(name, name, QStringLiteral("family"), -1))
                    ++mismatches;
                // The upper-case name has to find the user just created, while the password is
                // given in its original spelling.
                if (!store.verifyPassword(name.toUpper(), name))
                    ++mismatches;
                // Reads while other threads write. The results are not compared, as the number of
                // users at this moment depends on how the threads interleave.
                store.users();
                store.userCountInGroup(QStringLiteral("family"));
            }
        });
    }
    // All threads must have ended before the totals are read, and destroying a std::thread that
    // has not been joined would end the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 8 threads with 12 users each make 96. initialize() was not called, so no administrator is
    // added to that.
    EXPECT_EQ(store.users().size(), kThreads * kUsersEach);
    // The file must hold all 96 too: saves from different threads must not overwrite a newer list
    // with an older one.
    EXPECT_EQ(readArray(QStringLiteral("users.json")).size(), kThreads * kUsersEach);
}

} // namespace
