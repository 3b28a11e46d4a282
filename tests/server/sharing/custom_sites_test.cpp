// The user-defined static sites: the checks of a site entry, the manager's save with its port
// rules, the service entry and the sites themselves over real sockets.
#include "platform/firewall.h"
#include "common/config.h"
#include "common/kept_bytes_text.h"
#include "common/paths.h"
#include "server/sharing/custom_http_manager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/http/http_test_support.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

namespace {

using httptest::Reply;

// Builds the smallest entry the tests can save: only id, port and root. The remaining fields are
// left out, so a test that uses it also relies on their defaults.
QJsonObject site(const QString& id, int port, const QString& root = QStringLiteral("www/blog"))
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("port"), port}, {QStringLiteral("root"), root}};
}

// Takes the entry by value, so the caller's object stays as it was and the call can be nested
// inside a list initializer.
QJsonObject named(QJsonObject entry, const QString& name)
{
    entry.insert(QStringLiteral("name"), name);
    return entry;
}

// Fixture for the site tests. GoogleTest makes a new object for each test, so the storage path and
// the captured log are per test, while the configuration behind Config::root() outlives the object
// and has to be reset in SetUp.
class CustomSites : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Config::root() hands out a reference to shared state. Tests below change its "tls" and
        // "webdav" entries, so without this assignment one test's settings would carry over into
        // the next one run in the same process.
        Config::root() = Config::builtinDefaults();
        // insert() replaces the whole "tls" object, not just its "enabled" key. With TLS off, the
        // tests that leave a site's own tls setting out can expect plain http addresses.
        Config::root().insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
        root = storageRoot();
        // This is the folder that site() names when no root is passed.
        QDir().mkpath(root + QStringLiteral("/www/blog"));
    }

    // Writes a file below the storage root, making its parent folders first and replacing old
    // content. The ASSERT leaves only this helper: the test is marked as failed but its next line
    // still runs. The bytes reach the disk when the local QFile is destroyed, so the file is
    // complete on return.
    void write(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(root + QLatin1Char('/') + relative).path());
        QFile file(root + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Sends one request over a connection of its own and parses what has arrived once the server
    // closes it. It therefore suits only replies after which the server hangs up. Set headRequest
    // for HEAD, where Content-Length announces a body that is not sent. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    static Reply fetch(quint16 port, const QByteArray& bytes, bool headRequest = false)
    {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(port));
        client.send(bytes);
        EXPECT_TRUE(client.waitClosed());
        Reply reply;
        httptest::takeReply(client.received(), &reply, headRequest);
        return reply;
    }

    // Members are built in this order and destroyed in reverse, so the data folder exists before
    // the log capture starts and outlasts it.
    TempDataDir data;
    LogCapture log;
    QString root;
};

