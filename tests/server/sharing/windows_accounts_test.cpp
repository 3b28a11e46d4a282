// The Windows account mirror on the simulated machine.
#include "platform/local_accounts.h"
#include "platform/lsa_rights.h"
#include "platform/machine_state.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/paths.h"
#include "server/sharing/account_reconciliation.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/temp_system_drive.h"

namespace {

// Winlogon reads this key for its account list: a DWORD of 0 named after an account keeps that
// account off the logon screen. isHidden reads it, and two start-up tests delete a value from it
// to bring a hidden user back into view.
const char kUserList[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

// The expected messages are Chinese literals in UTF-8, so they are decoded explicitly before being
// compared with the mirror's QString errors.
QString tr8(const char* text) { return QString::fromUtf8(text); }

// Gives each test a machine of its own: gtest builds a new fixture object per test, and drive_
// comes with it. The tests act through the mirror's functions and then check the result through
// the platform layer underneath, so a wrong answer from the mirror cannot vouch for itself. The
// static helpers are those lower-level checks, plus two ways to prepare the machine behind the
// mirror's back.
class WindowsMirror : public ::testing::Test {
protected:
    // The environment belongs to the process and outlives the fixture. Without this, the
    // unelevated state set in WindowsFailuresBecomeErrorTexts would reach the tests that run after
    // it in the same process.
    void TearDown() override { ::unsetenv("KOVA_ELEVATED"); }

    // The lookup's result code is dropped, so callers judge by the fields: the full-disk test
    // takes a non-empty name as proof that the account exists.
    static platform::LocalUser windowsUser(const char* name)
    {
        platform::LocalUser user;
        platform::getLocalUser(name, &user);
        return user;
    }

    // The result code is dropped here too. A test that expects a group to be absent does well to
    // expect another one to be present, as the tests below do, so that a failed lookup does not
    // pass for a correct answer.
    static std::vector<std::string> groupsOf(const char* name)
    {
        std::vector<std::string> groups;
        platform::localGroupsOfUser(name, &groups);
        return groups;
    }

    // The comparison is exact, case included: "Users", the built-in Windows group, and
    // "kova_users" are different entries, and a test must spell a group as the machine stores it.
    static bool hasGroup(const std::vector<std::string>& groups, const char* name)
    {
        return std::find(groups.begin(), groups.end(), name) != groups.end();
    }

    // Hidden means that the value exists, is a REG_DWORD and holds 0. A missing value counts as
    // shown, which is why deleting it is enough to undo the hiding.
    static bool isHidden(const char* name)
    {
        platform::RegistryValue value;
        return platform::queryRegistryValue(kUserList, name, &value) == 0 && value.type == "REG_DWORD" && value.data == 0;
    }

    // Creates the account through the platform layer, so the mirror has no part in it and the
    // comment alone decides whether it looks owned. The password is fixed to "theirs", which lets
    // a test prove later that it was not changed.
    static void addForeignUser(const char* name, const char* comment)
    {
        platform::LocalUser user;
        user.name = name;
        user.comment = comment;
        ASSERT_EQ(platform::addLocalUser(user, "theirs"), 0u);
    }

    // Stores a result code for one Windows call in the machine's own state. It stays in force
    // until overwritten, and 0 switches it off again, so a test that goes through several failures
    // has to clear the one before.
    static void injectFailure(const char* operation, unsigned code)
    {
        platform::MachineState::update([&](nlohmann::json& state) {
            state["failures"][operation] = code;
            return true;
        });
    }

    // Built before SetUp and destroyed after TearDown, so MirrorStartUp can place its data and
    // storage directories under this path.
    TempSystemDrive drive_;
};

TEST(AccountNames, ReservedNames)
{
    // The rows pin both sides of the rule. Spaces around a name and its case do not matter, and
    // the product groups are reserved under either prefix, but a prefix alone is not ("kova_bob")
    // and neither is a group's short name ("family"). An empty or blank name counts as reserved,
    // so it is refused along with the rest.
    const struct {
        const char* name;
        bool reserved;
    } cases[] = {
        {"Administrator", true}, {"  guest ", true}, {"Remote Desktop Users", true}, {"SYSTEM", true},
        {"kova_users", true},    {"LUMO_FAMILY", true}, {"kova_guests", true},        {"", true},
        {"   ", true},           {"kova_bob", false},   {"alice", false},             {"guests2", false},
        {"users_", false},       {"family", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isReservedAccountName(QString::fromUtf8(c.name)), c.reserved) << c.name;
}

TEST(AccountNames, MarkersGroupNamesAndErrorTexts)
{
    // The marker has to open the comment once outer spaces are trimmed, in either case. "kova
    // service account" therefore counts, while "my KOVA user", with the word in the middle, stays
    // a foreign account's comment.
    EXPECT_TRUE(hasKovaCommentMarker(QStringLiteral("KOVA")));
    EXPECT_TRUE(hasKovaCommentMarker(QStringLiteral("  lumo sync  ")));
    EXPECT_TRUE(hasKovaCommentMarker(QStringLiteral("kova service account")));
    EXPECT_FALSE(hasKovaCommentMarker(QStringLiteral("my KOVA user")));
    EXPECT_FALSE(hasKovaCommentMarker(QString()));

    // The short name is lower-cased and given the current prefix, an older prefix is replaced
    // rather than kept behind the new one, and an empty name falls back to kova_users. Tests that
    // pass QString() as the group rely on that fallback.
    EXPECT_EQ(windowsGroupName(QStringLiteral("Family")), QStringLiteral("kova_family"));
    EXPECT_EQ(windowsGroupName(QStringLiteral("lumo_guests")), QStringLiteral("kova_guests"));
    EXPECT_EQ(windowsGroupName(QString()), QStringLiteral("kova_users"));
    EXPECT_EQ(productGroupNames().size(), 4);

    EXPECT_EQ(accountErrorText(5), QStringLiteral("Access is denied."));
    // A code without a known text is still reported by its number, so the cause is not lost.
    EXPECT_EQ(accountErrorText(987654), QStringLiteral("error 987654"));
}

TEST_F(WindowsMirror, EnsureWindowsUserCreatesAMarkedHiddenAccount)
{
    QString error;
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("alice"), QStringLiteral("pw1"), QStringLiteral("family"), &error))
        << error.toStdString();
    const platform::LocalUser user = windowsUser("alice");
    EXPECT_EQ(user.comment, "KOVA");
    EXPECT_EQ(user.flags, 0x10201u);
    EXPECT_EQ(user.privilege, 1u);
    EXPECT_TRUE(platform::checkLocalUserPassword("alice", "pw1"));
    const std::vector<std::string> groups = groupsOf("alice");
    EXPECT_TRUE(hasGroup(groups, "Users"));
    EXPECT_TRUE(hasGroup(groups, "kova_family"));
    // One call sets up all four product groups although alice joins just one of them, and each
    // must carry the marker comment.
    std::vector<platform::LocalGroup> all;
    platform::listLocalGroups(&all);
    for (const char* product : {"kova_administrators", "kova_users", "kova_family", "kova_guests"}) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const platform::LocalGroup& g) {
            return g.name == product && g.comment == "KOVA";
        })) << product;
    }
    // Rights are kept per SID, not per name, so the name has to be resolved first.
    std::string sid;
    ASSERT_EQ(platform::lookupAccountSid("alice", &sid), 0u);
    const std::vector<std::string> rights = platform::accountRights(sid);
    // Comparing the whole list also catches a right granted beyond the network logon.
    EXPECT_EQ(rights, std::vector<std::string>{"SeNetworkLogonRight"});
    EXPECT_TRUE(isHidden("alice"));
    // Account names are matched without regard to case, as on Windows.
    EXPECT_TRUE(isKovaOwnedWindowsUser(QStringLiteral("ALICE")));
    EXPECT_TRUE(windowsUserExists(QStringLiteral("alice")));
}

