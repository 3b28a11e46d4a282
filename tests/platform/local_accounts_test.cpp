// Local accounts, registry values and account rights of the simulated machine.
#include "platform/local_accounts.h"
#include "platform/lsa_rights.h"
#include "platform/machine_state.h"
#include "platform/registry.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_system_drive.h"

namespace {

using namespace platform;

class LocalAccounts : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so it is reset here too. A test that stops at
    // a failed assertion would otherwise leave later tests without elevation.
    void TearDown() override { ::unsetenv("KOVA_ELEVATED"); }

    static LocalUser user(const char* name, const char* comment = "")
    {
        LocalUser u;
        u.name = name;
        u.comment = comment;
        return u;
    }

    TempSystemDrive drive_;
};

// Lookups ignore case but return the stored spelling. The SIDs are the fixed ones Windows gives to
// these well-known accounts.
TEST_F(LocalAccounts, AFreshMachineHasTheBuiltinAccounts)
{
    LocalUser administrator;
    ASSERT_EQ(getLocalUser("administrator", &administrator), 0u);
    EXPECT_EQ(administrator.name, "Administrator");
    EXPECT_TRUE(administrator.flags & kUfAccountDisable);
    std::vector<std::string> members;
    ASSERT_EQ(localGroupMembers("USERS", &members), 0u);
    EXPECT_TRUE(members.empty());
    std::string sid;
    ASSERT_EQ(lookupAccountSid("BUILTIN\\Administrators", &sid), 0u);
    EXPECT_EQ(sid, "S-1-5-32-544");
    ASSERT_EQ(lookupAccountSid("Everyone", &sid), 0u);
    EXPECT_EQ(sid, "S-1-1-0");
    EXPECT_EQ(lookupAccountSid("nobody", &sid), unsigned(kErrorNoneMapped));
}

// Follows one user and one group from creation to deletion and checks the specific code for each
// way a call can fail.
TEST_F(LocalAccounts, UsersAndGroupsWithTheirErrorCodes)
{
    ASSERT_EQ(addLocalUser(user("Alice", "KOVA"), "pw"), 0u);
    EXPECT_EQ(addLocalUser(user("ALICE"), "pw"), unsigned(kNerrUserExists));
    // Users and groups share one set of names, so a user cannot take the name of a group, nor a
    // group that of a user. The code tells which kind of account is in the way.
    EXPECT_EQ(addLocalUser(user("Users"), "pw"), unsigned(kNerrGroupExists));
    ASSERT_EQ(addLocalGroup({"kova_family", "KOVA", ""}), 0u);
    EXPECT_EQ(addLocalGroup({"KOVA_FAMILY", "", ""}), unsigned(kErrorAliasExists));
    EXPECT_EQ(addLocalGroup({"alice", "", ""}), unsigned(kNerrUserExists));

    ASSERT_EQ(addLocalGroupMember("kova_family", "alice"), 0u);
    // Three failures are kept apart: already a member, no such account, and no such group.
    EXPECT_EQ(addLocalGroupMember("kova_family", "ALICE"), unsigned(kErrorMemberInAlias));
    EXPECT_EQ(addLocalGroupMember("kova_family", "bob"), unsigned(kErrorNoSuchMember));
    EXPECT_EQ(addLocalGroupMember("kova_nothing", "alice"), unsigned(kErrorNoSuchAlias));
    std::vector<std::string> groups;
    ASSERT_EQ(localGroupsOfUser("alice", &groups), 0u);
    EXPECT_EQ(groups, std::vector<std::string>{"kova_family"});

    std::string aliceSid, groupSid;
    ASSERT_EQ(lookupAccountSid("alice", &aliceSid), 0u);
    ASSERT_EQ(lookupAccountSid("kova_family", &groupSid), 0u);
    EXPECT_NE(aliceSid, groupSid);
    // rfind() with position 0 tests for a prefix: machine accounts get SIDs that begin this way.
    EXPECT_EQ(aliceSid.rfind("S-1-5-21-", 0), 0u);

    EXPECT_TRUE(checkLocalUserPassword("alice", "pw"));
    ASSERT_EQ(setLocalUserPassword("alice", "new"), 0u);
    EXPECT_FALSE(checkLocalUserPassword("alice", "pw"));
    EXPECT_TRUE(checkLocalUserPassword("alice", "new"));
    // The quotes matter: a password stored in clear would appear in the dump as a JSON string of
    // its own.
    EXPECT_EQ(MachineState::read().dump().find("\"new\""), std::string::npos) << "no password is stored in clear";
    ASSERT_EQ(setLocalUserFlags("alice", kUfNormalAccount | kUfAccountDisable), 0u);
    // The password is still right, but a disabled account does not pass the check.
    EXPECT_FALSE(checkLocalUserPassword("alice", "new"));

    ASSERT_EQ(deleteLocalUser("ALICE"), 0u);
    EXPECT_EQ(deleteLocalUser("alice"), unsigned(kNerrUserNotFound));
    std::vector<std::string> members;
    ASSERT_EQ(localGroupMembers("kova_family", &members), 0u);
    EXPECT_TRUE(members.empty()) << "a deleted user leaves its groups";
    ASSERT_EQ(deleteLocalGroup("kova_family"), 0u);
    EXPECT_EQ(deleteLocalGroup("kova_family"), unsigned(kNerrGroupNotFound));
    // A null result pointer is accepted when only the existence of the user is asked.
    EXPECT_EQ(getLocalUser("alice", nullptr), unsigned(kNerrUserNotFound));
}