TEST_F(CustomSites, EntryChecks)
{
    // Each row is one entry and the error code it must give. The row with 128 letters U+00E9 shows
    // that the index limit counts bytes, not characters: each letter takes 2 bytes in UTF-8, so
    // the name has 256 bytes, one more than allowed. A port given as the text "8080" is refused,
    // not converted. Spaces around an id or a tls value are tolerated, as is upper case in tls.
    struct Case {
        QJsonObject entry;
        const char* error; // nullptr: accepted
    } cases[] = {
        {site(QStringLiteral("a"), 8080), nullptr},
        {site(QStringLiteral("Blog_2"), 8080), nullptr},
        {site(QStringLiteral("my-site"), 8080), nullptr},
        {site(QStringLiteral(" padded "), 8080), nullptr},
        {site(QStringLiteral("9site"), 8080), "invalid_id"},
        {site(QStringLiteral("a234567890123456789012345678901"), 8080), nullptr},   // 31
        {site(QStringLiteral("a2345678901234567890123456789012"), 8080), nullptr},  // 32
        {site(QStringLiteral("a23456789012345678901234567890123"), 8080), "invalid_id"}, // 33
        {site(QString(), 8080), "invalid_id"},
        {site(QStringLiteral("a"), 0), "invalid_port"},
        {site(QStringLiteral("a"), 70000), "invalid_port"},
        {QJsonObject{{"id", "a"}, {"port", "8080"}, {"root", "www/blog"}}, "invalid_port"},
        {QJsonObject{{"id", "a"}, {"root", "www/blog"}}, "invalid_port"},
        {site(QStringLiteral("a"), 8080, QString()), "root_required"},
        {site(QStringLiteral("a"), 8080, QStringLiteral("..\\x")), "unsafe_root"},
        {site(QStringLiteral("a"), 8080, QStringLiteral("/etc")), "root_outside_storage"},
        {site(QStringLiteral("a"), 8080, QStringLiteral(".")), "root_outside_storage"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"index", "sub/index.html"}}, "invalid_index"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"index", "a\\b"}}, "invalid_index"},
        // An index is one file name of at most 255 bytes; an address is never longer than 64.
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"index", QString(255, QLatin1Char('i'))}}, nullptr},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"index", QString(256, QLatin1Char('i'))}}, "invalid_index"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"index", QString(128, QChar(0x00e9))}}, "invalid_index"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"bindAddress", QString(65, QLatin1Char('1'))}},
         "invalid_bind_address"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"tls", "HTTPS"}}, "invalid_tls"},
        {QJsonObject{{"id", "a"}, {"port", 1}, {"root", "www"}, {"tls", " Off "}}, nullptr},
    };
    for (const Case& c : cases) {
        HttpSiteConfig config;
        QString error;
        const bool ok = HttpSiteConfig::fromJson(c.entry, &config, &error);
        // The rows have no names, so the compact JSON of the entry tells which one failed.
        const std::string what = QJsonDocument(c.entry).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(ok, c.error == nullptr) << what;
        // The code is compared only for refused rows; what an accepted row leaves in error is not
        // part of the check.
        if (c.error) {
            EXPECT_EQ(error, QLatin1String(c.error)) << what;
        }
    }
    // The storage root itself is refused, in any spelling.
    for (const QString& text : {root, root + QLatin1Char('/'), QStringLiteral("www/..")}) {
        // All three spellings resolve to the root itself: the plain path, the path with a trailing
        // slash, and "www/..", which steps back up. Comparing the text alone would miss the last
        // two. The two null arguments are results this test does not need.
        QString error;
        EXPECT_FALSE(HttpSiteConfig::validateRoot(text, nullptr, nullptr, &error)) << text.toStdString();
    }
    // So is a folder that leads out of it through a link.
    QTemporaryDir outside;
    // The text "www/elsewhere" looks like a folder inside storage. Only resolving the link shows
    // that it ends in another temporary folder, so this fails if the check stops following links.
    ASSERT_TRUE(QFile::link(outside.path(), root + QStringLiteral("/www/elsewhere")));
    QString error;
    EXPECT_FALSE(HttpSiteConfig::validateRoot(QStringLiteral("www/elsewhere"), nullptr, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("root_outside_storage"));
}

TEST_F(CustomSites, DefaultsNormalFormAndStoredForm)
{
    HttpSiteConfig config;
    QString error;
    // Only five fields are given, each in an untidy but valid form: spaces around the id and
    // address, a capital in tls, and an absolute root with a trailing slash. The absolute root is
    // accepted because it lies inside storage.
    ASSERT_TRUE(HttpSiteConfig::fromJson(QJsonObject{{"id", " Blog "}, {"port", 8080}, {"root", root + "/www/blog/"},
                                                     {"tls", "Off"}, {"bindAddress", " 127.0.0.1 "}},
                                         &config, &error));
    EXPECT_EQ(config.id, QStringLiteral("Blog"));
    // With no name given, the trimmed id is used.
    EXPECT_EQ(config.name, QStringLiteral("Blog"));
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.listDirectories);
    EXPECT_EQ(config.index, QStringLiteral("index.html"));
    EXPECT_EQ(config.tls, QStringLiteral("off"));
    // The root is kept relative to storage and without the trailing slash, while rootAbs holds the
    // full path for the same folder.
    EXPECT_EQ(config.root, QStringLiteral("www/blog"));
    EXPECT_EQ(config.rootAbs, root + QStringLiteral("/www/blog"));
    // The stored form keeps the bind address it was given.
    EXPECT_EQ(config.toJson(), (QJsonObject{{"id", "Blog"}, {"name", "Blog"}, {"enabled", true}, {"port", 8080},
                                            {"root", "www/blog"}, {"index", "index.html"}, {"tls", "off"},
                                            {"listDirectories", true}, {"bindAddress", "127.0.0.1"}}));
    // An empty bind address is left out of the stored form altogether instead of being written as
    // an empty string.
    config.bindAddress.clear();
    EXPECT_FALSE(config.toJson().contains(QStringLiteral("bindAddress")));
    // 'www/blog' with backslashes is the same folder.
    ASSERT_TRUE(HttpSiteConfig::fromJson(site(QStringLiteral("b"), 1, QStringLiteral("www\\blog")), &config, &error));
    EXPECT_EQ(config.root, QStringLiteral("www/blog"));

    EXPECT_EQ(CustomHttpManager::siteUrl(config, false), QStringLiteral("http://127.0.0.1:1/"));
    config.bindAddress = QStringLiteral("0.0.0.0");
    EXPECT_EQ(CustomHttpManager::siteUrl(config, true), QStringLiteral("https://127.0.0.1:1/"));
    config.bindAddress = QStringLiteral("192.168.1.20");
    EXPECT_EQ(CustomHttpManager::siteUrl(config, false), QStringLiteral("http://192.168.1.20:1/"));
    config.bindAddress = QStringLiteral("fe80::1");
    EXPECT_EQ(CustomHttpManager::siteUrl(config, false), QStringLiteral("http://[fe80::1]:1/"));
}

