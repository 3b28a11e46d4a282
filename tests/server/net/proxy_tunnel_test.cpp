// Proxy choice and CONNECT tunnels: the parsing rules as tables, the machine's proxy settings
// in their order, and real tunnels through a recording stand-in and tinyproxy. The target name
// resolves to loopback through a hosts file bound over /etc/hosts in a mount namespace of the
// test's own.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "platform/machine_state.h"
#include "stand_ins.h"
#include "support/free_port.h"
#include "server/net/https_client.h"
#include "server/net/proxy_tunnel.h"
#include "server/net/tcp_connect.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"

#include <sched.h>
#include <sys/mount.h>

namespace {

const QString kAgent = QStringLiteral("KOVA-Test/1");
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};

QString describe(const ProxyList& list)
{
    QStringList parts;
    for (const ProxyCandidate& candidate : list)
        parts << QStringLiteral("%1|%2").arg(QString::fromLatin1(candidate.host)).arg(candidate.port);
    return parts.join(QLatin1Char(' '));
}

TEST(ProxyParsing, OneAddressGivesItsHostAndPort)
{
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"proxy.lan:3128", true, "proxy.lan", 3128},
        {"  HTTP://user:secret@proxy.lan:8080/path  ", true, "proxy.lan", 8080},
        {"https://proxy.lan", true, "proxy.lan", 80},
        {"[fd00::1]:3128", true, "fd00::1", 3128},
        {"[fd00::1]", true, "fd00::1", 80},
        {"fd00::1", true, "fd00::1", 80},
        {"[fd00::1", false, "", 0},
        {"proxy.lan:abc", false, "", 0},
        {"proxy.lan:0", false, "", 0},
        {":3128", true, ":3128", 80},
        {"user@", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        ProxyCandidate candidate;
        EXPECT_EQ(parseProxyHostPort(QString::fromUtf8(c.text), &candidate), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(candidate.host, QByteArray(c.host)) << c.text;
            EXPECT_EQ(candidate.port, c.port) << c.text;
        }
    }
}

TEST(ProxyParsing, MachineListsPutHttpsFirstThenPlainThenHttp)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"http=h:1;plain:2 https=s:3", "s|3 plain|2 h|1"},
        {"ftp=f:21;socks=s:1080;  ;a:1", "a|1"},
        {"HTTPS=s:3;https=t", "s|3 t|80"},
        {"bad:xx;good:8", "good|8"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(parseProxyList(QString::fromUtf8(c.text))), QString::fromUtf8(c.expected)) << c.text;
}

TEST(ProxyParsing, BypassListsMatchAsTheirEntriesSay)
{
    const QString env = QStringLiteral("[,\\s]+");
    const QString machine = QStringLiteral("[;\\s]+");
    const struct {
        const char* host;
        const char* list;
        bool machineList;
        bool matches;
    } cases[] = {
        {"example.com", ".example.com", false, true},
        {"a.example.com", ".example.com", false, true},
        {"badexample.com", ".example.com", false, false},
        {"example.com", "example.com", false, true},
        {"www.example.com", "example.com", false, true},
        {"wwwexample.com", "example.com", false, false},
        {"anything.org", "foo, *", false, true},
        {"nas", "<local>", true, true},
        {"nas.lan", "<local>", true, false},
        {"files.lan", "*.LAN", true, true},
        {"files.lan", "http://files.lan", true, true},
        {"files.lan", "foo;bar", true, false},
        {"files.lan", "", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostMatchesBypassList(QString::fromUtf8(c.host), QString::fromUtf8(c.list), c.machineList ? machine : env),
                  c.matches)
            << c.host << " / " << c.list;
}

class ProxyResolutionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kProxyVariables)
            qunsetenv(name);
        clearProxyCacheForTests();
    }
    void TearDown() override
    {
        for (const char* name : kProxyVariables)
            qunsetenv(name);
        clearProxyCacheForTests();
    }
    static void setMachineProxy(const nlohmann::json& section)
    {
        platform::MachineState::update([&](nlohmann::json& state) {
            state["proxy"] = section;
            return true;
        });
    }
    static QString resolved(const char* url) { return describe(resolveProxies(QUrl(QString::fromUtf8(url)))); }

    TempSystemDrive drive_;
};

