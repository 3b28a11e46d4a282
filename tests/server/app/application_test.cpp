/*
 * Drives Application through its life cycle on a temporary data directory and checks the traces it
 * leaves: the log, runtime.json, listening ports, file permissions, firewall rules and change
 * signals. A typical test seeds the settings, calls initialize, then start, and lets stop or the
 * destructor end the run; the settings must be on disk before initialize loads them. Later changes
 * go straight into the shared Config::root() and take effect through reloadHttps or the next
 * lookup. The configuration and the certificate holder are process-wide, so they outlive a single
 * Application object. Two plain tests check reachableHost and pruneDirToSize without an
 * Application.
 */
#include "server/app/application.h"

#include "common/cache_prune.h"
#include "common/config.h"
#include "server/net/cert_manager.h"
#include "server/net/lan_addresses.h"

#include "platform/firewall.h"
#include "platform/machine_state.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "support/app_test_support.h"

namespace {

// The 64-bit type carries over into products such as 512 * kMiB, which are passed on as qint64
// file sizes.
constexpr qint64 kMiB = 1024 * 1024;

// Text that does not parse, or whose top level is no object, gives an empty object, so a lookup
// yields its default value and the expectation fails instead of the test crashing.
QJsonObject readJson(const QString& path) { return QJsonDocument::fromJson(readFileBytes(path)).object(); }

// A file of `size` bytes (sparse) last modified `ageSeconds` ago.
void makeAgedFile(const QString& path, qint64 size, int ageSeconds)
{
    // A failing ASSERT returns from this helper alone: the calling test is marked as failed but
    // runs on to its next statement.
    ASSERT_TRUE(writeFileBytes(path, QByteArray()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Growing the empty file sets its length without writing the contents, which keeps files of
    // hundreds of MiB cheap on a file system with sparse files.
    ASSERT_TRUE(file.resize(size));
    // The time is set last because changing the size would move the modification time to now. An
    // age of 1000 becomes a time 1000 seconds in the past.
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
}

// GoogleTest builds a new fixture object for each test, so data_ starts afresh. An Application
// declared in a test body is destroyed before data_, and so can still remove its runtime file and
// write its last log lines.
class ApplicationTest : public ::testing::Test {
protected:
    // Seeds lumo.json before the Application loads it.
    void configure(const QByteArray& json) { ASSERT_TRUE(writeFileBytes(data_.path(QStringLiteral("lumo.json")), json)); }
    // An object goes through writeServiceSettings, while raw bytes or a string literal pick the
    // other overload and reach lumo.json unchanged.
    void configure(const QJsonObject& settings) { ASSERT_TRUE(writeServiceSettings(data_.dir(), settings)); }
    // The tests take this file as the sign of a running core: written by a successful start, gone
    // after stop.
    QString runtimePath() const { return data_.path(QStringLiteral("runtime.json")); }

    // Owns the data directory and reads back its log; both stay available after an Application in
    // an inner block has ended.
    DataDirFixture data_;
};

} // namespace

// Calls initialize without start, which separates what is laid out on disk from what appears once
// the listeners are up.
TEST_F(ApplicationTest, InitializeLaysOutTheDataDirectoryAndTheStorageRoot)
{
    // A relative storageRoot is resolved against the data directory, so "nas" becomes the folder
    // nas inside it, with homes and media/movies below.
    configure("{\"storageRoot\": \"nas\"}");
    Application app;
    EXPECT_TRUE(app.initialize(data_.dir(), QString()));
    for (const char* folder : {"logs", "cache/thumbs", "sync-meta", "certs", "nas/homes", "nas/media/movies"})
        EXPECT_TRUE(QFileInfo(data_.path(QLatin1String(folder))).isDir()) << folder;
    EXPECT_EQ(storageRoot(), data_.path(QStringLiteral("nas")));
    const QString log = data_.log();
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Config loaded: ") + data_.path(QStringLiteral("lumo.json"))));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO] LUMO application initialized")));
    // The runtime file describes live listeners, so initialize alone must not leave one.
    EXPECT_FALSE(QFile::exists(runtimePath()));
}

// TLS on, and no certificate of its own can be made (no openssl, no PowerShell): the HTTPS port
// stays closed with the reason, rather than speak plain HTTP where clients send passwords.
TEST_F(ApplicationTest, ACertificateThatCannotBeMadeKeepsTheHttpsPortClosed)
{
    // With no provider named, the certificate has to be made on this machine, unlike the
    // letsencrypt case further down, where plain HTTP is served until one is issued.
    QJsonObject settings = privatePortSettings();
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}});
    configure(settings);
    // PATH belongs to the whole process. It is saved here and put back before the first ASSERT,
    // because an early return would leave the later tests without programs to run.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", data_.path(QStringLiteral("no-programs")).toUtf8());
    Application app;
    // The result is kept in a variable rather than asserted on the spot, so that PATH is restored
    // whatever happens.
    const bool initialized = app.initialize(data_.dir(), QString());
    // Nothing of an earlier test's certificate stays in the process-wide holder.
    CertManager::instance().loadFromDisk();
    // The short circuit skips start when initialize has failed; the ASSERT on initialized below
    // then reports the real cause.
    const bool started = initialized && app.start();
    qputenv("PATH", path);
    ASSERT_TRUE(initialized);
    EXPECT_FALSE(started);
    EXPECT_FALSE(app.isApiListening());
    const QString log = data_.log();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] TLS certificate not ready: openssl_not_found"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("the HTTPS port stays closed rather than serve plain HTTP"))) << log.toStdString();
    // That message belongs to the provider that is still waiting for its certificate; seeing it
    // here would mean the start took the plain HTTP path.
    EXPECT_FALSE(log.contains(QStringLiteral("starting HTTP until ACME completes")));
    // The start failed for the certificate, not for a port: no port is blamed.
    EXPECT_TRUE(Application::refusesPlainHttp());
}

