// The real kova-service with its default TLS settings, in a network namespace of this test's own
// whose one LAN adapter (a veth named like a physical one) the test readdresses.
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

#include "namespaced_service.h"
#include "support/qt_gtest_print.h"

#include <nlohmann/json.hpp>

using namespace certtest;

namespace {

// Upper bound in milliseconds for the polled waits and the rclone runs. A wait returns as soon as
// its condition holds, so a passing run does not spend the whole thirty seconds.
constexpr int kWaitMs = 30000;

// Lets a test compare what the service wrote to disk, what its port presents in a live handshake
// and what the machine's Root store holds. The helpers cache nothing and read again on each call,
// so the same call before and after a change shows the difference. Those that contact the port
// need a started service, with apiPort_ naming its port.
class HttpsServiceTest : public NamespacedServiceTest {
protected:
    // Text that is not a JSON object parses to an empty object. A missing "tls" then reads as
    // false, and the expectation fails without a crash.
    QJsonObject runtime() const { return QJsonDocument::fromJson(readText(data_ + QStringLiteral("/runtime.json"))).object(); }

    // `protocol` is spelled as a command-line option, such as "-tls1_2". The result comes back
    // unjudged, because a refused handshake is the wanted outcome in one place.
    ProgramResult handshake(const QString& protocol) const { return serverHandshake(apiPort_.toUShort(), protocol); }

    // The fingerprint of the certificate the service presents right now.
    QString servedFingerprint() const { return certtest::servedFingerprint(apiPort_.toUShort(), drive_ + QStringLiteral("/served.pem")); }

    // An answer proves more than a live port: --cacert makes curl verify the certificate against
    // this file, and dialling localhost means that name has to be in the certificate too.
    QJsonObject healthWithCa() const
    {
        const QByteArray body = mustRun(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--cacert"), certPath(),
                                                                 QStringLiteral("https://localhost:%1/api/health").arg(apiPort_)});
        return QJsonDocument::fromJson(body).object();
    }

    // The certificates of the machine's LocalMachine\Root store, as {friendlyName, der (base64)}.
    std::vector<std::pair<std::string, std::string>> machineRoots() const
    {
        std::vector<std::pair<std::string, std::string>> roots;
        // With exceptions switched off, malformed text yields a discarded value that is no object,
        // so the function returns an empty list instead of throwing.
        const auto state = nlohmann::json::parse(readText(drive_ + QStringLiteral("/Windows/machine.json")).toStdString(),
                                                 nullptr, false);
        // The keys are tested before they are read because operator[] on a const json object must
        // not be given a missing key.
        if (state.is_object() && state.contains("certStores") && state["certStores"].contains("LocalMachine\\Root")) {
            // A store entry lacking a field still counts, with an empty string in its place, so
            // the size of the result is the number of entries.
            for (const auto& entry : state["certStores"]["LocalMachine\\Root"])
                roots.emplace_back(entry.value("friendlyName", ""), entry.value("der", ""));
        }
        return roots;
    }
    // The box's own authority, which the Root store holds for its certificate.
    std::string authorityBase64() const
    {
        // The authority lies in the same directory as the server certificate, so its path is
        // derived from certPath().
        const QString authority = QFileInfo(certPath()).path() + QStringLiteral("/ca.crt");
        // DER in base64 is the form the store's "der" field has, so the two can be compared as
        // plain strings. If the file yields no certificate, value(0) is a null one and the result
        // is empty.
        return QSslCertificate::fromPath(authority).value(0).toDer().toBase64().toStdString();
    }
};

