// What reaches smb.conf: texts Samba would misread are refused, and access entries in Windows
// order become Samba's lists.
#include "platform/samba_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using platform::AccessEntry;
using platform::NetShare;

TEST(SambaConfig, NamesAndPathsSambaWouldMisreadAreRefused)
{
    struct Case {
        const char* text;
        bool nameOk;
        bool pathOk; // as "/srv/<text>"
    };
    const Case cases[] = {
        {"team", true, true},
        {"two words", true, true},
        {"Dörte Ünïcode", true, true},
        {"semi;colon", true, true},
        {"hash#mark", true, true},
        {"quo\"te", true, true},
        {"equals=sign", true, true},
        {"100%U", false, false},
        {"br[acket", false, true},
        {"br]acket", false, true},
        {"line\nbreak", false, false},
        {"carriage\rreturn", false, false},
        {"tab\there", false, false},
        {"double  blank", false, false},
        {"trailing ", false, false},
        {"back\\slash", false, false},
        {"global", false, true},
        {"IPC$", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::sambaShareNameProblem(c.text).empty(), c.nameOk) << c.text;
        EXPECT_EQ(platform::sambaPathProblem(std::string("/srv/") + c.text).empty(), c.pathOk) << c.text;
        // A workgroup is a value like a path's tail: it may hold what only a section name may not.
        EXPECT_EQ(platform::sambaWorkgroupProblem(c.text).empty(), c.pathOk) << c.text;
    }
    EXPECT_FALSE(platform::sambaPathProblem("relative/path").empty());
    // smbd drops a no-break space at either end of the workgroup.
    for (const char* workgroup : {"\xC2\xA0HOME", "HOME\xE3\x80\x80", "HOME\xE2\x80\xAF"})
        EXPECT_FALSE(platform::sambaWorkgroupProblem(workgroup).empty()) << workgroup;
    EXPECT_TRUE(platform::sambaWorkgroupProblem("H\xC2\xA0ME").empty());
}

// An account is served only under a name that stays itself in every list, in passwd, in
// passdb and where smbd substitutes it (%S: the home's folder and list).
TEST(SambaConfig, AccountNamesSambaWouldMisreadAreNotServed)
{
    for (const char* name : {"@staff", "+staff", "&staff", "john smith", "a*b", "a?b", "p%q", "o'brien", "back`tick",
                             "cash$", "bang!", "jo\"hn", "a,b", "a=b", "a:b", "-x", ".dot", "ab.", "line\nbreak"})
        EXPECT_FALSE(platform::sambaAccountProblem(name).empty()) << name;
    for (const char* name : {"zoë", "anna-lena", "j.doe", "d_o", "\xE5\xBC\xA0\xE4\xB8\x89"})
        EXPECT_TRUE(platform::sambaAccountProblem(name).empty()) << name;
    EXPECT_FALSE(platform::sambaAccountProblem(std::string(81, 'a')).empty());
}

// smbd takes a share and an account for one name when they differ only in case, beyond ASCII
// too; look-alikes of other letters stay apart.
TEST(SambaConfig, NamesAreOneForSmbdIgnoringCase)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"bob", "BOB", true},          {"media", "Media", true},
        {"\xC3\xA9mile", "\xC3\x89MILE", true}, // émile, ÉMILE
        {"\xD0\xB6\xD0\xB5\xD0\xBD\xD1\x8F", "\xD0\x96\xD0\x95\xD0\x9D\xD0\xAF", true}, // женя, ЖЕНЯ
        {"bob", "b\xD0\xBE" "b", false}, // Cyrillic о
        {"bob", "bob2", false},        {"bob", "bo", false},
        {"\xFF", "\xFF", true},       {"\xFF" "a", "\xFF" "A", true}, // not UTF-8: as the machine compares
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::sambaSameName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The username map holds only names that mean themselves there: never a pattern, a group, or
// a name it cannot quote; passwd takes any name without ':' or a line break.
TEST(SambaConfig, TheUsernameMapNamesNoPatternAndNoGroup)
{
    const std::string map = platform::usernameMapText({"a*b", "a?b", "@kovasmb", "+kovasmb", "&x", "jo\"hn", "p%q", "a:b", "x\ny"});
    EXPECT_EQ(map, std::string(platform::kSambaNoOne) + " = \"a:b\"\n");
    EXPECT_EQ(platform::usernameMapText({"a*b"}), "");
    EXPECT_TRUE(platform::sambaPasswdNameFits("a*b"));
    EXPECT_TRUE(platform::sambaPasswdNameFits("+kovasmb"));
    EXPECT_TRUE(platform::sambaPasswdNameFits("jo\"hn"));
    EXPECT_FALSE(platform::sambaPasswdNameFits("a:b"));
    EXPECT_FALSE(platform::sambaPasswdNameFits("x\ny"));
    EXPECT_EQ(platform::sambaRefusedUid("A*B"), platform::sambaRefusedUid("a*b"));
    EXPECT_LT(platform::sambaRefusedUid("a*b"), platform::sambaUidForSid("S-1-5-21-1-2-3-0"));
}