TEST_F(ApplicationTest, DataDirectoryIsTheOwnersAlone)
{
    // An older service made it world-readable; sessions and password hashes live in it.
    ASSERT_TRUE(QFile::setPermissions(data_.dir(), QFileDevice::Permissions(0x7755)));
    Application app;
    ASSERT_TRUE(app.initialize(data_.dir(), QString()));
    // Qt's permission flags are four hex digits: owner, user, group, other. The mask drops the
    // first, so the 0x7755 set above would read as 0x0755, while 0x0700 leaves full access to the
    // user and nothing to group or other.
    EXPECT_EQ(QFileInfo(data_.dir()).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
    // The first initialize creates both files. 0x0600 is read and write for the user, without the
    // execute bit that a directory needs.
    for (const char* name : {"users.json", "groups.json"})
        EXPECT_EQ(QFileInfo(data_.path(QLatin1String(name))).permissions() & 0x0777, QFileDevice::Permissions(0x0600)) << name;
}

// A broken account file must not be mistaken for a missing one: treating it as a first start would
// replace the real accounts with a default administrator.
TEST_F(ApplicationTest, DamagedUsersFileFailsTheStartWithoutADefaultAdministrator)
{
    // Cut off in the middle of a key, so the text cannot parse as JSON although its beginning
    // looks right.
    const QByteArray truncated = QByteArrayLiteral("[{\"username\": \"alice\", \"passwordH");
    ASSERT_TRUE(writeFileBytes(data_.path(QStringLiteral("users.json")), truncated));
    Application app;
    EXPECT_FALSE(app.initialize(data_.dir(), QString()));
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[ERROR] Cannot load the user accounts from %1; not starting")
                                         .arg(data_.path(QStringLiteral("users.json")))));
    EXPECT_FALSE(data_.log().contains(QStringLiteral("Created default admin")));
    // The damaged bytes stay exactly as they were, which leaves them there for a repair by hand.
    EXPECT_EQ(readFileBytes(data_.path(QStringLiteral("users.json"))), truncated);
    // Checks the accounts in memory as well: no administrator with the built-in password may exist
    // there even if nothing was written.
    EXPECT_FALSE(app.accounts().verifyPassword(QStringLiteral("admin"), QStringLiteral("maple735")));
}

TEST_F(ApplicationTest, RuntimeFileWhileStartedAndGoneAfterStop)
{
    // TLS on, but the Let's Encrypt provider has not issued a certificate yet.
    QJsonObject settings = privatePortSettings();
    // Naming the provider changes what a missing certificate means: the start succeeds over plain
    // HTTP instead of keeping the port closed.
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true},
                                                       {QStringLiteral("provider"), QStringLiteral("letsencrypt")}});
    configure(settings);
    Application app;
    // Attached before initialize, so the count of 1 after start also shows that initialize sends
    // no signal of its own.
    QSignalSpy changed(&app, &Application::servicesChanged);
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    EXPECT_EQ(changed.count(), 1);
    const int port = Config::httpPort(Config::root());

    const QByteArray bytes = readFileBytes(runtimePath());
    // A line break and four spaces before the key are the indented JSON layout; the compact layout
    // would have neither.
    EXPECT_TRUE(bytes.contains("\n    \"pid\": ")) << bytes.toStdString(); // indented
    const QJsonObject runtime = QJsonDocument::fromJson(bytes).object();
    // QJsonObject returns its keys sorted, so the list can be compared as a whole. The exact match
    // also proves that no LAN keys are written when there is no LAN listener.
    EXPECT_EQ(runtime.keys(), (QStringList{QStringLiteral("pid"), QStringLiteral("port"), QStringLiteral("tls"),
                                           QStringLiteral("url"), QStringLiteral("webUrl")}));
    // Read as a 64-bit integer because applicationPid returns qint64.
    EXPECT_EQ(runtime.value(QStringLiteral("pid")).toVariant().toLongLong(), QCoreApplication::applicationPid());
    EXPECT_EQ(runtime.value(QStringLiteral("port")).toInt(), port);
    // TLS is enabled by default but no certificate is ready: plain HTTP.
    EXPECT_FALSE(runtime.value(QStringLiteral("tls")).toBool(true));
    EXPECT_EQ(runtime.value(QStringLiteral("url")).toString(), QStringLiteral("http://127.0.0.1:%1").arg(port));
    EXPECT_EQ(runtime.value(QStringLiteral("webUrl")).toString(),
              QStringLiteral("http://127.0.0.1:%1/web/dashboard/").arg(port));
    EXPECT_TRUE(data_.log().contains(
        QStringLiteral("[WARN] TLS enabled but certificate not ready yet; starting HTTP until ACME completes\n")));
    EXPECT_TRUE(data_.log().contains(
        QStringLiteral("[INFO] KOVA-Home started. Open http://127.0.0.1:%1/web/dashboard/").arg(port)));

    EXPECT_FALSE(data_.log().contains(QStringLiteral("LAN HTTP"))) << "no LAN listener, no LAN line";
    EXPECT_FALSE(data_.log().contains(QStringLiteral("TLS certificate not ready"))) << "left to the DuckDNS service";
    EXPECT_FALSE(data_.log().contains(QStringLiteral("Startup TLS trust check")));

    // Stopping takes the runtime file away and sends the second change signal; the repeated stop
    // below must add neither a signal nor a log line.
    app.stop();
    EXPECT_FALSE(QFile::exists(runtimePath()));
    EXPECT_EQ(changed.count(), 2);
    app.stop(); // a second stop does nothing and logs nothing
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(data_.log().count(QStringLiteral("LUMO application stopped")), 1);
}

