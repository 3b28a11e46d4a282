// The DuckDNS service against loopback stand-ins for the DuckDNS endpoint and the IP echo, and
// its certificate job against a small ACME stand-in and against pebble, a real ACME test CA.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThreadPool>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stand_ins.h"
#include "common/config.h"
#include "common/paths.h"
#include "server/net/acme_client.h"
#include "server/net/cert_manager.h"
#include "server/net/duckdns_service.h"
#include "server/net/tcp_connect.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"

namespace {

QByteArray plainAnswer(const QByteArray& status, const QByteArray& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

// The query of a recorded request line, decoded, as "key=value&...".
QString queryOf(const QByteArray& request)
{
    // The second word of the request line is the target, so "GET /update?domains=home HTTP/1.1"
    // yields "/update?domains=home". A dummy scheme and host are put in front only so that QUrl
    // can parse it. A request without a second word ends as an empty query, not as an out-of-range
    // access.
    const QUrl url(QStringLiteral("https://x") + QString::fromLatin1(request.split(' ').value(1)));
    return QUrlQuery(url).toString(QUrl::FullyDecoded);
}

class DuckDnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(trust_.ok());
        Config::root() = Config::builtinDefaults();
        CertManager::instance().loadFromDisk(); // nothing there yet: clears what an earlier case loaded
        // The handler captures this and reads duckAnswer_ at each request, so a test can change
        // the answer while the server is already running.
        duckdns_ = std::make_unique<standin::HttpsStandIn>(
            trust_.certPath(), trust_.keyPath(), [this](standin::TlsConnection& connection, const QByteArray&) {
                connection.send(plainAnswer("200 OK", duckAnswer_));
            });
        echo_ = std::make_unique<standin::HttpsStandIn>(
            trust_.certPath(), trust_.keyPath(), [this](standin::TlsConnection& connection, const QByteArray&) {
                connection.send(echoAnswer_);
            });
        qputenv("KOVA_DUCKDNS_URL", QStringLiteral("https://localhost:%1").arg(duckdns_->port()).toUtf8());
        qputenv("KOVA_IPECHO_URL", QStringLiteral("https://localhost:%1").arg(echo_->port()).toUtf8());
    }
    void TearDown() override
    {
        qunsetenv("KOVA_DUCKDNS_URL");
        qunsetenv("KOVA_IPECHO_URL");
    }
    // Replaces both sections whole, so nothing from an earlier configure() call survives. The
    // duckdns object is stored exactly as given, without defaults, which lets a test leave a key
    // out on purpose.
    void configure(const QJsonObject& duckdns, const QJsonObject& tls = QJsonObject())
    {
        Config::root().insert(QStringLiteral("duckdns"), duckdns);
        // The tls section starts from the built-in defaults and the given keys overwrite them. A
        // call without a tls argument therefore also drops a provider set by the call before.
        QJsonObject merged = Config::tlsSection(Config::builtinDefaults());
        for (auto it = tls.begin(); it != tls.end(); ++it)
            merged.insert(it.key(), it.value());
        Config::root().insert(QStringLiteral("tls"), merged);
    }
    // Covers every request since SetUp, oldest first; callers that need only the new ones compare
    // counts.
    QStringList duckQueries() const
    {
        QStringList queries;
        for (const QByteArray& request : duckdns_->requests())
            queries << queryOf(request);
        return queries;
    }

    nettest::TrustedCa trust_;
    // Only the body; the handler wraps it as a 200 answer. echoAnswer_ below is a complete HTTP
    // answer instead, because a test has to change its status line too.
    QByteArray duckAnswer_ = "OK";
    QByteArray echoAnswer_ = plainAnswer("200 OK", "203.0.113.7\n");
    std::unique_ptr<standin::HttpsStandIn> duckdns_;
    std::unique_ptr<standin::HttpsStandIn> echo_;
};

