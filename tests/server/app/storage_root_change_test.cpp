// Moving the storage root while the core runs: checks, confirmation, copy, the stored root
// and what stays untouched when a step fails.
#include "server/app/application.h"

#include "common/config.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QJsonObject>
#include <QSignalSpy>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/app_test_support.h"
#include "support/small_tmpfs.h"

namespace {

// Each test gets a data directory of its own and an Application that is initialized but not
// started, so these cases look at files, settings and reports rather than at listening services.
// The report and error of the last call stay in members, so a test can look further into them
// after change().
class StorageRootChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings have to be on disk before initialize() is given their directory. A failed
        // ASSERT here ends SetUp(), and gtest then skips the test body.
        ASSERT_TRUE(writeServiceSettings(data_.dir(), privatePortSettings()));
        ASSERT_TRUE(app_.initialize(data_.dir(), QString()));
        // Read only after initialize(), since the tests both compare with this path and build the
        // old tree's files from it.
        oldRoot_ = storageRoot();
    }

    QString drivePath(const QString& name) const { return data_.drive() + QLatin1Char('/') + name; }
    // Reads the file rather than Config::root(), so a test can tell what was saved from what is
    // only in memory. Text that does not parse gives an empty object.
    QJsonObject storedConfig() const
    {
        return QJsonDocument::fromJson(readFileBytes(data_.path(QStringLiteral("lumo.json")))).object();
    }
    // An absent key gives an undefined value, which toString() turns into its default text. A test
    // that must tell absent from empty has to pass a default of its own.
    QJsonValue storedRoot() const { return storedConfig().value(QStringLiteral("storageRoot")); }

    // Calls the change and checks the report's status and the error text.
    bool change(const QString& requested, bool confirm, const char* status, const QString& expectedError = QString())
    {
        // Cleared first, so that nothing left by an earlier call in the same test can satisfy the
        // checks below.
        report_ = QJsonObject();
        error_.clear();
        const bool ok = app_.changeStorageRoot(requested, confirm, &report_, &error_);
        EXPECT_EQ(report_.value(QStringLiteral("status")).toString(), QLatin1String(status));
        EXPECT_EQ(error_, expectedError);
        // The result is handed back unchecked: the caller states with EXPECT or ASSERT whether
        // this change was to succeed.
        return ok;
    }

    // Declared before app_ and so destroyed after it: the Application goes while its data
    // directory is still there.
    DataDirFixture data_;
    Application app_;
    QString oldRoot_;
    QJsonObject report_;
    QString error_;
};

TEST_F(StorageRootChangeTest, TheSameRootIsUnchangedAndAnotherLetterCaseIsAnotherRoot)
{
    // The added slash must be cleaned away before the roots are compared, and both reported roots
    // come back without it. An unchanged root counts as success and needs no confirmation.
    EXPECT_TRUE(change(oldRoot_ + QStringLiteral("/"), false, "unchanged"));
    EXPECT_EQ(report_.value(QStringLiteral("oldRoot")).toString(), oldRoot_);
    EXPECT_EQ(report_.value(QStringLiteral("newRoot")).toString(), oldRoot_);

    // On this file system "KOVA_STORAGE" is a different folder: moving there needs confirmation.
    const QString upper = drivePath(QStringLiteral("KOVA_STORAGE"));
    // No file was written, yet confirmation is asked for: the visible folders of a fresh root
    // already count as data. The test of an empty old root removes them first for that reason.
    EXPECT_FALSE(change(upper, false, "needs_confirm", QStringLiteral("needs_confirm")));
    EXPECT_EQ(report_.value(QStringLiteral("newRoot")).toString(), upper);
    EXPECT_TRUE(change(upper, true, "migrated"));
    EXPECT_EQ(storageRoot(), upper);
}