TEST_F(ApplicationTest, RuntimeFileNamesTheLanListenerWhileItRuns)
{
    configure(privatePortSettings(true));
    Application app;
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    const int lanPort = Config::httpLanPort(Config::root());
    // Compares the port really bound with the configured one before the runtime file is checked
    // against it.
    ASSERT_EQ(app.lanHttpPort(), lanPort);
    const QJsonObject runtime = readJson(runtimePath());
    EXPECT_EQ(runtime.value(QStringLiteral("lanHttpPort")).toInt(), lanPort);
    EXPECT_EQ(runtime.value(QStringLiteral("lanHttpUrl")).toString(), QStringLiteral("http://127.0.0.1:%1").arg(lanPort));
    // One address per LAN interface, or the loopback address when there is none.
    const QString url = QStringLiteral("http://[0-9.]+:%1/").arg(lanPort);
    // Both %1 marks are filled with the same address pattern, so one URL or several separated by a
    // comma and a space match. The whole log is the subject, hence the multiline option: it makes
    // ^ and $ stand for the ends of a line, and the leading \S+ takes the time stamp.
    const QRegularExpression lanLine(QStringLiteral("^\\S+ \\[INFO\\] LAN HTTP \\(private networks only\\): %1(, %1)*$").arg(url),
                                     QRegularExpression::MultilineOption);
    EXPECT_TRUE(lanLine.match(data_.log()).hasMatch()) << data_.log().toStdString();
}

// No stop is called here: leaving the inner block destroys the application, and that alone must
// remove the runtime file and log the stop a single time.
TEST_F(ApplicationTest, DestructionStopsOnce)
{
    configure(privatePortSettings());
    {
        Application app;
        app.initialize(data_.dir(), QString());
        app.start();
        ASSERT_TRUE(QFile::exists(runtimePath()));
    }
    EXPECT_FALSE(QFile::exists(runtimePath()));
    EXPECT_EQ(data_.log().count(QStringLiteral("LUMO application stopped")), 1);
}

TEST_F(ApplicationTest, JobOutlivingTheDrainEndsTheProcessInsteadOfUsingFreedServices)
{
    // EXPECT_EXIT runs the block in a child process, so ending it spares the test program. The job
    // sleeps for 5 seconds against a drain of 100 ms, so app.reset() has to end the process with
    // code 1; std::exit(0) is reached only if the destructor returns, and its code 0 then fails
    // the test.
    EXPECT_EXIT(
        {
            Application::setPoolDrainMsForTests(100);
            auto app = std::make_unique<Application>();
            app->initialize(data_.dir(), QString());
            QThreadPool::globalInstance()->start([] { QThread::sleep(5); });
            app.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The parent can read this because the child wrote to a log on disk; the child's memory,
    // including the shortened drain time, is not shared with it.
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[ERROR] API jobs still running 100 ms after stop; ending the process")));
}

TEST_F(ApplicationTest, FailedMainListenerFailsTheStart)
{
    // Port 0 lets the system choose a free port, which the blocker then holds until the test ends;
    // the API is told to listen on that same port.
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
    configure(QStringLiteral("{\"httpPort\": %1, \"httpLanPort\": 0}").arg(blocker.serverPort()).toUtf8());
    Application app;
    app.initialize(data_.dir(), QString());
    EXPECT_FALSE(app.start());
    // A runtime file after a failed start would point readers at a service that is not there.
    EXPECT_FALSE(QFile::exists(runtimePath()));
}

// A failed move must cost nothing: the old sockets go on answering, and the runtime file goes on
// naming the port in use rather than the one asked for.
TEST_F(ApplicationTest, AListenerThatCannotMoveAtAReloadKeepsServingWhereItWas)
{
    QJsonObject settings = privatePortSettings(true);
    // With TLS off, certificates play no part in what the reload decides.
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    configure(settings);
    Application app;
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    // The bound ports are noted before the configuration changes, as from then on Config::root()
    // names the blocked port instead.
    const quint16 apiPort = app.apiPort();
    const quint16 lanPort = app.lanHttpPort();
    const quint16 davPort = app.serviceManager().webDav().port();
    ASSERT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));

    // A foreign program holds the port each listener is told to move to.
    QTcpServer blocker;
    // Opened only after the start, so that the listeners first come up undisturbed and the
    // conflict arises at the reload.
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
    Config::root().insert(QStringLiteral("httpPort"), int(blocker.serverPort()));
    // This is a copy of the section: changing it has no effect until it is inserted into
    // Config::root() again. The file lumo.json is not rewritten, since reloadHttps works from the
    // configuration in memory.
    QJsonObject webdav = Config::webdavSection(Config::root());
    webdav.insert(QStringLiteral("port"), int(blocker.serverPort()));
    Config::root().insert(QStringLiteral("webdav"), webdav);
    app.reloadHttps();

    EXPECT_TRUE(app.isApiListening());
    EXPECT_EQ(app.apiPort(), apiPort);
    EXPECT_TRUE(answersHttp(apiPort, 5000));
    EXPECT_EQ(app.lanHttpPort(), lanPort);
    EXPECT_TRUE(answersHttp(lanPort, 5000));
    // The file must show where the API really answers, although the configuration already holds
    // another port.
    EXPECT_EQ(readJson(runtimePath()).value(QStringLiteral("port")).toInt(), apiPort);
    EXPECT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));
    EXPECT_EQ(app.serviceManager().webDav().port(), davPort);
    EXPECT_TRUE(answersHttp(davPort, 5000));
    EXPECT_TRUE(data_.log().contains(
        QStringLiteral("still serving on port %1").arg(apiPort)));
}

