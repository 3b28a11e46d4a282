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
#include <sys/mount.h>

#include "support/app_test_support.h"
#include "support/file_bytes.h"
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

// The JSON an answer carries.
QJsonObject jsonOf(const QByteArray& answer)
{
    return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
}

// The error a file API answer names: its own, or its first failed item's.
QString errorOf(const QJsonObject& reply)
{
    const QString own = reply.value(QStringLiteral("error")).toString();
    return own.isEmpty() ? reply.value(QStringLiteral("failed")).toArray().first().toObject().value(QStringLiteral("error")).toString()
                         : own;
}

// The disk pulled out at once, as a cable gives: no process between the last request and this.
bool pullOut(const SmallLoopFileSystem& disk) { return ::umount2(QFile::encodeName(disk.folder()).constData(), MNT_DETACH) == 0; }

bool plugIn(const SmallLoopFileSystem& disk)
{
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), disk.image(), disk.folder()}) == 0;
}

// The trash entry of the one item in the user's trash.
QString onlyTrashId(Application& app, const QString& user)
{
    const QJsonArray items = app.files().listTrash(user).value(QStringLiteral("items")).toArray();
    return items.size() == 1 ? items.first().toObject().value(QStringLiteral("id")).toString() : QString();
}

QStringList entriesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// lumo.json with the storage root on the disk (a folder on it, or its mount point itself) and
// plain HTTP; the root, empty when not written.
QString rootOnItsDisk(const DataDirFixture& data, const SmallLoopFileSystem& disk, bool atMountPoint = false)
{
    const QString root = atMountPoint ? disk.folder() : disk.folder() + QStringLiteral("/kova");
    QJsonObject settings = privatePortSettings();
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    settings.insert(QStringLiteral("storageRoot"), root);
    return writeServiceSettings(data.dir(), settings) ? root : QString();
}

const QString kAdmin = QStringLiteral("admin");

// A data directory whose storage root lies on a small ext4 disk of its own.
class StorageRootUnmounted : public ::testing::Test {
protected:
    explicit StorageRootUnmounted(bool atMountPoint = false) : atMountPoint_(atMountPoint) {}
    void SetUp() override
    {
        if (!disk.mounted())
            GTEST_SKIP() << "no loop devices or mkfs.ext4 here";
        root = rootOnItsDisk(data, disk, atMountPoint_);
        ASSERT_FALSE(root.isEmpty());
    }
    void nothingIsDecidedOnAnEarlierLook();
    void nothingChangesBeneathAfterALook();

    const bool atMountPoint_;

    DataDirFixture data;
    SmallLoopFileSystem disk{data.drive() + QStringLiteral("/disk"), QStringLiteral("ext4"), QStringLiteral("16M")};
    QString root;
};

