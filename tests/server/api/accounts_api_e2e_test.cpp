// The users, groups and stray-account endpoints against the real kova-service, with the Windows
// accounts they mirror read back from the simulated machine.
#include "platform/local_accounts.h"
#include "smb_e2e_support.h"
#include "support/file_bytes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <initializer_list>

using namespace smbtest;

namespace {

// A DWORD of 0 under an account's name in this Winlogon key hides that account from the logon
// screen. The tests expect the value after a create and expect it gone after a delete.
const char kUserList[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

// The expected sentences are Chinese text in UTF-8, so they are decoded as such; a Latin-1
// conversion would split each character into several and no comparison would match.
QString tr8(const char* text) { return QString::fromUtf8(text); }

// Looks one account up in the simulated machine by sameAccountName instead of a plain ==. An
// unknown name gives a null json, so absence is tested with is_null(), and ["comment"] on a
// missing account compares as null and fails the check without throwing.
json windowsUser(const std::string& name)
{
    // Held in a local so that the array outlives the loop over it. It is const, and the const
    // operator[] inserts nothing, so the state must already have a "users" entry.
    const json state = machine();
    for (const json& user : state["users"]) {
        if (platform::sameAccountName(user.value("name", std::string()), name))
            return user;
    }
    return json();
}

// Returns the groups unfiltered, because the tests also look for the built-in Users. The status of
// the lookup is not passed on, so an absence check tells something only next to a presence check,
// as when alice is looked for in kova_users and then in kova_family.
std::vector<std::string> windowsGroupsOf(const std::string& name)
{
    std::vector<std::string> groups;
    platform::localGroupsOfUser(name, &groups);
    return groups;
}

// Existence is judged by the status of the member query and not by the list: a group without
// members still answers 0 and counts as existing, as kova_photo_club does before dave joins it.
bool windowsGroupExists(const std::string& name)
{
    std::vector<std::string> members;
    return platform::localGroupMembers(name, &members) == 0;
}

// Compares whole names with their case, so "kova_users" does not match "Users".
bool has(const std::vector<std::string>& list, const char* item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// GoogleTest builds the fixture anew for each TEST_F, so every test has its own ServiceRun and
// administrator session. Requests go out through call(), and their effect is then read back from
// the reply, from the list endpoints through listed(), and from the simulated Windows machine.
class AccountsApiE2E : public ::testing::Test {
protected:
    // SMB runs: a member is SMB-ready only while SMB would serve him.
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // service that did not start or with an empty token.
        ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
        admin = service.login(kAdmin, kAdminPassword);
        ASSERT_FALSE(admin.isEmpty());
    }

    // Sends a JSON body with whatever method is given, DELETE included, since these endpoints take
    // the target's name from the body and not from the path. The token is a parameter so that a
    // test can also act as an ordinary user.
    Reply call(const char* method, const char* path, const QJsonObject& body, const QString& token)
    {
        return service.request(method, QLatin1String(path), QJsonDocument(body).toJson(QJsonDocument::Compact), token);
    }

    // A change the API refuses with 400 and the sentence `error`.
    struct Refusal {
        const char* method;
        const char* path;
        QJsonObject body;
        QString error;
    };
    // Sends each request as the administrator, so a refusal is about the body and not about
    // missing rights. The checks are EXPECTs: one failing entry does not hide the ones after it.
    void expectRefused(std::initializer_list<Refusal> refusals)
    {
        for (const Refusal& r : refusals) {
            const Reply reply = call(r.method, r.path, r.body, admin);
            // Only the first 200 bytes of the reply are printed, and the request body is left out,
            // because one table holds a name of ten million characters.
            EXPECT_EQ(reply.status, 400) << r.method << ' ' << r.path << ' ' << reply.body.left(200).toStdString();
            EXPECT_EQ(reply.text("error"), r.error) << r.method << ' ' << r.path;
        }
    }

    // Fetches the list afresh as the administrator and returns the item whose `key` is exactly
    // `id`, or an empty object. Fields of an empty object read as defaults, so a caller expecting
    // false asks with toBool(true): a missing item then fails the check instead of passing it.
    QJsonObject listed(const char* path, const char* key, const QString& id)
    {
        // toArray() returns an array of its own, which the range loop keeps alive after the reply
        // it came from is gone.
        for (const QJsonValue& item : service.get(QLatin1String(path), admin).json().value(QStringLiteral("items")).toArray()) {
            if (item.toObject().value(QLatin1String(key)).toString() == id)
                return item.toObject();
        }
        return QJsonObject();
    }

    ServiceRun service;
    // The token from SetUp, used by listed() and expectRefused(). It also has to work after
    // restartAsIs(), where one test goes on listing users with it.
    QString admin;
};

// One story told in order, where later steps lean on earlier ones: the refusal of "ALICE" needs
// alice to exist, and the sign-in before she is disabled needs the password set further up.
TEST_F(AccountsApiE2E, UsersAreCreatedMirroredChangedAndDeleted)
{
    // The blanks around the name and the group without its prefix are deliberate: the answer must
    // say "alice", and the record must hold kova_family.
    Reply reply = call("POST", "/api/users", {{"username", " alice "}, {"password", "pw-1"}, {"group", "family"}}, admin);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The whole object is compared, so an additional "warning" member would fail here; a create
    // that Windows refuses answers with one.
    EXPECT_EQ(reply.json(), QJsonObject({{"ok", true}, {"smbReady", true}, {"username", "alice"}}));
    EXPECT_EQ(windowsUser("alice")["comment"], "KOVA");
    EXPECT_TRUE(has(windowsGroupsOf("alice"), "kova_family"));
    EXPECT_TRUE(has(windowsGroupsOf("alice"), "Users"));
    EXPECT_EQ(registryValue(kUserList, "alice"), dword(0));
    EXPECT_TRUE(platform::checkLocalUserPassword("alice", "pw-1"));
    const QJsonObject item = listed("/api/users", "username", QStringLiteral("alice"));
    EXPECT_EQ(item.value(QStringLiteral("group")).toString(), QStringLiteral("kova_family"));
    EXPECT_TRUE(item.value(QStringLiteral("smbReady")).toBool());
    // The request named no quota, so -1 is what the list shows for a record made without one.
    EXPECT_EQ(item.value(QStringLiteral("quotaBytes")).toDouble(), -1);

    // Refusals of the create.
    platform::LocalUser foreign;
    // Made directly on the machine, so Windows knows carol while the service has no record of her.
    // Her refusal therefore has another sentence than that of "ALICE", who is in the user list.
    foreign.name = "carol";
    ASSERT_EQ(platform::addLocalUser(foreign, "x"), 0u);
    struct Refusal {
        QJsonObject body;
        QString error;
    };
    const Refusal refusals[] = {
        {{{"username", "bob"}, {"password", "pw"}, {"group", "nothing"}}, tr8("群组不存在")},
        {{{"username", "carol"}, {"password", "pw"}}, tr8("账户「carol」已被占用")},
        {{{"username", "Administrator"}, {"password", "pw"}}, tr8("用户名与 Windows 保留/系统账户冲突: Administrator")},
        {{{"username", "ALICE"}, {"password", "pw"}}, tr8("用户已存在")},
        {{{"username", "bob"}, {"password", ""}}, tr8("用户名和密码不能为空")},
    };
    for (const Refusal& r : refusals) {
        reply = call("POST", "/api/users", r.body, admin);
        EXPECT_EQ(reply.status, 400) << r.error.toStdString();
        EXPECT_EQ(reply.text("error"), r.error);
    }
    // bob was refused twice above, for an unknown group and for an empty password. Neither try may
    // leave a Windows account behind, and the same name can still be created next, this time
    // without a group, which puts him in kova_users.
    EXPECT_TRUE(windowsUser("bob").is_null());
    ASSERT_EQ(call("POST", "/api/users", {{"username", "bob"}, {"password", "pw-b"}}, admin).status, 200);
    EXPECT_EQ(listed("/api/users", "username", QStringLiteral("bob")).value(QStringLiteral("group")).toString(),
              QStringLiteral("kova_users"));

    // Her own password, with the current one: her other sessions end, the one that made
    // the change goes on.
    const QString aliceElsewhere = service.login(QStringLiteral("alice"), QStringLiteral("pw-1"));
    QString alice = service.login(QStringLiteral("alice"), QStringLiteral("pw-1"));
    ASSERT_FALSE(alice.isEmpty());
    ASSERT_FALSE(aliceElsewhere.isEmpty());
    // The refused tries come before the good one, which still gives pw-1 as the current password;
    // it would fail if any of them had taken effect.
    EXPECT_EQ(call("PATCH", "/api/users", {{"username", "alice"}, {"password", "pw-2"}, {"currentPassword", "wrong"}}, alice)
                  .text("error"),
              tr8("当前密码不正确"));
    EXPECT_EQ(call("PATCH", "/api/users", {{"username", "alice"}, {"password", ""}, {"currentPassword", "pw-1"}}, alice)
                  .text("error"),
              tr8("密码不能为空"));
    // Her current password is right this time, yet the request also names a group, which she may
    // not set herself. The 403 covers the whole request: pw-2 is not taken either.
    EXPECT_EQ(call("PATCH", "/api/users",
                   {{"username", "alice"}, {"password", "pw-2"}, {"currentPassword", "pw-1"}, {"group", "kova_users"}}, alice)
                  .status,
              403);
    // The capital in "Alice" finds the same record, and the answer gives the name as it is stored.
    reply = call("PATCH", "/api/users", {{"username", "Alice"}, {"password", "pw-2"}, {"currentPassword", "pw-1"}}, alice);
    EXPECT_EQ(reply.json(), QJsonObject({{"ok", true}, {"smbReady", true}, {"username", "alice"}}));
    EXPECT_TRUE(platform::checkLocalUserPassword("alice", "pw-2"));
    EXPECT_EQ(service.get(QStringLiteral("/api/auth/me"), alice).status, 200) << "the changing session stays";
    EXPECT_EQ(service.get(QStringLiteral("/api/auth/me"), aliceElsewhere).status, 401);

    // A refused change leaves the whole record as it was.
    EXPECT_EQ(call("PATCH", "/api/users", {{"username", "alice"}, {"group", "users"}, {"password", ""}}, admin).text("error"),
              tr8("密码不能为空"));
    // "users" is a valid group and only the empty password is wrong, so a service that applied the
    // fields one after another could have moved her already. Still being in kova_family shows that
    // everything is judged before anything is written.
    EXPECT_EQ(listed("/api/users", "username", QStringLiteral("alice")).value(QStringLiteral("group")).toString(),
              QStringLiteral("kova_family"));

    // A group change moves the Windows account too: out of kova_family, into kova_users.
    ASSERT_EQ(call("PATCH", "/api/users", {{"username", "alice"}, {"group", "users"}}, admin).status, 200);
    EXPECT_TRUE(has(windowsGroupsOf("alice"), "kova_users"));
    EXPECT_FALSE(has(windowsGroupsOf("alice"), "kova_family"));

    // A quota change leaves Windows alone.
    const unsigned writes = callCount("NetUserSetInfo:alice");
    // The fraction is cut off and not rounded: 1024.9 is listed as 1024, where rounding would give
    // 1025. The call counter was read just before, so an equal count afterwards means that this
    // request wrote nothing to her Windows account.
    reply = call("PATCH", "/api/users", {{"username", "alice"}, {"quotaBytes", 1024.9}}, admin);
    EXPECT_EQ(reply.json().value(QStringLiteral("smbReady")).toBool(), true);
    EXPECT_EQ(callCount("NetUserSetInfo:alice"), writes);
    EXPECT_EQ(listed("/api/users", "username", QStringLiteral("alice")).value(QStringLiteral("quotaBytes")).toDouble(), 1024);

    // Disabling ends her sessions and disables the Windows account.
    alice = service.login(QStringLiteral("alice"), QStringLiteral("pw-2"));
    // She signed in again just before this, so the 401 below comes from ending a live session and
    // not from one that was already over.
    ASSERT_EQ(call("PATCH", "/api/users", {{"username", "alice"}, {"enabled", false}}, admin).status, 200);
    // 0x2 is the "account disabled" bit of the Windows user flags. Other bits may be set beside
    // it, so the bit is masked out and the value is not compared as a whole.
    EXPECT_TRUE(windowsUser("alice")["flags"].get<unsigned>() & 0x2);
    EXPECT_EQ(service.get(QStringLiteral("/api/users"), alice).status, 401);

    // Deleting removes the account and its logon-screen value; an unmarked one stays, with a warning.
    reply = call("DELETE", "/api/users", {{"username", "alice"}}, admin);
    // An empty warning means the Windows account went along with the record; bob's delete below
    // shows the other outcome.
    EXPECT_EQ(reply.json(), QJsonObject({{"ok", true}, {"username", "alice"}, {"warning", ""}}));
    EXPECT_TRUE(windowsUser("alice").is_null());
    EXPECT_TRUE(registryValue(kUserList, "alice").is_null());
    // The comment on a Windows account is what marks it as the service's own. With bob's replaced,
    // his record stays in the user list while his Windows account looks like one made by somebody
    // else.
    seedMachine([](json& state) {
        for (json& user : state["users"])
            if (user["name"] == "bob")
                user["comment"] = "hand made";
    });
    // Signed in before the delete, so that the 401 afterwards proves the session ended even though
    // the Windows account was kept.
    const QString bob = service.login(QStringLiteral("bob"), QStringLiteral("pw-b"));
    ASSERT_FALSE(bob.isEmpty());
    reply = call("DELETE", "/api/users", {{"username", "bob"}}, admin);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(service.get(QStringLiteral("/api/users"), bob).status, 401);
    EXPECT_EQ(reply.text("warning"), tr8("拒绝删除系统原有账户 bob（非柚光匣创建）；仅移除了柚光匣侧用户记录"));
    EXPECT_FALSE(windowsUser("bob").is_null());
    EXPECT_EQ(call("DELETE", "/api/users", {{"username", "nobody"}}, admin).text("error"), tr8("用户不存在"));
}

// A name longer than Windows or Samba take is refused with a sentence, and none of it reaches
// users.json, machine.json, shares.json or the log, however long it is.
TEST_F(AccountsApiE2E, NamesPastTheirBoundsAreRefusedAndStoreNothing)
{
    // Ten million characters, so a copy kept in any of the files would overrun the size bounds
    // checked below.
    const QString huge(10 * 1000 * 1000, QLatin1Char('n'));
    // Ten letters, ten digits and an "x" make 21 characters, one past the limit; left(20) below
    // drops the "x" to land exactly on it.
    const QString name21 = QStringLiteral("abcdefghij0123456789x");
    // Sizes from before the refusals. The machine file is given 4096 bytes of room to grow, while
    // the share list must keep its exact size.
    const qint64 machineBefore = QFileInfo(QString::fromStdString(platform::MachineState::filePath())).size();
    const qint64 sharesBefore = QFileInfo(sharesFilePath()).size();
    // The folder exists beforehand, so a missing storage path cannot be what refuses the shares.
    QDir().mkpath(storageRoot() + QStringLiteral("/wide"));
    // The limits are met from just outside as well as from far away: 21 characters for a user and
    // 81 for a share. An overlong group has no length sentence of its own and gets the one about
    // the format.
    expectRefused({
        {"POST", "/api/users", {{"username", huge}, {"password", "pw"}}, tr8("用户名不能超过 20 个字符")},
        {"POST", "/api/users", {{"username", name21}, {"password", "pw"}}, tr8("用户名不能超过 20 个字符")},
        {"POST", "/api/groups", {{"id", huge}}, tr8("组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）")},
        {"POST", "/api/shares", {{"name", huge}, {"storagePath", "wide"}}, tr8("共享名不能超过 80 个字符")},
        {"POST", "/api/shares", {{"name", QString(81, QLatin1Char('s'))}, {"storagePath", "wide"}}, tr8("共享名不能超过 80 个字符")},
        {"PATCH", "/api/shares", {{"name", "public"}, {"acl", QJsonArray{QJsonObject{{"principal", huge}}}}},
         tr8("共享权限中的账户名不能超过 256 个字符")},
    });
    EXPECT_LT(QFileInfo(usersFilePath()).size(), 4096);
    EXPECT_LT(QFileInfo(QString::fromStdString(platform::MachineState::filePath())).size(), machineBefore + 4096);
    EXPECT_EQ(QFileInfo(sharesFilePath()).size(), sharesBefore);
    const QList<QByteArray> lines = readFileBytes(logFilePath()).split('\n');
    // Measures the longest line of the log. split() gives at least one element even for an empty
    // log, so the iterator can be dereferenced.
    EXPECT_LT(std::max_element(lines.begin(), lines.end(), [](const QByteArray& a, const QByteArray& b) {
                  return a.size() < b.size();
              })->size(),
              10000);

    // Exactly 20 characters is a name Windows takes.
    const QString name20 = name21.left(20);
    const Reply created = call("POST", "/api/users", {{"username", name20}, {"password", "pw"}}, admin);
    EXPECT_EQ(created.status, 200) << created.body.toStdString();
    EXPECT_EQ(windowsUser(name20.toStdString())["comment"], "KOVA");
}

// A name that hides characters would pass for another ("ad\u200Bmin" for "admin"): users,
// groups and shares refuse it with a sentence, and nothing of it is stored.
TEST_F(AccountsApiE2E, NamesHidingCharactersAreRefused)
{
    QDir().mkpath(storageRoot() + QStringLiteral("/wide"));
    // The group to be renamed must exist, or the rename below would be refused for another reason.
    // At the end kova_kids must still be listed under its old name.
    ASSERT_EQ(call("POST", "/api/groups", {{"id", "kids"}}, admin).status, 200);
    // U+200B is a zero width space, U+202E turns the reading direction around and U+2060 is a word
    // joiner. The joiner stands last in its name: trimming it off would leave a plain "kid", but
    // the name has to be refused.
    const QString zeroWidth = QStringLiteral("ad") + QChar(0x200B) + QStringLiteral("min");
    const QString override = QStringLiteral("mov") + QChar(0x202E) + QStringLiteral("ies");
    const QString joiner = QStringLiteral("kid") + QChar(0x2060);
    const QString userRefused = tr8("用户名不能包含不可见字符或控制字符");
    const QString shareRefused = tr8("共享名不能包含不可见字符或控制字符");
    const QString groupRefused = tr8("组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）");
    // The bytes are kept and not just the size, so a change that leaves the length equal would
    // show too.
    const QByteArray sharesBefore = readFileBytes(sharesFilePath());
    // Shares are tried singly by POST and inside the items of a PUT, groups by create and by
    // rename. The rename has a sentence of its own.
    expectRefused({
        {"POST", "/api/users", {{"username", zeroWidth}, {"password", "pw"}}, userRefused},
        {"POST", "/api/users", {{"username", override}, {"password", "pw"}}, userRefused},
        {"POST", "/api/users", {{"username", joiner}, {"password", "pw"}}, userRefused},
        {"POST", "/api/groups", {{"id", QStringLiteral("fam") + QChar(0x200B) + QStringLiteral("ily")}}, groupRefused},
        {"PATCH", "/api/groups", {{"id", "kids"}, {"newId", QStringLiteral("ki") + QChar(0x200D) + QStringLiteral("ds")}},
         tr8("组名格式无效")},
        {"POST", "/api/shares", {{"name", zeroWidth}, {"storagePath", "wide"}}, shareRefused},
        {"POST", "/api/shares", {{"name", override}, {"storagePath", "wide"}}, shareRefused},
        {"PUT", "/api/shares", {{"items", QJsonArray{QJsonObject{{"name", joiner}, {"storagePath", "wide"}}}}}, shareRefused},
    });
    // Every character that draws nothing or acts instead of showing, as Unicode's properties
    // tell them: "admin" and "media" with one inside are refused, by users and shares alike.
    // (White space at either end is trimmed away before the name is judged.)
    const char32_t hiddenCodes[] = {0x00A0, 0x00AD, 0x034F, 0x115F, 0x1160, 0x180B, 0x180E, 0x200B, 0x200D,
                                    0x2028, 0x202E, 0x2060, 0x2066, 0x2800, 0x3000, 0x3164, 0xE000, 0xFE00, 0xFE0F,
                                    0xFEFF, 0xFFA0, 0x1D173, 0xE0001, 0xE0100};
    for (const char32_t code : hiddenCodes) {
        // The names are built from char32_t because codes past U+FFFF, such as 0x1D173, do not fit
        // into one QChar. fromUcs4 counts six code points, which become seven UTF-16 units in that
        // case.
        const char32_t user[] = {U'a', U'd', code, U'm', U'i', U'n'};
        const char32_t share[] = {U'm', U'e', code, U'd', U'i', U'a'};
        // The names look alike when printed, so the trace gives the code, padded to four hex
        // digits: 0xAD becomes "U+00ad".
        SCOPED_TRACE(QStringLiteral("U+%1").arg(uint(code), 4, 16, QLatin1Char('0')).toStdString());
        expectRefused({
            {"POST", "/api/users", {{"username", QString::fromUcs4(user, 6)}, {"password", "pw"}}, userRefused},
            {"POST", "/api/shares", {{"name", QString::fromUcs4(share, 6)}, {"storagePath", "wide"}}, shareRefused},
        });
    }
    EXPECT_EQ(readFileBytes(sharesFilePath()), sharesBefore);
    EXPECT_TRUE(listed("/api/users", "username", zeroWidth).isEmpty());
    EXPECT_TRUE(windowsUser(zeroWidth.toStdString()).is_null());
    EXPECT_FALSE(listed("/api/groups", "id", "kova_kids").isEmpty());
}

// root2 is made an administrator and then disabled, which leaves admin as the only enabled one.
// That is why moving admin to another group is refused although a second administrator record
// exists.
TEST_F(AccountsApiE2E, TheLastAdministratorStays)
{
    ASSERT_EQ(call("POST", "/api/users", {{"username", "root2"}, {"password", "pw"}, {"group", "administrators"}}, admin).status,
              200);
    ASSERT_EQ(call("PATCH", "/api/users", {{"username", "root2"}, {"enabled", false}}, admin).status, 200);
    struct Case {
        const char* method;
        QJsonObject body;
        QString error;
    };
    // The capitals in "ADMIN" must still be recognised as the signed-in account. A name of one
    // blank counts as missing, and PUT is not offered here; these two answer with a code instead
    // of a sentence.
    const Case cases[] = {
        {"PATCH", {{"username", "admin"}, {"enabled", false}}, tr8("不能停用当前登录账号")},
        {"PATCH", {{"username", "admin"}, {"group", "users"}}, tr8("不能更改最后一个管理员的群组")},
        {"DELETE", {{"username", "ADMIN"}}, tr8("不能删除当前登录用户")},
        {"DELETE", {{"username", "root2"}}, tr8("不能删除最后一个管理员")}, // disabled, yet an administrator
        {"PATCH", {{"username", " "}}, QStringLiteral("username_required")},
        {"PUT", {{"username", "admin"}}, QStringLiteral("method_not_allowed")},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, "/api/users", c.body, admin);
        EXPECT_EQ(reply.text("error"), c.error) << c.method << " " << reply.body.toStdString();
    }
    EXPECT_TRUE(listed("/api/users", "username", QStringLiteral("admin")).value(QStringLiteral("enabled")).toBool());
}

// The service starts twice on the same data: a start that set the administrator's Windows password
// back to the initial one would undo the change made in between.
TEST_F(AccountsApiE2E, TheAdministratorsNewWindowsPasswordSurvivesARestart)
{
    const Reply reply = call("PATCH", "/api/users",
                             {{"username", "admin"}, {"password", "fresh-pw"}, {"currentPassword", kAdminPassword}}, admin);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "fresh-pw"));
    // An administrator who changes their own record (password and group at once) stays logged in too.
    ASSERT_EQ(call("PATCH", "/api/users", {{"username", "admin"}, {"password", "fresh-pw"}, {"group", "administrators"}}, admin)
                  .status,
              200);
    // The same token has now been through two changes of its own password, the second without
    // currentPassword and together with a group.
    EXPECT_EQ(service.get(QStringLiteral("/api/auth/me"), admin).status, 200);
    service.stop();
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "fresh-pw"));
    // Both passwords are checked: the new one has to work after the restart, and the initial one
    // must not have come back.
    EXPECT_FALSE(platform::checkLocalUserPassword("admin", kAdminPassword.toStdString()));
}