// An address that means "all interfaces" is no destination, so the URL takes the loopback address
// of the same family; a specific address is used as it stands. IPv6 hosts get square brackets,
// which keep their colons apart from the port.
TEST_F(ApplicationTest, RuntimeUrlsReachTheBoundAddress)
{
    // With one specific address bound, 127.0.0.1 would not reach the service.
    struct Case {
        const char* bind;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::", "[::1]"},
        {"::1", "[::1]"},
    };
    QTcpServer ipv6Probe;
    // Binding a socket to ::1 is the test for IPv6 support; the probe is closed at once, as only
    // the answer is needed.
    const bool haveIpv6 = ipv6Probe.listen(QHostAddress::LocalHostIPv6, 0);
    ipv6Probe.close();
    for (const Case& c : cases) {
        // A colon occurs in the IPv6 entries and not in the IPv4 ones, so it tells them apart.
        if (!haveIpv6 && QByteArray(c.bind).contains(':'))
            continue; // a machine without IPv6 cannot bind these
        QJsonObject settings = privatePortSettings();
        settings.insert(QStringLiteral("bindAddress"), QLatin1String(c.bind));
        configure(settings);
        // Declared inside the loop so that each application stops and gives up the data directory
        // before the next one is initialized.
        Application app;
        app.initialize(data_.dir(), QString());
        ASSERT_TRUE(app.start()) << c.bind;
        // The scheme is https because TLS is on by default and these settings do not switch it
        // off.
        const QString base = QStringLiteral("https://%1:%2").arg(QLatin1String(c.host)).arg(app.apiPort());
        const QJsonObject runtime = readJson(runtimePath());
        EXPECT_EQ(runtime.value(QStringLiteral("url")).toString(), base) << c.bind;
        EXPECT_EQ(runtime.value(QStringLiteral("webUrl")).toString(), base + QStringLiteral("/web/dashboard/"));
        EXPECT_EQ(app.localBaseUrl(), base);
    }
}

// The local addresses (hex as the kernel lists them) of the TCP sockets listening on `port`.
QStringList listeningAddresses(quint16 port)
{
    QStringList addresses;
    // The kernel prints the port as four upper-case hex digits after the address, so port 8080
    // gives the suffix ":1F90".
    const QString suffix = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QStringList lines = QString::fromLatin1(readFileBytes(QLatin1String(table))).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            // Collapsing the padding gives the columns fixed places: 1 is the local address with
            // its port, 3 the socket state.
            const QStringList fields = line.simplified().split(QLatin1Char(' '));
            // State 0A is a listening socket, which leaves out connections that use the same port.
            // The size check skips the empty piece after the last line break, and the header fails
            // the suffix test.
            if (fields.size() > 3 && fields[1].endsWith(suffix) && fields[3] == QLatin1String("0A"))
                addresses << fields[1].chopped(suffix.size());
        }
    }
    // IPv4 entries come before IPv6 ones, and a port without a listener gives an empty list.
    return addresses;
}

// A bind address that cannot be understood must narrow the reach, not widen it: the start
// succeeds, but on 127.0.0.1. "localhost" is accepted quietly in any letter case and with spaces
// around it; other text, the empty string included, is logged as an error.
TEST_F(ApplicationTest, BindAddressThatIsNoIpAddressListensOnLoopbackOnly)
{
    const struct {
        const char* bind;
        // Whether the error line is expected. "127.0.0.l" ends in a letter, not the digit 1, so it
        // looks valid but is no address.
        bool logged;
    } cases[] = {{"localhost", false}, {" LOCALHOST ", false}, {"127.0.0.l", true}, {"my-nas", true}, {"", true}};
    for (const auto& c : cases) {
        QJsonObject settings = privatePortSettings();
        settings.insert(QStringLiteral("bindAddress"), QLatin1String(c.bind));
        configure(settings);
        Application app;
        app.initialize(data_.dir(), QString());
        ASSERT_TRUE(app.start()) << c.bind;
        EXPECT_EQ(listeningAddresses(app.apiPort()), QStringList{QStringLiteral("0100007F")}) << c.bind;
        // The log grows from case to case, but the line quotes the bind text, so an earlier case
        // cannot satisfy or spoil a later one.
        EXPECT_EQ(data_.log().contains(QStringLiteral("[ERROR] bindAddress '%1' is not an IP address; listening on "
                                                     "127.0.0.1 only").arg(QLatin1String(c.bind))),
                  c.logged) << c.bind;
        EXPECT_EQ(readJson(runtimePath()).value(QStringLiteral("url")).toString(),
                  QStringLiteral("https://127.0.0.1:%1").arg(app.apiPort()));
    }
}

