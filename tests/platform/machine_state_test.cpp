#include "platform/machine_state.h"
#include "platform/system_drive.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_system_drive.h"

TEST(SystemDrive, FollowsEnvironmentAndDefaults)
{
    TempSystemDrive drive;
    EXPECT_EQ(platform::systemDrive(), drive.path());
    ::unsetenv("ProgramData");
    EXPECT_EQ(platform::programDataDir(), drive.path() + "/ProgramData");
    ::setenv("ProgramData", "/somewhere/pd/", 1);
    EXPECT_EQ(platform::programDataDir(), "/somewhere/pd");
    ::unsetenv("ProgramData");
    ::unsetenv("KOVA_SYSTEM_DRIVE");
    EXPECT_EQ(platform::systemDrive(), "/var/lib/kova");
}

TEST(MachineState, UpdateIsAtomicUnderConcurrentWriters)
{
    TempSystemDrive drive;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
                    state["counter"] = state.value("counter", 0) + 1;
                    return true;
                }));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(platform::MachineState::read().value("counter", 0), 200);
}

TEST(MachineState, MalformedFileIsKeptAsideNotLost)
{
    TempSystemDrive drive;
    std::string dir = drive.path() + "/Windows";
    platform::MachineState::read(); // creates the folder
    { std::ofstream(platform::MachineState::filePath()) << "{not json"; }
    EXPECT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
        state["services"] = nlohmann::json::object();
        return true;
    }));
    EXPECT_TRUE(platform::MachineState::read().contains("services"));
    EXPECT_EQ(drive.countFilesStartingWith("Windows", "machine.json.bad-"), 1);
}

TEST(MachineState, InjectedFailuresAndElevation)
{
    TempSystemDrive drive;
    EXPECT_EQ(platform::MachineState::injectedFailure("NetUserAdd"), 0u);
    platform::MachineState::update([](nlohmann::json& state) {
        state["failures"]["NetUserAdd"] = 2224;
        return true;
    });
    EXPECT_EQ(platform::MachineState::injectedFailure("NetUserAdd"), 2224u);
    ::setenv("KOVA_ELEVATED", "0", 1);
    EXPECT_FALSE(platform::MachineState::isElevated());
    ::unsetenv("KOVA_ELEVATED");
    EXPECT_TRUE(platform::MachineState::isElevated());
}

TEST(Win32ErrorText, KnownAndUnknownCodes)
{
    EXPECT_EQ(platform::win32ErrorMessage(5), "Access is denied.");
    EXPECT_EQ(platform::win32ErrorMessage(1060), "The specified service does not exist as an installed service.");
    EXPECT_EQ(platform::win32ErrorMessage(987654), "Win32 error 987654");
}
