// The real kova-service, in a network namespace of this test's own, with transfers under way on
// every listener (the HTTPS API, the LAN port, WebDAV, a custom site) while its listeners take a
// new certificate because a LAN adapter came up, while a settings save changes nothing that
// matters to them, and while they move to new ports. Every transfer must end whole.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "namespaced_service.h"
#include "support/qt_gtest_print.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>


using namespace certtest;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kTransferWaitMs = 90000;
constexpr qint64 kMiB = 1048576;
constexpr qint64 kLargeBytes = 100 * kMiB; // the API's upload at 5 MB/s and download at 10 MB/s
constexpr qint64 kSmallBytes = 40 * kMiB;  // the other listeners' downloads, at 5 MB/s

// `size` bytes of a fixed pseudo-random sequence, written a MiB at a time.
bool writeNoise(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray chunk(int(kMiB), '\0');
    quint64 x = seed | 1;
    for (qint64 written = 0; written < size; written += chunk.size()) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (int i = 0; i < chunk.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        if (file.write(chunk.constData(), qMin<qint64>(chunk.size(), size - written)) < 0)
            return false;
    }
    return true;
}

std::string sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return "unreadable: " + path.toStdString();
    return hash.result().toHex().toStdString();
}

// One rate-limited curl run in the background; its standard output is "<status> <seconds>".
// A download can be held (the process stopped) while a change goes through, so that it is
// under way across the change however busy the machine is; the server's writes wait meanwhile.
class Transfer {
public:
    Transfer(const QString& name, const QStringList& arguments) : name_(name)
    {
        process_.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("--http1.1"),
                                                           QStringLiteral("-w"), QStringLiteral("%{http_code} %{time_total}")}
                                                   + arguments);
        process_.waitForStarted(kWaitMs);
    }
    ~Transfer() { release(); }
    const QString& name() const { return name_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void hold() { signal(SIGSTOP); }
    void release() { signal(SIGCONT); }
    bool finish()
    {
        release();
        (void)QTest::qWaitFor([&] { return !running(); }, kTransferWaitMs);
        if (running()) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
            return false;
        }
        const QList<QByteArray> result = process_.readAllStandardOutput().trimmed().split(' ');
        status_ = result.value(0);
        seconds_ = result.value(1).toDouble();
        error_ = process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    QByteArray status() const { return status_; }
    double seconds() const { return seconds_; }
    QByteArray error() const { return error_; }

private:
    void signal(int number)
    {
        if (running())
            ::kill(pid_t(process_.processId()), number);
    }

    QString name_;
    QProcess process_;
    QByteArray status_;
    double seconds_ = 0;
    QByteArray error_;
};

class ListenerReloadServiceTest : public NamespacedServiceTest {
protected:
    static void SetUpTestSuite()
    {
        sources_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(writeNoise(largeSource(), kLargeBytes, 7));
        ASSERT_TRUE(writeNoise(sources_->filePath(QStringLiteral("upload.bin")), kLargeBytes, 11));
        ASSERT_TRUE(writeNoise(smallSource(), kSmallBytes, 13));
    }
    static void TearDownTestSuite() { sources_.reset(); }
    static QString largeSource() { return sources_->filePath(QStringLiteral("large.bin")); }
    static QString uploadSource() { return sources_->filePath(QStringLiteral("upload.bin")); }
    static QString smallSource() { return sources_->filePath(QStringLiteral("small.bin")); }