// The blanks and capitals are deliberate: tests expect the domain to come out as
// "home.duckdns.org" in messages and as the label "home" in queries.
const QJsonObject kHome{{QStringLiteral("enabled"), true},
                        {QStringLiteral("domain"), QStringLiteral("  Home.DuckDNS.org ")},
                        {QStringLiteral("token"), QStringLiteral("t0k")}};

TEST_F(DuckDnsTest, AddressUpdatesReportTheirOutcome)
{
    // Each row pairs a configuration and two server answers with the expected result. A failed
    // echo is no failure of the update: the ip parameter is left out, the message says "(auto)"
    // and no public address is reported. A refusal is a failure even though HTTP says 200, and the
    // address the echo gave is not reported then. A disabled section counts as success, while a
    // name without a dot fails; neither sends a request.
    const struct {
        const char* name;
        QJsonObject duckdns;
        QByteArray duckAnswer;
        bool echoWorks;
        bool ok;
        const char* message;
        const char* query; // empty: no request
        const char* publicIp;
    } cases[] = {
        {"multi-line OK", kHome, "OK\n203.0.113.7\n\nUPDATED", true, true, "OK home.duckdns.org -> 203.0.113.7",
         "domains=home&token=t0k&verbose=true&ip=203.0.113.7", "203.0.113.7"},
        {"echo fails", kHome, "OK", false, true, "OK home.duckdns.org -> (auto)", "domains=home&token=t0k&verbose=true", ""},
        {"refused", kHome, "KO", true, false, "duckdns_ko: KO", "domains=home&token=t0k&verbose=true&ip=203.0.113.7", ""},
        {"no dot in the name", QJsonObject{{QStringLiteral("domain"), QStringLiteral("home")}, {QStringLiteral("token"), QStringLiteral("t")}},
         "OK", true, false, "missing domain or token (set duckdns.token or data/duckdns.token)", "", ""},
        {"disabled", QJsonObject{{QStringLiteral("enabled"), false}}, "OK", true, true, "disabled", "", ""},
    };
    for (const auto& c : cases) {
        configure(c.duckdns);
        duckAnswer_ = c.duckAnswer;
        // A 404 makes the echo fail by its status, with the server still reachable.
        echoAnswer_ = c.echoWorks ? plainAnswer("200 OK", "203.0.113.7\n") : plainAnswer("404 Not Found", "");
        const int before = duckdns_->requests().size();
        LogCapture log;
        // A fresh service per row keeps the last message and last address of one row from showing
        // up in the next.
        DuckDnsService service;
        QString error;
        EXPECT_EQ(service.runDdnsUpdate(&error), c.ok) << c.name;
        const QJsonObject status = service.statusJson();
        EXPECT_EQ(status.value(QStringLiteral("lastDdnsMessage")).toString(), QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(status.value(QStringLiteral("lastPublicIp")).toString(), QString::fromUtf8(c.publicIp)) << c.name;
        if (*c.query) {
            // This has to be fatal: last() below would be read from an empty list if the request
            // had never arrived.
            ASSERT_EQ(duckdns_->requests().size(), before + 1) << c.name;
            EXPECT_EQ(queryOf(duckdns_->requests().last()), QString::fromUtf8(c.query)) << c.name;
            EXPECT_TRUE(duckdns_->requests().last().contains("\r\nUser-Agent: LUMO-Server/0.1\r\n")) << c.name;
        } else {
            EXPECT_EQ(duckdns_->requests().size(), before) << c.name;
        }
        // The warning is expected only for a row that reached DuckDNS and was turned down. The row
        // with the unusable name also fails, but its log is not checked here.
        if (!c.ok && *c.query) {
            EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("DuckDNS update failed: ") + QString::fromUtf8(c.message))) << c.name;
        }
        if (c.ok && *c.query) {
            EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("DuckDNS IP updated for home.duckdns.org"))) << c.name;
        }
    }
}

