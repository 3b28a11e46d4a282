// A storage root on its own disk, unmounted under the running core: nothing is written to the
// disk beneath, nothing is served as an empty tree, and everybody is told.
#include "server/app/application.h"

#include "common/storage_mark.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "support/app_test_support.h"
#include "support/small_tmpfs.h"

namespace {

// One request on a fresh connection; the whole answer, empty without one.
QByteArray exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray bytes;
    (void)QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            const bool json = bytes.contains("application/json");
            return bytes.contains("\r\n\r\n") && (!json || bytes.trimmed().endsWith('}'));
        },
        5000);
    return bytes;
}

int statusOf(const QByteArray& answer) { return answer.split(' ').value(1).toInt(); }

QStringList entriesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// lumo.json with the storage root on the disk and plain HTTP; the root, empty when not written.
QString rootOnItsDisk(const DataDirFixture& data, const SmallLoopFileSystem& disk)
{
    const QString root = disk.folder() + QStringLiteral("/kova");
    QJsonObject settings = privatePortSettings();
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    settings.insert(QStringLiteral("storageRoot"), root);
    return writeServiceSettings(data.dir(), settings) ? root : QString();
}

// A data directory whose storage root lies on a small ext4 disk of its own.
class StorageRootUnmounted : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!disk.mounted())
            GTEST_SKIP() << "no loop devices or mkfs.ext4 here";
        root = rootOnItsDisk(data, disk);
        ASSERT_FALSE(root.isEmpty());
    }

    DataDirFixture data;
    SmallLoopFileSystem disk{data.drive() + QStringLiteral("/disk"), QStringLiteral("ext4"), QStringLiteral("16M")};
    QString root;
};

TEST_F(StorageRootUnmounted, WritesAreRefusedNothingLandsBeneathAndTheStartSaysSo)
{
    const QString admin = QStringLiteral("admin");
    const QByteArray davAuth = "Authorization: Basic " + QByteArray("admin:maple735").toBase64() + "\r\n";
    {
        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(hasStorageMark(root));
        QString error;
        ASSERT_TRUE(app.files().writeFile(admin, QStringLiteral("/public/kept.txt"), "on the disk", &error)) << error.toStdString();

        ASSERT_EQ(QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk.folder()}), 0);
        // A root found marked a moment ago is taken as there for a moment more.
        ASSERT_TRUE(QTest::qWaitFor([] { return storageRootMissing(); }, 10000));
        const struct {
            const char* step;
            std::function<bool(QString*)> call;
        } refused[] = {
            {"upload", [&](QString* e) { return app.files().writeFile(admin, QStringLiteral("/public/new.txt"), "x", e); }},
            {"mkdir", [&](QString* e) { return app.files().makeDirectory(admin, QStringLiteral("/home/new"), e); }},
            {"listing", [&](QString* e) {
                 app.files().listDirectory(admin, QStringLiteral("/public"), e);
                 return e->isEmpty();
             }},
            {"storage browser", [&](QString* e) { return app.files().makeStorageDirectory(QStringLiteral("x"), e); }},
        };
        for (const auto& r : refused) {
            QString code;
            EXPECT_FALSE(r.call(&code)) << r.step;
            EXPECT_EQ(code, QStringLiteral("storage_missing")) << r.step;
        }
        const quint16 davPort = app.serviceManager().webDav().port();
        EXPECT_EQ(statusOf(exchange(davPort, "PUT /dav/public/dav.txt HTTP/1.1\r\nHost: nas\r\n" + davAuth
                                                 + "Content-Length: 3\r\n\r\nabc")),
                  503);
        EXPECT_EQ(statusOf(exchange(davPort, "MKCOL /dav/public/folder HTTP/1.1\r\nHost: nas\r\n" + davAuth + "\r\n")), 503);
        const QByteArray health = exchange(app.apiPort(), "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n");
        EXPECT_TRUE(health.contains("\"storage\":\"missing\"")) << health.toStdString();
        EXPECT_TRUE(app.files().storageUsage().value(QStringLiteral("missing")).toBool());
        EXPECT_EQ(entriesIn(disk.folder()), QStringList()); // the disk beneath holds nothing
        EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Storage root %1 lost its mark").arg(root)));
    }
    {
        // A start without the disk: no empty tree, an ERROR line.
        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
        EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Storage root %1 is missing").arg(root)));
        QString error;
        app.files().listDirectory(admin, QStringLiteral("/public"), &error);
        EXPECT_EQ(error, QStringLiteral("storage_missing"));
        EXPECT_EQ(entriesIn(disk.folder()), QStringList());

        // The disk back: its files are served again, nothing hidden beneath it.
        ASSERT_EQ(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"),
                                                               disk.folder() + QStringLiteral(".img"), disk.folder()}),
                  0);
        EXPECT_EQ(app.files().readFile(admin, QStringLiteral("/public/kept.txt"), &error), QByteArray("on the disk"))
            << error.toStdString();
    }
}