// Asking the machine about every member (as the users list does) reads the machine's file once
// while it stays the same, not once per member; a file changed from outside is read again.
TEST_F(WindowsMirror, AskingAboutEveryMemberParsesTheMachineOnce)
{
    QStringList names;
    for (int i = 0; i < 40; ++i) {
        names << QStringLiteral("member%1").arg(i);
        ASSERT_TRUE(ensureWindowsUser(names.last(), QStringLiteral("pw"), QStringLiteral("kova_users")));
    }
    // Taken after the forty accounts exist, so the parses their creation needed are not counted.
    const long before = platform::MachineState::parseCount();
    for (const QString& name : names) {
        EXPECT_TRUE(isKovaOwnedWindowsUser(name)) << name.toStdString();
        // Called for the reads it causes; its answer does not matter here.
        smbAccountReady(name);
    }
    // One parse is allowed for the first question after the last write. A parse per member would
    // make the difference 40 or more.
    EXPECT_LE(platform::MachineState::parseCount() - before, 1) << "parses for " << names.size() << " members";

    // Another program rewrites the file in its place, without one of them.
    nlohmann::json state = platform::MachineState::read();
    nlohmann::json& users = state["users"];
    // Entries are dropped by name. The empty default lets an entry without a name pass through
    // instead of raising a type or key error in the middle of the loop.
    users.erase(std::remove_if(users.begin(), users.end(), [](const nlohmann::json& user) {
                    return user.value("name", std::string()) == "member7";
                }),
                users.end());
    // Written directly and not through MachineState::update, so nothing tells the cached state
    // about the change: it has to be noticed from the file itself.
    QFile file(QString::fromStdString(platform::MachineState::filePath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(state.dump(2) + "\n"));
    // Closing flushes the buffered bytes; the next question would otherwise meet an incomplete
    // file.
    file.close();
    EXPECT_FALSE(windowsUserExists(QStringLiteral("member7")));
    // member8 shows that the new content was really parsed. An unreadable file would make member7
    // vanish as well.
    EXPECT_TRUE(windowsUserExists(QStringLiteral("member8")));
}

TEST_F(WindowsMirror, EnsureWindowsUserUpdatesAnOwnedAccount)
{
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("bob"), QStringLiteral("old"), QStringLiteral("users")));
    ASSERT_TRUE(setWindowsUserEnabled(QStringLiteral("bob"), false));
    EXPECT_TRUE(windowsUser("bob").flags & platform::kUfAccountDisable);
    // The password is still the right one, but a disabled account is refused.
    EXPECT_FALSE(platform::checkLocalUserPassword("bob", "old"));

    // On an account that is already owned, the same call sets the new password, enables the
    // account again and moves it to the given group.
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("bob"), QStringLiteral("new"), QStringLiteral("family")));
    // The same value that a newly created account has, so the disable flag set above is gone.
    EXPECT_EQ(windowsUser("bob").flags, 0x10201u);
    EXPECT_TRUE(platform::checkLocalUserPassword("bob", "new"));
    // One product group at a time: joining kova_family ends bob's access through kova_users,
    // while a hand-made membership outside the product groups stays.
    const std::vector<std::string> groups = groupsOf("bob");
    EXPECT_FALSE(hasGroup(groups, "kova_users"));
    EXPECT_TRUE(hasGroup(groups, "kova_family"));
    EXPECT_TRUE(hasGroup(groups, "Users"));
    // Made through the platform layer to stand for a group with the older prefix, which the mirror
    // itself would not create under that name.
    ASSERT_EQ(platform::addLocalGroup(platform::LocalGroup{"lumo_old", "LUMO", {}}), 0u);
    ASSERT_EQ(platform::addLocalGroupMember("lumo_old", "bob"), 0u);
    // Adding leaves the other memberships alone, unlike the move further down, so bob is now in
    // three owned groups at once.
    EXPECT_TRUE(addWindowsUserToGroup(QStringLiteral("bob"), QStringLiteral("users")));
    EXPECT_EQ(ownedGroupsOfUser(QStringLiteral("bob")),
              (QStringList{QStringLiteral("kova_users"), QStringLiteral("kova_family"), QStringLiteral("lumo_old")}));
    // The move clears each other owned group, lumo_old included, and keeps "Users", which the
    // mirror does not own.
    EXPECT_TRUE(moveWindowsUserToGroup(QStringLiteral("bob"), QStringLiteral("family")));
    EXPECT_EQ(ownedGroupsOfUser(QStringLiteral("bob")), QStringList{QStringLiteral("kova_family")});
    EXPECT_TRUE(hasGroup(groupsOf("bob"), "Users"));

    // A group the machine cannot make (an account holds its name) is answered with the cause,
    // and bob leaves kova_family all the same: he never keeps the access of the group he left.
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("kova_other"), QStringLiteral("pw"), QStringLiteral("users")));
    QString error;
    EXPECT_FALSE(moveWindowsUserToGroup(QStringLiteral("bob"), QStringLiteral("other"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("kova_other"))) << error.toStdString();
    EXPECT_EQ(ownedGroupsOfUser(QStringLiteral("bob")), QStringList());
    EXPECT_TRUE(hasGroup(groupsOf("bob"), "Users"));
    // Puts bob back into an owned group, so that the failing ensureWindowsUser call below has a
    // membership to take away.
    ASSERT_TRUE(moveWindowsUserToGroup(QStringLiteral("bob"), QStringLiteral("family")));
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("bob"), QStringLiteral("newer"), QStringLiteral("other")));
    EXPECT_EQ(ownedGroupsOfUser(QStringLiteral("bob")), QStringList());
}

