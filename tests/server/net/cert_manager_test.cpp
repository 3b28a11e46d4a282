#include "server/net/cert_manager.h"

#include "common/config.h"
#include "common/paths.h"
#include "server/net/lan_addresses.h"
#include "server/net/local_authority.h"
#include "server/net/root_trust.h"
#include "common/kept_bytes_text.h"
#include "server/net/self_signed.h"
#include "platform/cert_store.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cert_test_support.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace certtest;

namespace {

// Logs every argument list it is given (one argument a line, "---" before each run), then runs the
// real openssl, unless FAKE_OPENSSL_MODE says otherwise: "failreq" fails every `req`, "noaddext"
// refuses the -addext option the way an old openssl does.
const char kFakeOpenSsl[] = R"(#!/bin/sh
{ echo ---; printf '%s\n' "$@"; } >> "$FAKE_OPENSSL_LOG"
if [ "$FAKE_OPENSSL_MODE" = failreq ] && [ "$1" = req ]; then echo "simulated req failure" >&2; exit 1; fi
if [ "$FAKE_OPENSSL_MODE" = noaddext ]; then
  for a in "$@"; do [ "$a" = -addext ] && { echo "req: Unknown option: -addext" >&2; exit 1; }; done
fi
exec /usr/bin/openssl "$@"
)";

// Stands in for PowerShell: logs its arguments, then, as FAKE_PS_MODE says, writes the PFX the
// script names with the real openssl (protected by the script's password) and prints OK
// ("pfx"), prints OK without writing it ("nopfx"), or fails with output on both channels ("fail").
const char kFakePowerShell[] = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_PS_LOG"
if [ "$FAKE_PS_MODE" = fail ]; then echo "New-SelfSignedCertificate: denied" >&2; echo "partial"; exit 1; fi
if [ "$FAKE_PS_MODE" = nopfx ]; then echo OK; exit 0; fi
pfx=$(printf '%s' "$5" | /usr/bin/sed -n "s/.*\$pfx='\([^']*\)'.*/\1/p")
work=$(/usr/bin/mktemp -d)
/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/k" -out "$work/c" -subj "/CN=PsMade/O=LUMO/OU=NAS" \
  -days 5 -addext "subjectAltName=DNS:PsMade,IP:127.0.0.1" 2>/dev/null || exit 3
/usr/bin/openssl pkcs12 -export -inkey "$work/k" -in "$work/c" -out "$pfx" -passout pass:vela-pfx || exit 4
/usr/bin/rm -rf "$work"
echo OK
)";

int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

class CertManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { inNamespace_ = enterPrivateNetwork(); }

    void SetUp() override
    {
        if (!inNamespace_)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        oldPath_ = qgetenv("PATH");
        Config::root() = QJsonObject{{QStringLiteral("serverName"), QStringLiteral("KOVA-Home")}};
        CertManager::instance().loadFromDisk(); // nothing there: a clean record
    }
    void TearDown() override
    {
        qputenv("PATH", oldPath_);
        qunsetenv("FAKE_OPENSSL_MODE");
        qunsetenv("FAKE_PS_MODE");
        qunsetenv("KOVA_ELEVATED");
        for (const QString& adapter : adapters_)
            removeAdapter(adapter);
    }

    void setTls(const QJsonObject& tls) { Config::root().insert(QStringLiteral("tls"), tls); }

    void addLan(const QString& name, const QString& address)
    {
        ASSERT_TRUE(addAdapter(name, address)) << name.toStdString();
        adapters_ << name;
    }

    // A folder first on PATH holding `name` with `script`.
    QString installFake(const QString& name, const char* script)
    {
        const QString dir = data_.root() + QStringLiteral("/fakebin");
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + name;
        EXPECT_TRUE(writeText(path, script));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", dir.toUtf8() + ':' + oldPath_);
        return path;
    }
    QString fakeOpenSsl(const char* mode = "")
    {
        qputenv("FAKE_OPENSSL_LOG", opensslLog().toUtf8());
        qputenv("FAKE_OPENSSL_MODE", mode);
        return installFake(QStringLiteral("openssl"), kFakeOpenSsl);
    }
    QString opensslLog() const { return data_.root() + QStringLiteral("/openssl-args.log"); }
    // Each run's arguments, one list per run.
    QList<QStringList> opensslRuns() const
    {
        QList<QStringList> runs;
        for (const QString& block : QString::fromUtf8(readText(opensslLog())).split(QStringLiteral("---\n"), Qt::SkipEmptyParts))
            runs << block.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return runs;
    }

    CertificateState state() const { return CertManager::instance().state(); }
    QString fingerprint() const { return certFingerprint(state().certificate); }

    // Replaces the certificate files with a pair of the test CA's.
    void installPair(const QString& certPath, const QString& keyPath)
    {
        QDir().mkpath(certsDir());
        ASSERT_TRUE(writeText(serverCertPath(), readText(certPath)));
        ASSERT_TRUE(writeText(serverKeyPath(), readText(keyPath)));
    }

    static inline bool inNamespace_ = false;
    TempDataDir data_;
    LogCapture log_;
    QByteArray oldPath_;
    QStringList adapters_;
};