TEST(ReachableHost, LoopbackOnlyForTheAnyAddresses)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0.0.0.0", "127.0.0.1"},        {"", "127.0.0.1"},      {"not an address", "127.0.0.1"},
        {" 192.168.1.20 ", "192.168.1.20"}, {"::", "[::1]"},     {"fd00::5", "[fd00::5]"},
        {"127.0.0.1", "127.0.0.1"},
    };
    for (const auto& [bind, host] : cases)
        EXPECT_EQ(reachableHost(QLatin1String(bind)), QLatin1String(host)) << bind;
}

TEST_F(ApplicationTest, UnwritableRuntimeFileIsLogged)
{
    configure(privatePortSettings());
    // Puts a folder where the file belongs, and a subfolder inside it so that it is not empty: it
    // can be neither opened for writing nor simply replaced by a renamed file.
    ASSERT_TRUE(QDir().mkpath(runtimePath() + QStringLiteral("/blocked")));
    Application app;
    app.initialize(data_.dir(), QString());
    // The runtime file is a convenience, so failing to write it gives a warning and the service
    // still starts.
    EXPECT_TRUE(app.start());
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[WARN] Cannot write runtime file: ") + runtimePath()));
}

// The start prunes the caches once its listeners are up, in the background.
TEST_F(ApplicationTest, StartPrunesTheCachesToTheirLimits)
{
    configure(privatePortSettings());
    {
        // The caches are an earlier run's: its accounts are there beside them.
        Application earlier;
        // Initialized but never started, so it does not prune. The block ends its life before the
        // next application needs the same data directory, which a second live one would be
        // refused.
        ASSERT_TRUE(earlier.initialize(data_.dir(), QString()));
    }
    // 2.5 GiB of thumbnails, 640 MiB of signatures; subfolders and hidden files stay.
    const QString thumbs = data_.path(QStringLiteral("cache/thumbs"));
    // The ages run from 1000 seconds for t0 down to 996 for t4, making t0 the oldest. The five
    // files take 2.5 GiB, and removing t0 leaves 2 GiB, so the other four are expected to stay.
    for (int i = 0; i < 5; ++i)
        makeAgedFile(thumbs + QStringLiteral("/t%1.jpg").arg(i), 512 * kMiB, 1000 - i);
    // At 5000 seconds this file and the hidden one are older than t0, so they would be the first
    // to go if pruning looked at them.
    makeAgedFile(thumbs + QStringLiteral("/sub/old.jpg"), 512 * kMiB, 5000);
    makeAgedFile(thumbs + QStringLiteral("/.hidden"), 512 * kMiB, 5000);
    const QString sig = data_.path(QStringLiteral("sync-meta/sig"));
    // The same pattern on a smaller scale: five times 128 MiB is 640 MiB, and without s0 512 MiB
    // remain.
    for (int i = 0; i < 5; ++i)
        makeAgedFile(sig + QStringLiteral("/s%1.sig").arg(i), 128 * kMiB, 1000 - i);

    Application app;
    ASSERT_TRUE(app.initialize(data_.dir(), QString()));
    EXPECT_TRUE(QFile::exists(thumbs + QStringLiteral("/t0.jpg"))) << "not before the start";
    ASSERT_TRUE(app.start());
    // Pruning runs in the background after start returns, so the test polls for the file to
    // vanish, for up to 30 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(thumbs + QStringLiteral("/t0.jpg")); }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(sig + QStringLiteral("/s0.sig")); }, 30000));
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(QFile::exists(thumbs + QStringLiteral("/t%1.jpg").arg(i))) << i;
    EXPECT_TRUE(QFile::exists(thumbs + QStringLiteral("/sub/old.jpg")));
    EXPECT_TRUE(QFile::exists(thumbs + QStringLiteral("/.hidden")));
    EXPECT_FALSE(QFile::exists(sig + QStringLiteral("/s0.sig")));
    EXPECT_TRUE(QFile::exists(sig + QStringLiteral("/s1.sig")));
}

TEST(PruneDirToSize, OldestFirstUntilWithinTheLimit)
{
    // The limit is compared with the total of 1000 bytes. At 999, a goes and 900 bytes fit; at
    // 700, a and b go and exactly 700 remain, which is enough. At 399 even d alone is too large,
    // so the folder ends up empty. Zero or a negative limit means no limit, and nothing is
    // removed.
    struct Case {
        qint64 limit;
        QStringList remaining;
    };
    // Sizes 100, 200, 300, 400 bytes, from the oldest (a) to the newest (d).
    const std::vector<Case> cases = {
        {1000, {"a", "b", "c", "d"}}, // exactly at the limit
        {999, {"b", "c", "d"}},
        {700, {"c", "d"}},
        {400, {"d"}},
        {399, {}},
        {0, {"a", "b", "c", "d"}},
        {-5, {"a", "b", "c", "d"}},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        int age = 400;
        // Size grows while age falls: a has 100 bytes and is 400 seconds old, d has 400 bytes and
        // is 100 seconds old.
        qint64 size = 100;
        for (const char* name : {"a", "b", "c", "d"}) {
            makeAgedFile(dir.path() + QLatin1Char('/') + QLatin1String(name), size, age);
            size += 100;
            age -= 100;
        }
        pruneDirToSize(dir.path(), c.limit);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), c.remaining) << c.limit;
    }
    // An empty path and a missing folder have no result to compare; the calls just have to return
    // without harm.
    pruneDirToSize(QString(), 1);
    pruneDirToSize(QStringLiteral("/nonexistent/folder"), 1);
}