    void SetUp() override
    {
        NamespacedServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        storage_ = drive_ + QStringLiteral("/kova_storage");
        ASSERT_TRUE(QDir().mkpath(storage_ + QStringLiteral("/public")));
        for (const QString& source : {largeSource(), smallSource()})
            ASSERT_TRUE(QFile::copy(source, storage_ + QStringLiteral("/public/") + QFileInfo(source).fileName()));
    }
    // The service with its default TLS settings, a LAN listener, WebDAV and one site serving
    // the public folder, each on a free port; true once the API answers over HTTPS.
    bool start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            QFile::remove(data_ + QStringLiteral("/runtime.json"));
            QJsonObject settings = privatePortSettings(true);
            sitePort_ = freeTcpPort();
            settings.insert(QStringLiteral("httpSites"),
                            QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("films")},
                                                   {QStringLiteral("port"), int(sitePort_)},
                                                   {QStringLiteral("root"), QStringLiteral("public")}}});
            settings.insert(QStringLiteral("updates"),
                            QJsonObject{{QStringLiteral("manifestUrl"), QStringLiteral("https://127.0.0.1:9/manifest.json")}});
            port_ = quint16(settings.value(QStringLiteral("httpPort")).toInt());
            lanPort_ = quint16(settings.value(QStringLiteral("httpLanPort")).toInt());
            davPort_ = quint16(settings.value(QStringLiteral("webdav")).toObject().value(QStringLiteral("port")).toInt());
            if (!writeServiceSettings(data_, settings) || !service_.launch(data_))
                return false;
            (void)QTest::qWaitFor([&] { return !service_.running() || call("GET", api(port_, "/api/health")).first == 200; },
                            kWaitMs);
            if (service_.running() && QFile::exists(data_ + QStringLiteral("/runtime.json")))
                return login();
            service_.stop();
        }
        return false;
    }

    bool login()
    {
        const auto reply = call("POST", api(port_, "/api/auth/login"),
                                R"({"username":"admin","password":"maple735","terminalName":"reload"})");
        token_ = QJsonDocument::fromJson(reply.second).object().value(QStringLiteral("token")).toString();
        return !token_.isEmpty();
    }

    static QString api(quint16 port, const char* path, const char* scheme = "https")
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(QLatin1String(scheme)).arg(port).arg(QLatin1String(path));
    }

    // One request over curl; the status (0: no answer) and the body.
    std::pair<int, QByteArray> call(const QByteArray& method, const QString& url, const QByteArray& body = QByteArray())
    {
        QStringList arguments{"-sS", "-k", "--max-time", "20", "-X", QString::fromLatin1(method), "-w", "\n%{http_code}"};
        if (!token_.isEmpty())
            arguments << "-H" << "Authorization: Bearer " + token_;
        if (!body.isEmpty())
            arguments << "-H" << "Content-Type: application/json" << "--data-binary" << QString::fromUtf8(body);
        const ProgramResult result = runProgram(QStringLiteral("curl"), arguments << url, QByteArray(), kWaitMs);
        const int split = result.out.lastIndexOf('\n');
        return {result.out.mid(split + 1).toInt(), result.out.left(qMax(split, 0))};
    }

    QString received(const QString& name) const { return drive_ + QStringLiteral("/received-") + name + QStringLiteral(".bin"); }
    QString uploaded() const { return storage_ + QStringLiteral("/homes/admin/up/large.bin"); }

    // The API's upload of 100 MB at 5 MB/s and download at 10 MB/s, and 40 MB downloads at 5 MB/s
    // from the LAN port, WebDAV and the site, all started together. The upload keeps its pace
    // (a body that stops is closed); it outlasts a change, which the downloads are held across.
    void startTransfers()
    {
        const QString bearer = QStringLiteral("Authorization: Bearer ") + token_;
        const auto download = [&](const char* name, const QString& url, const char* rate) {
            transfers_.push_back(std::make_unique<Transfer>(
                QLatin1String(name), QStringList{"--limit-rate", QLatin1String(rate), "-H", bearer, "-o",
                                                 received(QLatin1String(name)), url}));
        };
        transfers_.push_back(std::make_unique<Transfer>(
            QStringLiteral("upload"),
            QStringList{"--limit-rate", "5M", "-H", bearer, "-H", "Content-Type: application/octet-stream", "-X", "POST",
                        "-T", uploadSource(), "-o", drive_ + QStringLiteral("/upload-answer.json"),
                        api(port_, "/api/files/upload?path=/home/up/large.bin")}));
        download("api", api(port_, "/api/files/raw?path=/public/large.bin"), "10M");
        download("lan", api(lanPort_, "/api/files/raw?path=/public/small.bin", "http"), "5M");
        download("webdav", api(davPort_, "/dav/public/small.bin"), "5M");
        download("site", api(sitePort_, "/small.bin"), "5M");
    }

    // Until every download has its first MiB: all of them are under way.
    bool transfersUnderWay()
    {
        return QTest::qWaitFor(
            [&] {
                for (const char* name : {"api", "lan", "webdav", "site"}) {
                    if (QFileInfo(received(QLatin1String(name))).size() < kMiB)
                        return false;
                }
                return true;
            },
            kWaitMs);
    }

    // The downloads stop taking bytes until `releaseDownloads`.
    void holdDownloads()
    {
        for (const auto& transfer : transfers_) {
            if (transfer->name() != QLatin1String("upload"))
                transfer->hold();
        }
    }
    void releaseDownloads()
    {
        for (const auto& transfer : transfers_)
            transfer->release();
    }

    // The transfers still running; the change they went through came in time when all are.
    QStringList stillRunning() const
    {
        QStringList names;
        for (const auto& transfer : transfers_) {
            if (transfer->running())
                names << transfer->name();
        }
        return names;
    }

    // Every transfer ends with 200 and every byte as sent.
    void expectWholeTransfers()
    {
        for (const auto& transfer : transfers_) {
            EXPECT_TRUE(transfer->finish()) << transfer->name().toStdString() << ": " << transfer->error().toStdString();
            EXPECT_EQ(transfer->status(), "200") << transfer->name().toStdString();
            std::cout << "[ figure ] " << transfer->name().toStdString() << ": " << transfer->seconds() << " s" << std::endl;
        }
        EXPECT_EQ(sha256Of(uploaded()), sha256Of(uploadSource()));
        EXPECT_EQ(sha256Of(received(QStringLiteral("api"))), sha256Of(largeSource()));
        for (const char* name : {"lan", "webdav", "site"})
            EXPECT_EQ(sha256Of(received(QLatin1String(name))), sha256Of(smallSource())) << name;
    }

    QString scratch() const { return drive_ + QStringLiteral("/served.pem"); }

    static inline std::unique_ptr<QTemporaryDir> sources_;
    QString storage_;
    quint16 port_ = 0;
    quint16 lanPort_ = 0;
    quint16 davPort_ = 0;
    quint16 sitePort_ = 0;
    QString token_;
    std::vector<std::unique_ptr<Transfer>> transfers_;
};

