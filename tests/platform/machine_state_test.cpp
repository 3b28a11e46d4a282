/*
 * Drives the simulated machine's JSON state file through MachineState's static calls and checks
 * both what they return and what they leave on disk. The tests that use state make a
 * TempSystemDrive first, so the paths they ask for lie in a folder of their own. The damage tests
 * write bytes straight to filePath(), then call read, update or settle, and compare the error
 * lines with the exact text expected. Those lines gather in one global list, which such a test
 * clears before it installs the reporter. Two short tests cover the drive paths and the error
 * texts.
 */
#include "platform/machine_state.h"
#include "platform/system_drive.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "support/temp_system_drive.h"

TEST(SystemDrive, FollowsEnvironmentAndDefaults)
{
    TempSystemDrive drive;
    EXPECT_EQ(platform::systemDrive(), drive.path());
    ::unsetenv("ProgramData");
    // With the variable unset the folder hangs off the system drive; once set, its value is used
    // instead, less the trailing slash.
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
    // Eight threads make 25 changes each, so the counter must end at 8 * 25 = 200. If two writers
    // could read the same number before either wrote, both would store the same sum and the total
    // would fall short.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                // A failed ASSERT in here leaves only the lambda: that thread stops, while the
                // others run on and are still joined.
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

// The reporter is a free function with nothing captured, so what it receives has to go to a global
// that the tests can read.
std::vector<std::string> reportedLines;
void collectLine(const std::string& line) { reportedLines.push_back(line); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives the same
// empty text as an empty one.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every unusable state file is kept aside before the first change is written, each copy under a
// name of its own (these follow each other within the same second), with one ERROR line each.
TEST(MachineState, AnUnusableFileIsKeptAsideUnderANameOfItsOwnAndReported)
{
    TempSystemDrive drive;
    platform::MachineState::read(); // creates the folder
    reportedLines.clear();
    platform::MachineState::setErrorReporter(&collectLine);
    struct Case {
        const char* name;
        std::string text;
        // The reason as it must stand in brackets in the error line.
        const char* fault;
    };
    // Zero bytes have a fault of their own, while blanks alone count as text that does not parse.
    // The array does parse, but the state must be an object.
    const std::vector<Case> cases = {
        {"empty", "", "empty file"},
        {"garbage", "\x01\x02garbage", "not JSON"},
        {"truncated", "{\"services\": {\"KOVA\": {\"state\": 4", "not JSON"},
        {"blank", " \n", "not JSON"},
        {"array", "[1, 2]", "not a JSON object"},
    };
    const std::string path = platform::MachineState::filePath();
    std::map<std::string, std::string> kept; // copy -> its text
    for (const Case& c : cases) {
        // Without a previous copy to come back from (that road has its own test).
        ::unlink((path + ".prev").c_str());
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text; }
        // Lines pile up over the whole loop, so a case checks that the list grew by one; the total
        // is compared with the number of cases at the end.
        const size_t reportsBefore = reportedLines.size();
        std::string error;
        EXPECT_TRUE(platform::MachineState::update(
            [&](nlohmann::json& state) {
                // A second key here would mean that something of the file before, such as the last
                // case's "case", had come through.
                EXPECT_EQ(state.size(), 1u) << c.name; // the fresh machine's services only
                state["case"] = c.name;
                return true;
            },
            &error))
            << c.name << " " << error;
        EXPECT_EQ(platform::MachineState::read().value("case", ""), c.name);
        ASSERT_EQ(reportedLines.size(), reportsBefore + 1) << c.name;
        const std::string& line = reportedLines.back();
        const std::string lead = "Cannot read " + path + " (" + c.fault + "); kept aside as ";
        // rfind with position 0 matches only at the start, so this is a prefix test; what follows
        // the prefix is the copy's path.
        ASSERT_EQ(line.rfind(lead, 0), 0u) << c.name << ": " << line;
        const std::string copy = line.substr(lead.size());
        EXPECT_EQ(copy.rfind(path + ".bad-", 0), 0u) << copy;
        EXPECT_EQ(kept.count(copy), 0u) << c.name << " took the name of an earlier copy";
        kept[copy] = c.text;
        // Earlier copies are read again too, since a later one written over them would show only
        // in their text.
        for (const auto& [name, text] : kept)
            EXPECT_EQ(fileText(name), text) << c.name << " " << name;
    }
    EXPECT_EQ(drive.countFilesStartingWith("Windows", "machine.json.bad-"), int(cases.size()));

    // A good file and a missing one are nobody's concern.
    platform::MachineState::update([](nlohmann::json& state) {
        state["again"] = true;
        return true;
    });
    ::unlink(path.c_str());
    ::unlink((path + ".prev").c_str());
    platform::MachineState::update([](nlohmann::json&) { return true; });
    EXPECT_EQ(reportedLines.size(), cases.size());
    platform::MachineState::setErrorReporter(nullptr);
}

// The checks run in this order because front() may not be called on an empty array, and a state
// without users must give false.
bool holdsAlice(const nlohmann::json& state)
{
    const auto users = state.find("users");
    return users != state.end() && users->is_array() && !users->empty() && users->front().value("name", "") == "alice";
}

// Every write keeps a previous copy of its own; a machine.json lost or damaged later comes back
// from it, readers see it at once, and the next change writes it back, each time with an ERROR.
TEST(MachineState, AMissingOrDamagedFileComesBackFromItsPreviousCopy)
{
    TempSystemDrive drive;
    reportedLines.clear();
    platform::MachineState::setErrorReporter(&collectLine);
    const std::string path = platform::MachineState::filePath();
    const std::string copy = path + ".prev";
    ASSERT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
        state["users"] = nlohmann::json::array({{{"name", "alice"}, {"comment", "KOVA"}}});
        return true;
    }));
    EXPECT_EQ(fileText(copy), fileText(path));
    struct stat file {}, kept {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(copy.c_str(), &kept), 0);
    // The damage below is written in place: were the copy a hard link to the same inode,
    // truncating the file would empty both.
    EXPECT_NE(file.st_ino, kept.st_ino) << "a copy, not a second name";
    // Password hashes are the owner's alone, in the file and in its copy.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    // The mask drops the file type bits from st_mode and keeps the permissions with setuid, setgid
    // and sticky, so 0600 must match exactly.
    EXPECT_EQ(kept.st_mode & 07777, 0600u);

    // The name is also the word expected in the error line. A missing file has no use for its
    // text; the damaged ones are an empty file and a JSON text cut short.
    const struct {
        const char* name;
        bool missing;
        std::string text;
    } cases[] = {{"missing", true, ""}, {"damaged", false, ""}, {"damaged", false, "{\"users\": {\"alice\""}};
    for (const auto& c : cases) {
        if (c.missing)
            ASSERT_EQ(::unlink(path.c_str()), 0);
        else
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        reportedLines.clear();
        EXPECT_TRUE(holdsAlice(platform::MachineState::read())) << c.name;
        EXPECT_TRUE(reportedLines.empty()) << c.name << ": readers see the copy without a word";
        // Reading answers from the copy but neither repairs nor reports; settle does both. Only
        // its last line is compared, so other lines may come before it.
        ASSERT_TRUE(platform::MachineState::settle());
        ASSERT_FALSE(reportedLines.empty()) << c.name;
        EXPECT_EQ(reportedLines.back(),
                  "Using the previous good copy " + copy + " in place of the " + c.name + " " + path);
        EXPECT_EQ(fileText(copy), fileText(path)) << c.name;
        // Back in its place, the file is read and settled as it is, without a word.
        const size_t reported = reportedLines.size();
        // A second settle finds a good file, so it succeeds and adds no line.
        EXPECT_TRUE(platform::MachineState::settle());
        EXPECT_TRUE(holdsAlice(platform::MachineState::read())) << c.name;
        EXPECT_EQ(reportedLines.size(), reported);
    }
    // With the file and its copy both gone there is nothing to come back from, and a read gives an
    // empty state.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    EXPECT_TRUE(platform::MachineState::read().empty());
    platform::MachineState::setErrorReporter(nullptr);
}