// Follows one fresh start through the runtime file, the health answer, the certificate, the Root
// store, the log and live handshakes, then restarts on the same data to show that the certificate
// is reused.
TEST_F(HttpsServiceTest, FreshStartServesHttpsWithItsOwnTrustedCertificate)
{
    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();

    const QJsonObject runtimeFile = runtime();
    EXPECT_TRUE(runtimeFile.value(QStringLiteral("tls")).toBool());
    EXPECT_EQ(runtimeFile.value(QStringLiteral("url")).toString(), QStringLiteral("https://127.0.0.1:") + apiPort_);
    EXPECT_EQ(runtimeFile.value(QStringLiteral("webUrl")).toString(),
              QStringLiteral("https://127.0.0.1:%1/web/dashboard/").arg(apiPort_));
    // The request goes to localhost while the reported url says 127.0.0.1. The certificate has to
    // cover both, which the alternative names below confirm.
    const QJsonObject health = healthWithCa();
    EXPECT_TRUE(health.value(QStringLiteral("tls")).toBool()) << QJsonDocument(health).toJson().toStdString();
    EXPECT_EQ(health.value(QStringLiteral("url")).toString(), QStringLiteral("https://127.0.0.1:") + apiPort_);

    const QString text = certificateText(certPath());
    // The spacing is that of the text dump. A tool that printed "CN=KOVA-Home" would fail this
    // check with the very same certificate.
    EXPECT_TRUE(text.contains(QStringLiteral("Subject: CN = KOVA-Home, O = LUMO, OU = NAS")));
    // One string pins the order as well as the content: the server's name before localhost, then
    // loopback before the LAN address.
    EXPECT_TRUE(text.contains(QStringLiteral("DNS:KOVA-Home, DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20")))
        << text.toStdString();
    const auto roots = machineRoots();
    // Has to be fatal, since roots[0] is read next. It also shows that the start added a single
    // entry and no duplicate.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].first, "LUMO Local HTTPS");
    // The friendly name could belong to another certificate. Equal DER shows that the stored one
    // is the authority lying on disk.
    EXPECT_EQ(roots[0].second, authorityBase64());
    EXPECT_TRUE(log().contains(QStringLiteral("[INFO] Startup TLS trust check finished OK")));
    EXPECT_TRUE(log().contains(QStringLiteral("[INFO] TLS LAN IPv4 candidates: [192.168.1.20]")));

    // TLS 1.2 and 1.3 are served, 1.1 is refused to a client that offers it.
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        const ProgramResult result = handshake(QLatin1String(protocol));
        EXPECT_EQ(result.exitCode, 0) << protocol << result.err.toStdString();
        // Exit code 0 alone would not tell which version was agreed. The last character of the
        // option gives the minor version: "-tls1_2" becomes "New, TLSv1.2".
        EXPECT_TRUE(result.out.contains("New, TLSv1." + QByteArray(protocol).right(1))) << protocol;
    }
    const ProgramResult old = handshake(QStringLiteral("-tls1_1"));
    EXPECT_NE(old.exitCode, 0);
    EXPECT_FALSE(old.out.contains("New, TLSv1.1"));
    // The file on disk and the certificate in use are separate things. This ties them together
    // before the restart is judged by fingerprint.
    EXPECT_EQ(servedFingerprint(), opensslFingerprint(certPath()));

    // A restart keeps the certificate.
    const QString fingerprint = opensslFingerprint(certPath());
    service_.stop();
    ASSERT_TRUE(startWithDefaultSettings());
    EXPECT_EQ(servedFingerprint(), fingerprint);
    // The log is expected to span both runs: the one line stems from the first start, and a second
    // would mean that the restart made a new certificate.
    EXPECT_EQ(log().count(QStringLiteral("TLS certificate generated via OpenSSL")), 1);
}

// The service keeps running throughout. Its adapter moves from .20 to .21, and the test follows
// the change from the log to the file and on to the port.
TEST_F(HttpsServiceTest, LanAddressChangeRegeneratesAndReloads)
{
    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();
    const QString before = servedFingerprint();
    // Baseline: if the port did not present the file's certificate to begin with, a later
    // difference would prove nothing.
    ASSERT_EQ(before, opensslFingerprint(certPath()));

    ASSERT_TRUE(readdress(QStringLiteral("lan0"), QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.21")));
    // Waits for the reload message and not for the regeneration one, because the checks below ask
    // the port as well as the file.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log().contains(QStringLiteral("Reloading HTTPS listeners after LAN IP certificate update")); }, kWaitMs))
        << log().toStdString();
    EXPECT_TRUE(log().contains(
        QStringLiteral("[INFO] TLS SAN stale (cert=[127.0.0.1,192.168.1.20] lan=[192.168.1.21]), regenerating…")));
    EXPECT_TRUE(certificateText(certPath()).contains(QStringLiteral("IP Address:127.0.0.1, IP Address:192.168.1.21")));
    const QString after = servedFingerprint();
    EXPECT_NE(after, before);
    // A changed fingerprint could come from some other certificate. This shows that the port
    // presents the one now on disk.
    EXPECT_EQ(after, opensslFingerprint(certPath()));
    EXPECT_TRUE(healthWithCa().value(QStringLiteral("tls")).toBool());
    EXPECT_TRUE(runtime().value(QStringLiteral("tls")).toBool());
    // Issued under the same authority: the Root store and every device that imported it keep it.
    const auto roots = machineRoots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].second, authorityBase64());
    EXPECT_EQ(log().count(QStringLiteral("TLS SAN stale")), 1) << "covered again: no further regeneration";
}

