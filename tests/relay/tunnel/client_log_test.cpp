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
    logDebug("[client] hidden");
    PortixClientCfg verbose;
    verbose.verbose = true;
    applyClientConfig(verbose);
    logDebug("[client] shown");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string pid = std::to_string(::getpid());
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
    EXPECT_EQ(lines.back(), "INFO  " + std::string(213, 'w'));

    ::testing::internal::CaptureStderr();
    logRecentLines("test crash");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR [crash] test crash\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR [crash] recent: INFO  line 7 || INFO  line 8 || "), std::string::npos);
    EXPECT_EQ(err.find("recent: ERROR [crash] test crash"), std::string::npos);
}
