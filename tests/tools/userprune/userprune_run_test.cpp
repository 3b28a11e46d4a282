// The real userprune program against a simulated machine in a temporary system drive.
#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/registry.h"
#include "platform/scm_test_support.h"
#include "platform/service_control.h"
#include "support/service_process.h"
#include "support/temp_system_drive.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

const char kUserListKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

struct PruneRun {
    // Stays -1 when the shell cannot be started or does not exit normally, so it matches no
    // expected code.
    int exitCode = -1;
    std::string out;
};

// Both strings go through the shell unescaped: the environment is a NAME=value prefix, and
// arguments with special characters need their own quotes. Only standard output is captured.
PruneRun runUserprune(const std::string& arguments, const std::string& environment = std::string())
{
    const std::string command = environment + " " KOVA_BIN_DIR "/userprune " + arguments + " 2>/dev/null";
    PruneRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t n = 0;
    // Reads up to the end of the output before pclose(), so the program can neither block on a
    // full pipe nor lose its reader halfway.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Makes the named system call fail with this code in later runs. The entry is added to those
// already there, so a test can inject several. ASSERT leaves only this helper, not the calling
// test.
void injectFailure(const std::string& operation, unsigned code)
{
    ASSERT_TRUE(platform::MachineState::update([&](nlohmann::json& state) {
        state["failures"][operation] = code;
        return true;
    }));
}

// Any non-zero code reads as "does not exist", not just the one for an unknown user.
bool userExists(const std::string& name)
{
    platform::LocalUser user;
    return platform::getLocalUser(name, &user) == 0;
}

bool groupExists(const std::string& name)
{
    std::vector<std::string> members;
    return platform::localGroupMembers(name, &members) == 0;
}

// Seeds each test with two users and two groups that must go, and with bob and kova_manual, which
// must survive every run.
class UserpruneRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        addUser("kova_alice", "KOVA user");
        addUser("bob", "someone else");
        // Qualifies by its comment alone, after the leading blank is trimmed; the name only
        // resembles the built-in Administrator.
        addUser("Administrator2", " LUMO legacy");
        addGroup("kova_media", "");
        addGroup("kova_users", "KOVA users");
        // Has the product's prefix, but the foreign comment keeps it.
        addGroup("kova_manual", "created by hand");
        ASSERT_EQ(platform::createRegistryKey(kUserListKey), 0u);
        // Hides the user from the logon screen; the entry has to disappear together with the
        // account.
        ASSERT_EQ(platform::setRegistryValue(kUserListKey, "kova_alice", {"REG_DWORD", 0}), 0u);
    }

    void addUser(const std::string& name, const std::string& comment)
    {
        platform::LocalUser user;
        user.name = name;
        user.comment = comment;
        ASSERT_EQ(platform::addLocalUser(user, "Secret-123456"), 0u);
    }

    void addGroup(const std::string& name, const std::string& comment)
    {
        ASSERT_EQ(platform::addLocalGroup({name, comment, ""}), 0u);
    }

    // GoogleTest builds a new fixture for each test, so deletions and injected failures are not
    // carried over to the next one.
    TempSystemDrive drive_;
};

TEST_F(UserpruneRun, DryRunListsWithoutDeleting)
{
    // Long, slash and short forms, in upper or lower case, mean the same option. All three runs
    // share one machine, so a deletion by the first would change the output of the second.
    for (const char* option : {"--dry-run", "/DRY-RUN", "-N"}) {
        SCOPED_TRACE(option);
        const PruneRun run = runUserprune(option);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "将删除用户 kova_alice\n将删除用户 Administrator2\n"
                           "将删除组 kova_media\n将删除组 kova_users\n");
    }
    EXPECT_TRUE(userExists("kova_alice"));
    EXPECT_TRUE(groupExists("kova_media"));
}