// A server name that is no host name (Chinese, or markup) never goes into the certificate as
// written: Go's TLS stack (rclone) refuses the whole certificate for one malformed DNS name.
TEST_F(HttpsServiceTest, ServerNamesThatAreNoHostNamesStayOutOfTheCertificate)
{
    // A hand-written lumo.json whose "tls" names no common name: the certificate takes the server's name.
    ASSERT_TRUE(startWithDefaultSettings({{QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}}}}))
        << service_.output().toStdString();
    // The authority outlives the reissues in this test, so curl and rclone can go on verifying
    // against this one file while the server certificate changes.
    const QString authority = QFileInfo(certPath()).path() + QStringLiteral("/ca.crt");
    // The WebDAV port is taken from the settings file the service runs on, as the fixture's
    // apiPort_ covers the API alone.
    const QString davPort = QString::number(QJsonDocument::fromJson(readText(data_ + QStringLiteral("/lumo.json")))
                                                .object()
                                                .value(QStringLiteral("webdav"))
                                                .toObject()
                                                .value(QStringLiteral("port"))
                                                .toInt());
    // Sends a JSON request, verified against the authority, and returns the parsed answer. An
    // empty token leaves out the Authorization header, which the login needs as it has no token
    // yet. An answer that is no JSON object becomes an empty one, so its "ok" reads as false.
    const auto call = [&](const QString& method, const QString& path, const QJsonObject& body, const QString& token) {
        QStringList arguments{QStringLiteral("-sS"), QStringLiteral("--cacert"), authority, QStringLiteral("-X"), method,
                              QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                              QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))};
        if (!token.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + token;
        arguments << QStringLiteral("https://localhost:%1%2").arg(apiPort_, path);
        return QJsonDocument::fromJson(mustRun(QStringLiteral("curl"), arguments)).object();
    };
    const QString token = call(QStringLiteral("POST"), QStringLiteral("/api/auth/login"),
                               {{QStringLiteral("username"), QStringLiteral("admin")}, {QStringLiteral("password"), QStringLiteral("maple735")}},
                               QString())
                              .value(QStringLiteral("token"))
                              .toString();
    ASSERT_FALSE(token.isEmpty());
    // rclone expects a password inside a connection string in its own obscured form. The trim
    // drops the line break that the command prints after it.
    const QByteArray password = mustRun(QStringLiteral("rclone"), {QStringLiteral("obscure"), QStringLiteral("maple735")}).trimmed();
    // The certificate's DNS names: each a host name, letters, digits, hyphens and dots.
    const auto dnsNames = [&] {
        QStringList names;
        // Captures up to the next comma or line end: "DNS:KOVA-Home, DNS:localhost" yields
        // "KOVA-Home" and "localhost".
        static const QRegularExpression kDns(QStringLiteral("DNS:([^,\\n]*)"));
        QRegularExpressionMatchIterator it = kDns.globalMatch(certificateText(certPath()));
        while (it.hasNext())
            names << it.next().captured(1);
        return names;
    };
    // Labels joined by dots, each beginning and ending with a letter or digit and holding hyphens
    // only inside. "a-b.c" matches, while "-a", "a." and an empty name do not.
    static const QRegularExpression kHostName(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$"));

    // The two rows differ in name and in what triggers the reissue. The Chinese name has an ASCII
    // form: its Latin letters come first in lower case, hence the prefix "xn--nas-". The markup
    // has no host name form, so localhost has to be the sole DNS name left.
    const struct {
        const char* serverName;
        bool byAddressChange; // else by the README's "regenerate"
        const char* expectedName; // a DNS name besides localhost, or none
    } cases[] = {
        {"家庭NAS", false, "xn--nas-"},
        {"<img src=x onerror=alert(1)>", true, nullptr},
    };
    // Kept outside the loop because readdress needs the adapter's present address, and a further
    // row with an address change would go on from the last one.
    QString address = QStringLiteral("192.168.1.20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverName);
        // Taken before the rename, so the wait below cannot mistake the certificate of the
        // previous row for the new one.
        const QString before = opensslFingerprint(certPath());
        const QJsonObject named{{QStringLiteral("serverName"), QString::fromUtf8(c.serverName)}};
        EXPECT_TRUE(call(QStringLiteral("PATCH"), QStringLiteral("/api/settings"), named, token).value(QStringLiteral("ok")).toBool());
        if (!c.byAddressChange) {
            // The README's line for a shorter certificate.
            const QJsonObject regenerate{{QStringLiteral("tls"), QJsonObject{{QStringLiteral("validDays"), 825}, {QStringLiteral("regenerate"), true}}}};
            EXPECT_TRUE(call(QStringLiteral("PATCH"), QStringLiteral("/api/settings"), regenerate, token).value(QStringLiteral("ok")).toBool());
        } else {
            const QString next = QStringLiteral("192.168.1.%1").arg(address.section(QLatin1Char('.'), 3).toInt() + 1);
            ASSERT_TRUE(readdress(QStringLiteral("lan0"), address, next));
            address = next;
        }
        // Both halves are needed. The file can change while the listener still presents the old
        // certificate, and port and file also agree before anything has happened.
        ASSERT_TRUE(QTest::qWaitFor([&] { return opensslFingerprint(certPath()) != before && servedFingerprint() == opensslFingerprint(certPath()); },
                                    kWaitMs))
            << log().toStdString();

        const QStringList names = dnsNames();
        EXPECT_TRUE(names.contains(QStringLiteral("localhost"))) << names.join(' ').toStdString();
        for (const QString& name : names)
            EXPECT_TRUE(kHostName.match(name).hasMatch()) << name.toStdString();
        // A prefix is enough for the encoded name, whose tail depends on the Chinese characters.
        // Without an expected name the list has to match exactly, so a leftover of the markup
        // would show.
        if (c.expectedName)
            EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const QString& n) { return n.startsWith(QLatin1String(c.expectedName)); }))
                << names.join(' ').toStdString();
        else
            EXPECT_EQ(names, QStringList{QStringLiteral("localhost")});

        // rclone checks the chain up to the box's authority and the name it dialled.
        const ProgramResult listed = runProgram(
            QStringLiteral("rclone"),
            {QStringLiteral("lsd"), QStringLiteral("--ca-cert"), authority, QStringLiteral("--config"), QStringLiteral("/dev/null"),
             QStringLiteral(":webdav,url='https://localhost:%1/dav/',user=admin,pass='%2':").arg(davPort, QString::fromUtf8(password))},
            QByteArray(), kWaitMs);
        EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
        // Seeing the folder shows that the login and the listing worked over this connection,
        // beyond the TLS handshake.
        EXPECT_TRUE(listed.out.contains("public")) << listed.out.toStdString();
    }
}