TEST_F(WindowsMirror, ForeignAccountsAreNeverTouched)
{
    // The comment carries no marker, which makes alice foreign. Each changing call below must
    // refuse her with its own text and leave the account as it was.
    addForeignUser("alice", "made by hand");
    QString error;
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("alice"), QStringLiteral("pw"), QString(), &error));
    EXPECT_EQ(error, tr8("Windows 已存在同名账户 alice，且非柚光匣创建；拒绝改密/占用，请更换用户名"));
    EXPECT_FALSE(deleteWindowsUser(QStringLiteral("alice"), &error));
    EXPECT_EQ(error, tr8("拒绝删除系统原有账户 alice（非柚光匣创建）；仅移除了柚光匣侧用户记录"));
    EXPECT_FALSE(setWindowsUserPassword(QStringLiteral("alice"), QStringLiteral("pw"), &error));
    EXPECT_EQ(error, tr8("拒绝修改系统原有账户 alice（非柚光匣创建，comment 未标记为 KOVA）"));
    EXPECT_FALSE(setWindowsUserEnabled(QStringLiteral("alice"), false, &error));
    EXPECT_EQ(error, tr8("拒绝修改系统原有账户 alice（非柚光匣创建，comment 未标记为 KOVA）"));
    EXPECT_FALSE(hideUserFromLogonScreen(QStringLiteral("alice"), &error));
    EXPECT_EQ(error, tr8("跳过隐藏非柚光匣账户: alice"));
    EXPECT_FALSE(grantNetworkLogon(QStringLiteral("alice"), &error));
    // The original password still works after both calls that tried to set another.
    EXPECT_TRUE(platform::checkLocalUserPassword("alice", "theirs"));
    EXPECT_TRUE(windowsUserExists(QStringLiteral("alice")));
    EXPECT_FALSE(isHidden("alice"));

    // A reserved name gets a text of its own, distinct from the one for an account that does not
    // exist, so the user learns why the name is refused.
    EXPECT_FALSE(requireOwnedWindowsUser(QStringLiteral("Guest"), &error));
    EXPECT_EQ(error, tr8("拒绝操作保留/系统账户: Guest"));
    EXPECT_FALSE(requireOwnedWindowsUser(QStringLiteral("nobody"), &error));
    EXPECT_EQ(error, tr8("Windows 用户不存在: nobody"));
    EXPECT_FALSE(deleteWindowsUser(QStringLiteral("Administrator"), &error));
    EXPECT_EQ(error, tr8("拒绝删除保留/系统账户: Administrator"));
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("Guest"), QStringLiteral("pw"), QString(), &error));
    EXPECT_EQ(error, tr8("用户名与 Windows 保留/系统账户冲突: Guest"));
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("x"), QString(), QString(), &error));
    EXPECT_EQ(error, tr8("用户名和密码不能为空"));

    // The older marker still counts as the system's own.
    addForeignUser("carol", "  lumo sync  ");
    EXPECT_TRUE(isKovaOwnedWindowsUser(QStringLiteral("carol")));
    // Being marked as owned, carol is taken over: her password changes from "theirs" to "pw",
    // where alice's call was refused.
    EXPECT_TRUE(ensureWindowsUser(QStringLiteral("carol"), QStringLiteral("pw"), QString(), &error));
    EXPECT_TRUE(platform::checkLocalUserPassword("carol", "pw"));
}