// An adapter comes up: the certificate is made again for the new address, and only connections
// made from then on are shown it. The connections open finish under the old one.
TEST_F(ListenerReloadServiceTest, ANewLanAddressReachesNewConnectionsOnly)
{
    ASSERT_TRUE(start()) << service_.output().toStdString() << log().toStdString();
    const QString before = servedFingerprint(port_, scratch());
    ASSERT_EQ(before, opensslFingerprint(certPath()));

    startTransfers();
    ASSERT_TRUE(transfersUnderWay()) << log().toStdString();
    holdDownloads();
    ASSERT_TRUE(addAdapter(QStringLiteral("lan1"), QStringLiteral("192.168.7.30")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log().contains(QStringLiteral("Reloading HTTPS listeners after LAN IP certificate update")); }, kWaitMs))
        << log().toStdString();
    EXPECT_EQ(stillRunning().size(), int(transfers_.size())) << "the change came too late: " << stillRunning().join(' ').toStdString();
    releaseDownloads();

    const QString after = opensslFingerprint(certPath());
    EXPECT_NE(after, before);
    for (quint16 port : {port_, davPort_, sitePort_})
        EXPECT_EQ(servedFingerprint(port, scratch()), after) << port;
    expectWholeTransfers();

    const QString text = log();
    EXPECT_FALSE(text.contains(QStringLiteral("HTTP server stopped")));
    for (const QString& kept : {QStringLiteral("HTTP listener on 0.0.0.0:%1").arg(port_),
                                QStringLiteral("WebDAV listener on 0.0.0.0:%1").arg(davPort_),
                                QStringLiteral("HTTP site films listener on 0.0.0.0:%1").arg(sitePort_)})
        EXPECT_TRUE(text.contains(kept + QStringLiteral(" keeps its connections; new ones get the new TLS settings")))
            << kept.toStdString() << '\n'
            << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("server listening on")), 2) << "the API and the LAN port, once each";
}