// A certificate's common name holds at most 64 characters. A longer server name still gets a
// certificate (the name cut, the host names in the alternative names) at a fresh start and when
// the settings change it, and the HTTPS port speaks TLS, never plain HTTP.
TEST_F(HttpsServiceTest, LongServerNamesGetACertificateAndThePortSpeaksTls)
{
    // One character above the limit of 64, the smallest length that forces a cut.
    const QString name65 = QStringLiteral("The Smith family storage in the living room, second shelf (NAS)!!");
    // Guards the literal: an edit that shortened it to 64 would leave the test passing without a
    // cut.
    ASSERT_EQ(name65.size(), 65);
    // The common name stored beside the server name, as a new box's settings hold it: it follows
    // every rename.
    ASSERT_TRUE(startWithDefaultSettings({{QStringLiteral("serverName"), name65},
                                          {QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true},
                                                                              {QStringLiteral("commonName"), name65}}}}))
        << service_.output().toStdString();
    const QString authority = QFileInfo(certPath()).path() + QStringLiteral("/ca.crt");
    // Reads the file anew on each call, and value(0) takes the first certificate in it, which is
    // the server's own.
    const auto commonName = [&] {
        return QSslCertificate::fromPath(certPath()).value(0).subjectInfo(QSslCertificate::CommonName).value(0);
    };
    EXPECT_TRUE(runtime().value(QStringLiteral("tls")).toBool()) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("TLS certificate not ready"))) << log().toStdString();
    EXPECT_TRUE(healthWithCa().value(QStringLiteral("tls")).toBool());
    // The cut removes the second of the two closing exclamation marks, so the name ends in
    // "(NAS)!".
    EXPECT_EQ(commonName(), name65.left(64));
    // The authority has a common name of its own, which is held to the same limit.
    EXPECT_LE(QSslCertificate::fromPath(authority).value(0).subjectInfo(QSslCertificate::CommonName).value(0).size(), 64);

    const QString davPort = QString::number(QJsonDocument::fromJson(readText(data_ + QStringLiteral("/lumo.json")))
                                                .object().value(QStringLiteral("webdav")).toObject()
                                                .value(QStringLiteral("port")).toInt());
    // The token also selects the method: without one the call is the login's POST, with one it is
    // a settings PATCH.
    const auto call = [&](const QString& path, const QJsonObject& body, const QString& token) {
        QStringList arguments{QStringLiteral("-sS"), QStringLiteral("--cacert"), authority, QStringLiteral("-X"),
                              token.isEmpty() ? QStringLiteral("POST") : QStringLiteral("PATCH"), QStringLiteral("-H"),
                              QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                              QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))};
        if (!token.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + token;
        arguments << QStringLiteral("https://localhost:%1%2").arg(apiPort_, path);
        return QJsonDocument::fromJson(mustRun(QStringLiteral("curl"), arguments)).object();
    };
    const QString token = call(QStringLiteral("/api/auth/login"),
                               {{QStringLiteral("username"), QStringLiteral("admin")}, {QStringLiteral("password"), QStringLiteral("maple735")}},
                               QString()).value(QStringLiteral("token")).toString();
    ASSERT_FALSE(token.isEmpty());
    const QByteArray password = mustRun(QStringLiteral("rclone"), {QStringLiteral("obscure"), QStringLiteral("maple735")}).trimmed();

    // The phrase has 18 characters, so twelve copies give 216, cut to 200. Its first 64 are three
    // copies and "Ünser Heim", which take 68 bytes in UTF-8 because of the four umlauts. The limit
    // is thus tested in characters, not bytes.
    const QString name200 = QString(QStringLiteral("Ünser Heim-Server ")).repeated(12).left(200);
    // The first pass saves the name the server already has. Its certificate has to change all the
    // same, as the request asks for regeneration.
    for (const QString& name : {name65, name200}) {
        SCOPED_TRACE(name.size());
        const QString before = opensslFingerprint(certPath());
        const QJsonObject answer = call(QStringLiteral("/api/settings"),
                                        {{QStringLiteral("serverName"), name},
                                         {QStringLiteral("tls"), QJsonObject{{QStringLiteral("regenerate"), true}}}},
                                        token);
        EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << QJsonDocument(answer).toJson().toStdString();
        // Waits until the file is new and the port presents it, since the checks below read from
        // both.
        ASSERT_TRUE(QTest::qWaitFor([&] { return opensslFingerprint(certPath()) != before && servedFingerprint() == opensslFingerprint(certPath()); },
                                    kWaitMs)) << log().toStdString();
        // The trim allows for a cut that falls right after a word, where the common name would
        // otherwise end in a space.
        EXPECT_EQ(commonName(), name.left(64).trimmed());
        EXPECT_TRUE(certificateText(certPath()).contains(QStringLiteral("DNS:localhost")));
        EXPECT_TRUE(healthWithCa().value(QStringLiteral("tls")).toBool());

        // rclone checks the chain up to the box's authority.
        const ProgramResult listed = runProgram(
            QStringLiteral("rclone"),
            {QStringLiteral("lsd"), QStringLiteral("--ca-cert"), authority, QStringLiteral("--config"), QStringLiteral("/dev/null"),
             QStringLiteral(":webdav,url='https://localhost:%1/dav/',user=admin,pass='%2':").arg(davPort, QString::fromUtf8(password))},
            QByteArray(), kWaitMs);
        EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
        EXPECT_TRUE(listed.out.contains("public")) << listed.out.toStdString();
    }
    const QJsonObject stored = QJsonDocument::fromJson(readText(data_ + QStringLiteral("/lumo.json"))).object();
    // The limit applies to the certificate alone: the settings keep the full 200 characters of the
    // last rename.
    EXPECT_EQ(stored.value(QStringLiteral("serverName")).toString(), name200);
}