// The machine refuses user names as Windows does; an account it already holds under such a
// name (written by an earlier version) stays usable.
TEST_F(LocalAccounts, UserNamesWindowsRefusesAreRefused)
{
    // Besides names with forbidden characters, this covers a leading plus or at sign, a trailing
    // dot, names of only dots and blanks, and a control character.
    for (const char* name : {"a*b", "+x", "@x", "jo\"hn", "a/b", "a\\b", "[x]", "a:b", "a;b", "a|b", "a=b", "a,b", "a?b",
                             "a<b", "a>b", "ab.", "...", " . ", "tab\there"}) {
        EXPECT_EQ(addLocalUser(user(name, "KOVA"), "pw"), unsigned(kNerrBadUsername)) << name;
        EXPECT_EQ(getLocalUser(name, nullptr), unsigned(kNerrUserNotFound)) << name;
    }
    EXPECT_EQ(win32ErrorMessage(kNerrBadUsername), "The specified username is invalid.");
    // The near misses that must pass: a dot is fine at the start or in the middle, and so are
    // blanks inside, a trailing dollar sign and UTF-8 letters.
    for (const char* name : {"john smith", "o'brien", "p%q", ".dot", "a.b", "cash$", "-x", "zo\xC3\xAB"})
        EXPECT_EQ(addLocalUser(user(name, "KOVA"), "pw"), 0u) << name;

    ASSERT_TRUE(MachineState::update([](nlohmann::json& state) {
        // Writing the state directly gets round the name check in addLocalUser. The record is a
        // copy of the last accepted user, so its other members are well formed, and it gets a SID
        // of its own to stay distinct from the original.
        nlohmann::json held = state["users"].back();
        held["name"] = "a*b";
        held["sid"] = "S-1-5-21-1-2-3-1999";
        state["users"].push_back(held);
        return true;
    }));
    LocalUser held;
    ASSERT_EQ(getLocalUser("a*b", &held), 0u);
    EXPECT_EQ(setLocalUserPassword("a*b", "new"), 0u);
    EXPECT_TRUE(checkLocalUserPassword("a*b", "new"));
    EXPECT_EQ(deleteLocalUser("a*b"), 0u);
}

