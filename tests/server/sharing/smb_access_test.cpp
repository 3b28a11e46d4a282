// The access lists of a published share, built against the simulated machine's accounts.
#include "platform/local_accounts.h"
#include "server/sharing/smb_access.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_system_drive.h"

namespace {

// One expected entry, laid out so that a single row serves both flavours. Rows are
// brace-initialised by position, and since kAllow and kGroup are both 2, a swapped mode and
// trustee type would still compile.
struct Ace {
    unsigned mode;
    // Share and folder masks differ for rw (0x1301BF against 0x1F01FF) and for the write denial
    // (0x010116 against 0x010156); for ro both are 0x1200A9.
    unsigned shareMask;
    unsigned folderMask;
    unsigned trusteeType;
    const char* name;
};

struct AceCase {
    const char* what;
    bool allowGuest;
    QVector<ShareAclEntry> acl;
    // Leave the administrators' entry out of a row: the test appends it, so listing it here would
    // make the size check fail.
    std::vector<Ace> expected; // pass order; the administrators' entry always follows
};

constexpr unsigned kAllow = 2;
constexpr unsigned kDeny = 3;
constexpr unsigned kUser = 1;
constexpr unsigned kGroup = 2;

ShareAclEntry user(const char* name, const char* access) { return {QLatin1String(name), QStringLiteral("user"), QLatin1String(access)}; }
ShareAclEntry group(const char* name, const char* access) { return {QLatin1String(name), QStringLiteral("group"), QLatin1String(access)}; }

// Lists the entries for failure messages. The mask alone is printed in hex; std::dec has to follow
// it because std::hex stays set on the stream and would garble the fields after it.
std::string describe(const std::vector<platform::AccessEntry>& entries)
{
    std::ostringstream out;
    for (const platform::AccessEntry& e : entries)
        out << "(" << e.mode << " 0x" << std::hex << e.mask << std::dec << " " << e.inheritance << " " << e.trusteeType
            << " " << e.name << ") ";
    return out.str();
}

class SmbAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only these two accounts are made. The skipped-user case depends on carol staying absent,
        // and a failed creation ends the test before its body runs.
        for (const char* name : {"alice", "bob"}) {
            platform::LocalUser account;
            account.name = name;
            account.comment = "KOVA";
            ASSERT_EQ(platform::addLocalUser(account, "pw"), 0u);
        }
    }

    TempSystemDrive drive;
};