TEST_F(WindowsMirror, WindowsFailuresBecomeErrorTexts)
{
    QString error;
    // The failures follow the steps of ensureWindowsUser: creating the account, joining the group,
    // setting the password. Each stage first clears the previous code with 0, so that the call
    // gets as far as the step under test.
    injectFailure("NetUserAdd", 2245);
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error));
    EXPECT_EQ(error, tr8("创建 Windows 用户失败: ") + QString::fromStdString(platform::win32ErrorMessage(2245)));

    injectFailure("NetUserAdd", 0);
    injectFailure("NetLocalGroupAddMembers", 4242);
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error));
    // The missing group argument shows up as kova_users, and a code without a text appears as its
    // number.
    EXPECT_EQ(error, tr8("将 dora 加入 kova_users 失败: error 4242"));

    injectFailure("NetLocalGroupAddMembers", 0);
    injectFailure("NetUserSetInfo", 5);
    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error));
    EXPECT_EQ(error, tr8("设置 Windows 密码失败: Access is denied."));

    injectFailure("NetUserSetInfo", 0);
    injectFailure("RegSetValueEx", 5);
    injectFailure("LsaOpenPolicy", 5);
    EXPECT_TRUE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error))
        << "the logon right and the logon-screen value are best effort";
    // The same failure that ensureWindowsUser passed over is reported when the step is asked for
    // directly, so a caller that depends on it can tell.
    EXPECT_FALSE(hideUserFromLogonScreen(QStringLiteral("dora"), &error));
    EXPECT_EQ(error, tr8("隐藏登录列表用户失败: Access is denied."));
    EXPECT_FALSE(grantNetworkLogon(QStringLiteral("dora"), &error));
    EXPECT_EQ(error, tr8("打开 LSA 失败"));

    ::setenv("KOVA_ELEVATED", "0", 1);
    // No failure is injected for these calls: running without elevation is enough to have them
    // denied. The message names the resulting group, kova_kids, and not the argument "Kids".
    EXPECT_FALSE(ensureLocalGroup(QStringLiteral("Kids"), &error));
    EXPECT_EQ(error, tr8("创建本地组 kova_kids 失败: Access is denied."));
    EXPECT_FALSE(deleteKovaGroup(QStringLiteral("family"), &error));
    EXPECT_EQ(error, tr8("删除本地组 kova_family 失败: Access is denied."));
    EXPECT_FALSE(deleteWindowsUser(QStringLiteral("dora"), &error));
    EXPECT_EQ(error, tr8("删除 Windows 用户失败: Access is denied."));
}