// The start checks a firewall rule for each listen port once; the next start finds them.
TEST_F(ApplicationTest, StartKeepsAFirewallRulePerListenPort)
{
    // The first case has separate ports for the API, the LAN listener, WebDAV and the site, four
    // in all. In the second WebDAV shares the API's port, which must be checked once and not
    // twice, leaving two.
    struct Case {
        bool lanListener;
        bool webDavOnMainPort;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        // Each case gets its own data directory and log instead of data_, as the counts below
        // include both runs of one case and nothing of the other.
        DataDirFixture data;
        QJsonObject settings = privatePortSettings(c.lanListener);
        const int mainPort = settings.value(QStringLiteral("httpPort")).toInt();
        const int lanPort = settings.value(QStringLiteral("httpLanPort")).toInt();
        // WebDAV switched off: it would take the main port before the API listens.
        if (c.webDavOnMainPort)
            settings.insert(QStringLiteral("webdav"),
                            QJsonObject{{QStringLiteral("port"), mainPort}, {QStringLiteral("enabled"), false}});
        // A saved site's port is opened too, whether or not the site runs.
        const int sitePort = freeTcpPort();
        settings.insert(QStringLiteral("httpSites"),
                        QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s")},
                                               {QStringLiteral("port"), sitePort},
                                               {QStringLiteral("enabled"), false},
                                               {QStringLiteral("root"), QStringLiteral("www/s")}}});
        ASSERT_TRUE(writeServiceSettings(data.dir(), settings));
        // Built in the order the log names the ports: API, LAN, WebDAV, site. The joined text is
        // compared literally, so the order matters.
        QStringList expected = {QString::number(mainPort)};
        if (c.lanListener)
            expected << QString::number(lanPort);
        if (!c.webDavOnMainPort)
            expected << QString::number(Config::webdavSection(settings).value(QStringLiteral("port")).toInt());
        expected << QString::number(sitePort);

        for (int run = 0; run < 2; ++run) {
            Application app;
            app.initialize(data.dir(), QString());
            ASSERT_TRUE(app.start());
            // With four ports the first run reports alreadyOk=0 created=4 and the second
            // alreadyOk=4 created=0, which shows that rules outlive the application and are
            // recognised again.
            const int created = run == 0 ? expected.size() : 0;
            EXPECT_TRUE(data.log().contains(QStringLiteral("[INFO] Firewall check: done — alreadyOk=%1 created=%2 "
                                                           "updated=0 failed=0 ports=[%3]\n")
                                                .arg(expected.size() - created)
                                                .arg(created)
                                                .arg(expected.join(QLatin1Char(',')))))
                << data.log().toStdString();
        }
        EXPECT_TRUE(data.log().contains(QStringLiteral("[INFO] Startup firewall check for listen ports…\n")));
        EXPECT_EQ(data.log().count(QStringLiteral("[INFO] Startup firewall check finished OK\n")), 2);
        // The exact total shows that the second run added no duplicates and that no port outside
        // the list was opened.
        EXPECT_EQ(platform::Firewall::allRules().size(), size_t(expected.size()));
        for (const QString& port : expected)
            EXPECT_EQ(platform::Firewall::findRules("LUMO Server TCP " + port.toStdString()).size(), 1u) << port.toStdString();
    }
}

TEST_F(ApplicationTest, ReloadHttpsRestartsWebDavAndTheSites)
{
    QJsonObject settings = privatePortSettings();
    const int davPort = freeTcpPort();
    const int sitePort = freeTcpPort();
    // Replaces the whole webdav section, so anything besides the port, such as forceHttps, falls
    // back to its default.
    settings.insert(QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), davPort}});
    settings.insert(QStringLiteral("httpSites"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s")},
                                                                        {QStringLiteral("port"), sitePort},
                                                                        {QStringLiteral("root"), QStringLiteral("www/s")}}});
    configure(settings);
    Application app;
    QSignalSpy changed(&app, &Application::servicesChanged);
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    // TLS is on by default and the first start made a certificate: WebDAV and the site use it.
    ASSERT_TRUE(CertManager::instance().ready());
    const QJsonObject webDavStatus = app.serviceManager().webDav().statusJson();
    EXPECT_TRUE(webDavStatus.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(webDavStatus.value(QStringLiteral("https")).toBool());
    CustomHttpSite* site = app.httpSites().findSite(QStringLiteral("s"));
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(site->statusJson().value(QStringLiteral("https")).toBool());

    // The certificate goes: the API's port keeps serving HTTPS as it was, never plain HTTP, and
    // WebDAV must not fall back to plain HTTP either; the site does.
    QFile::remove(serverCertPath());
    QFile::remove(serverKeyPath());
    // Deleting the files is not enough, since the holder keeps what it has loaded; reading again
    // finds nothing and returns false.
    EXPECT_FALSE(CertManager::instance().loadFromDisk());
    // False because the API could not be set up anew with a certificate; its old listener stays,
    // as the next checks show.
    EXPECT_FALSE(app.reloadHttps());
    EXPECT_TRUE(app.isApiListening());
    EXPECT_TRUE(app.isApiTls());
    EXPECT_EQ(changed.count(), 2); // start, the reload
    EXPECT_FALSE(app.serviceManager().isRunning(QStringLiteral("webdav")));
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[WARN] WebDAV reload: https_requested_but_cert_missing\n")));
    // Looked up again instead of using the pointer from before, because the reload restarts the
    // sites.
    site = app.httpSites().findSite(QStringLiteral("s"));
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(site->isRunning());
    EXPECT_FALSE(site->statusJson().value(QStringLiteral("https")).toBool());

    QJsonObject webdav = Config::webdavSection(Config::root());
    // Without forceHttps WebDAV may run unencrypted, so the next reload brings it back on the same
    // port over plain HTTP.
    webdav.insert(QStringLiteral("forceHttps"), false);
    Config::root().insert(QStringLiteral("webdav"), webdav);
    EXPECT_FALSE(app.reloadHttps()); // the API's listener still stays as it was
    EXPECT_TRUE(app.isApiTls());
    EXPECT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));
    EXPECT_FALSE(app.serviceManager().webDav().statusJson().value(QStringLiteral("https")).toBool());
    EXPECT_EQ(app.serviceManager().webDav().port(), davPort);
    app.stop();
    // Stopping does not forget the site: it can still be found, but no longer runs.
    EXPECT_FALSE(app.httpSites().findSite(QStringLiteral("s"))->isRunning());
    EXPECT_FALSE(app.serviceManager().isRunning(QStringLiteral("webdav")));
}

