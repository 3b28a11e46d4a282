/*
 * Checks the client's log lines, its memory of recent lines and its crash reports. The applied
 * client configuration and the recent lines belong to the whole process, so a test sets or
 * overwrites what it depends on before it looks at the result. Output is captured around the log
 * calls and compared as text. The crash cases run in child processes, and the parent judges them
 * by exit status, error output and the files left behind.
 */
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "relay_test_support.h"

using namespace portix;

TEST(PortixLog, LinesGoToTheRightStreamInOneFormat)
{
    PortixClientCfg quiet;
    applyClientConfig(quiet);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logInfo("[client] hello");
    logError("[mux] broken");
    // Dropped, because the applied configuration is not verbose; the same call gets through once
    // the verbose one is applied.
    logDebug("[client] hidden");
    PortixClientCfg verbose;
    verbose.verbose = true;
    applyClientConfig(verbose);
    logDebug("[client] shown");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string pid = std::to_string(::getpid());
    // The level is padded to five letters so the messages line up. The match covers the whole
    // output, so a stray hidden line or an error on this stream fails it.
    const std::regex info("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d +" + pid + " INFO  \\[client\\] hello\n"
                          "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d +" + pid + " DEBUG \\[client\\] shown\n$");
    EXPECT_TRUE(std::regex_match(out, info)) << out;
    const std::regex error("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d +" + pid + " ERROR \\[mux\\] broken\n$");
    EXPECT_TRUE(std::regex_match(err, error)) << err;
}

TEST(PortixLog, RecentLinesKeepTheLastTwentyFourOldestFirst)
{
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i)
        logInfo("line " + std::to_string(i));
    logInfo(std::string(400, 'w')); // cut to its slot
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = recentLines();
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines.front(), "INFO  line 7");
    EXPECT_EQ(lines[22], "INFO  line 29");
    // The level prefix counts towards the slot: 6 characters plus 213 make 219.
    EXPECT_EQ(lines.back(), "INFO  " + std::string(213, 'w'));

    ::testing::internal::CaptureStderr();
    logRecentLines("test crash");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR [crash] test crash\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR [crash] recent: INFO  line 7 || INFO  line 8 || "), std::string::npos);
    // The report's own heading must not turn up among the recent lines it lists.
    EXPECT_EQ(err.find("recent: ERROR [crash] test crash"), std::string::npos);
}

namespace {

// Deep enough to run out of stack; the work after the call keeps it a real recursion.
int exhaustStack(int depth)
{
    // Volatile keeps the array's accesses from being optimised away, so a call uses at least 4 KiB
    // and an 8 MiB stack is gone in about 2000 calls.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1)
        return 0;
    return exhaustStack(depth + 1) + frame[0];
}

} // namespace

// A process writes at most one crash report, and none at all after a stack overflow.
TEST(PortixCrashReportDeathTest, OneReportPerProcessAndNoneAfterAStackOverflow)
{
    TempSystemDrive drive;
    const std::string once = drive.path() + "/once";
    relaytest::makeDirs(once);
    EXPECT_EXIT(
        {
            installCrashHandlers(once);
            writeMinidump("first fatal event", false);
            writeMinidump("second fatal event", false);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "ERROR \\[crash\\] minidump written to ");
    // Stops here on any other count, since the loop below keeps just one file's text.
    ASSERT_EQ(drive.countFilesStartingWith("once", "portix-client-"), 1);
    std::string report;
    if (DIR* dir = ::opendir(once.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (std::string(entry->d_name).rfind("portix-client-", 0) == 0)
                report = relaytest::readFile(once + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
    // The first event is the one that must survive; a later one may neither replace it nor be
    // added to it.
    EXPECT_NE(report.find("first fatal event"), std::string::npos);
    EXPECT_EQ(report.find("second fatal event"), std::string::npos);

    const std::string overflow = drive.path() + "/overflow";
    relaytest::makeDirs(overflow);
    // The handler still names the overflow on the error stream, yet the process must end by the
    // original signal and not by a normal exit.
    EXPECT_EXIT(
        {
            installCrashHandlers(overflow);
            exhaustStack(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "ERROR \\[crash\\] STACK_OVERFLOW \\(0xC00000FD\\) at 0x");
    EXPECT_EQ(drive.countFilesStartingWith("overflow", "portix-client-"), 0);
}