// The simulated machine on a full disk: the mirror names the cause, machine.json stays whole,
// and with room again the same call goes through.
TEST_F(WindowsMirror, AFullDiskIsNamedAsTheCause)
{
    // Mounted before the first write to the machine, because a mount hides what the directory held
    // before. The machine's file is then created on the small disk and shares its limit.
    SmallTmpfs disk(QString::fromStdString(drive_.path()) + QStringLiteral("/Windows"), QStringLiteral("1m"));
    ASSERT_TRUE(disk.mounted());
    QString error;
    // Makes the machine's file exist while there is still room, which gives the test bytes to
    // compare with afterwards.
    ASSERT_TRUE(ensureLocalGroup(QStringLiteral("users"), &error)) << error.toStdString();
    const QString machine = QString::fromStdString(platform::MachineState::filePath());
    QFile file(machine);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    ASSERT_TRUE(disk.fill());

    EXPECT_FALSE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error));
    EXPECT_EQ(error, tr8("创建 Windows 用户失败: There is not enough space on the disk."));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Byte for byte the same: the failed write must not have truncated the file or left half of a
    // new state in it.
    EXPECT_EQ(file.readAll(), before);
    file.close();

    ASSERT_TRUE(disk.release());
    EXPECT_TRUE(ensureWindowsUser(QStringLiteral("dora"), QStringLiteral("pw"), QString(), &error)) << error.toStdString();
    EXPECT_FALSE(windowsUser("dora").name.empty());
}

TEST_F(WindowsMirror, GroupsAndDeletion)
{
    ASSERT_TRUE(ensureLocalGroup(QStringLiteral("Kids")));
    // The prefixed spelling names the group made just before, and ensuring one that exists
    // succeeds.
    EXPECT_TRUE(ensureLocalGroup(QStringLiteral("kova_kids")));
    // Each argument is paired with the group it must remove. An empty argument means kova_users,
    // the same default that applies when a user is added.
    const struct {
        const char* argument;
        const char* deletes;
    } deletions[] = {{"family", "kova_family"}, {"Administrators", "kova_administrators"}, {"", "kova_users"}, {"kids", "kova_kids"}};
    // kova_kids is already there from above; the other three are created so that each first
    // deletion has something to remove.
    for (const char* group : {"kova_family", "kova_administrators", "kova_users"})
        ASSERT_TRUE(ensureLocalGroup(QLatin1String(group)));
    for (const auto& c : deletions) {
        ASSERT_TRUE(deleteKovaGroup(QLatin1String(c.argument)));
        std::vector<std::string> members;
        // 1376 is what the machine answers when asked about a local group that does not exist.
        EXPECT_EQ(platform::localGroupMembers(c.deletes, &members), 1376u) << c.deletes;
        EXPECT_TRUE(deleteKovaGroup(QLatin1String(c.argument))) << "a missing group is no error";
    }

    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("erin"), QStringLiteral("pw"), QString()));
    ASSERT_TRUE(isHidden("erin"));
    ASSERT_TRUE(deleteWindowsUser(QStringLiteral("ERIN")));
    EXPECT_FALSE(windowsUserExists(QStringLiteral("erin")));
    // Deletion also removes the logon-screen value, although the name was given in another case. A
    // leftover value would hide a later account of the same name.
    EXPECT_FALSE(isHidden("erin"));
    // A missing account counts as deleted, so the call can be repeated. An empty name, in
    // contrast, is an error.
    EXPECT_TRUE(deleteWindowsUser(QStringLiteral("erin")));
    QString error;
    EXPECT_FALSE(deleteWindowsUser(QString(), &error));
    EXPECT_EQ(error, tr8("用户名为空"));
    EXPECT_FALSE(hideUserFromLogonScreen(QString(), &error));
    EXPECT_EQ(error, tr8("用户名为空"));
}