TEST_F(ApplicationTest, FailedFirewallCheckIsLoggedAndTheStartGoesOn)
{
    configure(privatePortSettings());
    // Makes adding a firewall rule fail. It has to be set before start, which is when the rules
    // are checked.
    ASSERT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
        state["failures"]["firewall.add"] = 5;
        return true;
    }));
    Application app;
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    EXPECT_TRUE(data_.log().contains(
        QStringLiteral("[WARN] Startup firewall check reported issues: one_or_more_firewall_rules_failed\n")));
    // A rule that cannot be added is a warning, not a reason to refuse service: the API listens
    // and counts as running.
    EXPECT_TRUE(app.isApiListening());
    EXPECT_TRUE(app.serviceManager().isRunning(QStringLiteral("api")));
}

TEST_F(ApplicationTest, ANewCertificateReloadsTheListenersAndItsNameLeadsTheDashboardUrl)
{
    QJsonObject settings = privatePortSettings();
    // The leading space and the capitals are deliberate: the URL must carry the name trimmed and
    // in lower case. The name is used even though the DuckDNS service itself is switched off.
    settings.insert(QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("enabled"), false},
                                                           {QStringLiteral("domain"), QStringLiteral(" Home.DuckDNS.org")}});
    configure(settings);
    Application app;
    app.initialize(data_.dir(), QString());
    ASSERT_TRUE(app.start());
    const int port = Config::httpPort(Config::root());
    EXPECT_EQ(app.dashboardUrl(), QStringLiteral("https://home.duckdns.org:%1/web/dashboard/").arg(port));

    // Sent by hand in place of a certificate really being issued. The reload must not happen
    // inside the signal: its log line is absent right after the emit and appears once qWaitFor
    // lets the event loop run.
    emit app.duckDns().certificateReady();
    EXPECT_FALSE(data_.log().contains(QStringLiteral("Reloading HTTPS listeners after certificate update")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return data_.log().contains(QStringLiteral("[INFO] Reloading HTTPS listeners after certificate update\n")); }, 5000));
    EXPECT_TRUE(app.isApiListening());

    // Changed in memory with no reload in between, so dashboardUrl has to read the configuration
    // at each call. An IPv6 address in place of a name is put in brackets.
    Config::root().insert(QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("domain"), QStringLiteral("fd00::7")}});
    EXPECT_EQ(app.dashboardUrl(), QStringLiteral("https://[fd00::7]:%1/web/dashboard/").arg(port));
    app.stop();
}