TEST_F(UserpruneRun, DeletesUsersThenGroupsAndTheLogonScreenValue)
{
    const PruneRun run = runUserprune("");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "已删除用户 kova_alice\n已删除用户 Administrator2\n已删除组 kova_media\n已删除组 kova_users\n"
                       "完成: 用户 2，组 2，失败 0\n");
    EXPECT_FALSE(userExists("kova_alice"));
    EXPECT_TRUE(userExists("bob"));
    // Not added by the fixture: this account comes with the simulated machine.
    EXPECT_TRUE(userExists("Administrator"));
    EXPECT_FALSE(groupExists("kova_users"));
    EXPECT_TRUE(groupExists("kova_manual"));
    platform::RegistryValue value;
    // 2 is the Windows code for something not found: the value is gone, while other codes would
    // mean the query itself failed.
    EXPECT_EQ(platform::queryRegistryValue(kUserListKey, "kova_alice", &value), 2u);

    // A second run finds nothing left.
    for (const char* option : {"", "-n"}) {
        const PruneRun again = runUserprune(option);
        EXPECT_EQ(again.exitCode, 0);
        // rfind() with position 0 tests for a prefix, which suits both modes; the full text of the
        // deleting run is compared below.
        EXPECT_EQ(again.out.rfind("没有 LUMO 本地用户或组。\n", 0), 0u) << again.out;
    }
    EXPECT_EQ(runUserprune("").out, "没有 LUMO 本地用户或组。\n完成: 用户 0，组 0，失败 0\n");
}

TEST_F(UserpruneRun, FailedDeletionIsReportedAndRunGoesOn)
{
    // Applies to every user deletion, while group deletions still work.
    injectFailure("NetUserDel", 5);
    const PruneRun run = runUserprune("");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("删除用户失败 kova_alice: Access is denied.\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("已删除组 kova_media\n"), std::string::npos);
    // The first two numbers count the accounts found, not those removed: both users fail and both
    // groups go, which gives 2, 2 and 2 failures.
    EXPECT_NE(run.out.find("完成: 用户 2，组 2，失败 2\n"), std::string::npos);
}

TEST_F(UserpruneRun, VanishedAccountsCountAsDeleted)
{
    // These codes say that the group or user no longer exists. The goal is reached anyway, so the
    // run prints the usual success line and exits with 0.
    injectFailure("NetLocalGroupDel", 2220);
    injectFailure("NetUserDel", 2221);
    const PruneRun run = runUserprune("");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("已删除组 kova_media\n"), std::string::npos);
}

TEST_F(UserpruneRun, EnumerationFailureTouchesNothing)
{
    struct Case {
        const char* operation;
        unsigned code;
        const char* line;
    };
    // Code 5 has a system text. 4321 has none here, so the message falls back to the bare number.
    const Case cases[] = {
        {"NetUserEnum", 5, "枚举本地用户失败: Access is denied.\n"},
        {"NetLocalGroupEnum", 4321, "枚举本地组失败: error 4321\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_TRUE(platform::MachineState::update([&](nlohmann::json& state) {
            // Replaces the whole failure table, so the user enumeration works again when the group
            // case runs.
            state["failures"] = nlohmann::json::object({{c.operation, c.code}});
            return true;
        }));
        const PruneRun run = runUserprune("");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.line);
        // Holds for the group case too: both lists must be read before the first user is deleted.
        EXPECT_TRUE(userExists("kova_alice"));
    }
}

