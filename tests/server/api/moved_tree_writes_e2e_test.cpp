// A folder of 100 files moved or deleted across file systems on the real kova-service while
// writes are answered into it, by WebDAV PUT and by the API's upload: every write answered 2xx
// is found afterwards, at the destination, in a source that stayed whole, or in the trash item
// of the folder it was written into. The media folder lies on a tmpfs of the test's own; the
// homes and the trash on the root's disk. The service holds each copy open through the pause
// hook while the writes land; a bounded free-running race follows.
#include "stream_e2e_support.h"

#include "support/scoped_env.h"
#include "support/small_tmpfs.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace streamtest;

namespace {

constexpr int kFiles = 100;

QString photoName(int i) { return QStringLiteral("photo-%1.jpg").arg(i, 3, 10, QLatin1Char('0')); }
QByteArray photoBytes(int i, qint64 size) { return pattern(quint64(i) + 1, 0, size); }

// One write into the moving folder and what it was answered.
struct AnsweredWrite {
    QString relative; // below the moving folder
    QByteArray bytes;
    int status = 0;
};

class MovedTreeWritesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gate_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(gate_->isValid());
        const QByteArray hook = "staged-copy-made:" + QFile::encodeName(gate_->path());
        ScopedEnv pause("KOVA_PAUSE_AT", hook.constData());
        service_ = std::make_unique<ServiceRun>();
        ASSERT_TRUE(service_->start()) << service_->output().toStdString();
        token_ = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
        ASSERT_FALSE(token_.isEmpty());
        // The media folder on a second file system, through a link where the folder was.
        const QString media = storageRootOf(*service_) + QStringLiteral("/media");
        disk_ = std::make_unique<SmallTmpfs>(driveFolder(*service_, QStringLiteral("far")), QStringLiteral("256m"));
        if (!disk_->mounted())
            return;
        ASSERT_TRUE(QDir(media).removeRecursively());
        ASSERT_TRUE(QFile::link(disk_->folder(), media));
    }
    static void TearDownTestSuite()
    {
        service_.reset();
        disk_.reset();
        gate_.reset();
    }
    void SetUp() override
    {
        if (!disk_ || !disk_->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }

    static QString homeFolder(const QString& name) { return homeOf(*service_, QStringLiteral("admin")) + QLatin1Char('/') + name; }
    static QString mediaFolder(const QString& name) { return disk_->folder() + QLatin1Char('/') + name; }

    // 100 photos of `size` bytes, made straight on disk.
    static void makeAlbum(const QString& folder, qint64 size = 64 * 1024)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < kFiles; ++i) {
            QFile file(folder + QLatin1Char('/') + photoName(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(photoBytes(i, size)), size);
        }
    }

    static QByteArray davHead(const QByteArray& method, const QString& path, const QByteArray& headers, qint64 length)
    {
        return method + ' ' + QUrl::toPercentEncoding(path, "/") + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
               + QByteArray("admin:maple735").toBase64() + "\r\n" + headers + "Content-Length: " + QByteArray::number(length)
               + "\r\n\r\n";
    }

    // A request sent now and answered later.
    static std::unique_ptr<httptest::Client> begin(quint16 port, const QByteArray& bytes)
    {
        auto client = std::make_unique<httptest::Client>();
        EXPECT_TRUE(client->connectTo(port));
        client->send(bytes);
        return client;
    }
    static std::unique_ptr<httptest::Client> beginDav(const QByteArray& method, const QString& path, const QByteArray& headers = {})
    {
        return begin(service_->webdavPort(), davHead(method, path, headers, 0));
    }
    static std::unique_ptr<httptest::Client> beginApiDelete(const QString& logicalPath)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("path"), logicalPath}}).toJson(QJsonDocument::Compact);
        return begin(service_->port(), requestHead("POST", QStringLiteral("/api/files/delete"), QString(), token_, body.size(),
                                                   "application/json")
                                           + body);
    }

    static int davPut(const QString& path, const QByteArray& bytes)
    {
        httptest::Client client;
        if (!client.connectTo(service_->webdavPort()))
            return 0;
        client.send(davHead("PUT", path, QByteArray(), bytes.size()) + bytes);
        return readReply(client).status;
    }
    static int apiUpload(const QString& logicalPath, const QByteArray& bytes)
    {
        return streamPost(service_->port(), QStringLiteral("/api/files/upload"), logicalPath, token_, bytes).status;
    }

    // Writes into the folder seen as `davFolder` and `apiFolder`: new files and replacements,
    // by WebDAV and by the API, each with what it was answered.
    static std::vector<AnsweredWrite> writeInto(const QString& davFolder, const QString& apiFolder, const QString& tag)
    {
        std::vector<AnsweredWrite> writes;
        const auto dav = [&](const QString& relative) {
            const QByteArray bytes = ("dav " + tag + ' ' + relative).toUtf8();
            writes.push_back({relative, bytes, davPut(davFolder + QLatin1Char('/') + relative, bytes)});
        };
        const auto api = [&](const QString& relative) {
            const QByteArray bytes = ("api " + tag + ' ' + relative).toUtf8();
            writes.push_back({relative, bytes, apiUpload(apiFolder + QLatin1Char('/') + relative, bytes)});
        };
        dav(QStringLiteral("dav-new-%1.txt").arg(tag));
        dav(photoName(5));
        api(QStringLiteral("api-new-%1.txt").arg(tag));
        api(photoName(6));
        return writes;
    }

    // Every write answered 2xx is in one of `places` (folders standing for the moving one),
    // unless a later one replaced it.
    static void expectFound(const std::vector<AnsweredWrite>& writes, const QStringList& places)
    {
        QMap<QString, AnsweredWrite> last;
        for (const AnsweredWrite& write : writes) {
            if (write.status >= 200 && write.status <= 299)
                last.insert(write.relative, write);
        }
        for (const AnsweredWrite& write : last) {
            bool found = false;
            for (const QString& place : places)
                found = found || readFileOrMissing(place + QLatin1Char('/') + write.relative) == write.bytes;
            EXPECT_TRUE(found) << write.relative.toStdString() << " answered " << write.status << " is nowhere";
        }
    }

    // The trash items of the administrator: the folders a deleted one may have become.
    static QStringList trashItems()
    {
        QStringList items;
        const QString trash = storageRootOf(*service_) + QStringLiteral("/.trash/admin");
        for (const QString& name : QDir(trash).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            items.append(trash + QLatin1Char('/') + name);
        return items;
    }

    // Holds the service's next copy once it has read its source; `between` runs meanwhile.
    static void whileCopyIsHeld(const std::function<void()>& between)
    {
        const QString reached = gate_->path() + QStringLiteral("/reached");
        const QString go = gate_->path() + QStringLiteral("/go");
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(reached); }, kWaitMs)) << "the copy was never held";
        between();
        QFile file(go);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Ready for the next hold, once the held request has answered.
    static void rearm()
    {
        QFile::remove(gate_->path() + QStringLiteral("/go"));
        QFile::remove(gate_->path() + QStringLiteral("/reached"));
    }
    static void passFreely()
    {
        QFile reached(gate_->path() + QStringLiteral("/reached"));
        reached.open(QIODevice::WriteOnly);
    }

    inline static std::unique_ptr<QTemporaryDir> gate_;
    inline static std::unique_ptr<ServiceRun> service_;
    inline static std::unique_ptr<SmallTmpfs> disk_;
    inline static QString token_;
};

