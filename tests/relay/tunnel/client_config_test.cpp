#include "relay/tunnel/client_config.h"
#include "relay/tunnel/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay_test_support.h"

using namespace portix;

namespace {

// A private system drive whose ProgramData holds the data directory, with the test acting
// as a program installed on it (the test program itself sits in the source tree).
struct PortixDataDir : ::testing::Test {
    TempSystemDrive drive;
    void SetUp() override
    {
        ::unsetenv("ProgramData");
        ::unsetenv("KOVA_DATA_ROOT");
        relaytest::makeDirs(programDir());
        detail::setProgramDirForTests(programDir());
    }
    void TearDown() override
    {
        detail::setProgramDirForTests(std::string());
        ::unsetenv("KOVA_DATA_ROOT");
    }
    std::string programDir() const { return drive.path() + "/Program Files/KOVA"; }
    std::string data() const { return drive.path() + "/ProgramData/KOVA"; }
};

PortixClientCfg parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "portix-client");
    PortixClientCfg cfg;
    parseCommandLine(static_cast<int>(args.size()), args.data(), cfg);
    return cfg;
}

} // namespace

TEST(PortixJsonScanner, FindsValuesLikeTheFilesAreRead)
{
    const std::string text = R"({"target": "server", "nested": {"server" : "relay.example"}, "n": -12x, "q": "7"})";
    EXPECT_EQ(jsonGetString(text, "server"), "relay.example"); // "server" as a value is skipped
    EXPECT_EQ(jsonGetNumberPrefix(text, "n", 5), -12);
    EXPECT_EQ(jsonGetNumberPrefix(text, "q", 5), 0); // a quoted number reads as 0
    EXPECT_EQ(jsonGetNumberPrefix(text, "absent", 5), 5);
    EXPECT_EQ(jsonGetString(R"({"a": "x\"y\\z)", "a"), "x\"y\\z"); // unterminated: what was collected
    EXPECT_EQ(jsonGetString(R"({"a": 12})", "a"), "");
    EXPECT_EQ(jsonGetString(R"({"a": "\u00e9\ud83d\ude00\n"})", "a"), "\xC3\xA9\xF0\x9F\x98\x80\n");

    const struct {
        const char* value;
        bool fallback;
        bool expected;
    } bools[] = {{"true", false, true}, {"false", true, false}, {"1", false, true},
                 {"0", true, false},    {"\"yes\"", true, true}, {"\"yes\"", false, false}};
    for (const auto& c : bools)
        EXPECT_EQ(jsonGetBool(std::string("{\"v\": ") + c.value + "}", "v", c.fallback), c.expected) << c.value;
}

TEST(PortixSerialNumbers, NormaliseToTwentyFourUpperCaseCharacters)
{
    EXPECT_EQ(normalizeSerial("abcd-efgh jklm\tnpqr-stuv-wx23"), "ABCDEFGHJKLMNPQRSTUVWX23");
    EXPECT_EQ(normalizeSerial("ab.cd!efghjklmnpqrstuvwx23"), "ABCDEFGHJKLMNPQRSTUVWX23");
    EXPECT_EQ(normalizeSerial("ABCDEFGHJKLMNPQRSTUVWX2"), "");   // 23
    EXPECT_EQ(normalizeSerial("ABCDEFGHJKLMNPQRSTUVWX234"), ""); // 25
}

TEST(PortixTargets, SplitAtTheLastColon)
{
    const struct {
        const char* text;
        std::string host;
        int port;
    } cases[] = {
        {"kova.local", "kova.local", 7000},       // no colon: host only, default port kept
        {"10.0.0.5:8080", "10.0.0.5", 8080},
        {"10.0.0.5:0", "10.0.0.5:0", 0},          // port 0: host is the whole value, record incomplete
        {"[fe80::1]:7000", "[fe80::1]", 7000},    // brackets stay in the host
    };
    for (const auto& c : cases) {
        PortixClientCfg cfg;
        applyConfigJson(std::string("{\"target\": \"") + c.text + "\"}", cfg);
        EXPECT_EQ(cfg.targetHost, c.host) << c.text;
        EXPECT_EQ(cfg.targetPort, c.port) << c.text;
    }
}

TEST(PortixConfigFiles, KeysAndTheirFallbacks)
{
    PortixClientCfg cfg;
    applyConfigJson(R"({"server": "relay.example", "auth_sn": "abcdefghjklmnpqrstuvwx23", "ctlPort": "7000",
                        "verbose": 1})", cfg);
    EXPECT_EQ(cfg.server, "relay.example");
    EXPECT_EQ(cfg.authSn, "ABCDEFGHJKLMNPQRSTUVWX23");
    EXPECT_EQ(cfg.ctlPort, 6190); // quoted number
    EXPECT_TRUE(cfg.verbose);
    applyConfigJson(R"({"server": "", "authSn": "short", "ctlPort": -4, "verbose": "maybe"})", cfg);
    EXPECT_EQ(cfg.server, "relay.example");
    EXPECT_EQ(cfg.authSn, ""); // an invalid serial clears it
    EXPECT_EQ(cfg.ctlPort, 6190);
    EXPECT_TRUE(cfg.verbose); // neither true, false, 1 nor 0: kept
    applyConfigJson(R"({"ctlPort": 6200})", cfg);
    EXPECT_EQ(cfg.ctlPort, 6200);
    EXPECT_FALSE(PortixClientCfg().isComplete());
}