// Reads the flags first and changes one bit, so the file's other attributes stay. False means that
// the file could not be opened or that the file system or the caller's rights do not allow the
// change.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A file that cannot be moved aside is not written over either.
TEST(MachineState, AFileThatCannotBeKeptAsideIsNotReplaced)
{
    TempSystemDrive drive;
    platform::MachineState::read();
    reportedLines.clear();
    platform::MachineState::setErrorReporter(&collectLine);
    const std::string path = platform::MachineState::filePath();
    { std::ofstream(path) << "{broken"; }
    // An immutable file can be neither renamed nor replaced, even by root.
    if (!setImmutable(path, true))
        GTEST_SKIP() << "cannot mark a file immutable here";
    std::string error;
    // The result is held back until the flag is off again: an immutable file cannot be deleted, so
    // a check that left the test early would leave it behind.
    const bool written = platform::MachineState::update(
        [](nlohmann::json& state) {
            state["x"] = 1;
            return true;
        },
        &error);
    setImmutable(path, false);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "cannot keep aside " + path);
    EXPECT_EQ(fileText(path), "{broken");
    ASSERT_EQ(reportedLines.size(), 1u);
    EXPECT_EQ(reportedLines.back(), "Cannot read " + path + " (not JSON) and cannot keep it aside");
    platform::MachineState::setErrorReporter(nullptr);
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
    // The variable is looked up anew on each call: "0" takes elevation away, and unsetting it
    // gives it back within the same process.
    EXPECT_FALSE(platform::MachineState::isElevated());
    ::unsetenv("KOVA_ELEVATED");
    EXPECT_TRUE(platform::MachineState::isElevated());
}

TEST(Win32ErrorText, KnownAndUnknownCodes)
{
    EXPECT_EQ(platform::win32ErrorMessage(5), "Access is denied.");
    EXPECT_EQ(platform::win32ErrorMessage(1060), "The specified service does not exist as an installed service.");
    // A code without a text of its own still gives a message, with the number in it.
    EXPECT_EQ(platform::win32ErrorMessage(987654), "Win32 error 987654");
}