TEST_F(AccountsApiE2E, GroupsAreCreatedDescribedRenamedAndDeleted)
{
    const QJsonObject users = listed("/api/groups", "id", QStringLiteral("kova_users"));
    // The description is copied from the answer itself, so its text is left open while every other
    // member is fixed.
    EXPECT_EQ(users, QJsonObject({{"builtin", true}, {"description", users.value(QStringLiteral("description"))},
                                  {"id", "kova_users"}, {"memberCount", 0}, {"name", "kova_users"},
                                  {"windowsGroup", "kova_users"}}));
    struct Case {
        const char* method;
        QJsonObject body;
        int status;
        QString error; // empty: no error
    };
    // The rows run in order and build on each other. "Family" collides with kova_family once it is
    // in lower case and prefixed. photo_club is created and then "renamed" to KOVA_PHOTO_CLUB,
    // which comes out as the same kova_photo_club, so only the description changes. A built-in
    // group takes a new description but not a new name.
    const Case cases[] = {
        {"POST", {{"name", "Family"}}, 400, tr8("群组已存在")},
        {"POST", {{"id", "9club"}}, 400, tr8("组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）")},
        {"POST", {{"id", "photo_club"}, {"description", " Photos "}}, 200, QString()},
        {"PATCH", {{"id", "users"}, {"newId", "staff"}}, 400, tr8("内置群组不可改名")},
        {"PATCH", {{"id", "users"}, {"description", "Everyone"}}, 200, QString()},
        {"PATCH", {{"id", "photo_club"}, {"newId", "KOVA_PHOTO_CLUB"}, {"description", "Club"}}, 200, QString()},
        {"PATCH", {{"id", "nothing"}, {"newId", "x"}}, 400, tr8("群组不存在")},
        {"PATCH", {{"name", " "}}, 400, QStringLiteral("id_required")},
        {"DELETE", {{"id", "guests"}}, 400, tr8("内置群组不可删除")},
        {"DELETE", {{"id", "nothing"}}, 400, tr8("群组不存在")},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, "/api/groups", c.body, admin);
        const std::string what = std::string(c.method) + " " + QJsonDocument(c.body).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(reply.status, c.status) << what << " " << reply.body.toStdString();
        // Rows that succeed hold an empty string, so an error text in a 200 answer would fail as
        // well.
        EXPECT_EQ(reply.text("error"), c.error) << what;
    }
    EXPECT_TRUE(windowsGroupExists("kova_photo_club"));
    EXPECT_EQ(listed("/api/groups", "id", QStringLiteral("kova_photo_club")).value(QStringLiteral("description")).toString(),
              QStringLiteral("Club"));
    EXPECT_EQ(listed("/api/groups", "id", QStringLiteral("kova_users")).value(QStringLiteral("description")).toString(),
              QStringLiteral("Everyone"));

    // A group with a member and a share entry is renamed: the member, its Windows account, the
    // share list and the published share all follow, and the old Windows group goes.
    ASSERT_EQ(call("POST", "/api/users", {{"username", "dave"}, {"password", "pw-d"}, {"group", "photo_club"}}, admin).status,
              200);
    ASSERT_EQ(controlSmb(service, admin, "start").json().value(QStringLiteral("ok")).toBool(), true);
    // The share's storagePath is relative, so its folder is made under the root that the service
    // itself reports.
    const QString root = service.get(QStringLiteral("/api/shares/browse"), admin).text("storageRoot");
    QDir().mkpath(root + QStringLiteral("/club"));
    const Reply created = service.post(
        QStringLiteral("/api/shares"),
        {{"name", "club"}, {"storagePath", "club"},
         {"acl", QJsonArray{QJsonObject{{"principal", "kova_photo_club"}, {"type", "group"}, {"access", "rw"}}}}},
        admin);
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    // The published descriptor must name the old group before the rename; otherwise not finding
    // that name afterwards would prove nothing.
    ASSERT_NE(shareIn(machine(), "club")["sd"].dump().find("kova_photo_club"), std::string::npos);

    const Reply renamed = call("PATCH", "/api/groups", {{"id", "photo_club"}, {"newId", "camera"}}, admin);
    EXPECT_EQ(renamed.json(), QJsonObject({{"id", "kova_camera"}, {"ok", true}}));
    EXPECT_EQ(listed("/api/users", "username", QStringLiteral("dave")).value(QStringLiteral("group")).toString(),
              QStringLiteral("kova_camera"));
    EXPECT_TRUE(has(windowsGroupsOf("dave"), "kova_camera"));
    EXPECT_FALSE(windowsGroupExists("kova_photo_club"));
    const QJsonObject club = listed("/api/shares", "name", QStringLiteral("club"));
    EXPECT_EQ(club.value(QStringLiteral("acl")).toArray()[0].toObject().value(QStringLiteral("principal")).toString(),
              QStringLiteral("kova_camera"));
    // The descriptor is read once, and both names are looked for in the same text: the new one
    // must be in it and the old one must not.
    const std::string sd = shareIn(machine(), "club")["sd"].dump();
    EXPECT_NE(sd.find("kova_camera"), std::string::npos) << sd;
    EXPECT_EQ(sd.find("kova_photo_club"), std::string::npos) << sd;

    // dave is still a member, so the group stays until he is deleted. The entry in the club
    // share's list does not hold the delete up.
    EXPECT_EQ(call("DELETE", "/api/groups", {{"id", "camera"}}, admin).text("error"), tr8("请先移除组内用户"));
    ASSERT_EQ(call("DELETE", "/api/users", {{"username", "dave"}}, admin).status, 200);
    const Reply deleted = call("DELETE", "/api/groups", {{"id", "camera"}}, admin);
    EXPECT_EQ(deleted.json(), QJsonObject({{"id", "kova_camera"}, {"ok", true}, {"warning", ""}}));
    EXPECT_FALSE(windowsGroupExists("kova_camera"));
}