// The manager is not enabled in this test, so saving and its checks must work while the service is
// off.
TEST_F(CustomSites, SaveChecksTheWholeListFirst)
{
    CustomHttpManager manager;
    QString error;
    const quint16 a = freeTcpPort();
    const quint16 b = freeTcpPort();
    // The ids differ only in case and both are accepted, so ids are compared case-sensitively.
    ASSERT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("Blog"), a), site(QStringLiteral("blog"), b)}, &error))
        << error.toStdString();
    EXPECT_EQ(manager.sites().size(), 2);
    // A successful save must show up in three places: the manager's own list, the configuration in
    // memory and the file on disk. The root comes back as the relative "www/blog".
    const QJsonArray stored = Config::httpSites(Config::root());
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.at(0).toObject().value(QStringLiteral("root")).toString(), QStringLiteral("www/blog"));
    QFile file(configFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("httpSites")).toArray(), stored);

    // Lists that must be refused as a whole. 8080 appears twice in the first; 7005, 445, 7000 and
    // 7001 are refused although no other site in their list has them. In the row with ids "x" and
    // "9" the first site is valid, but it must not be saved without the second. A name of 81
    // characters is too long.
    struct Case {
        QJsonArray list;
        const char* error;
    } cases[] = {
        {QJsonArray{site(QStringLiteral("x"), 8080), site(QStringLiteral("y"), 8080)}, "port_in_use"},
        {QJsonArray{site(QStringLiteral("x"), 7005)}, "port_in_use"},
        {QJsonArray{site(QStringLiteral("x"), 445)}, "port_in_use"},
        {QJsonArray{site(QStringLiteral("x"), 7000)}, "port_in_use"},
        {QJsonArray{site(QStringLiteral("x"), 7001)}, "port_in_use"},
        {QJsonArray{site(QStringLiteral("x"), 8080), site(QStringLiteral("x"), 8081)}, "duplicate_id"},
        {QJsonArray{site(QStringLiteral("x"), 8080), site(QStringLiteral("9"), 8081)}, "invalid_id"},
        {QJsonArray{named(site(QStringLiteral("x"), 8080), QString(81, QLatin1Char('n')))}, "invalid_name"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(manager.saveSites(c.list, &error));
        EXPECT_EQ(error, QLatin1String(c.error));
        // The two sites saved at the start must survive each refusal, in the configuration and in
        // the manager. A save that applied entries while still checking later ones would fail
        // here.
        EXPECT_EQ(Config::httpSites(Config::root()), stored) << c.error;
        EXPECT_EQ(manager.sites().size(), 2) << c.error;
    }
    // Another WebDAV port frees 7005.
    Config::root().insert(QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), 7006}});
    // The same entry was refused in the table above, so the port rules must read the configuration
    // at the time of each save and not keep an earlier copy.
    EXPECT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("x"), 7005)}, &error)) << error.toStdString();
}