TEST_F(ProxyResolutionTest, EnvironmentComesFirstAndLocalTargetsGoDirect)
{
    qputenv("HTTPS_PROXY", "http://user@/");
    qputenv("ALL_PROXY", "http://fallback.lan:3128");
    EXPECT_EQ(resolved("https://updates.example.test/m.json"), QStringLiteral("fallback.lan|3128"));
    for (const char* local : {"https://localhost:9/", "https://127.0.0.1/", "https://[::1]/", "https://127.0.0.5/"})
        EXPECT_EQ(resolved(local), QString()) << local;
    qputenv("no_proxy", ".example.test");
    EXPECT_EQ(resolved("https://updates.example.test/m.json"), QString());
    qputenv("NO_PROXY", "other.test");
    EXPECT_EQ(resolved("https://updates.example.test/m.json"), QStringLiteral("fallback.lan|3128"));
}

TEST_F(ProxyResolutionTest, MachineSettingsAreTriedInTheirOrder)
{
    const struct {
        const char* name;
        nlohmann::json section;
        const char* expected;
    } cases[] = {
        {"user setting", {{"ieConfig", {{"proxy", "https=ie:1"}, {"proxyBypass", ""}}}, {"defaultConfig", {{"accessType", 3}, {"proxy", "def:3"}}}}, "ie|1"},
        {"discovery", {{"ieConfig", {{"autoDetect", true}}}, {"autoProxy", {{"proxy", "auto:2"}}}, {"defaultConfig", {{"accessType", 3}, {"proxy", "def:3"}}}}, "auto|2"},
        {"script", {{"ieConfig", {{"autoConfigUrl", "http://wpad/x.pac"}}}, {"autoProxy", {{"proxy", "pac:4"}}}}, "pac|4"},
        {"no discovery asked", {{"ieConfig", {{"autoDetect", false}}}, {"autoProxy", {{"proxy", "auto:2"}}}}, ""},
        {"discovery call fails", {{"ieConfig", {{"autoDetect", true}}}, {"defaultConfig", {{"accessType", 3}, {"proxy", "def:3"}}}}, "def|3"},
        {"user call fails", {{"defaultConfig", {{"accessType", 3}, {"proxy", "def:3"}}}}, "def|3"},
        {"default not named", {{"defaultConfig", {{"accessType", 1}, {"proxy", "def:3"}}}}, ""},
        {"user bypass", {{"ieConfig", {{"proxy", "ie:1"}, {"proxyBypass", "*.example.test"}}}}, ""},
        {"discovery bypass wins", {{"ieConfig", {{"autoDetect", true}, {"proxyBypass", "nothing"}}}, {"autoProxy", {{"proxy", "auto:2"}, {"bypass", "<local>;updates.example.test"}}}}, ""},
        {"default bypass replaces", {{"ieConfig", {{"proxyBypass", "updates.example.test"}}}, {"defaultConfig", {{"accessType", 3}, {"proxy", "def:3"}, {"bypass", ""}}}}, "def|3"},
    };
    for (const auto& c : cases) {
        setMachineProxy(c.section);
        EXPECT_EQ(resolved("https://updates.example.test/m.json"), QString::fromUtf8(c.expected)) << c.name;
    }
}

TEST_F(ProxyResolutionTest, TheDecisionIsKeptPerHost)
{
    LogCapture log;
    qputenv("HTTPS_PROXY", "first.lan:1");
    EXPECT_EQ(describe(cachedProxiesFor(QUrl(QStringLiteral("https://Updates.Example.Test/a")))), QStringLiteral("first.lan|1"));
    qputenv("HTTPS_PROXY", "second.lan:2");
    EXPECT_EQ(describe(cachedProxiesFor(QUrl(QStringLiteral("https://updates.example.test/b")))), QStringLiteral("first.lan|1"));
    EXPECT_EQ(describe(cachedProxiesFor(QUrl(QStringLiteral("https://other.example.test/")))), QStringLiteral("second.lan|2"));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("HTTPS updates.example.test via proxy first.lan:1")));
}