// Each road, held once its copy has read the folder: the writes land, are answered, and are
// found afterwards; the road that could not keep them all keeps its source whole and says 409.
TEST_F(MovedTreeWritesE2E, WritesIntoAFolderWhileItsCopyIsHeldAreKept)
{
    struct Road {
        const char* name;
        QString source;     // on disk
        QString davFolder;  // the source as WebDAV names it
        QString apiFolder;  // and as the API does
        std::function<std::unique_ptr<httptest::Client>()> start;
        QString destination; // on disk, for a move
        bool intoTrash;
    } roads[] = {
        {"WebDAV MOVE to another disk", homeFolder(QStringLiteral("album")), QStringLiteral("/dav/homes/album"),
         QStringLiteral("/home/album"),
         [] { return beginDav("MOVE", QStringLiteral("/dav/homes/album"), "Destination: /dav/media/album\r\n"); },
         mediaFolder(QStringLiteral("album")), false},
        {"API delete into the trash on another disk", mediaFolder(QStringLiteral("old")), QStringLiteral("/dav/media/old"),
         QStringLiteral("/media/old"), [] { return beginApiDelete(QStringLiteral("/media/old")); }, QString(), true},
        {"WebDAV DELETE into the trash on another disk", mediaFolder(QStringLiteral("older")),
         QStringLiteral("/dav/media/older"), QStringLiteral("/media/older"),
         [] { return beginDav("DELETE", QStringLiteral("/dav/media/older")); }, QString(), true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        makeAlbum(road.source);
        rearm();
        std::unique_ptr<httptest::Client> held = road.start();
        std::vector<AnsweredWrite> writes;
        whileCopyIsHeld([&] { writes = writeInto(road.davFolder, road.apiFolder, QStringLiteral("held")); });
        const httptest::Reply answer = readReply(*held);
        for (const AnsweredWrite& write : writes)
            EXPECT_TRUE(write.status >= 200 && write.status <= 299) << write.relative.toStdString() << ": " << write.status;
        // Writes the copy never read: the source stays whole, and the road says so.
        EXPECT_EQ(answer.status, 409) << answer.body.toStdString();
        QStringList places{road.source};
        if (!road.destination.isEmpty())
            places.append(road.destination);
        if (road.intoTrash)
            places.append(trashItems());
        expectFound(writes, places);
        EXPECT_EQ(readFileOrMissing(road.source + QLatin1Char('/') + photoName(42)), photoBytes(42, 64 * 1024))
            << "the source is whole";
        if (!road.destination.isEmpty())
            EXPECT_FALSE(QFileInfo::exists(road.destination)) << "the copy stayed";
    }
    passFreely();
}

// Free running, a bounded number of rounds: a folder moves back and forth between the disks by
// WebDAV, or goes into the trash, while writes come in by both roads. Whatever each answers,
// every write answered 2xx is found afterwards.
TEST_F(MovedTreeWritesE2E, WritesRacingMovesAndDeletesAreNeverLost)
{
    passFreely();
    std::mt19937 random(92);
    QString at = homeFolder(QStringLiteral("race"));
    makeAlbum(at, 16 * 1024);
    int answered = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const bool atHome = at.startsWith(homeOf(*service_, QStringLiteral("admin")));
        const QString dav = atHome ? QStringLiteral("/dav/homes/race") : QStringLiteral("/dav/media/race");
        const QString api = atHome ? QStringLiteral("/home/race") : QStringLiteral("/media/race");
        const QString other = atHome ? mediaFolder(QStringLiteral("race")) : homeFolder(QStringLiteral("race"));
        const bool deleting = round % 5 == 4;
        const QStringList before = trashItems();
        std::unique_ptr<httptest::Client> moving =
            deleting ? beginDav("DELETE", dav)
                     : beginDav("MOVE", dav, "Destination: " + (atHome ? QByteArray("/dav/media/race") : QByteArray("/dav/homes/race")) + "\r\n");
        // The writes begin at some moment of the road: before, during or after its copy.
        QTest::qWait(int(random() % 800));
        std::vector<AnsweredWrite> writes;
        const int count = 1 + int(random() % 6);
        for (int i = 0; i < count; ++i) {
            const std::vector<AnsweredWrite> more = writeInto(dav, api, QStringLiteral("r%1-%2").arg(round).arg(i));
            writes.insert(writes.end(), more.begin(), more.end());
        }
        const httptest::Reply answer = readReply(*moving);
        ASSERT_NE(answer.status, 0) << "no answer";
        QStringList places{at, other};
        for (const QString& item : trashItems()) {
            if (!before.contains(item))
                places.append(item);
        }
        expectFound(writes, places);
        for (const AnsweredWrite& write : writes)
            answered += write.status >= 200 && write.status <= 299;
        const bool done = answer.status >= 200 && answer.status <= 299;
        if (!done && !deleting)
            EXPECT_FALSE(QFileInfo::exists(other)) << "a move that did not happen left its copy";
        // The checks are made: what late writes made anew at the old place goes, and a folder
        // gone into the trash is made again for the next round.
        if (done)
            QDir(at).removeRecursively();
        if (done && !deleting)
            at = other;
        if (done && deleting)
            makeAlbum(at, 16 * 1024);
    }
    EXPECT_GT(answered, 0);
}

} // namespace