// Nesting is refused in both directions, since either way one tree would hold the other. Every
// call here is confirmed, so a refusal cannot be a mere request for confirmation.
TEST_F(StorageRootChangeTest, OneRootInsideTheOtherIsRejectedAndASiblingIsNot)
{
    const QString inside = QStringLiteral("新路径不能位于旧存储目录内部，反之亦然");
    EXPECT_FALSE(change(oldRoot_ + QStringLiteral("/sub"), true, "rejected", inside));
    // The drive is the parent of the old root, the opposite case to the subfolder above.
    EXPECT_FALSE(change(data_.drive(), true, "rejected", inside));
    EXPECT_EQ(storageRoot(), oldRoot_);
    // The sibling's path begins with the whole text of the old root, as "/kova_storage2" does with
    // "/kova_storage". A prefix comparison that left out the separator would refuse it.
    EXPECT_TRUE(change(oldRoot_ + QStringLiteral("2"), true, "migrated"));
}

TEST_F(StorageRootChangeTest, ARootHoldingTheDataDirectoryIsRejected)
{
    // The data directory holds password hashes, session tokens and private keys: no root may
    // publish it, whether named directly or through a link. A folder inside it is an ordinary
    // root (relative texts land there).
    const QString holds = QStringLiteral("新路径不能包含服务数据目录");
    ASSERT_TRUE(QFile::link(data_.dir(), drivePath(QStringLiteral("data-alias"))));
    // Each folder is named with and without a closing slash, because "data-alias" can be taken as
    // the link itself while "data-alias/" is the folder behind it. All four must resolve to the
    // data directory.
    for (const QString& requested : {data_.dir(), data_.dir() + QStringLiteral("/"), drivePath(QStringLiteral("data-alias")),
                                     drivePath(QStringLiteral("data-alias/"))}) {
        SCOPED_TRACE(requested.toStdString());
        EXPECT_FALSE(change(requested, true, "rejected", holds));
    }
    EXPECT_EQ(storageRoot(), oldRoot_);
    // Relative text is resolved against the data directory, so "files" becomes its subfolder. That
    // is the permitted direction: the root lies inside the data directory and does not contain it.
    EXPECT_TRUE(change(QStringLiteral("files"), true, "migrated"));
    EXPECT_EQ(storageRoot(), QDir::cleanPath(data_.dir() + QStringLiteral("/files")));
}

TEST_F(StorageRootChangeTest, ALinkIntoTheOldTreeIsRejectedAndLosesNothing)
{
    // Through a link the "new" root is the old one, or a folder inside it: a copy would delete
    // each file before reading it, or walk into its own output.
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/a.txt"), "keep me"));
    ASSERT_TRUE(QFile::link(oldRoot_, drivePath(QStringLiteral("alias"))));
    // This link leads below the old root rather than to it, so comparing the resolved paths for
    // equality alone would not catch it.
    ASSERT_TRUE(QFile::link(oldRoot_ + QStringLiteral("/public"), drivePath(QStringLiteral("public-alias"))));
    const QString inside = QStringLiteral("新路径不能位于旧存储目录内部，反之亦然");
    // The last path ends in folders that do not exist yet. The link in its existing part must
    // still be resolved, although the path as a whole has nothing to resolve to.
    for (const QString& requested : {drivePath(QStringLiteral("alias")), drivePath(QStringLiteral("alias/")),
                                     drivePath(QStringLiteral("public-alias")),
                                     drivePath(QStringLiteral("public-alias/not-yet/there"))}) {
        SCOPED_TRACE(requested.toStdString());
        EXPECT_FALSE(change(requested, true, "rejected", inside));
    }
    EXPECT_EQ(storageRoot(), oldRoot_);
    EXPECT_EQ(readFileBytes(oldRoot_ + QStringLiteral("/public/a.txt")), QByteArray("keep me"));
    // Had the folders been made before the check, they would have appeared here, inside the old
    // tree and through the link.
    EXPECT_FALSE(QFileInfo::exists(oldRoot_ + QStringLiteral("/public/not-yet")));
}