TEST_F(WindowsMirror, StrayAccountsAreListed)
{
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("family")));
    // "left" is owned but not in the list of known users passed below, and its group is not among
    // the known groups, so both should be reported.
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("left"), QStringLiteral("pw"), QStringLiteral("kids")));
    ASSERT_TRUE(setWindowsUserEnabled(QStringLiteral("left"), false));
    addForeignUser("foreign", "");
    platform::addLocalGroup({"lumo_old", "", ""});
    // A product prefix is not enough: this group has a comment that is not the marker and stays
    // out of the list, while lumo_old, with an empty comment, is in it.
    platform::addLocalGroup({"kova_hand", "made by hand", ""});

    // The known user is given as "ALICE" to show that the comparison ignores case; otherwise alice
    // would be reported as stray.
    const QJsonObject json = windowsAccountsJson({QStringLiteral("ALICE")},
                                                 {QStringLiteral("kova_administrators"), QStringLiteral("kova_users"),
                                                  QStringLiteral("kova_family"), QStringLiteral("kova_guests")});
    EXPECT_EQ(json.value(QStringLiteral("ok")).toBool(), true);
    EXPECT_EQ(json.value(QStringLiteral("users")).toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("left")},
                                      {QStringLiteral("disabled"), true},
                                      {QStringLiteral("groups"), QJsonArray{QStringLiteral("kova_kids")}}}}));
    // kova_kids has one member, "left". kova_family is absent because it is a known group, whoever
    // is in it.
    EXPECT_EQ(json.value(QStringLiteral("groups")).toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("kova_kids")}, {QStringLiteral("memberCount"), 1}},
                          QJsonObject{{QStringLiteral("id"), QStringLiteral("lumo_old")}, {QStringLiteral("memberCount"), 0}}}));
}

// Adds what a server start needs to the simulated machine: a data directory, a storage root and
// the default configuration. Tests start the server by initializing an AuthService and passing it
// to reconcileWindowsAccounts, in that order, since the second step mirrors what the first has
// loaded.
class MirrorStartUp : public WindowsMirror {
protected:
    void SetUp() override
    {
        const QString root = QString::fromStdString(drive_.path());
        initPaths(root + QStringLiteral("/data"), QString());
        setStorageRoot(root + QStringLiteral("/storage"));
        // Configuration is reached through a static accessor, so it is reset here to keep one
        // test's settings from reaching the next.
        Config::root() = Config::builtinDefaults();
    }
};

TEST_F(MirrorStartUp, FreshStartMirrorsTheDefaultAdministrator)
{
    AuthService accounts;
    accounts.initialize();
    reconcileWindowsAccounts(accounts);
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "maple735"));
    EXPECT_TRUE(hasGroup(groupsOf("admin"), "kova_administrators"));
    EXPECT_TRUE(isHidden("admin"));
    const QJsonObject stray = windowsAccountsJson({QStringLiteral("admin")},
                                                  {QStringLiteral("kova_administrators"), QStringLiteral("kova_users"),
                                                   QStringLiteral("kova_family"), QStringLiteral("kova_guests")});
    // Everything the start created belongs to a known user or group, so a fresh machine reports
    // nothing left over.
    EXPECT_TRUE(stray.value(QStringLiteral("users")).toArray().isEmpty());
    EXPECT_TRUE(stray.value(QStringLiteral("groups")).toArray().isEmpty());
}

TEST_F(MirrorStartUp, AChangedAdminPasswordIsNotResetAtStartUp)
{
    {
        // The block ends this AuthService before the next one is created on the same data
        // directory, which stands for a restart: what the second one knows comes from storage.
        AuthService accounts;
        accounts.initialize();
        reconcileWindowsAccounts(accounts);
        ASSERT_TRUE(accounts.setPassword(QStringLiteral("admin"), QStringLiteral("private")));
        // setPassword changes the store and this call the Windows account. Both are needed to
        // leave the two sides in agreement before the restart.
        ASSERT_TRUE(ensureWindowsUser(QStringLiteral("admin"), QStringLiteral("private"), QStringLiteral("administrators")));
    }
    AuthService accounts;
    accounts.initialize();
    reconcileWindowsAccounts(accounts);
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "private"));
    EXPECT_FALSE(platform::checkLocalUserPassword("admin", "maple735"));
}