// The same with the disk's mount point itself as the root: the folder beneath is there to write in.
class StorageRootAtTheMountPoint : public StorageRootUnmounted {
protected:
    StorageRootAtTheMountPoint() : StorageRootUnmounted(true) {}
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

// The disk pulled out the moment after a request found it there: each road that would change
// the tree or the trash refuses it, nothing lands on the folder beneath, no trash entry goes.
void StorageRootUnmounted::nothingIsDecidedOnAnEarlierLook()
{
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    QString error;
    ASSERT_TRUE(app.files().writeFile(kAdmin, QStringLiteral("/home/old.txt"), "old", &error)) << error.toStdString();
    ASSERT_TRUE(app.files().deleteToTrash(kAdmin, QStringLiteral("/home/old.txt"), &error)) << error.toStdString();
    ASSERT_TRUE(app.files().writeFile(kAdmin, QStringLiteral("/home/kept.txt"), "kept", &error)) << error.toStdString();
    const QString id = onlyTrashId(app, kAdmin);
    ASSERT_FALSE(id.isEmpty());
    const QString trashList = data.dir() + QStringLiteral("/trash/admin.json");
    const QByteArray listBefore = readFileBytes(trashList);

    const QByteArray token = app.accounts()
                                 .login(kAdmin, QStringLiteral("maple735"), QStringLiteral("test"), QString(), QString(), true)
                                 .value(QStringLiteral("token"))
                                 .toString()
                                 .toUtf8();
    ASSERT_FALSE(token.isEmpty());
    const quint16 api = app.apiPort();
    const quint16 dav = app.serviceManager().webDav().port();
    const QByteArray bearer = "Authorization: Bearer " + token + "\r\n";
    const QByteArray basic = "Authorization: Basic " + QByteArray("admin:maple735").toBase64() + "\r\n";
    const auto apiCall = [&](const QByteArray& method, const QByteArray& target, const QByteArray& type, const QByteArray& body) {
        const QByteArray typeLine = type.isEmpty() ? QByteArray() : "Content-Type: " + type + "\r\n";
        return errorOf(jsonOf(exchange(api, method + " " + target + " HTTP/1.1\r\nHost: nas\r\n" + bearer + typeLine
                                                 + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body)));
    };
    const auto davCall = [&](const QByteArray& method, const QByteArray& target, const QByteArray& body) {
        return QString::number(statusOf(exchange(dav, method + " " + target + " HTTP/1.1\r\nHost: nas\r\n" + basic
                                                          + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body)));
    };
    const QString missing = QStringLiteral("storage_missing");
    const struct {
        const char* road;
        std::function<QString()> call;
        QString answer;
    } roads[] = {
        {"purge", [&] { return apiCall("POST", "/api/trash/purge", "application/json", "{\"ids\":[\"" + id.toUtf8() + "\"]}"); },
         missing},
        {"restore", [&] { return apiCall("POST", "/api/trash/restore", "application/json", "{\"ids\":[\"" + id.toUtf8() + "\"]}"); },
         missing},
        {"upload in one piece",
         [&] {
             return apiCall("POST", "/api/files/upload", "application/json",
                            "{\"path\":\"/home/new.txt\",\"contentBase64\":\"" + QByteArray("new").toBase64() + "\"}");
         },
         missing},
        {"streamed upload",
         [&] { return apiCall("POST", "/api/files/upload?path=/home/streamed.bin", "application/octet-stream", "streamed"); },
         missing},
        {"upload into a new folder", [&] { return apiCall("POST", "/api/files/upload?path=/home/a/b.bin", "", "b"); }, missing},
        {"listing", [&] { return apiCall("GET", "/api/files/list?path=/home", "", ""); }, missing},
        {"new folder", [&] { return apiCall("POST", "/api/files/mkdir", "application/json", "{\"path\":\"/home/made\"}"); }, missing},
        {"delete", [&] { return apiCall("POST", "/api/files/delete", "application/json", "{\"path\":\"/home/kept.txt\"}"); }, missing},
        {"WebDAV PUT", [&] { return davCall("PUT", "/dav/homes/dav.txt", "abc"); }, QStringLiteral("503")},
        {"WebDAV MKCOL", [&] { return davCall("MKCOL", "/dav/homes/folder", ""); }, QStringLiteral("503")},
        {"WebDAV DELETE", [&] { return davCall("DELETE", "/dav/homes/kept.txt", ""); }, QStringLiteral("503")},
        {"WebDAV listing", [&] { return davCall("PROPFIND", "/dav/homes/", ""); }, QStringLiteral("503")},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        // Any request finds the disk; it goes at once; then the road.
        ASSERT_EQ(apiCall("GET", "/api/files/list?path=/home", "", ""), QString());
        ASSERT_TRUE(pullOut(disk));
        EXPECT_EQ(r.call(), r.answer);
        EXPECT_EQ(entriesIn(disk.folder()), QStringList()); // nothing made on the folder beneath
        EXPECT_EQ(readFileBytes(trashList), listBefore);    // no entry dropped
        ASSERT_TRUE(plugIn(disk));
        EXPECT_EQ(app.files().readFile(kAdmin, QStringLiteral("/home/kept.txt"), &error), QByteArray("kept"));
        EXPECT_EQ(onlyTrashId(app, kAdmin), id);
    }
}

// The disk pulled out inside a request, right after the request looked at the mark: what it then
// makes or removes is made on the disk the mark is on or not at all, and it says why.
void StorageRootUnmounted::nothingChangesBeneathAfterALook()
{
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    FileService& files = app.files();
    QString error;
    ASSERT_TRUE(files.writeFile(kAdmin, QStringLiteral("/home/old.txt"), "old", &error)) << error.toStdString();
    ASSERT_TRUE(files.deleteToTrash(kAdmin, QStringLiteral("/home/old.txt"), &error)) << error.toStdString();
    ASSERT_TRUE(files.writeFile(kAdmin, QStringLiteral("/home/kept.txt"), "kept", &error)) << error.toStdString();
    const QString id = onlyTrashId(app, kAdmin);
    ASSERT_FALSE(id.isEmpty());
    const QString trashList = data.dir() + QStringLiteral("/trash/admin.json");
    const QByteArray listBefore = readFileBytes(trashList);
    const auto code = [](bool done, const QString& failure) { return done ? QStringLiteral("done") : failure; };
    const struct {
        const char* road;
        std::function<QString()> call;
    } roads[] = {
        {"upload", [&] { QString e; return code(files.writeFile(kAdmin, QStringLiteral("/home/new.txt"), "new", &e), e); }},
        {"upload into a new folder",
         [&] { QString e; return code(files.writeFile(kAdmin, QStringLiteral("/home/a/b.txt"), "b", &e), e); }},
        {"upload into the root", [&] { QString e; return code(files.writeFile(kAdmin, QStringLiteral("/all/r.txt"), "r", &e, true), e); }},
        {"new folder", [&] { QString e; return code(files.makeDirectory(kAdmin, QStringLiteral("/home/made"), &e), e); }},
        {"listing", [&] { QString e; files.listDirectory(kAdmin, QStringLiteral("/home"), &e); return code(e.isEmpty(), e); }},
        {"move", [&] { QString e; return code(files.move(kAdmin, QStringLiteral("/home/kept.txt"), QStringLiteral("/home/x/kept.txt"), &e), e); }},
        {"delete", [&] { QString e; return code(files.deleteToTrash(kAdmin, QStringLiteral("/home/kept.txt"), &e), e); }},
        {"purge", [&] { return errorOf(files.purgeTrash(kAdmin, {id})); }},
        {"restore", [&] { return errorOf(files.restoreFromTrash(kAdmin, {id})); }},
        {"trash listing", [&] { return errorOf(files.listTrash(kAdmin)); }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        bool pulled = false;
        setAfterMarkSeenForTests([&] { pulled = pullOut(disk); });
        const QString answer = r.call();
        setAfterMarkSeenForTests(nullptr);
        ASSERT_TRUE(pulled);
        EXPECT_EQ(answer, QStringLiteral("storage_missing"));
        EXPECT_EQ(entriesIn(disk.folder()), QStringList()); // nothing made on the folder beneath
        EXPECT_EQ(readFileBytes(trashList), listBefore);    // no entry dropped
        ASSERT_TRUE(plugIn(disk));
        EXPECT_EQ(files.readFile(kAdmin, QStringLiteral("/home/kept.txt"), &error), QByteArray("kept"));
        EXPECT_EQ(onlyTrashId(app, kAdmin), id);
    }
}

TEST_F(StorageRootUnmounted, TheMomentAfterARequestFoundItsDiskNothingIsDecidedOnItsMark) { nothingIsDecidedOnAnEarlierLook(); }
TEST_F(StorageRootAtTheMountPoint, TheMomentAfterARequestFoundItsDiskNothingIsDecidedOnItsMark) { nothingIsDecidedOnAnEarlierLook(); }

TEST_F(StorageRootUnmounted, TheDiskGoingRightAfterARequestLookedChangesNothingBeneath) { nothingChangesBeneathAfterALook(); }
TEST_F(StorageRootAtTheMountPoint, TheDiskGoingRightAfterARequestLookedChangesNothingBeneath) { nothingChangesBeneathAfterALook(); }

// A restart while the disk is away, on a folder beneath that holds something (what a fault left
// there, or the household by hand): once a root was marked, an unmarked one is missing, set up
// on the disk or moved onto it, and the disk's return shows every trash entry by its name.
TEST(StorageRootAway, ARestartWithoutTheDiskNeverAdoptsTheFolderBeneath)
{
    const struct {
        const char* name;
        bool moved; // set up on the system drive, then moved onto the disk
        bool atMountPoint;
    } cases[] = {
        {"a root set up on the disk", false, false},
        {"the disk's mount point as the root", false, true},
        {"a root moved onto the disk", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDirFixture data;
        SmallLoopFileSystem disk{data.drive() + QStringLiteral("/disk"), QStringLiteral("ext4"), QStringLiteral("16M")};
        if (!disk.mounted())
            GTEST_SKIP() << "no loop devices or mkfs.ext4 here";
        const QString root = c.atMountPoint ? disk.folder() : disk.folder() + QStringLiteral("/kova");
        QJsonObject settings = privatePortSettings();
        settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
        if (!c.moved)
            settings.insert(QStringLiteral("storageRoot"), root);
        ASSERT_TRUE(writeServiceSettings(data.dir(), settings));
        QString error;
        {
            Application app;
            ASSERT_TRUE(app.initialize(data.dir(), QString()));
            ASSERT_TRUE(app.start());
            ASSERT_TRUE(app.files().writeFile(kAdmin, QStringLiteral("/home/secret.txt"), "secret", &error)) << error.toStdString();
            if (c.moved) {
                QJsonObject report;
                ASSERT_TRUE(app.changeStorageRoot(root, true, &report, &error)) << error.toStdString();
            }
            ASSERT_TRUE(hasStorageMark(root));
            ASSERT_TRUE(app.files().deleteToTrash(kAdmin, QStringLiteral("/home/secret.txt"), &error)) << error.toStdString();
        }
        ASSERT_TRUE(pullOut(disk));
        // What an earlier fault left on the folder beneath.
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/homes/admin")));
        {
            Application app;
            ASSERT_TRUE(app.initialize(data.dir(), QString()));
            EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Storage root %1 is missing").arg(root))) << data.log().toStdString();
            EXPECT_FALSE(data.log().contains(QStringLiteral("had no mark yet")));
            EXPECT_TRUE(storageRootMissing());
            EXPECT_FALSE(hasStorageMark(root));
            EXPECT_EQ(errorOf(app.files().listTrash(kAdmin)), QStringLiteral("storage_missing"));
            EXPECT_FALSE(app.files().writeFile(kAdmin, QStringLiteral("/home/new.txt"), "new", &error));
            EXPECT_EQ(error, QStringLiteral("storage_missing"));
            EXPECT_EQ(entriesIn(root), QStringList{QStringLiteral("homes")});
            EXPECT_EQ(entriesIn(root + QStringLiteral("/homes/admin")), QStringList());

            ASSERT_TRUE(plugIn(disk));
            const QJsonArray items = app.files().listTrash(kAdmin).value(QStringLiteral("items")).toArray();
            ASSERT_EQ(items.size(), 1);
            EXPECT_EQ(items.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("secret.txt"));
            EXPECT_EQ(items.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/home/secret.txt"));
        }
        {
            // And a start with the disk there finds its trash whole.
            Application app;
            ASSERT_TRUE(app.initialize(data.dir(), QString()));
            const QJsonArray items = app.files().listTrash(kAdmin).value(QStringLiteral("items")).toArray();
            ASSERT_EQ(items.size(), 1);
            EXPECT_EQ(items.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("secret.txt"));
        }
    }
}

} // namespace