TEST_F(DuckDnsTest, NamesAreCheckedAndCutToTheirLabel)
{
    // A name needs a dot, with "localhost" in any case as the exception. Address literals pass as
    // well, so "fd00::1" is usable without a dot, but the unspecified addresses and the broadcast
    // address do not.
    const struct {
        const char* text;
        bool usable;
    } names[] = {{"", false}, {"LocalHost", true}, {"home", false}, {"nas.example.org", true}, {"192.168.1.2", true},
                 {"0.0.0.0", false}, {"::", false}, {"255.255.255.255", false}, {"fd00::1", true}};
    for (const auto& c : names)
        EXPECT_EQ(isUsableHostName(QString::fromUtf8(c.text)), c.usable) << c.text;
    // Only the duckdns.org suffix is cut off, after trimming and lower-casing. A name under
    // another domain is returned in full.
    EXPECT_EQ(duckDnsDomainLabel(QStringLiteral(" Home.DuckDNS.org ")), QStringLiteral("home"));
    EXPECT_EQ(duckDnsDomainLabel(QStringLiteral("home")), QStringLiteral("home"));
    EXPECT_EQ(duckDnsDomainLabel(QStringLiteral("home.example.org")), QStringLiteral("home.example.org"));

    // The DuckDNS name "home" has no dot, so the common name is tried next; "KOVA-Home" has none
    // either and the result is empty.
    configure(QJsonObject{{QStringLiteral("domain"), QStringLiteral("home")}}, QJsonObject{{QStringLiteral("commonName"), QStringLiteral("KOVA-Home")}});
    EXPECT_EQ(certificateDomain(), QString());
    // With a usable common name the fallback succeeds, and the result is trimmed and lower-cased.
    configure(QJsonObject{{QStringLiteral("domain"), QStringLiteral("home")}}, QJsonObject{{QStringLiteral("commonName"), QStringLiteral(" NAS.Example.org")}});
    EXPECT_EQ(certificateDomain(), QStringLiteral("nas.example.org"));
    // A usable DuckDNS name is taken as the full host name, not as its label.
    configure(kHome);
    EXPECT_EQ(certificateDomain(), QStringLiteral("home.duckdns.org"));

    // The token file stands in for a blank configured token.
    configure(QJsonObject{{QStringLiteral("token"), QStringLiteral("  ")}});
    // A token of blanks counts as no token, and as long as the file is absent the result is empty.
    EXPECT_EQ(duckDnsToken(), QString());
    ASSERT_TRUE(certtest::writeText(dataDir() + QStringLiteral("/duckdns.token"), " from-file \n"));
    // The blanks and the line break around the file's text are stripped, so a token saved with a
    // trailing newline works.
    EXPECT_EQ(duckDnsToken(), QStringLiteral("from-file"));
}