// A second data directory on the machine (a test install beside the household's) starts with the
// published password: the household's administrator keeps its own over SMB.
TEST_F(MirrorStartUp, AFreshDataDirectoryNeverGivesAnotherOnesAdministratorThePublishedPassword)
{
    {
        AuthService accounts;
        ASSERT_TRUE(accounts.initialize());
        reconcileWindowsAccounts(accounts);
        ASSERT_TRUE(accounts.setPassword(QStringLiteral("admin"), QStringLiteral("private")));
        ASSERT_TRUE(ensureWindowsUser(QStringLiteral("admin"), QStringLiteral("private"), QStringLiteral("administrators")));
    }
    // Installed before the second start, so that its warning is caught.
    LogCapture capture;
    // Only the data directory changes. The account store begins anew, while the machine and the
    // Windows account from the block above remain.
    initPaths(QString::fromStdString(drive_.path()) + QStringLiteral("/second-data"), QString());
    AuthService accounts;
    ASSERT_TRUE(accounts.initialize());
    reconcileWindowsAccounts(accounts);
    // The two sides now differ on purpose: the new store accepts the published password, and the
    // Windows account keeps "private".
    EXPECT_TRUE(accounts.verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "private"));
    EXPECT_FALSE(platform::checkLocalUserPassword("admin", "maple735"));
    EXPECT_TRUE(capture.text().contains(QStringLiteral("[WARN] Windows admin sync skipped: the Windows account 'admin' has a "
                                                       "password of its own")))
        << capture.text().toStdString();

    // The first password set here takes the account over.
    ASSERT_TRUE(accounts.setPassword(QStringLiteral("admin"), QStringLiteral("second-own")));
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("admin"), QStringLiteral("second-own"), QStringLiteral("administrators")));
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "second-own"));
}

TEST_F(MirrorStartUp, ADemotedAdminIsNotPutBackAmongAdministrators)
{
    {
        AuthService accounts;
        accounts.initialize();
        ASSERT_TRUE(accounts.createUser(QStringLiteral("boss"), QStringLiteral("pw"), QStringLiteral("administrators"), -1));
        // Changed in the store alone; no Windows account for admin has been made yet. The start
        // below creates it and has to take the group from the store instead of assuming
        // administrators.
        ASSERT_TRUE(accounts.updateUser(QStringLiteral("admin"), {{QStringLiteral("group"), QStringLiteral("family")}}));
    }
    AuthService accounts;
    accounts.initialize();
    reconcileWindowsAccounts(accounts);
    EXPECT_TRUE(platform::checkLocalUserPassword("admin", "maple735"));
    EXPECT_TRUE(hasGroup(groupsOf("admin"), "kova_family"));
    EXPECT_FALSE(hasGroup(groupsOf("admin"), "kova_administrators"));
}

TEST_F(MirrorStartUp, ADeletedAdminGetsNoWindowsAccount)
{
    {
        AuthService accounts;
        accounts.initialize();
        ASSERT_TRUE(accounts.createUser(QStringLiteral("boss"), QStringLiteral("pw"), QStringLiteral("administrators"), -1));
        // Removed from the store before the restart. The second initialize must not bring the user
        // back, or the reconciliation would create a Windows account for it.
        ASSERT_TRUE(accounts.deleteUser(QStringLiteral("admin")));
    }
    AuthService accounts;
    accounts.initialize();
    reconcileWindowsAccounts(accounts);
    EXPECT_FALSE(windowsUserExists(QStringLiteral("admin")));
}

TEST_F(MirrorStartUp, StoreGroupsGetWindowsGroupsAndOwnedUsersAreHidden)
{
    AuthService accounts;
    accounts.initialize();
    ASSERT_TRUE(accounts.createGroup(QStringLiteral("kids"), QString()));
    ASSERT_TRUE(accounts.createUser(QStringLiteral("tom"), QStringLiteral("pw"), QString(), -1));
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("tom"), QStringLiteral("pw"), QString()));
    // ensureWindowsUser has already hidden tom, so the value is deleted to give the start
    // something to repair.
    ASSERT_EQ(platform::deleteRegistryValue(kUserList, "tom"), 0u);
    std::vector<std::string> members;
    // Creating a group in the store does not touch Windows, so kova_kids found afterwards must
    // come from the reconciliation.
    ASSERT_EQ(platform::localGroupMembers("kova_kids", &members), 1376u);
    reconcileWindowsAccounts(accounts);
    EXPECT_EQ(platform::localGroupMembers("kova_kids", &members), 0u);
    EXPECT_TRUE(isHidden("tom"));
}