TEST_F(UserpruneRun, ArgumentsAndElevation)
{
    struct Case {
        const char* arguments;
        const char* environment;
        int exitCode;
        const char* firstLine;
    };
    // Help wins over a dry run, but an unknown argument is reported first and gives 2 even with
    // --help beside it. '/?' is quoted because the shell would take the question mark as a file
    // pattern.
    const Case cases[] = {
        {"-n --help", "", 0, "userprune — 卸载时删除 LUMO 创建的本地用户和组\n"},
        {"'/?'", "", 0, "userprune — 卸载时删除 LUMO 创建的本地用户和组\n"},
        {"--bogus --help", "", 2, "未知参数: --bogus\nuserprune — "},
        {"", "KOVA_ELEVATED=0", 2, "需要管理员权限。\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const PruneRun run = runUserprune(c.arguments, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out.rfind(c.firstLine, 0), 0u) << run.out;
    }
    const std::string usage = runUserprune("--help").out;
    // The distance from the last match to the end equals the length of the sentence only if the
    // usage text ends with it.
    EXPECT_EQ(usage.size() - usage.rfind("需要管理员权限。不修改存储目录。\n"), std::string("需要管理员权限。不修改存储目录。\n").size());
    // When the token query fails, the run ends with 2, the same code as without elevation, and
    // deletes nothing.
    injectFailure("GetTokenInformation", 6);
    EXPECT_EQ(runUserprune("").exitCode, 2);
    EXPECT_TRUE(userExists("kova_alice"));
}

// Next to a running core a deleting run fails, says which core and deletes nothing: the core
// serves SMB and the API with these accounts. A dry run still lists. Once the core has stopped
// the same run removes them.
TEST_F(UserpruneRun, RefusesWhileACoreRunsAndDeletesNothing)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const std::string environment = "KOVA_DATA_ROOT='" + data.path().toStdString() + "'";
    const std::string listed = runUserprune("--dry-run", environment).out;
    const std::string refusalEnd = "，未删除任何账户。userprune 用于卸载 KOVA：请先停止 KOVA 再运行。\n";

    ServiceProcess core;
    ASSERT_TRUE(core.start(data.path())) << core.output().toStdString();
    // Built from this core's own process number and port, so the run must name the right core and
    // not merely notice one.
    const std::string coreLine = "KOVA 核心正在数据目录 " + data.path().toStdString() + " 上运行（进程 " +
                                 std::to_string(core.process()->processId()) + "，http://127.0.0.1:" +
                                 std::to_string(core.port()) + "）" + refusalEnd;
    // Serves as the baseline: the same listing after the refused run must match it to the letter,
    // so even one missing account would show.
    const std::string beside = runUserprune("--dry-run", environment).out;
    EXPECT_NE(beside.find("将删除用户 kova_alice\n"), std::string::npos) << beside;
    PruneRun run = runUserprune("", environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, coreLine);
    EXPECT_EQ(runUserprune("--dry-run", environment).out, beside) << "the refused run deleted something";
    // The data directory given as every program takes it finds the same core.
    for (const std::string& given : {"--data-root '" + data.path().toStdString() + "'", "--data-root='" + data.path().toStdString() + "'"}) {
        // No environment is passed here, so the directory can come only from the argument.
        run = runUserprune(given);
        EXPECT_EQ(run.exitCode, 1) << given;
        EXPECT_EQ(run.out, coreLine) << given;
    }
    EXPECT_TRUE(userExists("kova_alice"));
    EXPECT_TRUE(groupExists("kova_media"));
    // The core has to be gone before the service part, otherwise the refusal there could come from
    // the data directory.
    core.stop();

    // A registered service KOVA that has not stopped runs a core too, whatever its data directory.
    {
        // Lives only in this block. After it the service must no longer count as running, because
        // the last run expects to delete.
        ServiceProcessGuard services;
        platform::ScHandle manager;
        platform::ScHandle service;
        ASSERT_EQ(platform::openScManager(platform::kScManagerCreateService, &manager), 0u);
        // The service command is a plain sleep that knows nothing of the data directory, so only
        // the state of the service can cause the refusal.
        ASSERT_EQ(platform::createService(manager, "KOVA", "KOVA NAS Service", platform::kServiceAllAccess,
                                          platform::kServiceWin32OwnProcess, platform::kServiceDemandStart,
                                          platform::kServiceErrorNormal, "/bin/sleep 60", "", {}, "", &service),
                  0u);
        ASSERT_EQ(platform::startService(service), 0u);
        run = runUserprune("", environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "KOVA 系统服务正在运行" + refusalEnd);
        EXPECT_TRUE(userExists("kova_alice"));
    }

    // Same arguments and environment as the refused runs; only the core and the service are gone.
    run = runUserprune("", environment);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_FALSE(userExists("kova_alice"));
    EXPECT_FALSE(groupExists("kova_media"));
    EXPECT_NE(listed.find("将删除用户 kova_alice\n"), std::string::npos) << listed;
}

} // namespace