// Changes to users, groups, rights and the registry are all refused without elevation, while
// listing users still works.
TEST_F(LocalAccounts, ChangesNeedElevationAndHonourInjectedFailures)
{
    ::setenv("KOVA_ELEVATED", "0", 1);
    EXPECT_EQ(addLocalUser(user("alice"), "pw"), unsigned(kErrorAccessDenied));
    EXPECT_EQ(addLocalGroup({"kova_x", "", ""}), unsigned(kErrorAccessDenied));
    EXPECT_EQ(openLsaPolicy(), unsigned(kErrorAccessDenied));
    EXPECT_EQ(createRegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test"), unsigned(kErrorAccessDenied));
    std::vector<LocalUser> users;
    EXPECT_EQ(listLocalUsers(&users), 0u) << "reading needs no elevation";
    ::unsetenv("KOVA_ELEVATED");

    // Failures are planted under the name of the Windows call and come back as the result code.
    MachineState::update([](nlohmann::json& state) {
        state["failures"]["NetUserEnum"] = 1722;
        state["failures"]["NetUserAdd"] = 2245;
        return true;
    });
    EXPECT_EQ(listLocalUsers(&users), 1722u);
    EXPECT_EQ(addLocalUser(user("alice"), "pw"), 2245u);
    // The failed add stored nothing. The lookup also answers normally although listing is set to
    // fail, so the two do not share that failure.
    EXPECT_EQ(getLocalUser("alice", nullptr), unsigned(kNerrUserNotFound));
}

TEST_F(LocalAccounts, ListsKeepTheirOrder)
{
    for (const char* name : {"zed", "amy", "kim"})
        ASSERT_EQ(addLocalUser(user(name, "KOVA"), "pw"), 0u);
    std::vector<LocalUser> users;
    ASSERT_EQ(listLocalUsers(&users), 0u);
    // Four built-in users come first and the three new ones follow in order of creation, not by
    // name: zed, amy, kim at 4, 5 and 6.
    ASSERT_EQ(users.size(), 7u);
    EXPECT_EQ(users[4].name, "zed");
    EXPECT_EQ(users[6].name, "kim");
    EXPECT_EQ(users[4].comment, "KOVA");
}

TEST_F(LocalAccounts, RegistryValues)
{
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\List";
    EXPECT_EQ(openRegistryKey(key, false), unsigned(kErrorFileNotFound));
    // Setting a value does not create the key, so it fails until createRegistryKey has run.
    EXPECT_EQ(setRegistryValue(key, "alice", {"REG_DWORD", 0}), unsigned(kErrorFileNotFound));
    ASSERT_EQ(createRegistryKey(key), 0u);
    // Creating an existing key succeeds, and the other spelling names the same key, so only one is
    // counted below.
    ASSERT_EQ(createRegistryKey("hkey_local_machine\\software\\test\\list"), 0u);
    ASSERT_EQ(setRegistryValue(key, "alice", {"REG_DWORD", 0}), 0u);
    // Value names ignore case as well: this overwrites "alice", and the query under a third
    // spelling returns 1.
    ASSERT_EQ(setRegistryValue(key, "ALICE", {"REG_DWORD", 1}), 0u);
    RegistryValue value;
    ASSERT_EQ(queryRegistryValue("HKEY_LOCAL_MACHINE\\software\\Test\\List", "Alice", &value), 0u);
    EXPECT_EQ(value.type, "REG_DWORD");
    EXPECT_EQ(value.data, 1);
    EXPECT_EQ(MachineState::read()["registry"].size(), 1u);
    ASSERT_EQ(deleteRegistryValue(key, "alice"), 0u);
    EXPECT_EQ(deleteRegistryValue(key, "alice"), unsigned(kErrorFileNotFound));
    EXPECT_EQ(queryRegistryValue(key, "alice", &value), unsigned(kErrorFileNotFound));
}

// Rights are kept per SID, and the SID used here belongs to no account created in this test.
TEST_F(LocalAccounts, AccountRights)
{
    const std::string sid = "S-1-5-21-1-2-3-1001";
    ASSERT_EQ(openLsaPolicy(), 0u);
    EXPECT_EQ(removeAccountRight(sid, "SeDenyNetworkLogonRight"), unsigned(kErrorFileNotFound));
    ASSERT_EQ(addAccountRight(sid, "SeNetworkLogonRight"), 0u);
    // Adding a right again succeeds without a second entry, as the single-element list below
    // shows. Removing one that is not held fails instead.
    ASSERT_EQ(addAccountRight(sid, "SeNetworkLogonRight"), 0u);
    ASSERT_EQ(addAccountRight(sid, "SeDenyNetworkLogonRight"), 0u);
    ASSERT_EQ(removeAccountRight(sid, "SeDenyNetworkLogonRight"), 0u);
    EXPECT_EQ(accountRights(sid), std::vector<std::string>{"SeNetworkLogonRight"});
    // An unknown SID gives an empty list, not an error.
    EXPECT_TRUE(accountRights("S-1-0-0").empty());
}

} // namespace
