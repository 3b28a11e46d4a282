// The file-server side of the simulated machine: shares, sessions, open files, folder lists,
// per-object failures, call counts, group member removal and the fresh machine's services.
#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/net_shares.h"
#include "platform/service_control.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_system_drive.h"

namespace {

using namespace platform;
using nlohmann::json;

// Gives each test a drive of its own, and with it a fresh machine. Tests act through the platform
// calls and use seed and count to reach the state behind them.
class NetShares : public ::testing::Test {
protected:
    // The environment outlives a test, and a failed ASSERT leaves the body early, so elevation is
    // restored here and not at the end of the test.
    void TearDown() override { ::unsetenv("KOVA_ELEVATED"); }

    // Writes into the state directly, for what the tests do not set up through a call: failures,
    // sessions, open files, start delays. A failed ASSERT returns from seed only; the test itself
    // goes on.
    static void seed(const std::function<void(json&)>& change)
    {
        ASSERT_TRUE(MachineState::update([&](json& state) {
            change(state);
            return true;
        }));
    }

    // Keys are the call's name, a colon and the object's name. A call not counted yet reads as 0,
    // even when there are no counts at all.
    static unsigned count(const std::string& key)
    {
        const json counts = MachineState::read().value("callCounts", json::object());
        return counts.value(key, 0u);
    }

    static NetShare share(const char* name, const std::string& path)
    {
        NetShare s;
        s.name = name;
        s.path = path;
        s.remark = "LUMO:test";
        s.level = 502;
        s.sd = {AccessEntry{2, 0x1200A9, 0, 1, "Guest", "S-1-5-21-1-501"}};
        return s;
    }

