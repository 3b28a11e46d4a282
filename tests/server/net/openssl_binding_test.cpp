#include "server/net/server_cert_check.h"

#include "platform/cert_store.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "cert_test_support.h"
#include "support/qt_gtest_print.h"
#include "support/service_process.h"
#include "support/temp_data_dir.h"

using namespace certtest;

namespace {

// The probe program copied into a folder of its own, with whatever the test puts beside it.
class ProbeFolder {
public:
    explicit ProbeFolder(const QString& dir) : dir_(dir)
    {
        QDir().mkpath(dir_);
        ok_ = QFile::copy(QStringLiteral(KOVA_BIN_DIR "/tls_check_probe"), program());
    }
    bool ok() const { return ok_; }
    const QString& dir() const { return dir_; }
    QString program() const { return dir_ + QStringLiteral("/tls_check_probe"); }

    bool addStub(const char* stub, const char* as)
    {
        return QFile::copy(QStringLiteral(KOVA_STUB_DIR "/libstub_%1.so").arg(QLatin1String(stub)),
                           dir_ + QLatin1Char('/') + QLatin1String(as));
    }

    // Everything the probe printed, standard output first.
    QString run(const QStringList& arguments) const
    {
        const ProgramResult result = runProgram(program(), arguments);
        return QString::fromUtf8(result.out + result.err);
    }

private:
    QString dir_;
    bool ok_ = false;
};

// `openssl s_server` on a free loopback port with the given certificate, key and chain.
class TestServer {
public:
    TestServer(const QString& cert, const QString& key, const QString& chain = QString())
    {
        for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
            port_ = freeTcpPort();
            QStringList arguments{QStringLiteral("s_server"), QStringLiteral("-accept"), QString::number(port_),
                                  QStringLiteral("-cert"), cert, QStringLiteral("-key"), key, QStringLiteral("-quiet"),
                                  QStringLiteral("-www")};
            if (!chain.isEmpty())
                arguments << QStringLiteral("-cert_chain") << chain;
            process_.kill();
            process_.waitForFinished();
            process_.start(QStringLiteral("openssl"), arguments);
            listening_ = QTest::qWaitFor(
                [&] {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, port_);
                    return probe.waitForConnected(200) || process_.state() == QProcess::NotRunning;
                },
                10000)
                && process_.state() == QProcess::Running;
        }
    }
    ~TestServer()
    {
        process_.kill();
        process_.waitForFinished();
    }
    bool listening() const { return listening_; }
    QString port() const { return QString::number(port_); }

private:
    QProcess process_;
    quint16 port_ = 0;
    bool listening_ = false;
};

class OpenSslBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ca_.ok());
        ASSERT_TRUE(ca_.issue(QStringLiteral("good"), QStringLiteral("/CN=localhost"), QStringLiteral("DNS:localhost")));
        ASSERT_TRUE(ca_.issue(QStringLiteral("expired"), QStringLiteral("/CN=localhost"), QStringLiteral("DNS:localhost"),
                              {QStringLiteral("20200101000000Z"), QStringLiteral("20210101000000Z")}));
    }

    void trustCaInMachineStore()
    {
        const QByteArray der = ca_.certificate().toDer();
        ASSERT_EQ(platform::CertStore::add("LocalMachine\\Root", der.toStdString()), 0u);
    }

    TempDataDir data_;
    TestCa ca_{data_.root() + QStringLiteral("/ca"), QStringLiteral("Home Test CA")};
    TestCa selfSigned_{data_.root() + QStringLiteral("/self"), QStringLiteral("localhost")};
};