TEST(PortixCommandLine, OptionsOverrideInOrder)
{
    PortixClientCfg cfg = parse({"--verbose", "--server", "relay.example", "--target", "127.0.0.1:7100"});
    EXPECT_TRUE(cfg.verbose);
    EXPECT_EQ(cfg.server, "relay.example");
    EXPECT_EQ(cfg.targetPort, 7100);

    cfg = parse({"--verbose", "0", "--ctl-port", "0", "--auth-sn", "abcdefghjklmnpqrstuvwx23", "--no-punch", "1"});
    EXPECT_FALSE(cfg.verbose);
    EXPECT_EQ(cfg.ctlPort, 6190);
    EXPECT_EQ(cfg.authSn, "ABCDEFGHJKLMNPQRSTUVWX23");

    // An unknown option swallows "--server"; the host then stands last and ends the scan.
    cfg = parse({"--token", "t", "--bogus", "--server", "relay.example"});
    EXPECT_EQ(cfg.server, "");
    cfg = parse({"--server"});
    EXPECT_EQ(cfg.server, "");
}

TEST_F(PortixDataDir, CommandLineConfigFileAppliesWhereItStands)
{
    const std::string file = drive.path() + "/extra.json";
    relaytest::writeFile(file, R"({"server": "from-file", "ctlPort": 6300})");
    PortixClientCfg cfg = parse({"--server", "first", "--config", file.c_str(), "--ctl-port", "6400"});
    EXPECT_EQ(cfg.server, "from-file");
    EXPECT_EQ(cfg.ctlPort, 6400);
}

TEST_F(PortixDataDir, DataDirectoryFollowsProgramDataAndAdoptsAnOldLumoFolder)
{
    relaytest::makeDirs(drive.path() + "/ProgramData/LUMO");
    relaytest::writeFile(drive.path() + "/ProgramData/LUMO/auth-sn.json", "{}");
    EXPECT_EQ(dataDir(), data());
    EXPECT_EQ(relaytest::readFile(data() + "/auth-sn.json"), "{}");
    ::setenv("ProgramData", (drive.path() + "/elsewhere").c_str(), 1);
    EXPECT_EQ(dataDir(), drive.path() + "/elsewhere/KOVA");
    ::unsetenv("ProgramData");
}

// Like every other program: --data-root, else KOVA_DATA_ROOT, else the rule below.
TEST_F(PortixDataDir, AGivenRootOrTheEnvironmentComesFirst)
{
    EXPECT_EQ(dataDir(), data());
    ::setenv("KOVA_DATA_ROOT", (drive.path() + "/household/").c_str(), 1);
    EXPECT_EQ(dataDir(), drive.path() + "/household");

    const char* absolute[] = {"portix-client", "--console", "--data-root", "/srv/kova-data"};
    adoptDataRoot(4, absolute);
    EXPECT_EQ(dataDir(), "/srv/kova-data");
    const char* joined[] = {"portix-client", "--data-root=state"};
    adoptDataRoot(2, joined);
    char cwd[PATH_MAX] = {};
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(dataDir(), std::string(cwd) + "/state");
    const char* none[] = {"portix-client", "--console", "--data-root"};
    adoptDataRoot(3, none);
    EXPECT_EQ(dataDir(), std::string(cwd) + "/state") << "a missing value changes nothing";

    // The option is no setting of the client's own, in either spelling.
    const PortixClientCfg cfg = parse({"--data-root=/x", "--server", "relay.example", "--data-root", "/y", "--ctl-port", "7001"});
    EXPECT_EQ(cfg.server, "relay.example");
    EXPECT_EQ(cfg.ctlPort, 7001);
}

// The core service's rule: a program folder inside a source tree (itself or one of its
// five nearest ancestors holds both "server" and "web") keeps its data beside it.
TEST_F(PortixDataDir, SourceTreeKeepsTheDataBesideTheProgram)
{
    const std::string tree = drive.path() + "/X";
    relaytest::makeDirs(tree + "/server");
    relaytest::makeDirs(tree + "/web");
    const struct {
        const char* folder;
        bool inTree;
    } cases[] = {
        {"", true},
        {"/build/bin", true},
        {"/a/b/c/d/e", true},    // five ancestors up
        {"/a/b/c/d/e/f", false}, // six
    };
    for (const auto& c : cases) {
        const std::string folder = tree + c.folder;
        relaytest::makeDirs(folder);
        EXPECT_EQ(dataDirFor(folder), c.inTree ? folder + "/data" : data()) << c.folder;
    }

    // "server" beside "design", or a file named "web", is no source tree.
    const std::string other = drive.path() + "/Y";
    relaytest::makeDirs(other + "/server");
    relaytest::makeDirs(other + "/design");
    EXPECT_EQ(dataDirFor(other), data());
    relaytest::writeFile(other + "/web", "a file, not a folder");
    EXPECT_EQ(dataDirFor(other), data());

    // The whole program follows the rule: the identity is read from <program>/data.
    detail::setProgramDirForTests(tree + "/build/bin");
    EXPECT_EQ(dataDir(), tree + "/build/bin/data");
    relaytest::makeDirs(tree + "/build/bin/data");
    relaytest::writeFile(tree + "/build/bin/data/auth-sn.json", R"({"authSn": "ABCDEFGHJKLMNPQRSTUVWX23"})");
    RelayIdentity identity;
    EXPECT_EQ(readIdentityFile(identity), kIdentityPresent);
    EXPECT_EQ(identity.authSn, "ABCDEFGHJKLMNPQRSTUVWX23");
}