TEST_F(DuckDnsTest, TimersFollowTheSettingsAndUpdatesFromTheQtThreadReturnAtOnce)
{
    // Zero is raised to the smallest interval: one minute (60000 ms) for address updates and one
    // hour (3600000 ms) for certificate checks.
    configure(QJsonObject{{QStringLiteral("updateIntervalMinutes"), 0}},
              QJsonObject{{QStringLiteral("renewCheckHours"), 0}, {QStringLiteral("provider"), QStringLiteral("letsencrypt")}});
    DuckDnsService service;
    service.start();
    EXPECT_TRUE(service.ddnsTimerActive()); // a section without "enabled" updates
    EXPECT_TRUE(service.certTimerActive());
    EXPECT_EQ(service.ddnsIntervalMs(), 60000);
    EXPECT_EQ(service.certIntervalMs(), 3600000);
    // 100000 minutes are 6000000000 ms, more than an int holds, so the interval must stop at
    // INT_MAX instead of wrapping round. This call also puts the tls section back to its defaults,
    // so the letsencrypt provider is gone and the certificate timer must stop on reload().
    configure(QJsonObject{{QStringLiteral("enabled"), false}, {QStringLiteral("updateIntervalMinutes"), 100000}});
    service.reload();
    EXPECT_FALSE(service.ddnsTimerActive());
    EXPECT_FALSE(service.certTimerActive());
    EXPECT_EQ(service.ddnsIntervalMs(), INT_MAX);
    service.stop();

    QString message = QStringLiteral("untouched");
    // On the Qt thread true means only that the update was accepted, not that it succeeded. The
    // message stays untouched because the outcome is not known yet.
    EXPECT_TRUE(service.updateNow(&message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    // The update may still be running in the pool, so it has to end before the service and the
    // fixture are destroyed.
    QThreadPool::globalInstance()->waitForDone();
}

TEST_F(DuckDnsTest, CertificateChecksFallBackToATemporarySelfSignedCertificate)
{
    DuckDnsService service;
    // The spy watches all three checks, so its count of 1 further down also proves that the first
    // two did not signal a new certificate.
    QSignalSpy ready(&service, &DuckDnsService::certificateReady);
    configure(kHome, QJsonObject{{QStringLiteral("provider"), QStringLiteral("selfsigned")}});
    // A check with nothing to do returns true; the reason is found only in the status message.
    EXPECT_TRUE(service.checkCertificate(false));
    EXPECT_EQ(service.statusJson().value(QStringLiteral("lastCertMessage")).toString(), QStringLiteral("provider_not_letsencrypt"));
    configure(kHome, QJsonObject{{QStringLiteral("enabled"), false}});
    EXPECT_TRUE(service.checkCertificate(false));
    EXPECT_EQ(service.statusJson().value(QStringLiteral("lastCertMessage")).toString(), QStringLiteral("tls_disabled"));

    // There is a domain but neither a configured token nor a token file, so the job fails before
    // it can ask for anything.
    configure(QJsonObject{{QStringLiteral("domain"), QStringLiteral("home.duckdns.org")}},
              QJsonObject{{QStringLiteral("provider"), QStringLiteral("letsencrypt")}});
    QString error;
    EXPECT_FALSE(service.checkCertificate(false, &error));
    // The caller gets the bare error, while the status message adds that a temporary certificate
    // was put in place.
    EXPECT_EQ(error, QStringLiteral("missing domain or DuckDNS token"));
    EXPECT_EQ(service.statusJson().value(QStringLiteral("lastCertMessage")).toString(),
              QStringLiteral("missing domain or DuckDNS token; temporary self-signed installed"));
    // SetUp emptied the manager, so being ready here comes from the fallback. The check returned
    // false all the same: a fallback is not a success.
    EXPECT_TRUE(CertManager::instance().ready());
    EXPECT_EQ(ready.count(), 1);
    EXPECT_TRUE(duckdns_->requests().isEmpty());
}

TEST_F(DuckDnsTest, AFailedIssuanceIsLoggedAndLeavesAFallback)
{
    // A directory without newOrder ends the run before DNS is touched.
    standin::HttpsStandIn acme(trust_.certPath(), trust_.keyPath(), [](standin::TlsConnection& connection, const QByteArray&) {
        // The same body answers any path and names newNonce and newAccount but no newOrder, so the
        // directory is readable yet not usable.
        const QByteArray body = R"({"newNonce":"https://localhost/n","newAccount":"https://localhost/a"})";
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nReplay-Nonce: n1\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    });
    // The token and domain are valid here, which takes the job past the check for missing settings
    // and on to the ACME server.
    configure(kHome, QJsonObject{{QStringLiteral("provider"), QStringLiteral("letsencrypt")},
                                 {QStringLiteral("acmeDirectory"), QStringLiteral("https://localhost:%1/dir").arg(acme.port())}});
    LogCapture log;
    DuckDnsService service;
    QString error;
    EXPECT_FALSE(service.checkCertificate(true, &error));
    EXPECT_EQ(error, QStringLiteral("directory_missing_urls"));
    EXPECT_EQ(service.statusJson().value(QStringLiteral("lastCertMessage")).toString(),
              QStringLiteral("directory_missing_urls; temporary self-signed installed"));
    EXPECT_TRUE(log.hasLine("ERROR", QStringLiteral("Let's Encrypt failed: directory_missing_urls")));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Requesting Let's Encrypt certificate for home.duckdns.org")));
    // No TXT record was set, so there is none to clear either.
    EXPECT_TRUE(duckdns_->requests().isEmpty());
    // The account key is already on disk although the run failed at the directory.
    EXPECT_TRUE(QFileInfo(acmeAccountKeyPath()).size() > 0);
}

TEST_F(DuckDnsTest, OneCertificateJobRunsAtATimeAndAStopCutsItsWaitsShort)
{
    // An ACME directory that never answers: the job waits in its first request.
    standin::HttpsStandIn silent(trust_.certPath(), trust_.keyPath(),
                                 [](standin::TlsConnection& connection, const QByteArray&) { connection.stall(120000); });
    configure(kHome, QJsonObject{{QStringLiteral("provider"), QStringLiteral("letsencrypt")},
                                 {QStringLiteral("acmeDirectory"), QStringLiteral("https://localhost:%1/dir").arg(silent.port())}});
    DuckDnsService service;
    service.start();
    EXPECT_TRUE(service.requestCertificate(true));
    // The recorded request shows that the job has reached its network wait; stopping earlier would
    // not test the interruption. qWaitFor keeps the event loop running meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requests().size() == 1; }, 30000));
    EXPECT_TRUE(service.certificateJobRunning());
    // Asking again while a job runs is accepted with true but starts nothing, as the request count
    // of 1 at the end confirms.
    EXPECT_TRUE(service.requestCertificate(true));
    QString error;
    // The direct call cannot report a result of its own while another job runs, so it returns
    // false at once with an error instead of waiting.
    EXPECT_FALSE(service.checkCertificate(true, &error));
    EXPECT_EQ(error, QStringLiteral("certificate_job_running"));

    service.stop();
    // The pool must drain within five seconds although the server is still holding the connection
    // open.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
    EXPECT_FALSE(service.certificateJobRunning());
    EXPECT_EQ(silent.requests().size(), 1);
}

TEST(AcmeSigning, TheThumbprintAndSignatureAreThoseOfTheAccountKey)
{
    TempDataDir data;
    const QString key = data.dataPath(QStringLiteral("account.key"));
    ASSERT_TRUE(ensureRsaKey(key, 2048));
    QJsonObject jwk;
    ASSERT_TRUE(accountJwk(key, &jwk));
    EXPECT_EQ(jwk.value(QStringLiteral("e")).toString(), QStringLiteral("AQAB"));
    // A 2048-bit modulus is 2048 / 8 = 256 bytes. Decoding first matters, since the base64url text
    // is longer than the number it carries.
    EXPECT_EQ(QByteArray::fromBase64(jwk.value(QStringLiteral("n")).toString().toLatin1(), QByteArray::Base64UrlEncoding).size(), 256);
    // A SHA-256 digest has 32 bytes, that is 256 bits; at 6 bits per character this makes 43
    // characters without padding.
    EXPECT_EQ(jwkThumbprint(jwk).size(), 43);
    const QByteArray signature = opensslSign(key, "protected.payload");
    // An RSA signature is as long as the modulus, so it is 256 bytes here too.
    EXPECT_EQ(QByteArray::fromBase64(signature, QByteArray::Base64UrlEncoding).size(), 256);
    // JWS wants base64url without padding, so the characters of plain base64 and the "=" sign must
    // not appear.
    EXPECT_FALSE(signature.contains('=') || signature.contains('+') || signature.contains('/'));
    QString error;
    // A missing key file is reported through the error text with a fixed prefix; what follows
    // comes from the tool and is not compared.
    EXPECT_FALSE(accountJwk(data.dataPath(QStringLiteral("missing.key")), &jwk, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("openssl_failed: "))) << error.toStdString();
}

// pebble on free ports with a listener certificate from the test CA; every challenge passes.
class PebbleTest : public DuckDnsTest {
protected:
    void SetUp() override
    {
        // The check comes before any set-up, so a machine without pebble skips these tests instead
        // of failing them.
        if (QStandardPaths::findExecutable(QStringLiteral("pebble")).isEmpty())
            GTEST_SKIP() << "pebble is not installed";
        DuckDnsTest::SetUp();
        // Each port starts at 0 and is filled in by listenOn; the socket is closed at once so that
        // pebble can bind the number itself.
        quint16 ports[4] = {};
        for (quint16& port : ports)
            ::close(standin::listenOn("127.0.0.1", &port));
        port_ = ports[0];
        const QString config = trust_.data().dataPath(QStringLiteral("pebble.json"));
        // The CA's own listener uses the fixture's certificate, because the client under test
        // verifies the ACME server like any other HTTPS server.
        const QJsonObject settings{{QStringLiteral("pebble"),
                                    QJsonObject{{QStringLiteral("listenAddress"), QStringLiteral("127.0.0.1:%1").arg(ports[0])},
                                                {QStringLiteral("managementListenAddress"), QStringLiteral("127.0.0.1:%1").arg(ports[1])},
                                                {QStringLiteral("certificate"), trust_.certPath()},
                                                {QStringLiteral("privateKey"), trust_.keyPath()},
                                                {QStringLiteral("httpPort"), ports[2]},
                                                {QStringLiteral("tlsPort"), ports[3]},
                                                {QStringLiteral("ocspResponderURL"), QString()},
                                                {QStringLiteral("externalAccountBindingRequired"), false}}}};
        ASSERT_TRUE(certtest::writeText(config, QJsonDocument(settings).toJson()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PEBBLE_VA_ALWAYS_VALID"), QStringLiteral("1"));
        // Pebble normally turns down a share of good nonces to exercise its clients; 0 switches
        // this off and keeps the run repeatable.
        environment.insert(QStringLiteral("PEBBLE_WFE_NONCEREJECT"), QStringLiteral("0"));
        // Drops the random delay pebble puts before a validation, which would only slow the test.
        environment.insert(QStringLiteral("PEBBLE_VA_NOSLEEP"), QStringLiteral("1"));
        // A CA hands back an authorization it still holds as valid (Let's Encrypt for 30 days):
        // pebble always does here, so the second issuance must go through without a challenge.
        environment.insert(QStringLiteral("PEBBLE_AUTHZREUSE"), QStringLiteral("100"));
        pebble_.setProcessEnvironment(environment);
        // Merged output lets one readAll() put everything pebble printed into the failure message
        // of a test.
        pebble_.setProcessChannelMode(QProcess::MergedChannels);
        pebble_.start(QStringLiteral("pebble"), {QStringLiteral("-config"), config});
        ASSERT_TRUE(pebble_.waitForStarted(10000));
        // A started process is not yet a listening one, so the port is probed until a connection
        // succeeds, for at most 30 seconds.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                QString ignored;
                const int probe = connectTcp("127.0.0.1", port_, 3000, &ignored);
                closeSocket(probe);
                return probe != kInvalidSocket;
            },
            30000));
    }
    void TearDown() override
    {
        // Pebble is asked to end and given five seconds before the base fixture and its files are
        // taken down.
        pebble_.terminate();
        pebble_.waitForFinished(5000);
        DuckDnsTest::TearDown();
    }

    QProcess pebble_;
    quint16 port_ = 0;
};

TEST_F(PebbleTest, ALetsEncryptRunSetsTheTxtRecordInstallsTheChainAndReusesTheAccount)
{
    configure(kHome, QJsonObject{{QStringLiteral("provider"), QStringLiteral("letsencrypt")},
                                 {QStringLiteral("acmeEmail"), QString()},
                                 {QStringLiteral("acmeDirectory"), QStringLiteral("https://localhost:%1/dir").arg(port_)}});
    // A key left by a self-signed certificate becomes the key of the issued one.
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QStringLiteral("home.duckdns.org"), 30));
    // Kept to compare with the key file after issuance: the new certificate must be made for this
    // same key.
    const QByteArray keyBefore = certtest::readText(serverKeyPath());
    LogCapture log;
    DuckDnsService service;
    QSignalSpy ready(&service, &DuckDnsService::certificateReady);
    QString error;
    // The check is not forced; it issues because the installed certificate is only self-signed.
    // The client's log and pebble's output are printed on failure, as either side may hold the
    // cause.
    ASSERT_TRUE(service.checkCertificate(false, &error)) << error.toStdString() << "\n" << log.text().toStdString()
                                                         << pebble_.readAll().toStdString();
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(certtest::readText(serverKeyPath()), keyBefore);
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(serverCertPath());
    // The file must hold the issued certificate and at least one issuer above it; with the leaf
    // alone, clients could not build a path to the root.
    ASSERT_GE(chain.size(), 2);
    EXPECT_EQ(chain.first().subjectAlternativeNames().value(QSsl::DnsEntry), QStringLiteral("home.duckdns.org"));
    EXPECT_TRUE(CertManager::instance().ready());
    const QString message = service.statusJson().value(QStringLiteral("lastCertMessage")).toString();
    // The expiry is taken from the installed leaf and written in UTC, so the expected text does
    // not depend on the local time zone.
    EXPECT_EQ(message, QStringLiteral("letsencrypt_ok notAfter=%1").arg(chain.first().expiryDate().toUTC().toString(Qt::ISODate)));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[INFO] ACME account ready: https://localhost:%1/").arg(port_)));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("DuckDNS TXT set for ACME; waiting for propagation…")));

    // The TXT record went up with the key authorization's digest and came down again.
    const QStringList queries = duckQueries();
    // Only the certificate job talks to DuckDNS here, as no address update is run: one request
    // sets the record, one clears it.
    ASSERT_EQ(queries.size(), 2) << queries.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(queries[0].startsWith(QStringLiteral("domains=home&token=t0k&txt="))) << queries[0].toStdString();
    // The value is again a SHA-256 digest in unpadded base64url, hence 43 characters.
    EXPECT_EQ(QUrlQuery(queries[0]).queryItemValue(QStringLiteral("txt")).size(), 43);
    EXPECT_EQ(queries[1], QStringLiteral("domains=home&token=t0k&txt=&clear=true&verbose=true"));

    // Pebble's certificate is no Let's Encrypt one, so the next check issues again, with the stored
    // account and the authorization proven a moment ago: no TXT record goes up this time.
    const QString accountUrl = QString::fromUtf8(certtest::readText(acmeAccountUrlPath()));
    ASSERT_FALSE(accountUrl.isEmpty());
    ASSERT_TRUE(service.checkCertificate(false, &error)) << error.toStdString();
    // The log covers both runs, so a count of 1 means the second run took the stored account
    // instead of registering again, while the issuance line below appears twice.
    EXPECT_EQ(log.text().count(QStringLiteral("ACME account ready")), 1);
    EXPECT_EQ(log.text().count(QStringLiteral("Let's Encrypt certificate issued for home.duckdns.org")), 2);
    EXPECT_EQ(QString::fromUtf8(certtest::readText(acmeAccountUrlPath())), accountUrl);
    EXPECT_EQ(ready.count(), 2);
    // Still the two requests of the first run: with no challenge to answer, the second one neither
    // sets nor clears a record.
    EXPECT_EQ(duckQueries().size(), 2);
}

} // namespace