TEST_F(AccountsApiE2E, StrayWindowsAccountsAreListedAndRemovedByName)
{
    // Nothing is stray at the start, so whatever is listed later comes from the accounts added
    // below.
    EXPECT_EQ(service.get(QStringLiteral("/api/windows-orphans"), admin).json(),
              QJsonObject({{"groups", QJsonArray()}, {"ok", true}, {"users", QJsonArray()}}));
    platform::LocalUser ghost;
    // ghost and plain differ in their comment: ghost's begins with a product mark and makes him a
    // stray, while plain's does not, so he is left out of the listing.
    ghost.name = "ghost";
    ghost.comment = "LUMO old";
    ASSERT_EQ(platform::addLocalUser(ghost, "x"), 0u);
    platform::LocalUser plain;
    plain.name = "plain";
    plain.comment = "made by hand";
    ASSERT_EQ(platform::addLocalUser(plain, "x"), 0u);
    ASSERT_EQ(platform::addLocalGroup(platform::LocalGroup{"lumo_old", "LUMO", {}}), 0u);
    ASSERT_EQ(platform::addLocalGroupMember("lumo_old", "ghost"), 0u);
    ASSERT_EQ(platform::addLocalGroup(platform::LocalGroup{"kova_gone", "KOVA", {}}), 0u);
    ASSERT_EQ(platform::addLocalGroup(platform::LocalGroup{"lumo_family", "LUMO", {}}), 0u); // beside kova_family

    const QJsonObject listing = service.get(QStringLiteral("/api/windows-orphans"), admin).json();
    EXPECT_EQ(listing.value(QStringLiteral("users")).toArray(),
              QJsonArray({QJsonObject{{"disabled", false}, {"groups", QJsonArray{"lumo_old"}}, {"username", "ghost"}}}));
    EXPECT_EQ(listing.value(QStringLiteral("groups")).toArray(),
              QJsonArray({QJsonObject{{"id", "lumo_old"}, {"memberCount", 1}}, QJsonObject{{"id", "kova_gone"}, {"memberCount", 0}},
                          QJsonObject{{"id", "lumo_family"}, {"memberCount", 0}}}));

    // Each name stands for one outcome. Users: a stray, one still in the user list, one that does
    // not exist, one not marked and a blank. Groups: a stray in capitals, "gone" that becomes
    // kova_gone, "family" that becomes the live kova_family, an empty name and a stray whose live
    // twin must stay.
    const Reply reply = call("POST", "/api/windows-orphans",
                             {{"users", QJsonArray{"ghost", "admin", "nobody", "plain", " "}},
                              {"groups", QJsonArray{"LUMO_OLD", "gone", "family", "", "lumo_family"}}},
                             admin);
    ASSERT_EQ(reply.status, 200);
    const QJsonObject answer = reply.json();
    EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool(true));
    // "nobody" counts as deleted, since an account that does not exist is already in the wanted
    // state. Of the ten names sent, five are reported deleted, three come back as errors and the
    // two blank ones are passed over in silence.
    EXPECT_EQ(answer.value(QStringLiteral("deletedUsers")).toArray(), QJsonArray({"ghost", "nobody"}));
    // The old group goes under its own name; a bare name gets the product prefix.
    EXPECT_EQ(answer.value(QStringLiteral("deletedGroups")).toArray(), QJsonArray({"lumo_old", "kova_gone", "lumo_family"}));
    EXPECT_EQ(answer.value(QStringLiteral("errors")).toArray(),
              QJsonArray({QJsonObject{{"error", tr8("该用户仍在当前 NAS 中，请从用户列表删除")}, {"name", "admin"}, {"type", "user"}},
                          QJsonObject{{"error", tr8("拒绝删除系统原有账户 plain（非柚光匣创建）；仅移除了柚光匣侧用户记录")},
                                      {"name", "plain"},
                                      {"type", "user"}},
                          QJsonObject{{"error", tr8("该群组仍在当前 NAS 中，请从群组列表删除")}, {"name", "kova_family"}, {"type", "group"}}}));
    // The answer also carries the strays that are left. plain still exists but was never one of
    // them, so the list is empty.
    EXPECT_TRUE(answer.value(QStringLiteral("users")).toArray().isEmpty());
    EXPECT_TRUE(answer.value(QStringLiteral("groups")).toArray().isEmpty());
    EXPECT_FALSE(windowsGroupExists("lumo_old"));
    EXPECT_FALSE(windowsGroupExists("lumo_family"));
    EXPECT_TRUE(windowsGroupExists("kova_family"));
    EXPECT_FALSE(windowsUser("plain").is_null());
    EXPECT_FALSE(windowsUser("admin").is_null());

    // A list holding just a blank name is accepted and does nothing, whereas two empty lists are
    // refused as a request without names.
    const Reply blank = call("POST", "/api/windows-orphans", {{"users", QJsonArray{""}}}, admin);
    EXPECT_EQ(blank.json().value(QStringLiteral("ok")).toBool(), true);
    EXPECT_TRUE(blank.json().value(QStringLiteral("deletedUsers")).toArray().isEmpty());
    EXPECT_EQ(call("POST", "/api/windows-orphans", {{"users", QJsonArray()}, {"groups", QJsonArray()}}, admin).text("error"),
              QStringLiteral("users_or_groups_required"));
}