TEST_F(CertManagerTest, FreshStartMakesATrustedCertificateUnderTheBoxsOwnAuthority)
{
    addLan(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"));
    QString error;
    ASSERT_TRUE(CertManager::instance().ensureCertificate(&error)) << error.toStdString();
    EXPECT_TRUE(CertManager::instance().ready());

    // The server's certificate is no authority: browsers refuse one that is (Firefox says
    // MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY).
    const QString text = certificateText(serverCertPath());
    EXPECT_TRUE(text.contains(QStringLiteral("Subject: CN = KOVA-Home, O = LUMO, OU = NAS"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Issuer: CN = KOVA-Home Local CA, O = LUMO, OU = NAS"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("DNS:KOVA-Home, DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20")));
    EXPECT_TRUE(text.contains(QStringLiteral("TLS Web Server Authentication")));
    EXPECT_TRUE(text.contains(QStringLiteral("CA:FALSE"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Certificate Sign")));
    EXPECT_TRUE(text.contains(QStringLiteral("Public-Key: (2048 bit)")));
    EXPECT_TRUE(text.contains(QStringLiteral("sha256WithRSAEncryption")));
    const QDateTime from = state().certificate.effectiveDate();
    EXPECT_EQ(from.daysTo(state().certificate.expiryDate()), 3650);

    // The authority a household imports: an authority only, kept with its key beside the pair.
    const QString authorityText = certificateText(localCaCertPath());
    EXPECT_TRUE(authorityText.contains(QStringLiteral("Subject: CN = KOVA-Home Local CA, O = LUMO, OU = NAS")));
    EXPECT_TRUE(authorityText.contains(QStringLiteral("CA:TRUE"))) << authorityText.toStdString();
    EXPECT_TRUE(authorityText.contains(QStringLiteral("Certificate Sign, CRL Sign")));
    EXPECT_FALSE(authorityText.contains(QStringLiteral("TLS Web Server Authentication")));
    bool verified = false;
    openssl({"verify", "-CAfile", localCaCertPath(), "-purpose", "sslserver", serverCertPath()}, &verified);
    EXPECT_TRUE(verified);
    // server.crt carries the chain: a client given it as its CA file trusts the server.
    EXPECT_EQ(state().chain, (QList<QSslCertificate>{state().certificate, localAuthorityCertificate()}));
    EXPECT_EQ(state().authority, localAuthorityCertificate());

    EXPECT_EQ(modeOf(certsDir()), 0700);
    EXPECT_EQ(modeOf(serverKeyPath()), 0600);
    EXPECT_EQ(modeOf(localCaKeyPath()), 0600);
    EXPECT_FALSE(QFile::exists(pendingCertPath()));
    EXPECT_FALSE(QFile::exists(pendingKeyPath()));
    EXPECT_FALSE(QFile::exists(localCaCertPath() + QStringLiteral(".new")));

    // The fingerprint is openssl's; the authority sits in the machine's Root store under our name.
    EXPECT_EQ(fingerprint(), opensslFingerprint(serverCertPath()));
    EXPECT_EQ(fingerprint().size(), 95);
    std::vector<platform::StoredCertificate> stored;
    ASSERT_EQ(platform::CertStore::list("LocalMachine\\Root", &stored), 0u);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].friendlyName, "LUMO Local HTTPS");
    EXPECT_EQ(QByteArray::fromStdString(stored[0].der), localAuthorityCertificate().toDer());

    const QJsonObject status = CertManager::instance().statusJson();
    EXPECT_EQ(status.keys(), (QStringList{"certFile", "commonName", "fingerprintSha256", "issuer", "keyFile", "lanIps",
                                          "letsEncrypt", "notAfter", "notBefore", "ready", "sanIps", "selfSigned",
                                          "sslLibrary", "sslRuntimeAvailable", "systemTrusted"}));
    EXPECT_EQ(status.value("commonName").toString(), QStringLiteral("KOVA-Home"));
    EXPECT_EQ(status.value("issuer").toString(), QStringLiteral("KOVA-Home Local CA"));
    EXPECT_EQ(status.value("notBefore").toString(), from.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
    EXPECT_EQ(status.value("fingerprintSha256").toString(), fingerprint());
    EXPECT_TRUE(status.value("selfSigned").toBool());
    EXPECT_FALSE(status.value("letsEncrypt").toBool());
    EXPECT_TRUE(status.value("systemTrusted").toBool());
    EXPECT_EQ(status.value("lanIps").toArray(), QJsonArray({"192.168.1.20"}));
    EXPECT_EQ(status.value("sanIps").toArray(), QJsonArray({"127.0.0.1", "192.168.1.20"}));
    EXPECT_TRUE(status.value("sslRuntimeAvailable").toBool());
    EXPECT_EQ(status.value("certFile").toString(), serverCertPath());

    // Another start keeps the usable certificate.
    const QString first = fingerprint();
    ASSERT_TRUE(CertManager::instance().ensureCertificate(&error));
    EXPECT_EQ(fingerprint(), first);
    EXPECT_EQ(log_.text().count(QStringLiteral("TLS certificate generated via OpenSSL")), 1);
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS system trust: already present in LocalMachine\\Root")));
}

TEST_F(CertManagerTest, SettingsDecideWhatHappensWithoutAUsableCertificate)
{
    struct Case {
        const char* name;
        QJsonObject tls;
        bool result;
        const char* error;
        bool ready;
    };
    const std::vector<Case> cases = {
        {"disabled", {{"enabled", false}}, true, "", false},
        {"letsencrypt", {{"enabled", true}, {"provider", "letsencrypt"}}, false, "letsencrypt_pending_duckdns_service", false},
        {"no auto generation", {{"enabled", true}, {"autoGenerate", false}}, false, "cert_missing_auto_generate_disabled", false},
    };
    for (const Case& c : cases) {
        setTls(c.tls);
        QString error;
        EXPECT_EQ(CertManager::instance().ensureCertificate(&error), c.result) << c.name;
        EXPECT_EQ(error, QLatin1String(c.error)) << c.name;
        EXPECT_EQ(CertManager::instance().ready(), c.ready) << c.name;
        EXPECT_FALSE(QFile::exists(serverCertPath())) << c.name;
        // Not ready: the five keys only.
        EXPECT_EQ(CertManager::instance().statusJson().keys(),
                  (QStringList{"certFile", "keyFile", "ready", "sslLibrary", "sslRuntimeAvailable"}));
    }
}

TEST_F(CertManagerTest, UnusableFilesAreReplacedAndLoadErrorsNamed)
{
    TestCa ca(data_.root() + QStringLiteral("/ca"), QStringLiteral("Test CA"));
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.issue(QStringLiteral("a"), QStringLiteral("/CN=a"), QStringLiteral("DNS:a")));
    ASSERT_TRUE(ca.issue(QStringLiteral("b"), QStringLiteral("/CN=b"), QStringLiteral("DNS:b"), {}, QStringLiteral("rsa")));
    const QByteArray certA = readText(ca.leafCert("a"));
    struct Case {
        const char* name;
        QByteArray cert; // null: no file
        QByteArray key;
        const char* loadError;
    };
    const std::vector<Case> cases = {
        {"garbage certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", readText(ca.leafKey("a")),
         "cert_parse_failed"},
        {"empty certificate", "", readText(ca.leafKey("a")), "cert_parse_failed"},
        {"truncated certificate", certA.left(certA.size() / 2), readText(ca.leafKey("a")), "cert_parse_failed"},
        {"garbage key", certA, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "key_parse_failed"},
        {"another pair's key", certA, readText(ca.leafKey("b")), "key_parse_failed"},
        {"only the certificate", certA, QByteArray(), "cert_files_missing"},
    };
    // Every bad pair is kept aside under names of its own: a later one never replaces an
    // earlier copy, nor one of the good pairs made in between.
    QMap<QString, QByteArray> keptCopies;
    const auto badCopies = [] {
        return QDir(certsDir()).entryList({QStringLiteral("*.bad-*")}, QDir::Files, QDir::Name);
    };
    for (const Case& c : cases) {
        QFile::remove(serverCertPath());
        QFile::remove(serverKeyPath());
        QDir().mkpath(certsDir());
        writeText(serverCertPath(), c.cert);
        if (!c.key.isNull())
            writeText(serverKeyPath(), c.key);
        QString error;
        EXPECT_FALSE(CertManager::instance().loadFromDisk(&error)) << c.name;
        EXPECT_EQ(error, QLatin1String(c.loadError)) << c.name;
        EXPECT_FALSE(CertManager::instance().ready()) << c.name;

        // A start replaces them with a new self-signed pair that loads.
        const int warnings = log_.text().count(QStringLiteral("Existing TLS cert invalid, regenerating…"));
        ASSERT_TRUE(CertManager::instance().ensureCertificate(&error)) << c.name << error.toStdString();
        EXPECT_EQ(state().certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"KOVA-Home"}) << c.name;
        EXPECT_EQ(log_.text().count(QStringLiteral("Existing TLS cert invalid, regenerating…")), warnings + (c.key.isNull() ? 0 : 1))
            << c.name;
        // A pair that did not load is kept beside the new one: it may be the owner's only copy.
        QStringList fresh; // the certificate's copy sorts before the key's
        for (const QString& name : badCopies()) {
            if (!keptCopies.contains(name))
                fresh << name;
        }
        if (c.key.isNull()) {
            EXPECT_TRUE(fresh.isEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(fresh.size(), 2) << c.name;
        const QString certCopy = fresh.first();
        const QString keyCopy = fresh.last();
        EXPECT_TRUE(certCopy.startsWith(QLatin1String("server.crt.bad-"))) << c.name;
        EXPECT_EQ(certCopy.mid(int(qstrlen("server.crt"))), keyCopy.mid(int(qstrlen("server.key")))) << c.name;
        EXPECT_EQ(readText(certsDir() + QLatin1Char('/') + certCopy), c.cert) << c.name;
        EXPECT_EQ(readText(certsDir() + QLatin1Char('/') + keyCopy), c.key) << c.name;
        EXPECT_EQ(modeOf(certsDir() + QLatin1Char('/') + keyCopy), 0600) << c.name;
        EXPECT_TRUE(log_.hasLine("ERROR", QStringLiteral("Unusable TLS files kept aside as %1/%2, %1/%3")
                                              .arg(certsDir(), certCopy, keyCopy)))
            << c.name;
        keptCopies.insert(certCopy, c.cert);
        keptCopies.insert(keyCopy, c.key);
        for (auto it = keptCopies.cbegin(); it != keptCopies.cend(); ++it)
            EXPECT_EQ(readText(certsDir() + QLatin1Char('/') + it.key()), it.value()) << c.name << " " << it.key().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(serverCertPath() + QStringLiteral(".invalid")));
    // A matching RSA pair (as written by hand) and an EC pair both load.
    for (const char* name : {"a", "b"}) {
        installPair(ca.leafCert(name), ca.leafKey(name));
        EXPECT_TRUE(CertManager::instance().loadFromDisk()) << name;
    }
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS certificate loaded: CN=b chain=1 fingerprint=") + fingerprint()));
}

TEST_F(CertManagerTest, CertificatesOfOtherIssuersStayWithoutChecksOrTrust)
{
    TestCa letsEncrypt(data_.root() + QStringLiteral("/le"), QStringLiteral("R3"));
    TestCa other(data_.root() + QStringLiteral("/other"), QStringLiteral("Home Lab CA"));
    ASSERT_TRUE(letsEncrypt.ok() && other.ok());
    ASSERT_TRUE(letsEncrypt.issue(QStringLiteral("le"), QStringLiteral("/CN=nas.example.org"), QStringLiteral("DNS:nas.example.org")));
    ASSERT_TRUE(other.issue(QStringLiteral("lab"), QStringLiteral("/CN=nas.lab"), QStringLiteral("DNS:nas.lab,DNS:10.0.0.5")));
    struct Case {
        const TestCa* ca;
        const char* name;
        bool letsEncrypt;
    };
    for (const Case& c : {Case{&letsEncrypt, "le", true}, Case{&other, "lab", false}}) {
        installPair(c.ca->leafCert(c.name), c.ca->leafKey(c.name));
        ASSERT_TRUE(CertManager::instance().ensureCertificate()) << c.name;
        EXPECT_EQ(CertManager::instance().isLetsEncrypt(), c.letsEncrypt) << c.name;
        // Kept although it misses 127.0.0.1, never refreshed, never imported.
        EXPECT_FALSE(CertManager::instance().sanCoversRequiredIps()) << c.name;
        EXPECT_FALSE(CertManager::instance().refreshSanIfStale()) << c.name;
        EXPECT_EQ(state().certificate, QSslCertificate::fromPath(c.ca->leafCert(c.name)).value(0)) << c.name;
        const QJsonObject status = CertManager::instance().statusJson();
        EXPECT_TRUE(status.value("systemTrusted").toBool()) << c.name;
        EXPECT_FALSE(status.value("selfSigned").toBool()) << c.name;
    }
    EXPECT_EQ(log_.text().count(QStringLiteral("TLS system trust: skipped (public or non-self-signed certificate)")), 2);
    std::vector<platform::StoredCertificate> stored;
    platform::CertStore::list("LocalMachine\\Root", &stored);
    EXPECT_TRUE(stored.empty());
    // A DNS name that reads as an IPv4 address counts as one.
    EXPECT_EQ(CertManager::instance().sanIpAddresses(), QStringList{"10.0.0.5"});
}

// An authority counts as Let's Encrypt by its whole names, never by letters inside another name:
// a certificate wrongly taken for Let's Encrypt's is never replaced by an issued one.
TEST_F(CertManagerTest, AnIssuerIsLetsEncryptByItsWholeNames)
{
    const struct {
        const char* subject; // of the issuing authority, after "/CN="
        bool letsEncrypt;
    } cases[] = {
        {"R3", true},
        {"R10", true},
        {"E6", true},
        {"ISRG Root X1", true},
        {"(STAGING) Artificial Apricot R3", true},
        {"Some Name/O=Let's Encrypt", true},
        {"Pebble Intermediate CA 7e5a2c", false},
        {"Fr3d Home CA", false},
        {"Home E5 Lab", false},
        {"R3 Lab/O=Fre6 Networks", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString dir = data_.root() + QStringLiteral("/issuer-%1").arg(++i);
        TestCa ca(dir, QString::fromUtf8(c.subject));
        ASSERT_TRUE(ca.ok()) << c.subject;
        ASSERT_TRUE(ca.issue(QStringLiteral("leaf"), QStringLiteral("/CN=nas.example.org"), QStringLiteral("DNS:nas.example.org")))
            << c.subject;
        installPair(ca.leafCert(QStringLiteral("leaf")), ca.leafKey(QStringLiteral("leaf")));
        ASSERT_TRUE(CertManager::instance().ensureCertificate()) << c.subject;
        EXPECT_EQ(CertManager::instance().isLetsEncrypt(), c.letsEncrypt) << c.subject;
    }
}

TEST_F(CertManagerTest, ASelfSignedCertificateNeverCountsAsLetsEncrypt)
{
    // "Tower3" holds the letters of an authority's name; it is still our own certificate.
    setTls({{"enabled", true}, {"commonName", "Tower3"}});
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_FALSE(CertManager::instance().isLetsEncrypt());
    QString location;
    EXPECT_TRUE(isTrustedInRootStore(trustAnchor(state()), &location));
    EXPECT_EQ(location, QStringLiteral("LocalMachine\\Root"));

    // Not yet imported: not reported as trusted.
    platform::CertStore::remove("LocalMachine\\Root", trustAnchor(state()).toDer().toStdString());
    EXPECT_FALSE(CertManager::instance().statusJson().value("systemTrusted").toBool());
}

TEST_F(CertManagerTest, LanAddressChangeRegeneratesOnlyWhenAllowed)
{
    addLan(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"));
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_FALSE(CertManager::instance().refreshSanIfStale()) << "covered: nothing to do";
    const QSslCertificate old = state().certificate;
    const QByteArray authority = readText(localCaCertPath());

    ASSERT_TRUE(readdress(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.21")));
    setTls({{"enabled", true}, {"autoGenerate", false}});
    EXPECT_FALSE(CertManager::instance().refreshSanIfStale());
    EXPECT_EQ(state().certificate, old);

    setTls({{"enabled", true}});
    QString error;
    ASSERT_TRUE(CertManager::instance().refreshSanIfStale(&error)) << error.toStdString();
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS SAN stale (cert=[127.0.0.1,192.168.1.20] lan=[192.168.1.21]), regenerating…")));
    EXPECT_EQ(CertManager::instance().sanIpAddresses(), (QStringList{"127.0.0.1", "192.168.1.21"}));
    // A new server certificate under the same authority: what devices imported stays trusted.
    EXPECT_NE(state().certificate, old);
    EXPECT_EQ(readText(localCaCertPath()), authority);
    std::vector<platform::StoredCertificate> stored;
    platform::CertStore::list("LocalMachine\\Root", &stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(QByteArray::fromStdString(stored[0].der), localAuthorityCertificate().toDer());
    EXPECT_FALSE(log_.text().contains(QStringLiteral("stale LUMO root")));

    // At the next start a stale certificate is replaced as well.
    ASSERT_TRUE(readdress(QStringLiteral("lan0"), QStringLiteral("192.168.1.21"), QStringLiteral("192.168.1.22")));
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_TRUE(log_.hasLine("WARN", QStringLiteral("Existing self-signed cert missing loopback/LAN SAN, regenerating…")));
    EXPECT_TRUE(CertManager::instance().sanCoversRequiredIps());
    EXPECT_EQ(readText(localCaCertPath()), authority);
}

// A box whose older version made a certificate that is its own authority (Chromium took it,
// Firefox refuses it) moves to one under its own authority at the next start; the old Root
// entry goes. Without generation it stays as it is.
TEST_F(CertManagerTest, AnOlderSelfSignedPairMovesUnderTheBoxsAuthority)
{
    const QString dir = data_.root() + QStringLiteral("/older");
    QDir().mkpath(dir);
    bool ok = false;
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", dir + "/server.key", "-out",
             dir + "/server.crt", "-days", "3650", "-subj", "/CN=KOVA-Home/O=LUMO/OU=NAS", "-addext",
             "subjectAltName=DNS:KOVA-Home,DNS:localhost,IP:127.0.0.1", "-addext", "extendedKeyUsage=serverAuth"},
            &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(certificateText(dir + "/server.crt").contains(QStringLiteral("CA:TRUE")));
    installPair(dir + "/server.crt", dir + "/server.key");
    const QSslCertificate older = QSslCertificate::fromPath(dir + "/server.crt").value(0);

    setTls({{"enabled", true}, {"autoGenerate", false}});
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_EQ(state().certificate, older);
    EXPECT_TRUE(CertManager::instance().statusJson().value("systemTrusted").toBool());
    EXPECT_FALSE(QFile::exists(localCaCertPath()));

    setTls({{"enabled", true}});
    QString error;
    ASSERT_TRUE(CertManager::instance().ensureCertificate(&error)) << error.toStdString();
    EXPECT_TRUE(log_.hasLine("WARN", QStringLiteral("Existing self-signed cert is its own authority, which browsers "
                                                   "refuse; issuing one under the box's local authority…")));
    EXPECT_NE(state().certificate, older);
    EXPECT_FALSE(state().certificate.isSelfSigned());
    EXPECT_EQ(state().authority, localAuthorityCertificate());
    const QJsonObject status = CertManager::instance().statusJson();
    EXPECT_TRUE(status.value("selfSigned").toBool()) << "still the box's own certificate";
    EXPECT_FALSE(status.value("letsEncrypt").toBool());
    EXPECT_TRUE(status.value("systemTrusted").toBool());
    std::vector<platform::StoredCertificate> stored;
    platform::CertStore::list("LocalMachine\\Root", &stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(QByteArray::fromStdString(stored[0].der), localAuthorityCertificate().toDer());

    // From then on a start keeps it.
    const QString fingerprintNow = fingerprint();
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_EQ(fingerprint(), fingerprintNow);
}

TEST_F(CertManagerTest, AnExpiredSelfSignedCertificateIsRemadeUnlessGenerationIsOff)
{
    // Our own kind of certificate, every address covered, but its time is up.
    const QString dir = data_.root() + QStringLiteral("/expired");
    QDir().mkpath(dir);
    ASSERT_TRUE(writeText(dir + QStringLiteral("/index.txt"), QByteArray()));
    ASSERT_TRUE(writeText(dir + QStringLiteral("/serial"), "1000\n"));
    ASSERT_TRUE(writeText(dir + QStringLiteral("/ca.cnf"),
                          QStringLiteral("[ca]\ndefault_ca = t\n[t]\ndatabase = %1/index.txt\nnew_certs_dir = %1\n"
                                         "serial = %1/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                         "[any]\ncommonName = supplied\norganizationName = optional\n")
                              .arg(dir)
                              .toUtf8()));
    bool ok = false;
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/old.key", "-out", dir + "/old.csr", "-subj",
             "/CN=KOVA-Home/O=LUMO/OU=NAS", "-addext", "subjectAltName=DNS:KOVA-Home,DNS:localhost,IP:127.0.0.1"},
            &ok);
    ASSERT_TRUE(ok);
    openssl({"ca", "-batch", "-notext", "-selfsign", "-config", dir + "/ca.cnf", "-keyfile", dir + "/old.key", "-in",
             dir + "/old.csr", "-out", dir + "/old.crt", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z"},
            &ok);
    ASSERT_TRUE(ok);
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // Generation off: it stays, at a start and in the periodic check.
    setTls({{"enabled", true}, {"autoGenerate", false}});
    installPair(dir + "/old.crt", dir + "/old.key");
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_LT(state().certificate.expiryDate(), now);
    EXPECT_FALSE(CertManager::instance().refreshSanIfStale());

    // Otherwise a start replaces it...
    setTls({{"enabled", true}});
    QString error;
    ASSERT_TRUE(CertManager::instance().ensureCertificate(&error)) << error.toStdString();
    EXPECT_GT(state().certificate.expiryDate(), now);
    EXPECT_TRUE(log_.hasLine("WARN", QStringLiteral("Existing self-signed cert expired, regenerating…")));

    // ...and so does the periodic check of a service that has run past the expiry.
    installPair(dir + "/old.crt", dir + "/old.key");
    ASSERT_TRUE(CertManager::instance().loadFromDisk());
    ASSERT_TRUE(CertManager::instance().refreshSanIfStale(&error)) << error.toStdString();
    EXPECT_GT(state().certificate.expiryDate(), now);
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS self-signed certificate expired on 2020-02-01T00:00:00Z, regenerating…")));
    EXPECT_FALSE(CertManager::instance().refreshSanIfStale()) << "the new one is fine";
}

TEST_F(CertManagerTest, LanCandidatesPreferPhysicalAdapters)
{
    struct Adapter {
        const char* name;
        const char* address;
    };
    struct Case {
        std::vector<Adapter> adapters;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        // Only a WireGuard address: the virtual fallback.
        {{{"wg0", "10.0.0.7"}}, {"10.0.0.7"}},
        // A physical adapter wins over virtual ones; public addresses never count.
        {{{"eth1", "192.168.5.9"}, {"veth-hyper-v", "172.16.3.1"}, {"docker1", "172.17.0.1"}, {"wan0", "100.64.1.1"}},
         {"192.168.5.9"}},
        {{{"lan2", "10.1.2.3"}, {"lan1", "172.31.0.9"}}, {"10.1.2.3", "172.31.0.9"}},
        {{{"wan0", "198.51.100.7"}}, {}},
    };
    for (const Case& c : cases) {
        for (const Adapter& adapter : c.adapters)
            addLan(QLatin1String(adapter.name), QLatin1String(adapter.address));
        EXPECT_EQ(lanIpv4Candidates(), c.expected);
        EXPECT_EQ(requiredSanIps(), QStringList{"127.0.0.1"} + c.expected);
        for (const Adapter& adapter : c.adapters)
            removeAdapter(QLatin1String(adapter.name));
        adapters_.clear();
    }
    for (const char* name : {"vEthernet (Default Switch)", "Hyper-V Virtual", "VirtualBox Host-Only", "NordLynx", "Teredo Tunneling Pseudo-Interface", "virbr0", "br-1a2b", "vmnet8", "vboxnet0", "tun0", "tap3"})
        EXPECT_TRUE(isVirtualAdapterName(QLatin1String(name), QString())) << name;
    for (const char* name : {"eth0", "enp3s0", "wlan0", "lan0"})
        EXPECT_FALSE(isVirtualAdapterName(QLatin1String(name), QString())) << name;
}

TEST_F(CertManagerTest, RenewalWindowCountsAtLeastOneDay)
{
    EXPECT_TRUE(CertManager::instance().needsRenewal(30)) << "nothing loaded";
    setTls({{"enabled", true}, {"validDays", 30}});
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    EXPECT_TRUE(CertManager::instance().needsRenewal(30));
    EXPECT_FALSE(CertManager::instance().needsRenewal(29));

    // Zero or negative days make a one-day certificate, and ask as for one day.
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QStringLiteral("KOVA-Home"), 0));
    const QSslCertificate certificate = state().certificate;
    // openssl reads the clock once for each end of the span, so a second may tick between them.
    EXPECT_NEAR(certificate.effectiveDate().secsTo(certificate.expiryDate()), 86400, 1);
    EXPECT_TRUE(CertManager::instance().needsRenewal(0));
    EXPECT_TRUE(CertManager::instance().needsRenewal(-4));
}

TEST_F(CertManagerTest, OpenSslRunsAsCalledAndItsFailuresKeepTheOldCertificate)
{
    ASSERT_TRUE(CertManager::instance().ensureCertificate());
    const QByteArray oldCert = readText(serverCertPath());
    const QByteArray oldKey = readText(serverKeyPath());
    const QString oldFingerprint = fingerprint();

    // openssl fails and PowerShell does not exist: openssl's reason, old pair in use.
    fakeOpenSsl("failreq");
    QString error;
    EXPECT_FALSE(CertManager::instance().generateSelfSigned(QStringLiteral("O'Brien"), 10, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("openssl_failed: "))) << error.toStdString();
    EXPECT_EQ(readText(serverCertPath()), oldCert);
    EXPECT_EQ(readText(serverKeyPath()), oldKey);
    EXPECT_TRUE(CertManager::instance().ready());
    EXPECT_EQ(fingerprint(), oldFingerprint);
    EXPECT_FALSE(QFile::exists(pendingCertPath()));

    // Three attempts, each with the name unchanged in the subject.
    QList<QStringList> reqRuns;
    for (const QStringList& run : opensslRuns()) {
        if (run.value(0) == QLatin1String("req"))
            reqRuns << run;
    }
    // First under the authority (made at the start, so no run for it), then self-signed.
    ASSERT_EQ(reqRuns.size(), 4);
    const QStringList common{"req",   "-x509",          "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout",
                             pendingKeyPath(), "-out", pendingCertPath(), "-days", "10", "-subj", "/CN=O'Brien/O=LUMO/OU=NAS"};
    // The subject keeps the name; the alternative names hold host names only.
    const QString san = QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1");
    EXPECT_EQ(reqRuns[0].mid(0, common.size()), common);
    EXPECT_EQ(reqRuns[0].mid(common.size() + 2),
              QStringList({"-extensions", "server", "-CA", localCaCertPath(), "-CAkey", localCaKeyPath(), "-addext", san}));
    EXPECT_EQ(reqRuns[1], common + QStringList({"-addext", san, "-addext", "extendedKeyUsage=serverAuth"}));
    EXPECT_EQ(reqRuns[2], common + QStringList({"-addext", san}));
    EXPECT_EQ(reqRuns[3], common);
    EXPECT_EQ(opensslRuns().first(), QStringList{"version"});

    // An openssl without -addext ends with a certificate without alternative names, which the
    // 30-second check leaves alone instead of remaking it again and again.
    QFile::remove(opensslLog());
    fakeOpenSsl("noaddext");
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QStringLiteral("KOVA-Home"), 10, &error)) << error.toStdString();
    EXPECT_TRUE(state().certificate.subjectAlternativeNames().isEmpty());
    EXPECT_FALSE(CertManager::instance().sanCoversRequiredIps());
    EXPECT_FALSE(CertManager::instance().refreshSanIfStale());
}

TEST_F(CertManagerTest, AnyServerNameKeepsTheSubjectAndTheAlternativeNames)
{
    // Names a household gives its server: openssl's subject syntax must not cut them short or
    // garble them, and the alternative names must survive a name that is no host name.
    for (const QString& name : {QStringLiteral("Home/NAS"), QStringLiteral("A+B"), QStringLiteral("back\\slash"),
                                QStringLiteral("客厅NAS"), QStringLiteral("Smith, Home")}) {
        SCOPED_TRACE(name.toStdString());
        QString error;
        ASSERT_TRUE(CertManager::instance().generateSelfSigned(name, 10, &error)) << error.toStdString();
        const QSslCertificate certificate = state().certificate;
        EXPECT_EQ(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{name});
        EXPECT_EQ(certificate.subjectInfo(QSslCertificate::Organization), QStringList{"LUMO"});
        EXPECT_EQ(certificate.subjectInfo(QSslCertificate::OrganizationalUnitName), QStringList{"NAS"});
        EXPECT_TRUE(certificate.subjectAlternativeNames().values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
        EXPECT_TRUE(CertManager::instance().sanCoversRequiredIps());
    }
}

// A server name saved with a lone surrogate (before caller texts had to be Unicode) still gets a
// certificate, the surrogate shown as U+FFFD, where the service passes arguments as it names files.
TEST_F(CertManagerTest, AServerNameThatIsNotUnicodeStillGetsACertificate)
{
    keepBytesInLocalNames();
    for (const QString& name : {QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(" nas"), QStringLiteral("nas ") + QChar(0xD83D)}) {
        SCOPED_TRACE(name.toUtf8().toHex().toStdString());
        QString error;
        ASSERT_TRUE(CertManager::instance().generateSelfSigned(name, 10, &error)) << error.toStdString();
        EXPECT_EQ(state().certificate.subjectInfo(QSslCertificate::CommonName), QStringList{shownText(name)});
        EXPECT_TRUE(state().certificate.subjectAlternativeNames().values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
    }
}

// A common name holds at most 64 characters: a longer server name is cut to them (never inside
// a character), its authority's name too, and the host names stay in the alternative names.
TEST_F(CertManagerTest, LongServerNamesAreCutToACommonName)
{
    const struct {
        QString name;
        QString commonName;
    } cases[] = {
        {QString(64, QLatin1Char('n')), QString(64, QLatin1Char('n'))},
        {QStringLiteral("The Smith family storage in the living room, second shelf (NAS)!!"),
         QStringLiteral("The Smith family storage in the living room, second shelf (NAS)!")},
        {QString(63, QLatin1Char('a')) + QStringLiteral(" tail"), QString(63, QLatin1Char('a'))},
        {QString(200, QChar(0x00e9)), QString(64, QChar(0x00e9))},
        {QStringLiteral("\U0001F3E0").repeated(70), QStringLiteral("\U0001F3E0").repeated(64)},
        {QStringLiteral("nas.") + QString(100, QLatin1Char('x')).replace(60, 1, QLatin1Char('.')) + QStringLiteral(".example"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QString error;
        ASSERT_TRUE(CertManager::instance().generateSelfSigned(c.name, 10, &error)) << error.toStdString();
        const QSslCertificate certificate = state().certificate;
        const QString made = certificate.subjectInfo(QSslCertificate::CommonName).value(0);
        EXPECT_LE(made.toUcs4().size(), 64);
        if (!c.commonName.isEmpty())
            EXPECT_EQ(made, c.commonName);
        EXPECT_EQ(made, certificateCommonName(c.name));
        EXPECT_TRUE(certificate.subjectAlternativeNames().values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
        const QString host = sanHostName(c.name);
        if (!host.isEmpty())
            EXPECT_TRUE(certificate.subjectAlternativeNames().values(QSsl::DnsEntry).contains(host)) << host.toStdString();
        EXPECT_TRUE(powershellCertScript(c.name, 1, serverPfxPath())
                        .contains(QStringLiteral(";$cn='%1';").arg(certificateCommonName(c.name))));
    }

    // A new authority named after a long name keeps within the bound too.
    QFile::remove(localCaCertPath());
    QFile::remove(localCaKeyPath());
    QString error;
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QString(90, QLatin1Char('z')), 10, &error)) << error.toStdString();
    EXPECT_EQ(localAuthorityCertificate().subjectInfo(QSslCertificate::CommonName).value(0),
              QString(55, QLatin1Char('z')) + QStringLiteral(" Local CA"));
}

TEST_F(CertManagerTest, FixedOpenSslInstallWinsOverThePath)
{
    fakeOpenSsl();
    const QString fixed = data_.root() + QStringLiteral("/Program Files/OpenSSL-Win64/bin/openssl");
    QDir().mkpath(QFileInfo(fixed).path());
    ASSERT_TRUE(QFile::copy(data_.root() + QStringLiteral("/fakebin/openssl"), fixed));
    QFile::setPermissions(fixed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(findOpenSsl(), fixed);
    QFile::remove(fixed);
    EXPECT_EQ(findOpenSsl(), QStringLiteral("openssl"));

    // No fixed install and an openssl whose "version" fails: none found.
    const QString failing = data_.root() + QStringLiteral("/fakebin/openssl");
    ASSERT_TRUE(writeText(failing, "#!/bin/sh\nexit 1\n"));
    EXPECT_EQ(findOpenSsl(), QString());
    QString error;
    EXPECT_FALSE(generateWithOpenSsl(QStringLiteral("x"), 1, &error));
    EXPECT_EQ(error, QStringLiteral("openssl_not_found"));
}

TEST_F(CertManagerTest, PowerShellPathConvertsItsPfx)
{
    fakeOpenSsl("failreq");
    const QString psLog = data_.root() + QStringLiteral("/ps-args.log");
    qputenv("FAKE_PS_LOG", psLog.toUtf8());
    installFake(QStringLiteral("powershell"), kFakePowerShell);
    addLan(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"));

    QString error;
    qputenv("FAKE_PS_MODE", "pfx");
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QStringLiteral("O'Brien"), 0, &error)) << error.toStdString();
    EXPECT_EQ(state().certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"PsMade"});
    EXPECT_TRUE(QFile::exists(serverPfxPath())) << "the PFX stays";
    EXPECT_TRUE(log_.hasLine("INFO", QStringLiteral("TLS certificate generated via PowerShell: ") + serverCertPath()));

    const QStringList arguments = QString::fromUtf8(readText(psLog)).split(QLatin1Char('\n'));
    ASSERT_GE(arguments.size(), 5);
    EXPECT_EQ(arguments.mid(0, 4), QStringList({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
    const QString script = arguments.mid(4).join(QLatin1Char('\n')).trimmed();
    EXPECT_EQ(script, powershellCertScript(QStringLiteral("O'Brien"), 0, serverPfxPath()));
    EXPECT_TRUE(script.contains(QStringLiteral(";$cn='O''Brien';$days=1;")));
    EXPECT_TRUE(script.contains(QStringLiteral(
        "$san='2.5.29.17={text}DNS=localhost&IPAddress=127.0.0.1&IPAddress=192.168.1.20'")))
        << "a name that is no host name stays out of the alternative names";
    EXPECT_TRUE(script.startsWith(QStringLiteral("$ErrorActionPreference='Stop';")));
    EXPECT_TRUE(script.endsWith(QStringLiteral(";Write-Output 'OK'")));
    EXPECT_EQ(script.count(QLatin1Char(';')), 10);
    EXPECT_EQ(opensslSanExtension(QStringLiteral("localhost")),
              QStringLiteral("subjectAltName=DNS:localhost,DNS:localhost,IP:127.0.0.1,IP:192.168.1.20"));

    // Without any openssl the TLS library converts the PFX.
    QFile::remove(serverPfxPath());
    ASSERT_TRUE(writeText(data_.root() + QStringLiteral("/fakebin/openssl"), "#!/bin/sh\nexit 1\n"));
    qputenv("PATH", (data_.root() + QStringLiteral("/fakebin")).toUtf8());
    const QString before = fingerprint();
    ASSERT_TRUE(CertManager::instance().generateSelfSigned(QStringLiteral("KOVA-Home"), 5, &error)) << error.toStdString();
    EXPECT_NE(fingerprint(), before);
    EXPECT_EQ(state().certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"PsMade"});
    EXPECT_EQ(modeOf(serverKeyPath()), 0600);

    // PowerShell failures; the certificate in use stays.
    const QString inUse = fingerprint();
    for (const auto& [mode, expected] : std::vector<std::pair<const char*, QString>>{
             {"nopfx", QStringLiteral("pfx_missing")},
             {"fail", QStringLiteral("powershell_cert_failed: New-SelfSignedCertificate: denied\npartial\n")}}) {
        QFile::remove(serverPfxPath());
        qputenv("FAKE_PS_MODE", mode);
        EXPECT_FALSE(CertManager::instance().generateSelfSigned(QStringLiteral("KOVA-Home"), 5, &error)) << mode;
        EXPECT_EQ(error, expected) << mode;
        EXPECT_EQ(fingerprint(), inUse) << mode;
    }
}

// What a server name becomes as the certificate's DNS name: a host name as written, an
// international one in its ASCII form, anything else nothing.
TEST(SanHostName, OnlyHostNamesBecomeDnsNames)
{
    const struct {
        const char* name;
        const char* dns;
    } cases[] = {
        {"KOVA-Home", "KOVA-Home"},
        {"nas.example.org", "nas.example.org"},
        {" attic ", "attic"},
        {"家庭NAS", "xn--nas-"}, // punycode, checked by its start
        {"café", "xn--caf-"},
        {"<img src=x onerror=alert(1)>", ""},
        {"a,b", ""},
        {"O'Brien", ""},
        {"-lead", ""},
        {"trail-", ""},
        {"two..dots", ""},
        {"under_score", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const QString dns = sanHostName(QString::fromUtf8(c.name));
        if (QByteArray(c.dns).endsWith('-'))
            EXPECT_TRUE(dns.startsWith(QLatin1String(c.dns))) << c.name << " -> " << dns.toStdString();
        else
            EXPECT_EQ(dns, QLatin1String(c.dns)) << c.name;
    }
    EXPECT_EQ(sanHostName(QString(64, QLatin1Char('a'))), QString()) << "a label of 64 characters";
    EXPECT_TRUE(opensslSanExtension(QStringLiteral("家庭NAS")).startsWith(QStringLiteral("subjectAltName=DNS:xn--nas-")));
    EXPECT_TRUE(opensslSanExtension(QStringLiteral("<b>")).startsWith(QStringLiteral("subjectAltName=DNS:localhost,IP:")));
}

} // namespace