TEST_F(SmbAccessTest, EntriesComeInPassOrderWithTheFlavoursMasks)
{
    // Order matters as much as content. With alice rw, bob ro and family deny, bob's write denial
    // moves to the front, alice's allow and bob's read allow follow in list order, and the group's
    // denial keeps its place at the end. The read-only denial 0x010116 is the rw share mask
    // 0x1301BF without the bits of 0x1200A9, so it shares no bit with the allow that follows it.
    const AceCase cases[] = {
        {"groups only", false, {group("kova_family", "rw"), group("kova_guests", "ro")},
         {{kAllow, 0x1301BF, 0x1F01FF, kGroup, "kova_family"}, {kAllow, 0x1200A9, 0x1200A9, kGroup, "kova_guests"}}},
        // The read-only deny holds back the write rights only; the allow after it still reads.
        {"read-only user", false, {user("alice", "ro")},
         {{kDeny, 0x010116, 0x010156, kUser, "alice"}, {kAllow, 0x1200A9, 0x1200A9, kUser, "alice"}}},
        {"denied user once, before the others", false, {user("alice", "rw"), user("bob", "deny")},
         {{kDeny, 0x1301BF, 0x1F01FF, kUser, "bob"}, {kAllow, 0x1301BF, 0x1F01FF, kUser, "alice"}}},
        {"user denials first, then the list in order", false,
         {user("alice", "rw"), user("bob", "ro"), group("family", "deny")},
         {{kDeny, 0x010116, 0x010156, kUser, "bob"},
          {kAllow, 0x1301BF, 0x1F01FF, kUser, "alice"},
          {kAllow, 0x1200A9, 0x1200A9, kUser, "bob"},
          {kDeny, 0x1301BF, 0x1F01FF, kGroup, "kova_family"}}},
        {"guest takes the guests group's access", true, {group("guests", "rw")},
         {{kAllow, 0x1301BF, 0x1F01FF, kGroup, "kova_guests"}, {kAllow, 0x1301BF, 0x1F01FF, kUser, "Guest"}}},
        {"guest reads by default", true, {}, {{kAllow, 0x1200A9, 0x1200A9, kUser, "Guest"}}},
        {"unknown access reads as rw", false, {user("alice", "xx")}, {{kAllow, 0x1301BF, 0x1F01FF, kUser, "alice"}}},
        {"a user without a Windows account is skipped", false, {user("carol", "ro"), user("alice", "ro")},
         {{kDeny, 0x010116, 0x010156, kUser, "alice"}, {kAllow, 0x1200A9, 0x1200A9, kUser, "alice"}}},
        {"a missing product group is made on the spot", false, {group("photo_club", "ro")},
         {{kAllow, 0x1200A9, 0x1200A9, kGroup, "kova_photo_club"}}},
    };
    for (const AceCase& c : cases) {
        ShareConfig share;
        share.name = QStringLiteral("docs");
        share.allowGuest = c.allowGuest;
        share.acl = c.acl;
        // Each case is built twice, once per flavour, from the same list; only the mask and the
        // inheritance may differ between the two.
        for (const AclFlavour flavour : {AclFlavour::Share, AclFlavour::Folder}) {
            const bool shareFlavour = flavour == AclFlavour::Share;
            std::vector<platform::AccessEntry> entries;
            ASSERT_TRUE(buildShareAccessEntries(share, flavour, &entries)) << c.what;
            std::vector<Ace> expected = c.expected;
            expected.push_back({kAllow, 0x1301BF, 0x1F01FF, kGroup, "Administrators"});
            // Fatal on a mismatch, because the loop below indexes entries by the expected count.
            ASSERT_EQ(entries.size(), expected.size()) << c.what << ": " << describe(entries);
            for (size_t i = 0; i < expected.size(); ++i) {
                const platform::AccessEntry& got = entries[i];
                const Ace& want = expected[i];
                const std::string where = std::string(c.what) + " #" + std::to_string(i) + ": " + describe(entries);
                EXPECT_EQ(got.mode, want.mode) << where;
                EXPECT_EQ(got.mask, shareFlavour ? want.shareMask : want.folderMask) << where;
                // Folder entries carry inheritance 3, share entries 0.
                EXPECT_EQ(got.inheritance, shareFlavour ? 0u : 3u) << where;
                EXPECT_EQ(got.trusteeType, want.trusteeType) << where;
                EXPECT_EQ(got.name, want.name) << where;
                std::string sid;
                // The SID is looked up by name after the build, so for photo_club this also proves
                // that the group now exists.
                ASSERT_EQ(platform::lookupAccountSid(got.name, &sid), 0u) << where;
                EXPECT_EQ(got.sid, sid) << where;
            }
        }
    }
    EXPECT_EQ(std::string(kBuiltinAdministratorsSid), "S-1-5-32-544");
}

TEST_F(SmbAccessTest, FolderAndDescriptorFailuresCarryTheirTexts)
{
    ShareConfig share;
    share.name = QStringLiteral("docs");
    share.acl = {group("kova_users", "rw")};
    QString error;
    // The folder is never created, so applying the list has to fail and fill in the error.
    EXPECT_FALSE(applyShareFolderAcl(share, QString::fromStdString(drive.path()) + QStringLiteral("/missing"), &error));
    // Only the start and the end of the text are pinned; what stands between them is left
    // unchecked.
    EXPECT_TRUE(error.startsWith(QString::fromUtf8("写入目录权限失败 ("))) << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral("The system cannot find the file specified."))) << error.toStdString();
    // A code without a system message falls back to its bare number.
    EXPECT_EQ(winErrorText(123456), QStringLiteral("WinError 123456"));
}

} // namespace