// A member named as a group's machine name was never given a machine account: he is not served
// over SMB, and the list says why, also after a restart.
TEST_F(AccountsApiE2E, AMemberNamedLikeAGroupIsListedWithTheReason)
{
    // The group comes first, so its machine name kova_other2 is already taken when the user of
    // that name is created. Windows keeps local users and groups in one set of names.
    ASSERT_EQ(call("POST", "/api/groups", {{"id", "other2"}}, admin).status, 200);
    const Reply created = call("POST", "/api/users", {{"username", "kova_other2"}, {"password", "pw-1"}}, admin);
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    // The create itself succeeds and the record is kept; only smbReady tells that the account
    // cannot be served.
    EXPECT_FALSE(created.json().value(QStringLiteral("smbReady")).toBool(true));
    // The first pass reads the list of the running service, the second the list after a restart,
    // so the reason cannot depend on something remembered from the create.
    for (int run = 0; run < 2; ++run) {
        const QJsonObject item = listed("/api/users", "username", QStringLiteral("kova_other2"));
        EXPECT_FALSE(item.value(QStringLiteral("smbReady")).toBool(true)) << "run " << run;
        EXPECT_EQ(item.value(QStringLiteral("smbWarning")).toString(),
                  QStringLiteral("SMB cannot serve the account kova_other2: the machine's group kova_other2 holds the name"))
            << "run " << run;
        if (run == 0)
            ASSERT_TRUE(service.restartAsIs()) << service.output().toStdString();
    }
}