TEST_F(CustomSites, ServiceEntryAndSwitches)
{
    CustomHttpManager manager;
    EXPECT_EQ(manager.statusJson().value(QStringLiteral("message")).toString(), QStringLiteral("已停止，自定义站点不可访问"));
    QString error;
    // The switch is turned on before any site exists, so the save further down has to start the
    // enabled site by itself.
    manager.setEnabled(true);
    EXPECT_EQ(manager.statusJson().value(QStringLiteral("message")).toString(), QStringLiteral("运行中（尚未添加站点）"));

    const quint16 a = freeTcpPort();
    const quint16 b = freeTcpPort();
    QJsonObject second = site(QStringLiteral("two"), b);
    second.insert(QStringLiteral("enabled"), false);
    ASSERT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("one"), a), second}, &error)) << error.toStdString();
    QJsonObject status = manager.statusJson();
    // The service entry carries a port number only while exactly one site listens. After the
    // second is started below, the field is null and the message lists both ports.
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), a);
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(), QStringLiteral("1 个站点监听 %1").arg(a));
    // siteCount counts the saved sites, disabled ones included, while listening counts those that
    // are up: 2 against 1 here.
    EXPECT_EQ(status.value(QStringLiteral("siteCount")).toInt(), 2);
    EXPECT_EQ(status.value(QStringLiteral("listening")).toInt(), 1);
    EXPECT_EQ(status.value(QStringLiteral("id")).toString(), QStringLiteral("httpsites"));

    // A disabled site can be started by hand until the next rebuild.
    ASSERT_TRUE(manager.startSite(QStringLiteral("two"), &error)) << error.toStdString();
    status = manager.statusJson();
    EXPECT_TRUE(status.value(QStringLiteral("port")).isNull());
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(), QStringLiteral("2 个站点监听 %1, %2").arg(a).arg(b));
    // "TWO" is not found although "two" exists: the lookup is case-sensitive, in line with a save
    // that accepts ids differing only in case.
    EXPECT_FALSE(manager.startSite(QStringLiteral("TWO"), &error));
    EXPECT_EQ(error, QStringLiteral("unknown_site"));
    EXPECT_FALSE(manager.stopSite(QStringLiteral("nope"), &error));
    EXPECT_EQ(error, QStringLiteral("unknown_site"));

    const QJsonArray list = manager.sitesJson();
    ASSERT_EQ(list.size(), 2);
    const QJsonObject one = list.at(0).toObject();
    EXPECT_EQ(one.value(QStringLiteral("url")).toString(), QStringLiteral("http://127.0.0.1:%1/").arg(a));
    EXPECT_TRUE(one.value(QStringLiteral("masterEnabled")).toBool());
    EXPECT_EQ(one.value(QStringLiteral("message")).toString(),
              QStringLiteral("listening http://0.0.0.0:%1 → %2").arg(a).arg(root + QStringLiteral("/www/blog")));
    EXPECT_FALSE(one.value(QStringLiteral("https")).toBool());

    // Turning the service off also stops the site that was started by hand. Starting a site is
    // then refused, but stopping one still succeeds even though it is already down.
    manager.setEnabled(false);
    EXPECT_FALSE(manager.startSite(QStringLiteral("one"), &error));
    EXPECT_EQ(error, QStringLiteral("service_stopped"));
    EXPECT_TRUE(manager.stopSite(QStringLiteral("one"), &error));
    EXPECT_EQ(manager.statusJson().value(QStringLiteral("message")).toString(), QStringLiteral("已停止，自定义站点不可访问"));
    EXPECT_EQ(manager.sitesJson().at(0).toObject().value(QStringLiteral("message")).toString(), QStringLiteral("stopped"));
    EXPECT_EQ(manager.sitesJson().at(1).toObject().value(QStringLiteral("message")).toString(), QStringLiteral("stopped"));
}

