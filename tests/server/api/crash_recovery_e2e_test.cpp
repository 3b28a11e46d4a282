// The real kova-service killed outright (SIGKILL) and started again: what the killed run was
// writing must not outlive it, neither as files in the storage tree nor as a running ffmpeg.
#include "common/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "server/api/router_service_support.h"
#include "support/program_run.h"

namespace {

using servicetest::Reply;
using servicetest::ServiceRun;

const QString kHex16 = QStringLiteral("0123456789abcdef");

QStringList hiddenEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

QStringList listedNames(ServiceRun& run, const QString& token, const QString& path)
{
    const Reply reply = run.get(QStringLiteral("/api/files/list"), token, QStringLiteral("path=") + path);
    QStringList names;
    for (const QJsonValue& item : reply.json().value(QStringLiteral("items")).toArray())
        names << item.toObject().value(QStringLiteral("name")).toString();
    return names;
}

QString readAllText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The children of `parent` whose command line holds `mark`.
QList<qint64> childrenWith(qint64 parent, const QByteArray& mark)
{
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent && command.readAll().contains(mark))
            found << pid;
    }
    return found;
}

// Gone, or a zombie waiting for whoever adopted it.
bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.isEmpty() || line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

class CrashRecovery : public ::testing::Test {
protected:
    bool startWithDav()
    {
        davPort_ = freeTcpPort();
        return run_.start(QJsonObject{{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(davPort_)}}},
                                      {QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false}}}})
            && QTest::qWaitFor([this] { return answersHttp(davPort_, 1000); }, 20000);
    }

    ServiceRun run_;
    quint16 davPort_ = 0;
};

// A PUT's body is written to a hidden file that replaces the target when complete; a kill in
// between leaves that file, which nothing lists and nothing else would ever remove.
TEST_F(CrashRecovery, APutKilledWhileWritingLeavesNothingAfterTheNextStart)
{
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString folder = storageRoot() + QStringLiteral("/public");
    QTemporaryDir bodies;
    const QString body = bodies.filePath(QStringLiteral("big.bin"));
    ASSERT_TRUE(writeFile(body, QByteArray(60 * 1048576, 'b'))); // WebDAV takes up to 64 MiB

    // Killed the moment the hidden file shows; a write that finished first is tried again.
    QString leftover;
    for (int attempt = 0; attempt < 4 && leftover.isEmpty(); ++attempt) {
        const QString name = QStringLiteral("big%1.bin").arg(attempt);
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-u"), QStringLiteral("admin:maple735"), QStringLiteral("-T"), body,
                                            QStringLiteral("http://127.0.0.1:%1/dav/public/%2").arg(davPort_).arg(name)});
        ASSERT_TRUE(curl.waitForStarted(10000));
        QElapsedTimer waited;
        waited.start();
        while (leftover.isEmpty() && waited.elapsed() < 60000 && !curl.waitForFinished(0)) {
            for (const QString& entry : hiddenEntries(folder)) {
                if (entry.startsWith(QLatin1Char('.') + name + QLatin1Char('.')))
                    leftover = folder + QLatin1Char('/') + entry;
            }
            if (leftover.isEmpty())
                QThread::usleep(200);
        }
        if (!leftover.isEmpty())
            run_.kill();
        curl.waitForFinished(30000);
    }
    ASSERT_FALSE(leftover.isEmpty()) << "no PUT was caught while writing";
    ASSERT_TRUE(QFileInfo::exists(leftover));

    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftover)) << leftover.toStdString();
    EXPECT_EQ(hiddenEntries(folder), QStringList());
    EXPECT_TRUE(readAllText(logFilePath()).contains(QStringLiteral("[INFO] Removed %1, left by an earlier run").arg(leftover)));
}

// Files a user made with the names a killed run's temporaries have are the user's: the start
// removes none of them, and the ones not of a temporary's form (dot files too) are listed.
TEST_F(CrashRecovery, UserFilesNamedLikeLeftoversSurviveTheStart)
{
    const QString folder = storageRoot() + QStringLiteral("/public");
    const QString partial = folder + QStringLiteral("/report.") + kHex16 + QStringLiteral(".lumo-partial");
    const QString hiddenPartial = folder + QStringLiteral("/.f.bin.") + kHex16 + QStringLiteral(".lumo-partial");
    const QString upload = folder + QStringLiteral("/.a.") + kHex16 + kHex16 + QStringLiteral(".upload");
    const QString put = folder + QStringLiteral("/.notes.txt.put-") + kHex16;
    const QString moving = folder + QStringLiteral("/.f.bin.") + kHex16 + kHex16 + QStringLiteral(".moving");
    const QString kept = folder + QStringLiteral("/f.bin");
    for (const QString& path : {partial, hiddenPartial, upload, put, moving, kept})
        ASSERT_TRUE(writeFile(path, "mine"));

    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString token = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(listedNames(run_, token, QStringLiteral("/public")),
              (QStringList{QStringLiteral(".notes.txt.put-") + kHex16, QStringLiteral("f.bin"),
                           QStringLiteral("report.") + kHex16 + QStringLiteral(".lumo-partial")}));
    for (const QString& path : {partial, hiddenPartial, upload, put, moving, kept})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
}