TEST_F(StorageRootChangeTest, DataNeedConfirmationAndNothingChangesWithoutIt)
{
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/a.txt"), "a"));
    // Taken from the file before the call, so that a save made while merely asking would show as a
    // difference.
    const QJsonValue before = storedRoot();
    const QString target = drivePath(QStringLiteral("nas"));
    EXPECT_FALSE(change(target, false, "needs_confirm", QStringLiteral("needs_confirm")));
    // Tells the caller that confirming means a copy, not just a switch.
    EXPECT_TRUE(report_.value(QStringLiteral("hasData")).toBool());
    EXPECT_EQ(report_.value(QStringLiteral("message")).toString(),
              QStringLiteral("确认后将把原目录数据同步到新目录，然后切换存储路径"));
    EXPECT_EQ(storageRoot(), oldRoot_);
    EXPECT_EQ(storedRoot(), before);
    // Asking leaves no trace on the target either: its folder is made only for a confirmed move.
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(StorageRootChangeTest, AConfirmedMoveCopiesStoresAndKeepsTheOldTree)
{
    // Three files in three branches, one of them hidden; they make up the filesCopied of 3
    // expected below.
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/a.txt"), "a"));
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/homes/admin/.profile"), "hidden"));
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/media/movies/film.mkv"), "film"));
    // A share in memory whose path lies in the old tree. Unless the move rewrites it, it would go
    // on pointing at the old copy.
    ShareConfig extra;
    extra.name = QStringLiteral("photos");
    extra.path = oldRoot_ + QStringLiteral("/public/photos");
    app_.shares().append(extra);
    // Counted rather than written as a number, because the configuration may bring shares of its
    // own. The one just added is among them, so at least one has to be remapped.
    const int sharesInside = int(std::count_if(app_.shares().cbegin(), app_.shares().cend(), [&](const ShareConfig& s) {
        return s.path.startsWith(oldRoot_);
    }));
    // Attached right before the move, so the single signal expected below is the move's own.
    QSignalSpy changed(&app_, &Application::servicesChanged);

    const QString target = drivePath(QStringLiteral("nas"));
    ASSERT_TRUE(change(target, true, "migrated"));
    EXPECT_EQ(report_.value(QStringLiteral("filesCopied")).toInt(), 3);
    EXPECT_EQ(report_.value(QStringLiteral("sharesRemapped")).toInt(), sharesInside);
    EXPECT_EQ(report_.value(QStringLiteral("storage")).toObject().value(QStringLiteral("root")).toString(), target);
    // The message goes with the question for confirmation; a finished move carries none.
    EXPECT_FALSE(report_.contains(QStringLiteral("message")));
    // The root is checked in three places that could drift apart: the one in use, the one in the
    // saved file and the one in the loaded configuration.
    EXPECT_EQ(storageRoot(), target);
    EXPECT_EQ(storedRoot().toString(), target);
    EXPECT_EQ(Config::storageRoot(Config::root()), target);
    EXPECT_EQ(readFileBytes(target + QStringLiteral("/homes/admin/.profile")), QByteArray("hidden"));
    // The move copies and deletes nothing at the source, so the old tree can still be read
    // afterwards.
    EXPECT_EQ(readFileBytes(oldRoot_ + QStringLiteral("/media/movies/film.mkv")), QByteArray("film"));
    // The test put no file in www, so the file count says nothing about it: folders without files
    // have to exist under the new root too.
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/www")).isDir());
    EXPECT_EQ(app_.shares().last().path, target + QStringLiteral("/public/photos"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[INFO] Storage migrated 3 files: %1 -> %2").arg(oldRoot_, target)));

    // Back to the default root: stored as no root at all.
    ASSERT_TRUE(change(QStringLiteral("  "), true, "migrated"));
    EXPECT_EQ(storageRoot(), oldRoot_);
    // The default text separates two cases: an absent key would give "<other>", while a stored
    // empty string gives the empty text expected here.
    EXPECT_EQ(storedRoot().toString(QStringLiteral("<other>")), QString());
}

TEST_F(StorageRootChangeTest, AnEmptyOldRootSwitchesAtOnceAndCountsNothing)
{
    // Hidden entries alone are no data: the root keeps its mark (a root without it is missing,
    // and a move from there is refused).
    for (const QString& name : QDir(oldRoot_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        ASSERT_TRUE(QDir(oldRoot_ + QLatin1Char('/') + name).removeRecursively());
    // A second hidden entry beside the mark. It must neither make the root count as holding data
    // nor be carried over to the new one.
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/.trash-marker"), "x"));
    // Unconfirmed on purpose: with no data to copy, the switch happens without asking.
    ASSERT_TRUE(change(QStringLiteral("relative-nas"), false, "switched"));
    const QString target = data_.path(QStringLiteral("relative-nas"));
    EXPECT_EQ(report_.value(QStringLiteral("newRoot")).toString(), target);
    // The key is absent rather than 0, so a reader of the report must not take it for granted
    // after a "switched".
    EXPECT_FALSE(report_.contains(QStringLiteral("filesCopied")));
    EXPECT_EQ(storageRoot(), target);
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/.trash-marker")));
    EXPECT_FALSE(data_.log().contains(QStringLiteral("Storage migrated")));
}

TEST_F(StorageRootChangeTest, AFailedSaveKeepsTheOldRootInMemoryAndOnDisk)
{
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/a.txt"), "a"));
    // Taken from memory, since the file itself is about to be removed.
    const QJsonValue before = Config::root().value(QStringLiteral("storageRoot"));
    // A folder where the configuration file goes cannot be replaced by a save.
    const QString configFile = data_.path(QStringLiteral("lumo.json"));
    ASSERT_TRUE(QFile::remove(configFile));
    ASSERT_TRUE(QDir().mkpath(configFile));

    EXPECT_FALSE(change(drivePath(QStringLiteral("nas")), true, "failed", QStringLiteral("保存配置失败")));
    // The one file was already copied when the save failed, which places this failure after the
    // copy and not in an earlier check.
    EXPECT_EQ(report_.value(QStringLiteral("filesCopied")).toInt(), 1);
    // The loaded configuration must not keep the new root either, or a later save of something
    // else would store it.
    EXPECT_EQ(Config::root().value(QStringLiteral("storageRoot")), before);
    EXPECT_EQ(storageRoot(), oldRoot_);
}

TEST_F(StorageRootChangeTest, FailuresBeforeTheSwitchLeaveTheRootInUse)
{
    // 2 MiB, the file that finds no room on the small disk further down.
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/big.bin"), QByteArray(2 * 1024 * 1024, 'b')));
    const QJsonObject before = storedConfig();

    // A plain file where a parent folder is needed makes creation fail for any user, root
    // included, which a test based on permissions could not count on.
    ASSERT_TRUE(writeFileBytes(drivePath(QStringLiteral("a-file")), "x"));
    const QString underFile = drivePath(QStringLiteral("a-file/nas"));
    EXPECT_FALSE(change(underFile, true, "failed", QStringLiteral("无法创建新存储目录: %1").arg(underFile)));

    SmallTmpfs small(drivePath(QStringLiteral("small")));
    ASSERT_TRUE(small.mounted());
    // A disk without room is named by its code.
    EXPECT_FALSE(change(small.folder(), true, "failed", QStringLiteral("new_root_full")));

    EXPECT_EQ(storageRoot(), oldRoot_);
    // The whole object is compared, so a failure that altered some other setting would show as
    // well.
    EXPECT_EQ(storedConfig(), before);
    EXPECT_EQ(readFileBytes(oldRoot_ + QStringLiteral("/public/big.bin")).size(), 2 * 1024 * 1024);
}

TEST_F(StorageRootChangeTest, TheTemporariesOfTransfersInFlightStayBehind)
{
    // An upload under way writes a noted hidden file beside its target; a user's own file may
    // look the same without a note.
    const QString folder = oldRoot_ + QStringLiteral("/homes/admin");
    // Both names have the same form: a dot, the name, 32 hex digits and ".upload". The name alone
    // therefore cannot decide which file is left behind.
    const QString inFlight = folder + QStringLiteral("/.x.bin.0123456789abcdef0123456789abcdef.upload");
    const QString lookAlike = folder + QStringLiteral("/.y.bin.fedcba9876543210fedcba9876543210.upload");
    // Only this path is noted. The look-alike below gets no note and so has to be copied as a
    // user's file.
    ASSERT_TRUE(noteTemporary(inFlight));
    ASSERT_TRUE(writeFileBytes(inFlight, "partial"));
    ASSERT_TRUE(writeFileBytes(lookAlike, "mine"));
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/a.txt"), "a"));

    const QString target = drivePath(QStringLiteral("nas"));
    ASSERT_TRUE(change(target, true, "migrated"));
    // The look-alike and a.txt make 2; the noted temporary is neither copied nor counted.
    EXPECT_EQ(report_.value(QStringLiteral("filesCopied")).toInt(), 2);
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/homes/admin/.x.bin.0123456789abcdef0123456789abcdef.upload")));
    EXPECT_EQ(readFileBytes(target + QStringLiteral("/homes/admin/.y.bin.fedcba9876543210fedcba9876543210.upload")),
              QByteArray("mine"));
    EXPECT_EQ(readFileBytes(inFlight), QByteArray("partial")); // its transfer still owns it
}

// Names below `folder`, hidden ones included.
QStringList entriesIn(const QString& folder)
{
    // Hidden and System bring in dot files, dangling links and special files, so leftovers of
    // those kinds show up too. Sorting by name lets the result be compared with a written list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sorted because the order of a listing is not what these tests check. An item without a name adds
// an empty string instead of vanishing, so it still breaks the comparison.
QStringList namesListed(const QJsonArray& items)
{
    QStringList names;
    for (const QJsonValue& item : items)
        names << item.toObject().value(QStringLiteral("name")).toString();
    names.sort();
    return names;
}

TEST_F(StorageRootChangeTest, AFailedMoveGivesBackWhatTheNewFolderHeld)
{
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/big/d000/f000000"), "from the old root"));
    // Too big for the small disk, so the move fails with part of its work possibly done.
    ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/public/big.bin"), QByteArray(2 * 1024 * 1024, 'b')));
    SmallTmpfs small(drivePath(QStringLiteral("small")));
    ASSERT_TRUE(small.mounted());
    // The same path as a file of the moved tree, and one of its own.
    ASSERT_TRUE(writeFileBytes(small.folder() + QStringLiteral("/public/big/d000/f000000"), "was here before"));
    ASSERT_TRUE(writeFileBytes(small.folder() + QStringLiteral("/notes.txt"), "mine"));

    EXPECT_FALSE(app_.changeStorageRoot(small.folder(), true, &report_, &error_));
    EXPECT_EQ(report_.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(error_, QStringLiteral("new_root_full"));
    EXPECT_EQ(storageRoot(), oldRoot_);
    // The exact list matters: no other folder of the moved tree, and no hidden entry, may stay on
    // the disk.
    EXPECT_EQ(entriesIn(small.folder()), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("public")}));
    // A partly written big.bin would be listed here beside the folder.
    EXPECT_EQ(entriesIn(small.folder() + QStringLiteral("/public")), QStringList{QStringLiteral("big")});
    // The old root has a file at this very path. The earlier content must be there whether or not
    // the copy had reached it.
    EXPECT_EQ(readFileBytes(small.folder() + QStringLiteral("/public/big/d000/f000000")), QByteArray("was here before"));
    EXPECT_EQ(readFileBytes(small.folder() + QStringLiteral("/notes.txt")), QByteArray("mine"));
}

TEST_F(StorageRootChangeTest, MovingBackToAFolderUsedBeforeServesExactlyTheTreeInUse)
{
    // Each file holds its own name, so its content still tells which one it was after a rename or
    // a move.
    for (const char* name : {"kept.txt", "deleted.txt", "renamed.txt"})
        ASSERT_TRUE(writeFileBytes(oldRoot_ + QStringLiteral("/homes/admin/") + QLatin1String(name), name));
    const QString elsewhere = drivePath(QStringLiteral("nas"));
    // From here on the old root keeps a stale copy of all three files, while the changes below are
    // made in the new one.
    ASSERT_TRUE(change(elsewhere, true, "migrated"));
    QString error;
    ASSERT_TRUE(app_.files().deleteToTrash(QStringLiteral("admin"), QStringLiteral("/home/deleted.txt"), &error))
        << error.toStdString();
    ASSERT_TRUE(app_.files().move(QStringLiteral("admin"), QStringLiteral("/home/renamed.txt"),
                                  QStringLiteral("/home/renamed-new.txt"), &error))
        << error.toStdString();

    // Merging into the stale copy would bring back deleted.txt and renamed.txt. The user must see
    // only the tree that was in use.
    ASSERT_TRUE(change(oldRoot_, true, "migrated"));
    EXPECT_EQ(namesListed(app_.files().listDirectory(QStringLiteral("admin"), QStringLiteral("/home"))),
              (QStringList{QStringLiteral("kept.txt"), QStringLiteral("renamed-new.txt")}));
    // The trash moves along with the tree, so the file deleted at the other root is still listed.
    const QJsonArray trash = app_.files().listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray();
    EXPECT_EQ(namesListed(trash), QStringList{QStringLiteral("deleted.txt")});
    // The older copy is kept aside, out of the tree, and a later move leaves it behind.
    const QStringList aside = QDir(oldRoot_).entryList({QStringLiteral(".kova-before-move-*")}, QDir::Dirs | QDir::Hidden);
    // Fatal, because first() below needs an entry. Exactly one folder is expected, from the single
    // move back.
    ASSERT_EQ(aside.size(), 1);
    const QString keptAside = oldRoot_ + QLatin1Char('/') + aside.first();
    EXPECT_EQ(readFileBytes(keptAside + QStringLiteral("/homes/admin/deleted.txt")), QByteArray("deleted.txt"));
    EXPECT_TRUE(data_.log().contains(QStringLiteral("What %1 held before the move is kept in %2").arg(oldRoot_, keptAside)));
    ASSERT_TRUE(change(drivePath(QStringLiteral("third")), true, "migrated"));
    // Were the kept folder copied as well, each further move would carry the outdated tree with
    // it.
    EXPECT_FALSE(QFileInfo::exists(drivePath(QStringLiteral("third/")) + aside.first()));
}

} // namespace

namespace {

// GET of a WebDAV path as the guest; the status, 0 without an answer.
int davStatus(quint16 port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    // No Authorization header is sent, which is what makes this a guest's request.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: nas\r\n\r\n");
    QByteArray bytes;
    (void)QTest::qWaitFor(
        [&] {
            // An answer may arrive in pieces, so they are collected until the status line is
            // complete. qWaitFor() keeps the event loop turning meanwhile, so a server living on
            // this thread can answer.
            bytes += socket.readAll();
            return bytes.contains("\r\n");
        },
        5000);
    // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK", and the second part becomes 200.
    // With no bytes there is no second part, and value(1) yields an empty text that converts to 0.
    return bytes.split(' ').value(1).toInt();
}

TEST(StorageRootChangeServices, WebDavAndTheSitesFollowTheNewRoot)
{
    DataDirFixture data;
    QJsonObject settings = privatePortSettings();
    // Without TLS the plain-text request of davStatus() can be answered directly.
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    // The site's root is relative and expected under the storage root, so it has to be worked out
    // again when that root changes.
    settings.insert(QStringLiteral("httpSites"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s")},
                                                                        {QStringLiteral("port"), int(freeTcpPort())},
                                                                        {QStringLiteral("root"), QStringLiteral("www/s")}}});
    ASSERT_TRUE(writeServiceSettings(data.dir(), settings));
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    // Kept from before the move and used again after it: clients must find WebDAV on the same
    // port.
    const quint16 davPort = app.serviceManager().webDav().port();
    ASSERT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));
    ASSERT_TRUE(writeFileBytes(storageRoot() + QStringLiteral("/public/old.txt"), "old"));

    const QString newRoot = data.drive() + QStringLiteral("/moved");
    QJsonObject report;
    ASSERT_TRUE(app.changeStorageRoot(newRoot, true, &report)) << QJsonDocument(report).toJson().toStdString();
    // Written after the move and only under the new root, so a 200 for it shows that WebDAV has
    // left the old one.
    ASSERT_TRUE(writeFileBytes(newRoot + QStringLiteral("/public/new.txt"), "new"));
    EXPECT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));
    EXPECT_EQ(davStatus(davPort, "/dav/public/new.txt"), 200);
    EXPECT_EQ(davStatus(davPort, "/dav/public/old.txt"), 200); // copied along
    // Looked up after the move, so the test does not rely on a pointer obtained before it.
    const CustomHttpSite* site = app.httpSites().findSite(QStringLiteral("s"));
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->config().rootAbs, newRoot + QStringLiteral("/www/s"));
    EXPECT_TRUE(site->isRunning());
}