// A certificate of ours issued before names were checked, holding a DNS name that is no host
// name, is remade at the next start under the same authority.
TEST_F(HttpsServiceTest, ACertificateHoldingAMalformedDnsNameIsRemadeAtStart)
{
    // This first start supplies the server key and the authority with which the old certificate is
    // then made by hand.
    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();
    // The service is stopped before its files are replaced, so that the next start is what finds
    // the planted certificate.
    service_.stop();
    const QString certs = QFileInfo(certPath()).path();
    const QString authority = certs + QStringLiteral("/ca.crt");
    // The addresses are the current ones and localhost is present, which leaves the malformed DNS
    // name as the reason to regenerate, not a stale address.
    ASSERT_TRUE(writeText(certs + QStringLiteral("/old.ext"),
                          "subjectAltName=DNS:<img src=x>,DNS:localhost,IP:127.0.0.1,IP:192.168.1.20\n"
                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"));
    bool ok = false;
    // The request uses the service's existing key, so the planted certificate still matches the
    // server.key beside it.
    openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), certs + QStringLiteral("/server.key"),
             QStringLiteral("-subj"), QStringLiteral("/CN=KOVA-Home/O=LUMO/OU=NAS"), QStringLiteral("-out"), certs + QStringLiteral("/old.csr")},
            &ok);
    ASSERT_TRUE(ok);
    // Signed by the box's own authority, so it counts as one of ours. The serial is given
    // outright, which spares openssl a serial file, and without -out the certificate arrives on
    // standard output.
    const QByteArray issued = openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), certs + QStringLiteral("/old.csr"),
                                       QStringLiteral("-CA"), authority, QStringLiteral("-CAkey"), certs + QStringLiteral("/ca.key"),
                                       QStringLiteral("-set_serial"), QStringLiteral("77"), QStringLiteral("-days"), QStringLiteral("30"),
                                       QStringLiteral("-extfile"), certs + QStringLiteral("/old.ext")},
                                      &ok);
    ASSERT_TRUE(ok) << issued.toStdString();
    // The server's certificate comes first and its issuer after it, the order a TLS chain file
    // needs.
    ASSERT_TRUE(writeText(certPath(), issued + readText(authority)));
    // Makes sure the bad name really got into the certificate. Had openssl dropped it, the start
    // below would have nothing to repair.
    ASSERT_TRUE(certificateText(certPath()).contains(QStringLiteral("DNS:<img src=x>")));

    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("[WARN] Existing self-signed cert holds a DNS name that is no host name, regenerating…")))
        << log().toStdString();
    const QString text = certificateText(certPath());
    EXPECT_FALSE(text.contains(QStringLiteral("<img"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("DNS:KOVA-Home, DNS:localhost"))) << text.toStdString();
    // curl verifies this answer, so the remade certificate is shown to work on the port as well as
    // to read correctly.
    EXPECT_TRUE(healthWithCa().value(QStringLiteral("tls")).toBool());
}