// A killed service cannot stop its ffmpeg: the ffmpeg must end with it, so that a quick restart
// never runs a second encoder into the same job folder. Ended by the kernel with the service,
// it is gone at once; left to itself it would notice only at its next write to the dead pipe.
TEST_F(CrashRecovery, AKilledServiceTakesItsRealTranscodeWithIt)
{
    const QString clip = mediaDir() + QStringLiteral("/Films/long.avi");
    QDir().mkpath(QFileInfo(clip).absolutePath());
    const ProgramResult made = runProgram(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=320x180:rate=25:duration=120"),
         QStringLiteral("-c:v"), QStringLiteral("mpeg4"), clip},
        QByteArray(), 120000);
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString token = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_EQ(run_.post(QStringLiteral("/api/media/transcode"), {{QStringLiteral("path"), QStringLiteral("/media/Films/long.avi")}}, token)
                  .status,
              200);
    const qint64 service = run_.process()->processId();
    QList<qint64> encoders;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(encoders = childrenWith(service, "-progress")).isEmpty(); }, 60000))
        << run_.output().toStdString();

    run_.kill();
    // The bound is far below the time ffmpeg takes to notice by itself, and far above the
    // moment the kernel needs to deliver the kill.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processEnded(encoders.first()); }, 250));
    if (!processEnded(encoders.first()))
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-9"), QString::number(encoders.first())});
}

// A users file damaged while the service was down: the previous good copy takes its place and
// everyone signs in as last saved; the program's log says what happened.
TEST_F(CrashRecovery, ADamagedUsersFileStartsFromThePreviousGoodCopy)
{
    ASSERT_TRUE(run_.store().createUser(QStringLiteral("alice"), QStringLiteral("first-pw"), QString(), -1));
    ASSERT_TRUE(run_.store().setPassword(QStringLiteral("alice"), QStringLiteral("second-pw")));
    run_.store().waitForWrites();
    ASSERT_TRUE(writeFile(usersFilePath(), "[{\"username\": \"alice\", \"passw"));

    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    EXPECT_FALSE(run_.login(QStringLiteral("alice"), QStringLiteral("second-pw")).isEmpty());
    EXPECT_TRUE(run_.login(QStringLiteral("alice"), QStringLiteral("first-pw")).isEmpty());
    const QString log = readAllText(logFilePath());
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the damaged %1").arg(usersFilePath())))
        << log.toStdString();
    EXPECT_EQ(QDir(dataDir()).entryList({QStringLiteral("users.json.bad-*")}).size(), 1);
}

// A users file gone while the service was down, its previous copy beside it: the copy comes back,
// nobody's account is reset to the published administrator, and a change afterwards keeps the
// copy's accounts as the new previous one.
TEST_F(CrashRecovery, AMissingUsersFileStartsFromThePreviousGoodCopy)
{
    ASSERT_TRUE(run_.store().createUser(QStringLiteral("alice"), QStringLiteral("first-pw"), QString(), -1));
    ASSERT_TRUE(run_.store().setPassword(QStringLiteral("admin"), QStringLiteral("not-published")));
    run_.store().waitForWrites();
    // The last good state is the previous copy alone.
    QFile::remove(usersFilePath() + QStringLiteral(".prev"));
    ASSERT_TRUE(QFile::rename(usersFilePath(), usersFilePath() + QStringLiteral(".prev")));

    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    EXPECT_TRUE(run_.login(QStringLiteral("admin"), QStringLiteral("maple735")).isEmpty());
    const QString admin = run_.login(QStringLiteral("admin"), QStringLiteral("not-published"));
    ASSERT_FALSE(admin.isEmpty());
    EXPECT_FALSE(run_.login(QStringLiteral("alice"), QStringLiteral("first-pw")).isEmpty());
    const QString log = readAllText(logFilePath());
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the missing %1").arg(usersFilePath())))
        << log.toStdString();

    ASSERT_EQ(run_.post(QStringLiteral("/api/users"), {{QStringLiteral("username"), QStringLiteral("bob")},
                                                       {QStringLiteral("password"), QStringLiteral("bobs-pw-1")}}, admin)
                  .status,
              200);
    QFile previous(usersFilePath() + QStringLiteral(".prev"));
    ASSERT_TRUE(previous.open(QIODevice::ReadOnly));
    EXPECT_TRUE(previous.readAll().contains("\"alice\""));
}