// Names below `folder`, hidden ones included.
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(StorageRootChangeServices, AFailedMoveRemovesItsPartialCopyAndServesAgainFromTheOldRoot)
{
    DataDirFixture data;
    QJsonObject settings = privatePortSettings();
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    ASSERT_TRUE(writeServiceSettings(data.dir(), settings));
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    ASSERT_TRUE(app.start());
    const quint16 davPort = app.serviceManager().webDav().port();
    const QString oldRoot = storageRoot();
    // Small files in a folder of their own, and one that cannot fit: a partial copy is left
    // whichever the walk meets first.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/public/docs/%1.txt").arg(i), QByteArray(64 * 1024, 'd')));
    // The seven small files come to 7 x 64 KiB = 448 KiB; this one adds 2 MiB.
    ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/public/big.bin"), QByteArray(2 * 1024 * 1024, 'b')));

    SmallTmpfs small(data.drive() + QStringLiteral("/small"));
    ASSERT_TRUE(small.mounted());
    ASSERT_TRUE(writeFileBytes(small.folder() + QStringLiteral("/keep.txt"), "was here"));
    // The disk itself as the new root, and a folder the move makes on it.
    for (const QString& newRoot : {small.folder(), small.folder() + QStringLiteral("/nas/storage")}) {
        // The second round starts from what the first left on the disk, so it also depends on that
        // cleanup.
        SCOPED_TRACE(newRoot.toStdString());
        QJsonObject report;
        QString error;
        EXPECT_FALSE(app.changeStorageRoot(newRoot, true, &report, &error));
        EXPECT_EQ(report.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        EXPECT_EQ(error, QStringLiteral("new_root_full"));
        EXPECT_EQ(storageRoot(), oldRoot);
        // For "/nas/storage" this covers the parent as well: both folders made by the move have to
        // go, not just the last one.
        EXPECT_EQ(entriesOf(small.folder()), QStringList{QStringLiteral("keep.txt")});
        EXPECT_EQ(readFileBytes(small.folder() + QStringLiteral("/keep.txt")), QByteArray("was here"));
        EXPECT_TRUE(app.serviceManager().isRunning(QStringLiteral("webdav")));
        // A file of the old root is fetched on the original port, which shows that WebDAV answers
        // and not merely that it reports itself running.
        EXPECT_EQ(davStatus(davPort, "/dav/public/docs/0.txt"), 200);
    }
}

} // namespace