// The tunnels: a name that only this test's hosts file knows, so that no proxy rule treats it as local.
class ProxyTunnelTest : public ProxyResolutionTest {
protected:
    void SetUp() override
    {
        ProxyResolutionTest::SetUp();
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "needs root for a mount namespace of its own";
        hosts_ = trust_.data().dataPath(QStringLiteral("hosts"));
        ASSERT_TRUE(certtest::writeText(hosts_, "127.0.0.1 localhost\n127.0.0.1 updates.example.test\n"));
        ASSERT_EQ(::mount(hosts_.toLocal8Bit().constData(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        ASSERT_TRUE(trust_.ok());
        server_ = std::make_unique<standin::HttpsStandIn>(trust_.certPath(), trust_.keyPath(),
                                                          [](standin::TlsConnection& connection, const QByteArray&) {
                                                              connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
                                                          });
    }
    void TearDown() override
    {
        ::umount("/etc/hosts");
        ProxyResolutionTest::TearDown();
    }
    QUrl target() const { return QUrl(QStringLiteral("https://updates.example.test:%1/m.json").arg(server_->port())); }

    nettest::TrustedCa trust_;
    QString hosts_;
    std::unique_ptr<standin::HttpsStandIn> server_;
};

TEST_F(ProxyTunnelTest, TheClientTunnelsThroughTheProxyWithExactlyThisConnect)
{
    standin::ProxyStandIn proxy(200, server_->port());
    qputenv("HTTPS_PROXY", QByteArray("http://someone:secret@127.0.0.1:") + QByteArray::number(proxy.port()) + "/");
    const HttpResult result = httpsGetSimple(target(), kAgent, 20000);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.body, QByteArray("hi"));
    const QByteArray authority = "updates.example.test:" + QByteArray::number(server_->port());
    ASSERT_EQ(proxy.heads().size(), 1);
    EXPECT_EQ(proxy.heads().first(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority
                                         + "\r\nUser-Agent: KOVA-Test/1\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST_F(ProxyTunnelTest, AProxyAskingForCredentialsIsSkippedForADirectConnection)
{
    standin::ProxyStandIn proxy(407, 0);
    qputenv("HTTPS_PROXY", QByteArray("127.0.0.1:") + QByteArray::number(proxy.port()));
    LogCapture log;
    const HttpResult result = httpsGetSimple(target(), kAgent, 20000);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("HTTPS updates.example.test: 代理 127.0.0.1:%1 代理服务器要求身份验证；已改为直接连接")
                                        .arg(proxy.port())))
        << log.text().toStdString();

    // A refusing proxy and a closed target: every reason, joined.
    standin::ProxyStandIn refusing(403, 0);
    clearProxyCacheForTests();
    qputenv("HTTPS_PROXY", QByteArray("127.0.0.1:") + QByteArray::number(refusing.port()));
    const quint16 closedPort = quint16(testports::freeTcpPort());
    const HttpResult failed = httpsGetSimple(QUrl(QStringLiteral("https://updates.example.test:%1/").arg(closedPort)), kAgent, 20000);
    EXPECT_EQ(failed.error, QStringLiteral("代理 127.0.0.1:%1 代理服务器拒绝连接（HTTP 403）；无法连接 updates.example.test:%2（连接被拒绝）")
                                .arg(refusing.port())
                                .arg(closedPort));
}

TEST_F(ProxyTunnelTest, AnIpv6TargetIsBracketedInTheConnectLine)
{
    standin::ProxyStandIn proxy(407, 0);
    QString error;
    const int socket = connectTcp("127.0.0.1", proxy.port(), 20000, &error);
    ASSERT_NE(socket, kInvalidSocket) << error.toStdString();
    EXPECT_FALSE(proxyConnectTunnel(socket, "fd00::5", 8443, kAgent, 20000, &error));
    closeSocket(socket);
    EXPECT_EQ(error, QStringLiteral("代理服务器要求身份验证"));
    ASSERT_EQ(proxy.heads().size(), 1);
    EXPECT_TRUE(proxy.heads().first().startsWith("CONNECT [fd00::5]:8443 HTTP/1.1\r\nHost: [fd00::5]:8443\r\n"));
}

TEST_F(ProxyTunnelTest, TinyproxyCarriesTheTunnel)
{
    if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    quint16 port = 0;
    ::close(standin::listenOn("127.0.0.1", &port));
    const QString config = trust_.data().dataPath(QStringLiteral("tinyproxy.conf"));
    ASSERT_TRUE(certtest::writeText(config, QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n"
                                                           "MaxClients 4\nLogLevel Critical\n")
                                                .arg(port)
                                                .toUtf8()));
    QProcess tinyproxy;
    tinyproxy.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config});
    ASSERT_TRUE(tinyproxy.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [port] {
            QString ignored;
            const int probe = connectTcp("127.0.0.1", port, 3000, &ignored);
            closeSocket(probe);
            return probe != kInvalidSocket;
        },
        10000));
    qputenv("HTTPS_PROXY", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
    LogCapture log;
    const HttpResult result = httpsGetSimple(target(), kAgent, 20000);
    tinyproxy.terminate();
    tinyproxy.waitForFinished(5000);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.body, QByteArray("hi"));
    EXPECT_FALSE(log.text().contains(QStringLiteral("已改为直接连接"))) << log.text().toStdString();
}

} // namespace