// Files deleted by hand while the service was down come back as they were last saved: the
// password changed last and the custom site added last are there after the start.
TEST_F(CrashRecovery, DeletedFilesComeBackWithTheirLastChange)
{
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString admin = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(admin.isEmpty());
    ASSERT_EQ(run_.post(QStringLiteral("/api/users"), {{QStringLiteral("username"), QStringLiteral("alice")},
                                                       {QStringLiteral("password"), QStringLiteral("first-pw-1")}}, admin)
                  .status,
              200);
    const QString alice = run_.login(QStringLiteral("alice"), QStringLiteral("first-pw-1"));
    ASSERT_FALSE(alice.isEmpty());
    const Reply changed = run_.request("PATCH", QStringLiteral("/api/users"),
                                       QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                                                                 {QStringLiteral("password"), QStringLiteral("second-pw-2")},
                                                                 {QStringLiteral("currentPassword"), QStringLiteral("first-pw-1")}})
                                           .toJson(QJsonDocument::Compact),
                                       alice);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    const QJsonObject site{{QStringLiteral("id"), QStringLiteral("blog")},
                           {QStringLiteral("port"), int(freeTcpPort())},
                           {QStringLiteral("root"), QStringLiteral("www/blog")}};
    const Reply added = run_.request("PUT", QStringLiteral("/api/http-sites"),
                                     QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray{site}}}).toJson(QJsonDocument::Compact),
                                     admin);
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    run_.stop();
    ASSERT_TRUE(QFile::remove(usersFilePath()));
    ASSERT_TRUE(QFile::remove(configFilePath()));

    ASSERT_TRUE(run_.restartAsIs()) << run_.output().toStdString();
    EXPECT_FALSE(run_.login(QStringLiteral("alice"), QStringLiteral("second-pw-2")).isEmpty());
    EXPECT_TRUE(run_.login(QStringLiteral("alice"), QStringLiteral("first-pw-1")).isEmpty());
    const QString again = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    const QJsonArray sites = run_.get(QStringLiteral("/api/http-sites"), again).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(sites.size(), 1) << run_.output().toStdString();
    EXPECT_EQ(sites.first().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("blog"));
    const QString log = readAllText(logFilePath());
    for (const QString& file : {usersFilePath(), configFilePath()})
        EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the missing %1").arg(file)))
            << log.toStdString();
}

// The simulated machine's state file written empty by a crash: kept aside, and the program's
// own log (not only standard error) has the ERROR line.
TEST_F(CrashRecovery, AnEmptyMachineStateIsKeptAsideIntoTheProgramsLog)
{
    const QString machine = QString::fromLocal8Bit(qgetenv("KOVA_SYSTEM_DRIVE")) + QStringLiteral("/Windows/machine.json");
    ASSERT_TRUE(writeFile(machine, QByteArray()));
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QStringList aside = QDir(QFileInfo(machine).absolutePath()).entryList({QStringLiteral("machine.json.bad-*")});
    ASSERT_EQ(aside.size(), 1) << run_.output().toStdString();
    const QString log = readAllText(logFilePath());
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Cannot read %1 (empty file); kept aside as %2/%3")
                                 .arg(machine, QFileInfo(machine).absolutePath(), aside.first())))
        << log.toStdString();
}

// A run killed while it saved a state file leaves the temporaries of the file and of its
// previous copy in the data directory: the next start removes them, and only them.
TEST_F(CrashRecovery, KilledRunsStateTemporariesGoAtTheNextStart)
{
    const QStringList leftovers{QStringLiteral("users.json.prev.tmp-") + kHex16, QStringLiteral("sessions.json.prev.tmp-") + kHex16,
                                QStringLiteral("users.json.tmp-") + kHex16, QStringLiteral("lumo.json.tmp-") + kHex16};
    const QStringList others{QStringLiteral("notes.tmp-12"), QStringLiteral("users.json.tmp-") + kHex16.toUpper(),
                             QStringLiteral("users.json.bak")};
    for (const QString& name : leftovers + others)
        ASSERT_TRUE(writeFile(dataDir() + QLatin1Char('/') + name, "[{\"half"));

    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString log = readAllText(logFilePath());
    for (const QString& name : leftovers) {
        const QString path = dataDir() + QLatin1Char('/') + name;
        EXPECT_FALSE(QFileInfo::exists(path)) << name.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("[INFO] Removed %1, left by an earlier run").arg(path))) << name.toStdString();
    }
    for (const QString& name : others)
        EXPECT_TRUE(QFileInfo::exists(dataDir() + QLatin1Char('/') + name)) << name.toStdString();
}