    TempSystemDrive drive;
};

TEST_F(NetShares, SharesAddReadDeleteByNameIgnoringCaseAndAreCounted)
{
    ASSERT_EQ(addShare(share("Public", drive.path())), 0u);
    EXPECT_EQ(addShare(share("PUBLIC", drive.path())), unsigned(kNerrDuplicateShare));
    NetShare read;
    ASSERT_EQ(getShare("public", &read), 0u);
    EXPECT_EQ(read.name, "Public");
    EXPECT_EQ(read.level, 502u);
    // The helper leaves maxUses alone, so this is the default after a round trip through the
    // state.
    EXPECT_EQ(read.maxUses, -1);
    ASSERT_EQ(read.sd.size(), 1u);
    EXPECT_EQ(read.sd[0].name, "Guest");
    EXPECT_EQ(count("NetShareAdd:Public"), 1u);

    // A level-2 share has no descriptor in the machine.
    NetShare plain = share("plain", drive.path());
    plain.level = 2;
    ASSERT_EQ(addShare(plain), 0u);
    // Shares keep the order they were added in: Public is at 0, plain at 1.
    const json stored = MachineState::read()["shares"][1];
    EXPECT_FALSE(stored.contains("sd"));

    EXPECT_EQ(deleteShare("public"), 0u);
    EXPECT_EQ(deleteShare("public"), unsigned(kNerrNetNameNotFound));
    EXPECT_EQ(getShare("public", nullptr), unsigned(kNerrNetNameNotFound));
    // Two deletes were asked for and one is counted, so a refused call leaves no count. The key
    // has the caller's spelling, "public", although the share was stored as "Public".
    EXPECT_EQ(count("NetShareDel:public"), 1u);
    std::vector<NetShare> all;
    ASSERT_EQ(listShares(&all), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "plain");
}

TEST_F(NetShares, FailuresNameOneObjectOrAllAndNeedElevation)
{
    // A key with an object's name fails the call for that object alone, so media is refused and
    // docs is added; the bare NetShareDel fails for any share. The number given is the code
    // returned.
    seed([](json& state) { state["failures"] = {{"NetShareAdd:media", 1314}, {"NetShareDel", 5}}; });
    EXPECT_EQ(addShare(share("media", drive.path())), 1314u);
    EXPECT_EQ(addShare(share("docs", drive.path())), 0u);
    EXPECT_EQ(deleteShare("docs"), 5u);
    EXPECT_EQ(count("NetShareAdd:media"), 0u);
    // With the injected failures gone, the refusals below can come only from the missing
    // elevation.
    seed([](json& state) { state.erase("failures"); });

    ::setenv("KOVA_ELEVATED", "0", 1);
    EXPECT_EQ(addShare(share("other", drive.path())), unsigned(kErrorAccessDenied));
    EXPECT_EQ(setServerHidden(false), unsigned(kErrorAccessDenied));
    // A null target asks only whether the share exists. It does, as the injected failure kept docs
    // from being deleted.
    EXPECT_EQ(getShare("docs", nullptr), 0u); // reading needs no elevation
}

TEST_F(NetShares, SessionsOpenFilesServerFlagAndFolderLists)
{
    seed([](json& state) {
        state["sessions"] = json::array({{{"client", "10.0.0.5"}, {"user", "alice"}}, {{"client", "10.0.0.6"}, {"user", "bob"}}});
        state["openFiles"] = json::array({{{"id", 7}, {"path", "/s/a.txt"}, {"user", "alice"}}});
        state["server"] = {{"hidden", true}};
    });
    std::vector<ServerSession> sessions;
    ASSERT_EQ(listSessions(&sessions), 0u);
    ASSERT_EQ(sessions.size(), 2u);
    // The user's name matches whatever its case; the same session asked for again is gone, which
    // gives a code of its own.
    EXPECT_EQ(deleteSession("10.0.0.5", "ALICE"), 0u);
    EXPECT_EQ(deleteSession("10.0.0.5", "alice"), unsigned(kNerrClientNameNotFound));
    std::vector<OpenFile> files;
    ASSERT_EQ(listOpenFiles(&files), 0u);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(closeOpenFile(7), 0u);
    EXPECT_EQ(closeOpenFile(7), unsigned(kNerrFileIdNotFound));
    EXPECT_EQ(setServerHidden(false), 0u);
    EXPECT_FALSE(MachineState::read()["server"]["hidden"].get<bool>());

    const std::string folder = drive.path() + "/docs";
    ::mkdir(folder.c_str(), 0755);
    std::vector<AccessEntry> acl;
    // Two steps: this call builds the list in acl and changes no folder; setFolderDacl then stores
    // it under the folder's path. The path is passed here too, as the name an injected failure can
    // match.
    ASSERT_EQ(setEntriesInAcl({AccessEntry{3, 0x010156, 3, 1, "bob", "S-1"}}, folder, &acl), 0u);
    ASSERT_EQ(setFolderDacl(folder, acl, true), 0u);
    const json stored = MachineState::read()["folderAcls"][folder];
    EXPECT_TRUE(stored["protected"].get<bool>());
    EXPECT_EQ(stored["aces"][0]["mask"], 0x010156u);
    // The folder must exist on disk, hence the mkdir above; a list for a missing one is refused.
    EXPECT_EQ(setFolderDacl(drive.path() + "/missing", acl, true), unsigned(kErrorFileNotFound));
    seed([&](json& state) { state["failures"] = {{"SetEntriesInAcl:" + folder, 87}}; });
    EXPECT_EQ(setEntriesInAcl({}, folder, &acl), 87u);
    // The failure is tied to the full path, so another name passes.
    EXPECT_EQ(setEntriesInAcl({}, "docs", &acl), 0u);
}

TEST_F(NetShares, GroupMembersAreRemovedOneByOne)
{
    ASSERT_EQ(addLocalGroup(LocalGroup{"kova_family", "KOVA", {}}), 0u);
    LocalUser alice;
    alice.name = "alice";
    ASSERT_EQ(addLocalUser(alice, "pw"), 0u);
    ASSERT_EQ(addLocalGroupMember("kova_family", "alice"), 0u);
    // Group and member are both matched ignoring case. The two calls after it tell a known group
    // without that member from a group that does not exist.
    EXPECT_EQ(removeLocalGroupMember("KOVA_FAMILY", "ALICE"), 0u);
    EXPECT_EQ(removeLocalGroupMember("kova_family", "alice"), unsigned(kErrorMemberNotInAlias));
    EXPECT_EQ(removeLocalGroupMember("kova_nothing", "alice"), unsigned(kErrorNoSuchAlias));
    // Counted under the group's name as the caller wrote it, without the member's.
    EXPECT_EQ(count("NetLocalGroupDelMembers:KOVA_FAMILY"), 1u);
    seed([](json& state) { state["failures"] = {{"LookupAccountName:alice", 1332}}; });
    std::string sid;
    EXPECT_EQ(lookupAccountSid("alice", &sid), 1332u);
    // Only alice's lookup was made to fail; the same call still finds the group.
    EXPECT_EQ(lookupAccountSid("kova_family", &sid), 0u);
}

TEST_F(NetShares, AFreshMachineRunsTheFileServerAndSlowStartsTakeTheirTime)
{
    ScHandle manager;
    ASSERT_EQ(openScManager(kScManagerAllAccess, &manager), 0u);
    struct Expected {
        const char* name;
        unsigned startType;
        unsigned state;
    };
    // Of these five only LanmanServer starts by itself and is already running; the others wait for
    // a start.
    for (const Expected& e : {Expected{"LanmanServer", kServiceAutoStart, kServiceRunning},
                              Expected{"SSDPSRV", kServiceDemandStart, kServiceStopped},
                              Expected{"upnphost", kServiceDemandStart, kServiceStopped},
                              Expected{"fdPHost", kServiceDemandStart, kServiceStopped},
                              Expected{"FDResPub", kServiceDemandStart, kServiceStopped}}) {
        ScHandle service;
        ASSERT_EQ(openService(manager, e.name, kServiceAllAccess, &service), 0u) << e.name;
        ServiceConfig config;
        ASSERT_EQ(queryServiceConfig(service, &config), 0u);
        EXPECT_EQ(config.startType, e.startType) << e.name;
        EXPECT_TRUE(config.binaryPathName.empty()) << e.name;
        ServiceStatus status;
        ASSERT_EQ(queryServiceStatus(service, &status), 0u);
        EXPECT_EQ(status.currentState, e.state) << e.name;
    }

    seed([](json& state) { state["services"]["FDResPub"]["startDelayMs"] = 300; });
    ScHandle slow;
    ASSERT_EQ(openService(manager, "FDResPub", kServiceAllAccess, &slow), 0u);
    // Starting returns at once with success although the service is still pending, so callers have
    // to ask for the status until it runs.
    ASSERT_EQ(startService(slow), 0u);
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(slow, &status), 0u);
    EXPECT_EQ(status.currentState, unsigned(kServiceStartPending));
    // 400 ms against a delay of 300 ms leaves 100 ms to spare. The query before it must in turn
    // come within the 300 ms to see the pending state.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(queryServiceStatus(slow, &status), 0u);
    EXPECT_EQ(status.currentState, unsigned(kServiceRunning));

    // The failure names one call and one service: opening LanmanServer still works, and so does
    // the status of FDResPub.
    seed([](json& state) { state["failures"] = {{"QueryServiceStatus:LanmanServer", 6}}; });
    ScHandle lanman;
    ASSERT_EQ(openService(manager, "LanmanServer", kServiceAllAccess, &lanman), 0u);
    EXPECT_EQ(queryServiceStatus(lanman, &status), 6u);
    EXPECT_EQ(queryServiceStatus(slow, &status), 0u);
}

} // namespace