TEST_F(CustomSites, TakenPortFailsOneSiteAndTheFirewallGetsTheSavedPorts)
{
    // Port 0 lets the system choose a free port, and the socket keeps it until the end of the
    // test, so the site "held" cannot bind it at any point.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const quint16 free = freeTcpPort();
    CustomHttpManager manager;
    manager.setEnabled(true);
    QString error;
    // The save succeeds although one port is occupied by another socket: a failed listen is
    // recorded on that site and does not undo the save or keep "ok" from starting.
    ASSERT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("held"), holder.serverPort()), site(QStringLiteral("ok"), free)},
                                  &error));
    EXPECT_FALSE(manager.findSite(QStringLiteral("held"))->isRunning());
    // Only the prefix is compared, because the rest is the reason for the failure, whose wording
    // the test does not fix.
    EXPECT_TRUE(manager.findSite(QStringLiteral("held"))->message().startsWith(QStringLiteral("listen_failed: ")));
    EXPECT_TRUE(manager.findSite(QStringLiteral("ok"))->isRunning());
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] HTTP site held listen failed: ")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] HTTP site held: listen_failed: ")));
    // The holder still has the port, so a new attempt fails the same way, and this time the reason
    // is handed to the caller.
    EXPECT_FALSE(manager.startSite(QStringLiteral("held"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("listen_failed: "))) << error.toStdString();
    // The rules follow the saved list, not the sockets: the port that failed to open has its rule
    // too. A count of exactly 1 also catches duplicate rules. listenPorts() below likewise returns
    // both ports, in list order.
    for (quint16 port : {holder.serverPort(), free}) {
        const auto rules = platform::Firewall::findRules("LUMO Server TCP " + std::to_string(port));
        EXPECT_EQ(rules.size(), 1u) << port;
    }
    EXPECT_EQ(manager.listenPorts(), (QVector<quint16>{holder.serverPort(), free}));
}

TEST_F(CustomSites, ASiteServesItsFolder)
{
    write(QStringLiteral("www/blog/index.html"), "<h1>home</h1>");
    write(QStringLiteral("www/blog/files/a.txt"), "text");
    QTemporaryDir outside;
    {
        // The inner block closes the file, so its content is on disk before a request could try to
        // reach it through the link.
        QFile secret(outside.path() + QStringLiteral("/secret.txt"));
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
    }
    ASSERT_TRUE(QFile::link(outside.path(), root + QStringLiteral("/www/blog/out")));
    // With TLS on and no certificate, "inherit" serves plain HTTP.
    Config::root().insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}});
    CustomHttpManager manager;
    manager.setEnabled(true);
    QString error;
    const quint16 port = freeTcpPort();
    ASSERT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("blog"), port)}, &error)) << error.toStdString();
    ASSERT_TRUE(manager.findSite(QStringLiteral("blog"))->isRunning());

    Reply reply = fetch(port, httptest::get("/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, QByteArray("<h1>home</h1>"));
    EXPECT_EQ(reply.header(QStringLiteral("connection")), QStringLiteral("close"));
    // A folder without its final slash is redirected, since relative links in its page would
    // otherwise resolve against the parent folder. The folder has no index.html, so the address
    // with the slash gives a listing.
    reply = fetch(port, httptest::get("/files"));
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header(QStringLiteral("location")), QStringLiteral("/files/"));
    reply = fetch(port, httptest::get("/files/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("a.txt"));
    reply = fetch(port, httptest::get("/files/a.txt", QByteArray(), "HEAD"), true);
    EXPECT_EQ(reply.status, 200);
    // The length of "text", announced although a HEAD reply carries no body.
    EXPECT_EQ(reply.header(QStringLiteral("content-length")), QStringLiteral("4"));
    reply = fetch(port, httptest::get("/files/", QByteArray(), "OPTIONS"));
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.body.isEmpty());
    reply = fetch(port, httptest::get("/files/a.txt", "Content-Length: 0\r\n", "PUT"));
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header(QStringLiteral("allow")), QStringLiteral("GET, HEAD, OPTIONS"));
    // The link lies inside the site folder but leads out of it. The exact status is left open;
    // what matters is that the request does not succeed and the content does not appear.
    reply = fetch(port, httptest::get("/out/secret.txt"));
    EXPECT_NE(reply.status, 200);
    EXPECT_FALSE(reply.body.contains("secret"));
    reply = fetch(port, httptest::get("/missing.txt"));
    EXPECT_EQ(reply.status, 404);

    // A head is bound at 64 KiB, as on every other port.
    auto sized = [](int total) {
        // Pads one header so that the whole head, blank line included, is exactly total bytes
        // long. The fixed start takes 45 bytes and the end 4, so sized(65000) adds 64951 letters
        // and stays below 65536.
        QByteArray head = "GET /files/a.txt HTTP/1.1\r\nHost: nas\r\nX-Pad: ";
        const QByteArray tail = "\r\n\r\n";
        return head + QByteArray(total - head.size() - tail.size(), 'p') + tail;
    };
    reply = fetch(port, sized(65000));
    EXPECT_EQ(reply.status, 200);
    // Both sizes are over the limit, the second four times as large. The client must still receive
    // the complete error reply, even when it sends far more than the server accepts.
    for (const int size : {100000, 262144}) {
        reply = fetch(port, sized(size));
        EXPECT_EQ(reply.status, 400) << size;
        EXPECT_EQ(reply.body, QByteArray("{\"error\":\"headers_too_large\",\"ok\":false}")) << size;
    }
    reply = fetch(port, "NONSENSE\r\n\r\n");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, QByteArray("{\"error\":\"bad_request\",\"ok\":false}"));
}