// A walk made while the disk was gone found nothing: once the disk is back, searches say the
// index is still being built until its walk ends, never "nothing found" as a whole answer.
TEST_F(StorageRootUnmounted, SearchesAfterTheDiskCameBackSayTheyWaitForTheWalk)
{
    const QString admin = QStringLiteral("admin");
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    QString error;
    ASSERT_TRUE(app.files().writeFile(admin, QStringLiteral("/public/kept-on-disk.txt"), "x", &error)) << error.toStdString();
    app.fileIndex().markDirty(admin, QStringLiteral("/public/kept-on-disk.txt"));
    const auto search = [&](SearchGaps* gaps) { return app.fileIndex().search(admin, QStringLiteral("kept-on-disk"), 10, gaps).size(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { SearchGaps gaps; return search(&gaps) == 1 && !gaps.any(); }, 20000));

    ASSERT_EQ(QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk.folder()}), 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return storageRootMissing(); }, 10000));
    // A walk while the disk is gone.
    const int sweeps = app.fileIndex().completedSweeps();
    app.fileIndex().markDirty(admin, QStringLiteral("/public"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.fileIndex().completedSweeps() > sweeps; }, 10000));

    ASSERT_EQ(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"),
                                                           disk.folder() + QStringLiteral(".img"), disk.folder()}),
              0);
    ASSERT_FALSE(storageRootMissing());
    bool sawIndexing = false;
    bool wholeWithoutIt = false; // an answer without the file on the disk that says it is whole
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            SearchGaps gaps;
            const int found = search(&gaps);
            wholeWithoutIt = wholeWithoutIt || (found == 0 && !gaps.any());
            sawIndexing = sawIndexing || gaps.indexing;
            return found == 1 && !gaps.any();
        },
        20000));
    EXPECT_FALSE(wholeWithoutIt);
    EXPECT_TRUE(sawIndexing);
}

// The trash while its disk is away: every road that would change it says so and changes
// nothing, and once the disk is back the item is there to restore.
TEST_F(StorageRootUnmounted, TheTrashWaitsForItsDisk)
{
    const QString admin = QStringLiteral("admin");
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    QString error;
    ASSERT_TRUE(app.files().writeFile(admin, QStringLiteral("/home/secret.txt"), "secret", &error)) << error.toStdString();
    ASSERT_TRUE(app.files().deleteToTrash(admin, QStringLiteral("/home/secret.txt"), &error)) << error.toStdString();
    const QJsonArray items = app.files().listTrash(admin).value(QStringLiteral("items")).toArray();
    ASSERT_EQ(items.size(), 1);
    const QString id = items.first().toObject().value(QStringLiteral("id")).toString();
    const QString list = data.dir() + QStringLiteral("/trash/admin.json");
    QFile stored(list);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray before = stored.readAll();
    stored.close();

    ASSERT_EQ(QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk.folder()}), 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return storageRootMissing(); }, 10000));
    const struct {
        const char* road;
        std::function<QJsonObject()> call;
    } roads[] = {
        {"read", [&] { return app.files().listTrash(admin); }},
        {"purge", [&] { return app.files().purgeTrash(admin, {id}); }},
        {"restore", [&] { return app.files().restoreFromTrash(admin, {id}); }},
    };
    for (const auto& r : roads) {
        const QJsonObject reply = r.call();
        EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("storage_missing")) << r.road;
        EXPECT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_EQ(stored.readAll(), before) << r.road;
        stored.close();
    }
    EXPECT_FALSE(app.files().trashAbsolutePath(admin, root + QStringLiteral("/homes/admin/anything"), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("storage_missing"));

    ASSERT_EQ(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"),
                                                           disk.folder() + QStringLiteral(".img"), disk.folder()}),
              0);
    ASSERT_FALSE(storageRootMissing());
    const QJsonObject restored = app.files().restoreFromTrash(admin, {id});
    EXPECT_EQ(restored.value(QStringLiteral("restored")).toArray(), QJsonArray{id});
    EXPECT_EQ(app.files().readFile(admin, QStringLiteral("/home/secret.txt"), &error), QByteArray("secret"));
}

} // namespace
