// The health check's judgement and a bind-address move's view of what is being copied, reached
// without smbd: a record of missed probes, and smbstatus's lock listing over real folders.
#include "platform/samba_config.h"
#include "platform/samba_endpoint_move.h"
#include "platform/samba_health.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using platform::samba::SmbdProbeRecord;
using Clock = SmbdProbeRecord::Clock;

// Only misses in a row over the whole window make a restart; one probe reached starts over.
TEST(SambaHealthRecord, OnlyAnSmbdMissingEveryProbeOverTheWindowIsStartedAgain)
{
    const Clock::time_point start = Clock::now();
    const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
    struct Case {
        const char* what;
        std::vector<std::pair<int, bool>> probes; // seconds, reached
        bool restart;                             // after the last probe
    };
    const Case cases[] = {
        {"a tick of misses under a flood", {{0, false}, {1, false}, {2, false}, {3, false}}, false},
        {"misses over the window", {{0, false}, {20, false}, {40, false}, {60, false}}, true},
        {"two misses over the window", {{0, false}, {90, false}}, false},
        {"a probe reached in between", {{0, false}, {30, false}, {40, true}, {61, false}, {62, false}, {63, false}}, false},
    };
    for (const Case& c : cases) {
        SmbdProbeRecord record;
        bool restart = false;
        for (const auto& probe : c.probes) {
            if (probe.second)
                record.reached();
            else
                restart = record.missed(at(probe.first));
        }
        EXPECT_EQ(restart, c.restart) << c.what;
    }
}

// An open to read or write a file is a copy; a folder held open (a watch) or a file opened
// for its attributes is none, and connections not asked about are left out.
TEST(SambaEndpointMove, OnlyFilesOpenForTheirDataHoldAMoveBack)
{
    char pattern[] = "/tmp/samba-rooms-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path share = pattern;
    std::filesystem::create_directory(share / "photos");
    for (const char* name : {"upload.bin", "source.bin", "shown.jpg"})
        std::ofstream(share / name) << "x";
    auto open = [](int pid, const char* mask) {
        return nlohmann::json{{std::to_string(pid) + "/7", {{"access_mask", {{"hex", mask}}}}}};
    };
    const std::string path = share.string();
    const nlohmann::json locks = {
        {"open_files",
         {{"1", {{"service_path", path}, {"filename", "upload.bin"}, {"opens", open(101, "0x00130196")}}},
          {"2", {{"service_path", path}, {"filename", "source.bin"}, {"opens", open(102, "0x00120089")}}},
          {"3", {{"service_path", path}, {"filename", "."}, {"opens", open(103, "0x00100081")}}},
          {"4", {{"service_path", path}, {"filename", "photos"}, {"opens", open(104, "0x00100001")}}},
          {"5", {{"service_path", path}, {"filename", "shown.jpg"}, {"opens", open(105, "0x00100080")}}},
          {"6", {{"service_path", path}, {"filename", "source.bin"}, {"opens", open(106, "0x00120089")}}}}}};
    const auto copying = platform::samba::connectionsCopying(locks, {101, 102, 103, 104, 105});
    std::set<int> connections;
    for (const auto& entry : copying)
        connections.insert(entry.first);
    EXPECT_EQ(connections, (std::set<int>{101, 102}));
    EXPECT_EQ(copying.at(101), std::set<std::string>{"upload.bin"});
    EXPECT_TRUE(platform::samba::connectionsCopying(nlohmann::json(), {101}).empty());
    std::filesystem::remove_all(share);
}

// Samba offers a home under the name of every account with a home folder in its passwd file.
TEST(SambaConfig, OnlyAccountsThatMayOpenTheirHomeHaveAHomeFolder)
{
    platform::SambaLayout layout;
    layout.serviceUid = 1000;
    layout.serviceUser = "svc";
    const std::string text =
        platform::nssPasswdText(layout, {{"bob", 70001, true}, {"alice", 70002, false}});
    EXPECT_NE(text.find("bob:x:70001:70000::/nonexistent:/bin/false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("alice:x:70002:70000:::/bin/false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkovanoone:x:"), std::string::npos) << text;
}

} // namespace
