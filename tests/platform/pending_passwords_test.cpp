// The marks that keep an old SMB password shut, read from their own small file.
#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/pending_passwords.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_system_drive.h"

namespace {

using namespace platform;

std::string marksPath()
{
    const std::string machine = MachineState::filePath();
    return machine.substr(0, machine.rfind('/')) + "/passwords-pending.json";
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void setListingFailure(unsigned code)
{
    MachineState::update([code](nlohmann::json& state) {
        if (code)
            state["failures"]["NetUserEnum"] = code;
        else
            state["failures"].erase("NetUserEnum");
        return true;
    });
}

// A damaged marks file read while the machine cannot list its accounts stays as it is: the
// marks it may hold are not written away as none, and shut every account we made once the
// accounts can be listed again.
TEST(PendingPasswords, ADamagedFileReadWhileAccountsCannotBeListedKeepsItsMarks)
{
    TempSystemDrive drive;
    LocalUser bob;
    bob.name = "bob";
    bob.comment = "KOVA";
    ASSERT_EQ(addLocalUser(bob, "old-pw"), 0u);
    LocalUser other;
    other.name = "visitor";
    ASSERT_EQ(addLocalUser(other, "pw"), 0u);
    {
        std::ofstream damaged(marksPath(), std::ios::binary | std::ios::trunc);
        damaged << "{\"x\":";
    }

    setListingFailure(1722);
    pendingPasswords();
    EXPECT_EQ(readText(marksPath()), "{\"x\":");
    clearPasswordPending("bob");
    EXPECT_EQ(readText(marksPath()), "{\"x\":");
    std::string error;
    EXPECT_FALSE(markPasswordPending("visitor", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readText(marksPath()), "{\"x\":");

    setListingFailure(0);
    EXPECT_EQ(pendingPasswords(), std::set<std::string>{"bob"});
    clearPasswordPending("bob");
    EXPECT_TRUE(pendingPasswords().empty());
}

} // namespace