// Plants a failure for opening certificate stores before the first start. The service has to
// report it as a warning and still serve HTTPS.
TEST_F(HttpsServiceTest, RefusedRootStoresDoNotStopTheStart)
{
    // Nothing has run on this drive yet in the test, so the directory for the planted file is made
    // here.
    ASSERT_TRUE(QDir().mkpath(drive_ + QStringLiteral("/Windows")));
    // This is the file machineRoots() reads the stores from. The planted code 5 comes back in the
    // expected log line as err=0x00000005.
    ASSERT_TRUE(writeText(drive_ + QStringLiteral("/Windows/machine.json"), "{\"failures\": {\"CertOpenStore\": 5}}"));
    ASSERT_TRUE(startWithDefaultSettings()) << service_.output().toStdString();
    EXPECT_TRUE(runtime().value(QStringLiteral("tls")).toBool());
    // curl is given the certificate file directly, so this succeeds without the authority being in
    // a Root store.
    EXPECT_TRUE(healthWithCa().value(QStringLiteral("tls")).toBool());
    EXPECT_TRUE(log().contains(QStringLiteral(
        "[WARN] Startup TLS trust check reported issues: import_failed: open CurrentUser\\Root failed (err=0x00000005)")))
        << log().toStdString();
}

} // namespace
