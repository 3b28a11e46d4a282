// The update checker against a loopback manifest server with a certificate from a test CA.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stand_ins.h"
#include "common/config.h"
#include "server/net/update_checker.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"

#include <climits>

namespace {

// Runs the update checker against a local HTTPS server and compares what it reports with what it
// leaves in its state file. The fixture's tests register raw HTTP answers by path, point the
// "updates" section of the process-wide Config at one of them, start a check and run the event
// loop until it ends. The result is then read from statusJson() and, where persistence matters,
// from disk. The server has to be up before a manifest address can be built, because the address
// contains its port. The plain tests at the end need no server: they cover version parsing and the
// list of addresses to try.
constexpr int kWaitMs = 30000;

class UpdateCheckerTest : public ::testing::Test {
protected:
    // Config::root() is shared by the whole process, so it is reset here; otherwise the "updates"
    // object set by one test would steer the next.
    void SetUp() override
    {
        ASSERT_TRUE(trust_.ok());
        Config::root() = Config::builtinDefaults();
    }

    // Serves `answers` by path ("/a.json" -> raw answer).
    void serve(const QMap<QByteArray, QByteArray>& answers)
    {
        // The handler captures the map by value because callers pass a temporary that is gone
        // before the first request arrives.
        server_ = std::make_unique<standin::HttpsStandIn>(
            trust_.certPath(), trust_.keyPath(), [answers](standin::TlsConnection& connection, const QByteArray& request) {
                // The second word of the request line is the path: "GET /m.json HTTP/1.1" gives
                // "/m.json". With fewer words value(1) is empty, which falls through to the 404
                // answer.
                const QByteArray path = request.split(' ').value(1);
                connection.send(answers.value(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
            });
    }
    // Dereferences server_, so serve() must have run first.
    QString urlFor(const char* path) const
    {
        return QStringLiteral("https://localhost:%1%2").arg(server_->port()).arg(QLatin1String(path));
    }
    // Replaces the whole "updates" object instead of merging, so a key set by an earlier call,
    // such as "enabled", is gone unless it is passed again.
    void setUpdates(const QJsonObject& updates) { Config::root().insert(QStringLiteral("updates"), updates); }
    void useManifest(const char* path) { setUpdates(QJsonObject{{QStringLiteral("manifestUrl"), urlFor(path)}}); }

    // Starts a check and returns the status after it. On a timeout it records a failure and still
    // returns the current status, because the ASSERT macros cannot be used in a function that
    // returns a value.
    QJsonObject checkAndWait(UpdateChecker& checker)
    {
        checker.checkNow();
        // qWaitFor processes events while it waits, so a check that depends on this thread's event
        // loop can move on; a plain sleep would block it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !checker.isChecking(); }, kWaitMs));
        return checker.statusJson();
    }

    // Content-Length has to count bytes, so it is taken from the encoded body and not from a
    // QString.
    static QByteArray json(const QJsonObject& object)
    {
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // Reads the file afresh on each call. A missing or unparsable file gives an empty object,
    // which is why some tests pass "?" as the default: it tells an absent key from a stored empty
    // string.
    static QJsonObject storedState()
    {
        QFile file(updateStatePath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    // Declared before server_, so it is destroyed after the server that was given its certificate
    // and key paths.
    nettest::TrustedCa trust_;
    std::unique_ptr<standin::HttpsStandIn> server_;
};

const QJsonObject kAsset{{QStringLiteral("filename"), QStringLiteral("kova-1.1.0.exe")},
                         {QStringLiteral("url"), QStringLiteral("downloads.example.test/kova-1.1.0.exe")},
                         {QStringLiteral("sha256"), QStringLiteral("ABCDEF")},
                         {QStringLiteral("size"), 1234}};

TEST_F(UpdateCheckerTest, ANewerManifestIsReportedStoredAndKeptAcrossARestart)
{
    // The blanks around 1.1.0 must be trimmed, since the status is compared with the bare number.
    const QByteArray chunkedBody = QJsonDocument(QJsonObject{{QStringLiteral("latest"), QStringLiteral(" 1.1.0 ")},
                                                             {QStringLiteral("minSupported"), QStringLiteral("1.0.20")},
                                                             {QStringLiteral("mandatory"), true},
                                                             {QStringLiteral("notes"), QStringLiteral("Faster")},
                                                             {QStringLiteral("assets"), QJsonObject{{QStringLiteral("windows-x64"), kAsset}}}})
                                       .toJson(QJsonDocument::Compact);
    // Covers two transport features in one check: a redirect whose Location is only a path, and a
    // chunked body. The chunk size is written in hexadecimal, and the chunk of size 0 ends the
    // body.
    serve({{"/old.json", "HTTP/1.1 301 Moved\r\nLocation: /m.json\r\n\r\n"},
           {"/m.json", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(chunkedBody.size(), 16)
                           + "\r\n" + chunkedBody + "\r\n0\r\n\r\n"}});
    useManifest("/old.json");
    LogCapture log;
    UpdateChecker checker;
    checker.start();
    // Set before the check, so the assertions below also show that a finished check does not clear
    // the request.
    checker.setApplyRequested(true);
    const QJsonObject status = checkAndWait(checker);
    EXPECT_TRUE(status.value(QStringLiteral("available")).toBool()) << QJsonDocument(status).toJson().toStdString();
    EXPECT_EQ(status.value(QStringLiteral("latest")).toString(), QStringLiteral("1.1.0"));
    // The running version is 1.0.15, as the log line below shows, which is lower than the
    // manifest's 1.0.20.
    EXPECT_TRUE(status.value(QStringLiteral("belowMinSupported")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("mandatory")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("applyRequested")).toBool());
    const QJsonObject asset = status.value(QStringLiteral("asset")).toObject();
    EXPECT_EQ(asset.value(QStringLiteral("url")).toString(), QStringLiteral("https://downloads.example.test/kova-1.1.0.exe"));
    EXPECT_EQ(asset.value(QStringLiteral("sha256")).toString(), QStringLiteral("abcdef"));
    EXPECT_EQ(asset.value(QStringLiteral("size")).toInt(), 1234);
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Update check ok: current=1.0.15 latest=1.1.0 available=yes")));
    EXPECT_EQ(storedState().value(QStringLiteral("notes")).toString(), QStringLiteral("Faster"));
    EXPECT_EQ(storedState().value(QStringLiteral("error")).toString(QStringLiteral("?")), QString());
    // The first checker is stopped before a second one starts on the same state file.
    checker.stop();

    UpdateChecker restarted;
    // No check is awaited and no events are processed before the status is read, so these values
    // come from the stored state and not from the server.
    restarted.start();
    EXPECT_TRUE(restarted.statusJson().value(QStringLiteral("applyRequested")).toBool());
    EXPECT_EQ(restarted.statusJson().value(QStringLiteral("latest")).toString(), QStringLiteral("1.1.0"));
}

TEST_F(UpdateCheckerTest, IncompleteAssetsAreReportedButNotStored)
{
    QJsonObject noSha = kAsset;
    noSha.remove(QStringLiteral("sha256"));
    // The first manifest has no asset. The second puts "windows-x64" at the top level instead of
    // under "assets"; getting the hash error and not the address error shows that the asset is
    // found there too. The third has a complete asset, but 1.0.15-rc1 counts as 1.0.15, the
    // running version, so nothing is available and no error is raised.
    serve({{"/no-url.json", json({{QStringLiteral("latest"), QStringLiteral("2.0")}})},
           {"/no-sha.json", json({{QStringLiteral("latest"), QStringLiteral("2.0")}, {QStringLiteral("windows-x64"), noSha}})},
           {"/older.json", json({{QStringLiteral("latest"), QStringLiteral("1.0.15-rc1")},
                                 {QStringLiteral("assets"), QJsonObject{{QStringLiteral("windows-x64"), kAsset}}}})}});
    const struct {
        const char* path;
        const char* error;
    } cases[] = {{"/no-url.json", "asset_url_empty"}, {"/no-sha.json", "asset_sha256_missing"}, {"/older.json", ""}};
    // One checker serves the three cases, so the last one also shows that an earlier asset error
    // is cleared.
    UpdateChecker checker;
    checker.start();
    for (const auto& c : cases) {
        useManifest(c.path);
        const QJsonObject status = checkAndWait(checker);
        EXPECT_FALSE(status.value(QStringLiteral("available")).toBool()) << c.path;
        EXPECT_EQ(status.value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.path;
        // The stored error must be present and empty: an asset error appears in the status but
        // does not reach the file.
        EXPECT_EQ(storedState().value(QStringLiteral("error")).toString(QStringLiteral("?")), QString()) << c.path;
    }
}

TEST_F(UpdateCheckerTest, FailedChecksKeepTheLastGoodManifest)
{
    // "[1]" is valid JSON but not an object, and the expected detail still calls it "not JSON".
    serve({{"/good.json", json({{QStringLiteral("latest"), QStringLiteral("1.2.0")}})},
           {"/array.json", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n[1]"},
           {"/badlength.json", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n{}"},
           {"/nolatest.json", json({{QStringLiteral("notes"), QStringLiteral("x")}})}});
    UpdateChecker checker;
    checker.start();
    useManifest("/good.json");
    // Makes 1.2.0 the last good version, which the failures below must leave in place.
    checkAndWait(checker);
    const QString notFoundUrl = urlFor("/missing.json");
    const struct {
        QString url;
        const char* error;
        QString detail;
    } cases[] = {
        {notFoundUrl, "manifest_fetch_failed", notFoundUrl + QStringLiteral(" (HTTP 404)")},
        {urlFor("/array.json"), "manifest_fetch_failed", urlFor("/array.json") + QStringLiteral(" (not JSON)")},
        {urlFor("/badlength.json"), "manifest_fetch_failed",
         urlFor("/badlength.json") + QStringLiteral(" (Content-Length 无效)")},
        {urlFor("/nolatest.json"), "manifest_invalid", QString()},
        {QStringLiteral("http://localhost/m.json"), "manifest_fetch_failed", QString()},
    };
    for (const auto& c : cases) {
        setUpdates(QJsonObject{{QStringLiteral("manifestUrl"), c.url}});
        const QJsonObject status = checkAndWait(checker);
        EXPECT_EQ(status.value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.url.toStdString();
        EXPECT_EQ(status.value(QStringLiteral("errorDetail")).toString(), c.detail) << c.url.toStdString();
        EXPECT_EQ(status.value(QStringLiteral("latest")).toString(), QStringLiteral("1.2.0")) << c.url.toStdString();
        // Unlike the incomplete assets above, a failed fetch or an invalid manifest does write its
        // error to the state file.
        EXPECT_EQ(storedState().value(QStringLiteral("error")).toString(), QLatin1String(c.error));
    }
}

TEST_F(UpdateCheckerTest, AStateFileThatDoesNotParseIsKeptAside)
{
    // Cut-off JSON, written before start() so that the checker finds it when it loads its state.
    ASSERT_TRUE(certtest::writeText(updateStatePath(), "{\"latest\": \"9.9"));
    LogCapture log;
    UpdateChecker checker;
    checker.start();
    EXPECT_EQ(checker.statusJson().value(QStringLiteral("latest")).toString(), QString());
    const QStringList aside = QDir(QFileInfo(updateStatePath()).absolutePath())
                                  .entryList({QStringLiteral("update-state.json.bad-*")}, QDir::Files);
    // Must be an ASSERT, because first() below is not allowed on an empty list.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(certtest::readText(QFileInfo(updateStatePath()).absolutePath() + QLatin1Char('/') + aside.first()),
              QByteArray("{\"latest\": \"9.9"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Cannot read ")));
    // With the broken file moved aside, a new state file can be written under the original name.
    checker.setApplyRequested(true);
    EXPECT_TRUE(storedState().value(QStringLiteral("applyRequested")).toBool());
}

TEST_F(UpdateCheckerTest, TimersFollowTheSettings)
{
    const struct {
        QJsonObject updates;
        bool firstArmed;
    } cases[] = {
        {QJsonObject{}, true},
        {QJsonObject{{QStringLiteral("enabled"), false}}, false},
        {QJsonObject{{QStringLiteral("checkIntervalHours"), 0}}, false},
        {QJsonObject{{QStringLiteral("checkIntervalHours"), -3}}, false},
    };
    for (const auto& c : cases) {
        setUpdates(c.updates);
        // A new checker for each case, so a timer armed by one case cannot show up in the next.
        UpdateChecker checker;
        checker.start();
        EXPECT_EQ(checker.firstCheckArmed(), c.firstArmed) << QJsonDocument(c.updates).toJson().toStdString();
    }
    // QTimer intervals are int milliseconds. 596 hours is 2,145,600,000 ms, just under INT_MAX
    // (2,147,483,647); 597 hours would be 2,149,200,000 and is capped.
    EXPECT_EQ(periodicCheckIntervalMs(596), 596 * 3600000);
    EXPECT_EQ(periodicCheckIntervalMs(597), INT_MAX);
    EXPECT_EQ(periodicCheckIntervalMs(1000), INT_MAX);

    // After a check the periodic timer is armed for the interval, unless checks are off.
    serve({{"/m.json", json({{QStringLiteral("latest"), QStringLiteral("1.0.15")}})}});
    setUpdates(QJsonObject{{QStringLiteral("manifestUrl"), urlFor("/m.json")}, {QStringLiteral("checkIntervalHours"), 1000}});
    UpdateChecker checker;
    checker.start();
    checkAndWait(checker);
    EXPECT_EQ(checker.periodicIntervalArmedMs(), INT_MAX);
    // The same checker is used again, so the timer armed by the previous check must be gone after
    // this one; -1 stands for no timer.
    setUpdates(QJsonObject{{QStringLiteral("manifestUrl"), urlFor("/m.json")}, {QStringLiteral("enabled"), false}});
    const QJsonObject status = checkAndWait(checker);
    EXPECT_EQ(status.value(QStringLiteral("checkedAt")).toString().isEmpty(), false);
    EXPECT_EQ(checker.periodicIntervalArmedMs(), -1);
}

TEST(UpdateVersions, ThreeLeadingNumbersDecide)
{
    // Text after the third number is ignored and missing numbers count as 0. An empty part is
    // skipped, so "1..2" reads as 1.2.0, while a leading letter makes the whole version 0.0.0.
    const struct {
        const char* text;
        int major, minor, patch;
    } parsed[] = {{"1.2.3", 1, 2, 3}, {"2.0", 2, 0, 0}, {"1.2.3.4", 1, 2, 3}, {"1.2.3-beta", 1, 2, 3},
                  {"v1.2", 0, 0, 0},  {"1..2", 1, 2, 0}, {" 4.5 ", 4, 5, 0},   {"", 0, 0, 0}};
    for (const auto& c : parsed) {
        const VersionNumber v = parseVersion(QLatin1String(c.text));
        EXPECT_EQ(QList<int>({v.major, v.minor, v.patch}), QList<int>({c.major, c.minor, c.patch})) << c.text;
    }
    EXPECT_TRUE(isVersionOlder(QStringLiteral("1.0.15"), QStringLiteral("1.0.16")));
    // The suffix is dropped, so both sides are 1.0.15 and neither is older.
    EXPECT_FALSE(isVersionOlder(QStringLiteral("1.0.15"), QStringLiteral("1.0.15-rc1")));
    // Numbers are compared from the left: minor 1 beats minor 0 before the patch 99 is looked at.
    EXPECT_FALSE(isVersionOlder(QStringLiteral("1.1"), QStringLiteral("1.0.99")));
}

TEST(UpdateVersions, CodeHostManifestsGetAMirrorCopy)
{
    TempDataDir data;
    // There is no fixture here, so the test resets the shared Config itself.
    Config::root() = Config::builtinDefaults();
    // The host is matched without regard to case and the configured address stays first, with the
    // mirror as second choice. An address already on the mirror is not wrapped again, and a blank
    // setting falls back to the default.
    const struct {
        const char* configured;
        QStringList expected;
    } cases[] = {
        {"https://GitHub.com/kova/releases/m.json",
         {"https://GitHub.com/kova/releases/m.json", "https://ghproxy.net/https://GitHub.com/kova/releases/m.json"}},
        {"https://ghproxy.net/https://github.com/m.json", {"https://ghproxy.net/https://github.com/m.json"}},
        {"  ", {Config::defaultManifestUrl()}},
    };
    for (const auto& c : cases) {
        Config::root().insert(QStringLiteral("updates"), QJsonObject{{QStringLiteral("manifestUrl"), QLatin1String(c.configured)}});
        EXPECT_EQ(manifestCandidateUrls(), c.expected) << c.configured;
    }
}

} // namespace