TEST_F(PortixDataDir, DefaultsWithoutAnyFile)
{
    EXPECT_TRUE(!ensureConfigFiles()); // no runtime file and nothing shipped to copy
    struct stat info {};
    EXPECT_EQ(::stat((data() + "/logs").c_str(), &info), 0);
    PortixClientCfg cfg;
    EXPECT_FALSE(loadDefaultConfig(cfg));
    EXPECT_EQ(cfg.targetHost, "127.0.0.1");
    EXPECT_EQ(cfg.targetPort, 7000);
    EXPECT_FALSE(cfg.verbose);
}

TEST_F(PortixDataDir, IdentityFile)
{
    RelayIdentity identity;
    EXPECT_EQ(readIdentityFile(identity), kIdentityMissing);
    relaytest::makeDirs(data());
    const struct {
        std::string text;
        int result;
        std::string serial;
        std::string deviceId;
    } cases[] = {
        {R"({"authSn": "abcd-efgh-jklm-npqr-stuv-wx23", "kovaId": "00AAff"})", kIdentityPresent,
         "ABCDEFGHJKLMNPQRSTUVWX23", "00AAff"},
        {R"({"authSn": "ABCDEFGHJKLMNPQRSTUVWX23", "kovaId": ")" + std::string(129, 'a') + "\"}", kIdentityPresent,
         "ABCDEFGHJKLMNPQRSTUVWX23", ""},
        {R"({"authSn": "ABCDEFGHJKLMNPQRSTUVWX23", "kovaId": "12g4"})", kIdentityPresent,
         "ABCDEFGHJKLMNPQRSTUVWX23", ""},
        {R"({"authSn": "TOO-SHORT"})", kIdentityMissing, "", ""},
    };
    for (const auto& c : cases) {
        relaytest::writeFile(data() + "/auth-sn.json", c.text);
        EXPECT_EQ(readIdentityFile(identity), c.result) << c.text;
        EXPECT_EQ(identity.authSn, c.serial) << c.text;
        EXPECT_EQ(identity.kovaId, c.deviceId) << c.text;
    }
    ::chmod((data() + "/auth-sn.json").c_str(), 0);
    if (::geteuid() != 0) { // root reads it anyway
        EXPECT_EQ(readIdentityFile(identity), kIdentityUnreadable);
    }
}

// The runtime file stays valid JSON whatever the looked-up server and the kept target
// hold, and keeps the user's target and verbose flag.
TEST_F(PortixDataDir, RuntimeConfigIsValidJsonWithEscapedValues)
{
    relaytest::makeDirs(data());
    relaytest::writeFile(data() + "/portix.json",
                         R"({"target": "127.0.0.1:7000\"}, \"evil\": \"1\\", "verbose": true, "server": "old"})");
    const std::string server = "relay\"1.example\\x\n\x01\xff";
    ASSERT_TRUE(writeRuntimeConfig("ABCDEFGHJKLMNPQRSTUVWX23", server, 6190));
    const std::string text = relaytest::readFile(data() + "/portix.json");
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed.size(), 5u);
    EXPECT_EQ(parsed["target"], "127.0.0.1:7000\"}, \"evil\": \"1\\");
    EXPECT_EQ(parsed["server"], "relay\"1.example\\x\n\x01\xEF\xBF\xBD");
    EXPECT_EQ(parsed["ctlPort"], 6190);
    EXPECT_EQ(parsed["verbose"], true);
    EXPECT_EQ(text.substr(0, 14), "{\n  \"server\": ");
    // Read back with the client's own scanner, the values round-trip.
    PortixClientCfg cfg;
    readConfigFile(data() + "/portix.json", cfg);
    EXPECT_EQ(cfg.targetHost, "127.0.0.1:7000\"}, \"evil\": \"1\\");
    EXPECT_TRUE(cfg.verbose);
}

TEST_F(PortixDataDir, AppliedSettingsAndStopFlag)
{
    PortixClientCfg cfg;
    cfg.server = "relay.example";
    cfg.ctlPort = 0;
    cfg.verbose = true;
    applyClientConfig(cfg);
    EXPECT_EQ(appliedSettings().server, "relay.example");
    EXPECT_EQ(appliedSettings().ctlPort, 6190);
    EXPECT_TRUE(isVerbose());
}