TEST(SambaConfig, CommentsAreMadeSafe)
{
    EXPECT_EQ(platform::sambaComment("LUMO:a\nread only = no"), "LUMO:a read only = no");
    EXPECT_EQ(platform::sambaComment("50% off\\"), "50\xEF\xBC\x85 off");
    EXPECT_EQ(platform::sambaComment("  many   blanks "), "many blanks");
}

TEST(SambaConfig, AccessEntriesBecomeListsWithDenyWinning)
{
    NetShare share;
    share.name = "team";
    share.path = "/srv/team";
    share.level = 502;
    const unsigned rw = 0x1301BF, ro = 0x1200A9, roDeny = 0x130116;
    share.sd = {
        AccessEntry{3, rw, 0, 1, "carol", ""},     // user deny
        AccessEntry{3, roDeny, 0, 1, "bob", ""},    // user read-only
        AccessEntry{2, ro, 0, 1, "bob", ""},
        AccessEntry{2, rw, 0, 1, "alice", ""},
        AccessEntry{2, rw, 0, 2, "kova_family", ""}, // bob, carol and erin are members
        AccessEntry{2, ro, 0, 1, "Guest", ""},
        AccessEntry{2, rw, 0, 2, "Administrators", "S-1-5-32-544"},
    };
    const std::vector<std::string> accounts = {"alice", "bob", "carol", "erin", "frank"};
    const auto members = [](const std::string& group) {
        return group == "kova_family" ? std::vector<std::string>{"bob", "Carol", "erin"} : std::vector<std::string>{};
    };
    const platform::SambaShare out = platform::sambaShareFor(share, accounts, members);
    EXPECT_EQ(out.readers, (std::vector<std::string>{"alice", "bob", "erin"}));
    EXPECT_EQ(out.writers, (std::vector<std::string>{"alice", "erin"}));
    EXPECT_EQ(out.denied, (std::vector<std::string>{"carol"}));
    EXPECT_TRUE(out.guestOk);

    std::vector<std::string> skipped;
    const std::string text = platform::sharesConfText({out}, "svc", "svc", &skipped);
    EXPECT_NE(text.find("valid users = alice bob erin nobody\n"), std::string::npos) << text;
    EXPECT_NE(text.find("write list = alice erin\n"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid users = carol\n"), std::string::npos) << text;
    EXPECT_NE(text.find("read only = yes\n"), std::string::npos) << text;
    EXPECT_TRUE(skipped.empty());
}

// "homes" gives each reader the folder of his own name and keeps every other account out, so
// that no name leads into someone else's home; an open share still keeps the denied out.
TEST(SambaConfig, HomesServeEachReaderHisOwnFolderAlone)
{
    NetShare share;
    share.name = "homes";
    share.path = "/srv/homes";
    share.level = 502;
    const unsigned rw = 0x1301BF;
    share.sd = {AccessEntry{2, rw, 0, 2, "kova_users", ""}, AccessEntry{2, rw, 0, 1, "Guest", ""},
                AccessEntry{2, rw, 0, 1, "dot.", ""}};
    const std::vector<std::string> accounts = {"alice", "bob", "zed", "dot."};
    const auto members = [](const std::string& group) {
        return group == "kova_users" ? std::vector<std::string>{"alice", "bob"} : std::vector<std::string>{};
    };
    platform::SambaShare homes = platform::sambaShareFor(share, accounts, members);
    EXPECT_TRUE(homes.ownFolders);
    EXPECT_FALSE(homes.guestOk);
    EXPECT_EQ(homes.readers, (std::vector<std::string>{"alice", "bob"}));
    // zed has no right here; "dot." would be kept under the folder "dot" by the storage.
    EXPECT_EQ(homes.denied, (std::vector<std::string>{"zed", "dot."}));

    share.level = 2; // without a descriptor: everyone, each in his own home
    EXPECT_EQ(platform::sambaShareFor(share, accounts, members).readers, (std::vector<std::string>{"alice", "bob", "zed"}));

    platform::SambaShare open;
    open.name = "open";
    open.path = "/srv/open";
    open.open = true;
    open.denied = {"mallory"};
    std::vector<std::string> skipped;
    const std::string text = platform::sharesConfText({homes, open}, "svc", "svc", &skipped);
    EXPECT_NE(text.find("[homes]\n  path = /srv/homes/%S\n"), std::string::npos) << text;
    EXPECT_NE(text.find("valid users = %S\n"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid users = zed dot.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("read only = no\n  invalid users = mallory\n"), std::string::npos) << text;
    EXPECT_TRUE(skipped.empty());
}

TEST(SambaConfig, AShareNobodyMayUseStaysClosedAndBadSharesAreLeftOut)
{
    platform::SambaShare closed;
    closed.name = "closed";
    closed.path = "/srv/closed";
    platform::SambaShare bad = closed;
    bad.name = "evil]\n[global";
    platform::SambaShare twin = closed;
    twin.name = "CLOSED";
    std::vector<std::string> skipped;
    const std::string text = platform::sharesConfText({closed, bad, twin}, "svc", "svc", &skipped);
    // An empty list would let everybody in; "nobody" would let the guest in.
    EXPECT_NE(text.find("valid users = kovanoone\n"), std::string::npos) << text;
    EXPECT_NE(text.find("guest ok = no\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("global"), std::string::npos) << text;
    EXPECT_EQ(skipped.size(), 2u);
}

// smbd serves the folder a path leads to: a path whose text is fine but whose links lead to a
// folder name that is not UTF-8 (as an old disk's), at the end or on the way, is refused and left
// out of shares.conf; a link to a UTF-8 name, and a part not made yet, are fine.
TEST(SambaConfig, APathIsJudgedWhereItsLinksLead)
{
    char folder[] = "/tmp/samba-served-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string base = folder;
    ASSERT_EQ(::mkdir((base + "/M\xfasica").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/Música").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((base + "/M\xfasica").c_str(), (base + "/old").c_str()), 0);
    ASSERT_EQ(::symlink("Música", (base + "/new").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (base + "/loop").c_str()), 0);
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {base + "/old", false},           {base + "/old/kova", false}, {base + "/old/not/made/yet", false},
        {base + "/new", true},            {base + "/new/kova", true},  {base + "/nothing/here", true},
        {base + "/loop/kova", false},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(platform::sambaPathProblem(c.path).empty()) << c.path;
        EXPECT_EQ(platform::sambaServedPathProblem(c.path).empty(), c.ok) << c.path;
    }
    platform::SambaShare linked;
    linked.name = "linked";
    linked.path = base + "/old/kova";
    platform::SambaShare plain = linked;
    plain.name = "plain";
    plain.path = base + "/new/kova";
    std::vector<std::string> skipped;
    const std::string text = platform::sharesConfText({linked, plain}, "svc", "svc", &skipped);
    EXPECT_EQ(text.find("[linked]"), std::string::npos) << text;
    EXPECT_NE(text.find("[plain]"), std::string::npos) << text;
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped.front().find("UTF-8"), std::string::npos) << skipped.front();
    for (const char* name : {"/old", "/new", "/loop", "/M\xfasica", "/Música"})
        ::remove((base + name).c_str());
    ::rmdir(folder);
}

} // namespace