// A folder listing links every entry by the bytes of its own name, percent-encoded: a name that
// is not UTF-8 ("caf\xe9.txt", a folder "d\xfc", one ending in a cut sequence) is listed and
// reached through its link as a UTF-8 one is, at the top and below. Every file is found by
// following the links alone.
TEST_F(CustomSites, AListingLinksEveryNameByItsOwnBytes)
{
    keepBytesInLocalNames(); // as the service reads every name
    // From here on paths are built as bytes and passed straight to mkdir and open, so the names on
    // disk are exactly those written here, valid UTF-8 or not.
    const QByteArray top = QFile::encodeName(root) + "/www/list";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(top)));
    const QList<QByteArray> folders = {"d\xfc", "sp ace", "\xc3\xa9t\xc3\xa9"};
    for (const QByteArray& folder : folders)
        ASSERT_EQ(::mkdir((top + '/' + folder).constData(), 0755), 0) << folder.toHex().constData();
    // Besides names that are not UTF-8, the list has characters with a meaning in URLs: an
    // unescaped "#" or "?" would cut the address short, and a bare "%" would be read as the start
    // of an escape.
    const QList<QByteArray> files = {"caf\xe9.txt", "plain.txt", "a b&c%.txt", "\xc3\xa9t\xc3\xa9.txt", "end\xc3",
                                     "d\xfc/inner\xe9.txt", "sp ace/x#y?.txt", "\xc3\xa9t\xc3\xa9/caf\xe9"};
    for (const QByteArray& name : files) {
        // O_EXCL makes the open fail if the name already exists, so two names that ended up as the
        // same file would be noticed here.
        const int fd = ::open((top + '/' + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name.toHex().constData();
        // The content repeats the file's own path in bytes, so a reply body alone tells which file
        // was served.
        const QByteArray content = "bytes of " + name;
        ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
        ::close(fd);
    }
    // A dot file stays out of the listing, as it always has.
    write(QStringLiteral("www/list/.hidden"), "hidden");
    CustomHttpManager manager;
    manager.setEnabled(true);
    QString error;
    const quint16 port = freeTcpPort();
    ASSERT_TRUE(manager.saveSites(QJsonArray{site(QStringLiteral("list"), port, QStringLiteral("www/list"))}, &error))
        << error.toStdString();

    // Matches only addresses without a question mark, so links that carry a query are not
    // followed.
    static const QRegularExpression kLink(QStringLiteral("<a href=\"([^\"?]+)\">"));
    QSet<QByteArray> reached;
    QList<QByteArray> pending = {"/"};
    while (!pending.isEmpty()) {
        const QByteArray address = pending.takeFirst();
        const Reply reply = fetch(port, httptest::get(address));
        // Each address after the first was taken from a listing, so any other status means that
        // the listing produced a link that does not work.
        ASSERT_EQ(reply.status, 200) << address.constData();
        // An address ending in a slash is a folder whose links are still to be read; any other is
        // a file, whose body is recorded.
        if (!address.endsWith('/')) {
            reached.insert(reply.body);
            continue;
        }
        const QString page = QString::fromUtf8(reply.body);
        for (auto it = kLink.globalMatch(page); it.hasNext();) {
            // The links are percent-encoded ASCII, so the conversion to Latin-1 loses nothing.
            const QByteArray link = it.next().captured(1).toLatin1();
            // Follows only links that lead further down, leaving out the parent, the page itself
            // and anything elsewhere. New addresses are thus always longer than the page they came
            // from, and the walk comes to an end.
            if (!link.endsWith("../") && link.startsWith(address) && link != address)
                pending.append(link);
        }
    }
    QSet<QByteArray> expected;
    for (const QByteArray& name : files)
        expected.insert("bytes of " + name);
    // Equal sets mean that no file was missed and nothing else was reached. A link to the dot file
    // would add its body "hidden" and fail here.
    EXPECT_EQ(reached, expected);
}

} // namespace