// A start with every member's account in line with its record writes the machine's file no more
// often, and reads it no more often, for forty members than for four.
TEST_F(MirrorStartUp, AStartCostsTheMachineTheSameWhateverTheMembers)
{
    AuthService accounts;
    ASSERT_TRUE(accounts.initialize());
    // Results go out through pointers because gtest's ASSERT macros need a function that returns
    // void.
    const auto startCosts = [&](int members, long* writes, long* parses) {
        // The minus one leaves out the administrator, and the second call continues where the
        // first stopped: with one user it adds member0 to member3, and with five it starts at
        // member4 and goes on to member39.
        for (int i = accounts.users().size() - 1; i < members; ++i) {
            const QString name = QStringLiteral("member%1").arg(i);
            ASSERT_TRUE(accounts.createUser(name, QStringLiteral("pw"), QString(), -1));
            ASSERT_TRUE(ensureWindowsUser(name, QStringLiteral("pw"), QStringLiteral("kova_users")));
        }
        reconcileWindowsAccounts(accounts); // the first start after the changes
        const long writesBefore = platform::MachineState::writeCount();
        const long parsesBefore = platform::MachineState::parseCount();
        reconcileWindowsAccounts(accounts);
        *writes = platform::MachineState::writeCount() - writesBefore;
        *parses = platform::MachineState::parseCount() - parsesBefore;
    };
    long fewWrites = 0, fewParses = 0, manyWrites = 0, manyParses = 0;
    // A failed ASSERT inside the lambda ends just the lambda. This wrapper ends the test as well,
    // so that counts which were not measured are not compared.
    ASSERT_NO_FATAL_FAILURE(startCosts(4, &fewWrites, &fewParses));
    ASSERT_NO_FATAL_FAILURE(startCosts(40, &manyWrites, &manyParses));
    std::cout << "a start at 4 and 40 members: " << fewWrites << " and " << manyWrites << " writes, " << fewParses
              << " and " << manyParses << " parses of the machine's file" << std::endl;
    // Equal counts, not merely small ones: a single extra write per member would already differ
    // between 4 and 40.
    EXPECT_EQ(manyWrites, fewWrites);
    EXPECT_EQ(manyParses, fewParses);
}

TEST_F(MirrorStartUp, StartUpWarnings)
{
    // Installed before the first account is made, since the two INFO lines about "old" are logged
    // by that call and not by the start.
    LogCapture capture;
    // Left behind by an earlier installation: a marked user and a marked group. A fresh data
    // directory starts beside them.
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("old"), QStringLiteral("pw"), QStringLiteral("kids")));
    AuthService accounts;
    ASSERT_TRUE(accounts.initialize());
    ASSERT_TRUE(accounts.createUser(QStringLiteral("tom"), QStringLiteral("pw"), QString(), -1));
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("tom"), QStringLiteral("pw"), QString()));
    // Shown on the logon screen again (one already hidden is left as it is): the start hides him.
    ASSERT_EQ(platform::deleteRegistryValue(kUserList, "tom"), 0u);
    // Injected after "old" and tom exist, because their creation needs these calls. During the
    // start, the first makes creating admin fail and the second makes hiding tom fail, which gives
    // one warning each.
    injectFailure("NetUserAdd", 5);
    injectFailure("RegSetValueEx", 5);
    reconcileWindowsAccounts(accounts);

    const QString log = capture.text();
    ASSERT_FALSE(log.isEmpty());
    // Each text ends in a newline, so it must match to the end of its log line; their order is not
    // checked. The leftovers counted are "old" and kova_kids, as tom is in the store.
    for (const char* line : {
             "[INFO] Created Windows user for SMB (KOVA-owned): old\n",
             "[INFO] Hidden Windows user from login screen: old\n",
             "[WARN] Windows admin sync: 创建 Windows 用户失败: Access is denied.\n",
             "[WARN] Hide login user tom: 隐藏登录列表用户失败: Access is denied.\n",
             "[WARN] Found leftover LUMO Windows accounts not in this NAS: 1 user(s), 1 group(s). "
             "Confirm deletion in Web → 用户与群组.\n",
         })
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line << "\n" << log.toStdString();
}

} // namespace