// The accounts gone with their previous copy while the rest of the state is there: the start
// stops with an ERROR saying what to restore, and nobody gets in with the published password.
TEST_F(CrashRecovery, AccountsGoneWhileOtherStateIsThereStopTheStart)
{
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    const QString admin = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_EQ(run_.post(QStringLiteral("/api/users"), {{QStringLiteral("username"), QStringLiteral("alice")},
                                                       {QStringLiteral("password"), QStringLiteral("alice-pw-1")}}, admin)
                  .status,
              200);
    run_.stop();
    ASSERT_TRUE(QFile::remove(usersFilePath()));
    ASSERT_TRUE(QFile::remove(usersFilePath() + QStringLiteral(".prev")));

    EXPECT_FALSE(run_.restartAsIs());
    EXPECT_FALSE(run_.running());
    const QString log = readAllText(logFilePath());
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] %1 and its previous copy %1.prev are missing while").arg(usersFilePath())))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("its accounts were lost. Restore %1 from a backup").arg(usersFilePath()))) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(usersFilePath()));
    EXPECT_LT(log.lastIndexOf(QStringLiteral("Created default admin user")), log.lastIndexOf(QStringLiteral("are missing while")));
}

// The share list and the account mirror keep previous copies like the other state files: gone or
// damaged while the service was down, they come back with an ERROR line, with the custom share's
// access list and the users' SMB accounts as they were.
TEST_F(CrashRecovery, SharesAndTheAccountMirrorComeBackFromTheirPreviousCopies)
{
    ASSERT_TRUE(startWithDav()) << run_.output().toStdString();
    QString admin = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_EQ(run_.post(QStringLiteral("/api/users"), {{QStringLiteral("username"), QStringLiteral("alice")},
                                                       {QStringLiteral("password"), QStringLiteral("alice-pw-1")}}, admin)
                  .status,
              200);
    ASSERT_TRUE(QDir().mkpath(storageRoot() + QStringLiteral("/docs")));
    const QJsonArray acl{QJsonObject{{QStringLiteral("principal"), QStringLiteral("alice")},
                                     {QStringLiteral("type"), QStringLiteral("user")},
                                     {QStringLiteral("access"), QStringLiteral("rw")}}};
    const Reply shared = run_.post(QStringLiteral("/api/shares"), {{QStringLiteral("name"), QStringLiteral("docs")},
                                                                   {QStringLiteral("storagePath"), QStringLiteral("docs")},
                                                                   {QStringLiteral("acl"), acl}}, admin);
    ASSERT_EQ(shared.status, 200) << shared.body.toStdString();
    run_.stop();
    const QString shares = sharesFilePath();
    const QString machine = QString::fromLocal8Bit(qgetenv("KOVA_SYSTEM_DRIVE")) + QStringLiteral("/Windows/machine.json");

    const struct {
        const char* how;
        QByteArray damage; // null: the file is deleted
    } cases[] = {{"missing", QByteArray()}, {"damaged", QByteArray("[{\"name\": ")}};
    for (const auto& c : cases) {
        for (const QString& file : {shares, machine}) {
            if (c.damage.isNull())
                ASSERT_TRUE(QFile::remove(file)) << file.toStdString();
            else
                ASSERT_TRUE(writeFile(file, c.damage)) << file.toStdString();
        }
        ASSERT_TRUE(run_.restartAsIs()) << run_.output().toStdString();
        admin = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        const QJsonArray items = run_.get(QStringLiteral("/api/shares"), admin).json().value(QStringLiteral("items")).toArray();
        const auto docs = std::find_if(items.begin(), items.end(), [](const QJsonValue& item) {
            return item.toObject().value(QStringLiteral("name")).toString() == QLatin1String("docs");
        });
        ASSERT_NE(docs, items.end()) << c.how;
        EXPECT_EQ((*docs).toObject().value(QStringLiteral("acl")).toArray(), acl) << c.how;
        // A member is SMB-ready only while SMB runs.
        ASSERT_EQ(run_.post(QStringLiteral("/api/services"), {{QStringLiteral("id"), QStringLiteral("smb")}, {QStringLiteral("action"), QStringLiteral("start")}},
                            admin).json().value(QStringLiteral("ok")),
                  QJsonValue(true)) << c.how;
        const QJsonArray users = run_.get(QStringLiteral("/api/users"), admin).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& user : users)
            EXPECT_TRUE(user.toObject().value(QStringLiteral("smbReady")).toBool()) << c.how << " " << user.toObject().value(QStringLiteral("username")).toString().toStdString();
        const QString log = readAllText(logFilePath());
        for (const QString& file : {shares, machine})
            EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the %2 %1")
                                         .arg(file, QLatin1String(c.how))))
                << c.how << " " << file.toStdString() << "\n" << log.toStdString();
        run_.stop();
    }
}

} // namespace