// Saving the DuckDNS section with the values it has changes nothing for a listener: nothing
// restarts, nothing is replaced.
TEST_F(ListenerReloadServiceTest, ASettingsSaveThatChangesNoListenerRestartsNothing)
{
    ASSERT_TRUE(start()) << service_.output().toStdString() << log().toStdString();
    const auto view = call("GET", api(port_, "/api/settings"));
    ASSERT_EQ(view.first, 200);
    const QJsonObject duckdns = QJsonDocument::fromJson(view.second).object().value(QStringLiteral("duckdns")).toObject();
    ASSERT_FALSE(duckdns.isEmpty());
    const QString reloads = QStringLiteral("Service api -> start");
    const int reloadsBefore = log().count(reloads);

    startTransfers();
    ASSERT_TRUE(transfersUnderWay()) << log().toStdString();
    holdDownloads();
    const auto saved = call("PATCH", api(port_, "/api/settings"),
                            QJsonDocument(QJsonObject{{QStringLiteral("duckdns"), duckdns}}).toJson(QJsonDocument::Compact));
    ASSERT_EQ(saved.first, 200) << saved.second.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().count(reloads) > reloadsBefore; }, kWaitMs)) << log().toStdString();
    EXPECT_EQ(stillRunning().size(), int(transfers_.size())) << "the save came too late: " << stillRunning().join(' ').toStdString();
    releaseDownloads();
    expectWholeTransfers();

    const QString text = log();
    for (const char* restart : {"HTTP server stopped", " keeps its connections", " replaced; ", " closed; "})
        EXPECT_FALSE(text.contains(QLatin1String(restart))) << restart << '\n' << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("server listening on")), 2) << "the API and the LAN port, once each";
    EXPECT_EQ(text.count(QStringLiteral("WebDAV listening on")), 1);
    EXPECT_EQ(text.count(QStringLiteral("HTTP site films listening on")), 1);
}

// New ports for the API, WebDAV and the site: the new listeners serve at once, the old ones
// take nobody new, and the connections open on them finish there.
TEST_F(ListenerReloadServiceTest, NewPortsServeWhileTheOldListenersFinish)
{
    ASSERT_TRUE(start()) << service_.output().toStdString() << log().toStdString();
    const quint16 newPort = freeTcpPort();
    const quint16 newDavPort = freeTcpPort();
    const quint16 newSitePort = freeTcpPort();

    startTransfers();
    ASSERT_TRUE(transfersUnderWay()) << log().toStdString();
    holdDownloads();
    const QJsonObject site{{QStringLiteral("id"), QStringLiteral("films")},
                           {QStringLiteral("port"), int(newSitePort)},
                           {QStringLiteral("root"), QStringLiteral("public")}};
    const auto sites = call("PUT", api(port_, "/api/http-sites"),
                            QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray{site}}}).toJson(QJsonDocument::Compact));
    ASSERT_EQ(sites.first, 200) << sites.second.toStdString();
    const auto saved = call("PATCH", api(port_, "/api/settings"),
                            QJsonDocument(QJsonObject{{QStringLiteral("httpPort"), int(newPort)},
                                                      {QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(newDavPort)}}}})
                                .toJson(QJsonDocument::Compact));
    ASSERT_EQ(saved.first, 200) << saved.second.toStdString();
    // Every old listener has been replaced while the transfers on it were under way.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log().count(QStringLiteral(" replaced; ")) >= 3; }, kWaitMs)) << log().toStdString();
    EXPECT_EQ(stillRunning().size(), int(transfers_.size())) << "the move came too late: " << stillRunning().join(' ').toStdString();
    releaseDownloads();
    EXPECT_TRUE(QTest::qWaitFor([&] { return call("GET", api(newPort, "/api/health")).first == 200; }, kWaitMs))
        << log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return call("OPTIONS", api(newDavPort, "/dav/")).first == 200; }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return call("OPTIONS", api(newSitePort, "/")).first == 204; }, kWaitMs));
    // The old ports take nobody new.
    for (quint16 old : {port_, davPort_, sitePort_})
        EXPECT_EQ(call("GET", api(old, "/")).first, 0) << old;

    const QString text = log();
    const QRegularExpression replaced(
        QStringLiteral("HTTP listener on 0\\.0\\.0\\.0:%1 replaced; [2-9] connections finish on it").arg(port_));
    EXPECT_TRUE(text.contains(replaced)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("WebDAV listener on 0.0.0.0:%1 replaced; 1 connection finishes on it").arg(davPort_)));
    EXPECT_TRUE(text.contains(QStringLiteral("HTTP site films listener on 0.0.0.0:%1 replaced; 1 connection finishes on it").arg(sitePort_)));
    expectWholeTransfers();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return log().contains(QStringLiteral("HTTP listener on 0.0.0.0:%1: its last connection ended").arg(port_)); },
        kWaitMs));
}

} // namespace