TEST_F(OpenSslBindingTest, ServerChecksAcceptWhatEitherCheckTrusts)
{
    struct Case {
        const char* name;
        const char* leaf;       // of the test CA; empty: the self-signed certificate
        const char* trust;      // "machine", "cacert" or ""
        const char* host;
        const char* outcome;    // the probe's first line
        const char* warning;    // a log line, or ""
    };
    const std::vector<Case> cases = {
        {"CA in the machine's Root store", "good", "machine", "localhost", "verified", ""},
        {"CA only in cacert.pem beside the program", "good", "cacert", "localhost", "verified",
         "[WARN] HTTPS localhost: Windows 证书链校验未通过（无法建立到受信任根证书的证书链），已用内置根证书列表校验通过"},
        {"expired, otherwise sound", "expired", "machine", "localhost", "verified",
         "[WARN] HTTPS localhost: 证书时间校验未通过，请检查系统时间；证书链与域名有效，继续连接"},
        {"wrong name", "good", "machine", "nas.example.org", "refused: 证书与域名不匹配；hostname mismatch", ""},
        {"unknown CA", "good", "", "localhost", "refused: 无法建立到受信任根证书的证书链；unable to get local issuer certificate", ""},
        {"self-signed", "", "", "localhost", "refused: 根证书不受信任；self-signed certificate", ""},
    };
    for (const Case& c : cases) {
        TempDataDir machine; // a fresh simulated machine per case
        ProbeFolder probe(machine.root() + QStringLiteral("/program"));
        ASSERT_TRUE(probe.ok());
        if (QLatin1String(c.trust) == QLatin1String("machine"))
            trustCaInMachineStore();
        if (QLatin1String(c.trust) == QLatin1String("cacert")) {
            ASSERT_TRUE(QFile::copy(ca_.certPath(), probe.dir() + QStringLiteral("/cacert.pem")));
        }
        const bool own = *c.leaf == '\0';
        TestServer server(own ? selfSigned_.certPath() : ca_.leafCert(QLatin1String(c.leaf)),
                          own ? selfSigned_.keyPath() : ca_.leafKey(QLatin1String(c.leaf)));
        ASSERT_TRUE(server.listening()) << c.name;
        const QString output = probe.run({QStringLiteral("verify"), server.port(), QLatin1String(c.host)});
        const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.value(0), QString::fromUtf8(c.outcome)) << c.name << "\n" << output.toStdString();
        const bool warned = output.contains(QStringLiteral("[WARN] HTTPS"));
        if (*c.warning) {
            EXPECT_TRUE(output.contains(QString::fromUtf8(c.warning))) << c.name << "\n" << output.toStdString();
        } else {
            EXPECT_FALSE(warned) << c.name << "\n" << output.toStdString();
        }
    }
}

TEST_F(OpenSslBindingTest, LibrariesBesideTheProgramComeFirstAndAreChecked)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> stubs; // stub -> file name beside the program
        const char* garbage;                                    // a file of junk with this name, or ""
        const char* outcome;                                    // %1 = the program's folder
    };
    const std::vector<Case> cases = {
        {"the system's libraries", {}, "", "ok"},
        {"libssl without SSL_CTX_new", {{"ssl_no_ctx_new", "libssl.so.3"}}, "", "OpenSSL 3 运行库不完整（缺少 SSL_CTX_new）"},
        {"a 1.1 library set", {{"ssl_minimal", "libssl.so.3"}, {"crypto_v11", "libcrypto.so.3"}}, "",
         "%1 下的 libssl.so.3 不是 OpenSSL 3"},
        {"optional names missing", {{"ssl_minimal", "libssl.so.3"}, {"crypto_v3", "libcrypto.so.3"}}, "", "ok"},
        {"initialisation fails", {{"ssl_init_fails", "libssl.so.3"}, {"crypto_v3", "libcrypto.so.3"}}, "",
         "OpenSSL 3 初始化失败"},
        {"libcrypto that does not load", {}, "libcrypto.so.3", "缺少 OpenSSL 3 运行库 libcrypto.so.3（%1，Win32 193）"},
        {"libssl that does not load", {}, "libssl.so.3", "缺少 OpenSSL 3 运行库 libssl.so.3（%1，Win32 193）"},
    };
    int index = 0;
    for (const Case& c : cases) {
        ProbeFolder probe(data_.root() + QStringLiteral("/program%1").arg(index++));
        ASSERT_TRUE(probe.ok());
        for (const auto& [stub, as] : c.stubs)
            ASSERT_TRUE(probe.addStub(stub, as)) << c.name;
        if (*c.garbage) {
            ASSERT_TRUE(writeText(probe.dir() + QLatin1Char('/') + QLatin1String(c.garbage), "not a library")) << c.name;
        }
        const QString outcome = QStringLiteral("load: ") + QString::fromUtf8(c.outcome).replace(QStringLiteral("%1"), probe.dir());
        // A failed binding is tried afresh, and fails the same way, on the next call.
        EXPECT_EQ(probe.run({QStringLiteral("load")}), outcome + QLatin1Char('\n') + outcome + QLatin1Char('\n')) << c.name;
    }
}

TEST(WindowsChainErrorText, UnknownCodesShowTheirNumber)
{
    EXPECT_EQ(windowsChainErrorText(kTrustFail), QStringLiteral("Windows 证书校验错误 0x800b010b"));
    EXPECT_EQ(windowsChainErrorText(5), QStringLiteral("Windows 证书校验错误 0x00000005"));
}

} // namespace