TEST_F(AccountsApiE2E, WindowsFailuresAreWarningsAndTheProductChangeStays)
{
    seedMachine([](json& state) {
        // Each key joins a Windows call and its target, and 5 is ERROR_ACCESS_DENIED, whose text
        // ends the warnings expected below.
        state["failures"] = {{"NetUserAdd:erin", 5}, {"NetLocalGroupAdd:kova_club", 5}, {"NetLocalGroupDel:kova_club", 5}};
    });
    struct Case {
        const char* method;
        const char* path;
        QJsonObject body;
        QJsonObject answer;
    };
    // The delete relies on the row before it: Windows refused to add kova_club, but the service
    // kept its own record of the group, and that record is what gets deleted.
    const Case cases[] = {
        {"POST", "/api/users", {{"username", "erin"}, {"password", "pw"}},
         {{"ok", true}, {"smbReady", false}, {"warning", tr8("创建 Windows 用户失败: Access is denied.")}}},
        {"POST", "/api/groups", {{"id", "club"}},
         {{"id", "kova_club"}, {"ok", true}, {"warning", tr8("创建本地组 kova_club 失败: Access is denied.")}}},
        {"DELETE", "/api/groups", {{"id", "club"}},
         {{"id", "kova_club"}, {"ok", true}, {"warning", tr8("删除本地组 kova_club 失败: Access is denied.")}}},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.path, c.body, admin);
        EXPECT_EQ(reply.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(reply.json(), c.answer) << c.method << " " << c.path << " " << reply.body.toStdString();
    }
    // Asked with toBool(true), so this also proves that erin is in the list. The group, in turn,
    // must be gone from the list even though Windows refused its delete.
    EXPECT_FALSE(listed("/api/users", "username", QStringLiteral("erin")).value(QStringLiteral("smbReady")).toBool(true));
    EXPECT_TRUE(listed("/api/groups", "id", QStringLiteral("kova_club")).isEmpty());
}

} // namespace