TEST_F(ApplicationTest, TheStartSaysWhereOtherDevicesGoAndHowToSignInTheFirstTimeOnly)
{
    QJsonObject settings = privatePortSettings(true);
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    configure(settings);
    const int davPort = settings.value(QStringLiteral("webdav")).toObject().value(QStringLiteral("port")).toInt();
    const QString firstSignIn = QStringLiteral("[INFO] First start: sign in as \"admin\" with the built-in first password "
                                               "\"maple735\" (%1 sets no \"defaultAdminPassword\"); the web page then asks "
                                               "for a new one\n")
                                    .arg(data_.path(QStringLiteral("lumo.json")));
    // Without TLS the machine's private LAN addresses; this machine may have none.
    const QStringList lan = lanIpv4Candidates();
    // Fills the host into the format once per LAN address and joins the results with a comma and a
    // space, as the log does. Without a LAN address it uses the loopback address, which is what
    // the WebDAV line then shows.
    auto urls = [&lan](const QString& format) {
        QStringList list;
        for (const QString& host : lan.isEmpty() ? QStringList{QStringLiteral("127.0.0.1")} : lan)
            list << format.arg(host);
        return list.join(QStringLiteral(", "));
    };
    // Unlike the WebDAV line, this one offers no loopback address: on a machine without a LAN
    // address it says so and names the bind address.
    const QString others = lan.isEmpty()
                               ? QStringLiteral("no private network address to offer (bindAddress 0.0.0.0)")
                               : urls(QStringLiteral("http://%1:") + QString::number(Config::httpPort(settings)) + '/');
    {
        Application app;
        ASSERT_TRUE(app.initialize(data_.dir(), QString()));
        ASSERT_TRUE(app.start());
        const QString log = data_.log();
        EXPECT_TRUE(log.contains(QStringLiteral("[INFO] From other devices: %1\n").arg(others))) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("[INFO] WebDAV: %1\n").arg(urls(QStringLiteral("http://%1:") +
                                                                             QString::number(davPort) + "/dav/"))))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("] SMB: "))) << "SMB is off";
        EXPECT_EQ(log.count(firstSignIn), 1) << log.toStdString();
    }
    {
        // The accounts now exist, so this is no first start: the address line appears a second
        // time, the sign-in line does not.
        Application again;
        ASSERT_TRUE(again.initialize(data_.dir(), QString()));
        ASSERT_TRUE(again.start());
        EXPECT_EQ(data_.log().count(QStringLiteral("From other devices")), 2);
        EXPECT_EQ(data_.log().count(firstSignIn), 1) << "a later start does not repeat it";
    }
    // Bound to loopback, the service cannot be reached from the LAN, so no address may be offered
    // even if the machine has some.
    settings.insert(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    configure(settings);
    Application local;
    ASSERT_TRUE(local.initialize(data_.dir(), QString()));
    ASSERT_TRUE(local.start());
    EXPECT_TRUE(data_.log().contains(
        QStringLiteral("[INFO] From other devices: no private network address to offer (bindAddress 127.0.0.1)\n")));
}

// The first start says where the first password comes from: the settings file, or the built-in
// one when the file sets none. Only the published one is asked to be replaced.
TEST(ApplicationFirstStart, TheSignInLineSaysWhereTheFirstPasswordComesFrom)
{
    const struct {
        const char* what;
        const char* password; // nullptr: lumo.json sets none
        const char* line;
    } cases[] = {
        {"none set", nullptr,
         "with the built-in first password \"maple735\" (%1 sets no \"defaultAdminPassword\"); the web page then asks "
         "for a new one"},
        {"the published one set", "maple735",
         "with the first password, set as \"defaultAdminPassword\" in %1; the web page then asks for a new one"},
        {"one's own", "Own-Choice-9",
         "with the password you set as \"defaultAdminPassword\" in %1; it stays in use until you change it"},
    };
    // Each case needs a data directory without accounts, because the sign-in line is written only
    // when the first administrator is created.
    for (const auto& c : cases) {
        DataDirFixture data;
        QJsonObject settings = privatePortSettings();
        // A null password leaves the key out of the settings altogether, which is not the same as
        // an empty value.
        if (c.password)
            settings.insert(QStringLiteral("defaultAdminPassword"), QLatin1String(c.password));
        ASSERT_TRUE(writeServiceSettings(data.dir(), settings));
        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
        ASSERT_TRUE(app.start());
        const QString log = data.log();
        const QString line = QStringLiteral("[INFO] First start: sign in as \"admin\" ") +
                             QString::fromUtf8(c.line).arg(data.path(QStringLiteral("lumo.json"))) + QLatin1Char('\n');
        EXPECT_EQ(log.count(line), 1) << c.what << "\n" << log.toStdString();
        // Together with the exact match above, this shows that neither of the other two wordings
        // was logged as well.
        EXPECT_EQ(log.count(QStringLiteral("First start:")), 1) << c.what;
        // Signs in with the password the line speaks of, so the message and the account cannot
        // drift apart.
        EXPECT_TRUE(app.accounts().verifyPassword(QStringLiteral("admin"), QLatin1String(c.password ? c.password : "maple735")))
            << c.what;
        app.stop();
    }
}

// The first application holds the data directory for as long as it lives. The second must be
// turned away before it loads, logs or removes anything, or its destructor could take down the
// state of the running one.
TEST_F(ApplicationTest, ASecondApplicationOnTheSameDataDirectoryTouchesNothing)
{
    configure(privatePortSettings());
    Application first;
    ASSERT_TRUE(first.initialize(data_.dir(), QString()));
    ASSERT_TRUE(first.start());
    const QByteArray runtime = readFileBytes(runtimePath());
    const QString log = data_.log();
    {
        Application second;
        EXPECT_FALSE(second.initialize(data_.dir(), QString()));
        // Tells this refusal apart from other reasons for initialize to return false, such as a
        // damaged account file.
        EXPECT_TRUE(second.refusedDataDirectory());
        EXPECT_FALSE(second.start());
    } // its stop has nothing to undo
    EXPECT_EQ(readFileBytes(runtimePath()), runtime) << "the running core's runtime file stays";
    // The running core may still log its own background work; nothing of a start or a stop may
    // appear, which is all the second one could have written.
    const QString added = data_.log().mid(log.size());
    for (const char *line : {"Config loaded", "application initialized", " -> stop", "SMB share removed",
                             "application stopped", "Firewall check"})
        EXPECT_FALSE(added.contains(QLatin1String(line))) << "not a line in the running core's log:\n"
                                                          << added.toStdString();
    // The earlier log must still be there as a prefix: the second application may neither empty
    // nor replace it.
    EXPECT_TRUE(data_.log().startsWith(log));
    EXPECT_TRUE(first.isApiListening());
}
