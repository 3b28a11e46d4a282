// The name index over a real storage root: scopes, full passes and their signal,
// debounced re-walks, searches, limits and stopping.
#include "server/storage/file_index.h"
#include "common/kept_bytes_text.h"
#include "storage_fixture.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtConcurrent>

#include <cstdio>
#include <functional>

namespace {

const int kWaitMs = 10000;

class FileIndexSweeps : public StorageFixture {
protected:
    FileIndex::UserNames users() const
    {
        return [] { return QStringList{kAlice, kBob, kAdmin, QString()}; };
    }
    static QStringList pathsOf(const QJsonArray& items)
    {
        QStringList paths;
        for (const QJsonValue& item : items)
            paths.append(item.toObject().value(QStringLiteral("path")).toString());
        return paths;
    }
    // Files named zz000000, zz000001, ... in one folder.
    static void manyFiles(const QString& folder, int count)
    {
        QDir().mkpath(folder);
        const QByteArray base = QFile::encodeName(folder) + "/zz";
        for (int i = 0; i < count; ++i) {
            const QByteArray path = base + QByteArray::number(i).rightJustified(6, '0');
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    FileIndex index_;
};

TEST(FileIndexScopes, MapsLogicalPathsToScopes)
{
    const struct {
        const char* path;
        const char* scope;
    } cases[] = {
        {"/Public/Docs/a.txt", "public"}, {"/public", "public"},     {"/media/x", "media"},
        {"/homes", "home:alice"},         {"home/x", "home:alice"},  {"/HOME", "home:alice"},
        {"/backup", "backup:alice"},      {"/backup/alice/p", "backup:alice"},
        {"/publicity", ""},               {"/storage/x", ""},        {"/all/public", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileIndex::scopeForPath(QStringLiteral(" Alice "), QString::fromLatin1(c.path)), QString::fromLatin1(c.scope))
            << c.path;
}

TEST_F(FileIndexSweeps, AFullPassIndexesEveryScopeAndSearchesStayInTheUsersOwn)
{
    put(publicDir() + QStringLiteral("/Photo one.jpg"), "12345");
    put(publicDir() + QStringLiteral("/sub/photo two.png"), "1");
    put(publicDir() + QStringLiteral("/PHOTO three.gif"), "1");
    put(mediaDir() + QStringLiteral("/movies/photo-film.mkv"), "1");
    put(home(kAlice, QStringLiteral("Pics/alice photo.jpg")), "1");
    put(home(kBob, QStringLiteral("bob photo.jpg")), "1");
    put(backupDir() + QStringLiteral("/alice/phone/photo 1.heic"), "1");
    put(backupDir() + QStringLiteral("/bob/phone/photo 2.heic"), "1");
    // Dot files are the member's and found; the temporaries of unfinished writes are not.
    const QString hex32(32, QLatin1Char('a'));
    put(home(kAlice, QStringLiteral(".dotfile-kept")), "1");
    put(home(kAlice, QStringLiteral(".config/inside dotfolder.conf")), "1");
    put(home(kAlice, QStringLiteral(".half.bin.") + hex32 + QStringLiteral(".upload")), "1");
    put(home(kAlice, QStringLiteral(".tree.") + hex32 + QStringLiteral(".moving/inside moving.conf")), "1");
    put(outside_ + QStringLiteral("/photo outside.jpg"), "1");
    put(publicDir() + QStringLiteral("/odd/Über Straße & 50%\r\n.txt"), "1");
    link(outside_, home(kAlice, QStringLiteral("out")));

    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("photo"), 100).isEmpty()); // nothing walked yet
    ASSERT_TRUE(finished.wait(kWaitMs));

    const QStringList alice = pathsOf(index_.search(QStringLiteral("ALICE"), QStringLiteral("  Photo "), 100));
    ASSERT_EQ(alice.size(), 6) << alice.join(QLatin1Char('|')).toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(alice.at(i).startsWith(QStringLiteral("/public/"))) << alice.at(i).toStdString();
    EXPECT_EQ(alice.at(3), QStringLiteral("/media/movies/photo-film.mkv"));
    EXPECT_EQ(alice.at(4), QStringLiteral("/home/Pics/alice photo.jpg"));
    EXPECT_EQ(alice.at(5), QStringLiteral("/backup/alice/phone/photo 1.heic"));
    const QStringList bob = pathsOf(index_.search(kBob, QStringLiteral("photo"), 100));
    EXPECT_TRUE(bob.contains(QStringLiteral("/home/bob photo.jpg")));
    EXPECT_TRUE(bob.contains(QStringLiteral("/backup/bob/phone/photo 2.heic")));
    EXPECT_FALSE(bob.contains(QStringLiteral("/home/Pics/alice photo.jpg")));

    const QJsonArray one = index_.search(kAlice, QStringLiteral("one.JPG"), 10);
    ASSERT_EQ(one.size(), 1);
    const QJsonObject item = one.first().toObject();
    EXPECT_EQ(item.value(QStringLiteral("name")).toString(), QStringLiteral("Photo one.jpg"));
    EXPECT_EQ(item.value(QStringLiteral("path")).toString(), QStringLiteral("/public/Photo one.jpg"));
    EXPECT_EQ(item.value(QStringLiteral("size")).toDouble(), 5);
    EXPECT_FALSE(item.value(QStringLiteral("isDir")).toBool());
    EXPECT_EQ(item.value(QStringLiteral("suffix")).toString(), QStringLiteral("jpg"));
    EXPECT_TRUE(item.value(QStringLiteral("mtime")).toString().endsWith(QLatin1Char('Z')));
    const QJsonArray folder = index_.search(kAlice, QStringLiteral("pics"), 10);
    ASSERT_EQ(folder.size(), 1);
    EXPECT_TRUE(folder.first().toObject().value(QStringLiteral("isDir")).toBool());

    EXPECT_EQ(pathsOf(index_.search(kAlice, QStringLiteral("photo"), 2)),
              alice.mid(0, 2)); // the first two public entries, nothing else
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("   "), 10).isEmpty());
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("photo"), 0).isEmpty());
    EXPECT_EQ(pathsOf(index_.search(kAlice, QStringLiteral("dotfile"), 10)), QStringList{QStringLiteral("/home/.dotfile-kept")});
    EXPECT_EQ(pathsOf(index_.search(kAlice, QStringLiteral("inside"), 10)),
              QStringList{QStringLiteral("/home/.config/inside dotfolder.conf")});
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral(".upload"), 10).isEmpty());
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral(".moving"), 10).isEmpty());
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("outside"), 10).isEmpty());
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("public/"), 10).isEmpty()); // names only
    EXPECT_EQ(pathsOf(index_.search(kBob, QStringLiteral("STRASSE & 50%"), 10)), QStringList());
    EXPECT_EQ(pathsOf(index_.search(kBob, QStringLiteral("ÜBER straße & 50%"), 10)),
              QStringList{QStringLiteral("/public/odd/Über Straße & 50%\r\n.txt")});
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(FileIndexSweeps, ABurstOfChangesCausesOneSweepAfterTheLast)
{
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    const int before = index_.completedSweeps();
    put(home(kAlice, QStringLiteral("fresh.txt")), "new");
    QElapsedTimer sinceLast;
    for (int i = 0; i < 10; ++i) {
        index_.markDirty(kAlice, QStringLiteral("/home/fresh.txt"));
        sinceLast.restart();
        QTest::qWait(10);
    }
    index_.markDirty(kAlice, QStringLiteral("/all/ignored")); // no scope: nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return index_.completedSweeps() > before; }, kWaitMs));
    EXPECT_GE(sinceLast.elapsed(), 700);
    QTest::qWait(300);
    EXPECT_EQ(index_.completedSweeps(), before + 1);
    EXPECT_EQ(pathsOf(index_.search(kAlice, QStringLiteral("fresh"), 10)), QStringList{QStringLiteral("/home/fresh.txt")});
    EXPECT_EQ(finished.count(), 1); // changes alone never announce a full pass
}

// A search (on a pool thread, as the API's) of an area with a change told but not walked yet
// waits for that walk and holds it, rather than answer complete without it.
TEST_F(FileIndexSweeps, ASearchWaitsForAChangeToldToItsArea)
{
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    put(home(kAlice, QStringLiteral("just uploaded.txt")), "new");
    index_.markDirty(kAlice, QStringLiteral("/home/just uploaded.txt"));
    SearchGaps gaps;
    const QFuture<QJsonArray> search = QtConcurrent::run([&] { return index_.search(kAlice, QStringLiteral("uploaded"), 10, &gaps); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return search.isFinished(); }, kWaitMs));
    EXPECT_EQ(pathsOf(search.result()), QStringList{QStringLiteral("/home/just uploaded.txt")});
    EXPECT_FALSE(gaps.any());

    // From the thread that runs the walks nothing waits: the answer says it is not whole.
    put(home(kAlice, QStringLiteral("second upload.txt")), "new");
    index_.markDirty(kAlice, QStringLiteral("/home/second upload.txt"));
    index_.search(kAlice, QStringLiteral("upload"), 10, &gaps);
    EXPECT_TRUE(gaps.indexing);
}

TEST_F(FileIndexSweeps, AChangeDuringASweepGetsOneMoreAndTheSignalWaitsForIt)
{
    manyFiles(publicDir() + QStringLiteral("/zzbulk"), 100001); // the folder counts too
    put(home(kAlice, QStringLiteral("late.txt")), "late");
    int sweepsAtSignal = -1;
    QObject::connect(&index_, &FileIndex::sweepFinished, &index_, [&] { sweepsAtSignal = index_.completedSweeps(); });
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    index_.scanDirty(); // the full pass starts now, on the pool
    index_.markDirty(kAlice, QStringLiteral("/home/late.txt"));
    index_.scanDirty(); // while it runs: remembered for afterwards
    ASSERT_TRUE(finished.wait(kWaitMs * 3));
    EXPECT_EQ(sweepsAtSignal, 2);
    SearchGaps gaps;
    EXPECT_EQ(index_.search(kAlice, QStringLiteral("zz"), 1000000, &gaps).size(), 100000);
    EXPECT_TRUE(gaps.capped) << "public holds more than the index keeps";
    EXPECT_EQ(index_.search(kAlice, QStringLiteral("late"), 10).size(), 1);
    QTest::qWait(1000); // the restarted scan timer finds nothing left to do
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(index_.completedSweeps(), 2);
}

// Whether a search covered every entry of the user's areas. A lowered cap stands for the real one
// (the sweep test above fills a folder past the real cap).
TEST_F(FileIndexSweeps, ASearchSaysWhenOneOfItsAreasStoppedAtTheCap)
{
    struct LoweredCap {
        LoweredCap() { qputenv("KOVA_TEST_INDEX_SCOPE_CAP", "5"); }
        ~LoweredCap() { qunsetenv("KOVA_TEST_INDEX_SCOPE_CAP"); }
    } loweredCap;
    const struct {
        const char* what;
        QString folder; // a folder of files right inside an area: the folder is an entry too
        int files;
        bool aliceComplete;
        bool bobComplete;
    } cases[] = {
        {"public at the cap", publicDir() + QStringLiteral("/bulk"), 4, true, true},
        {"public past the cap", publicDir() + QStringLiteral("/bulk"), 5, false, false},
        {"media past the cap", mediaDir() + QStringLiteral("/bulk"), 5, false, false},
        {"alice's home past the cap", home(kAlice, QStringLiteral("bulk")), 5, false, true},
        {"alice's backup past the cap", backupDir() + QStringLiteral("/alice/phone"), 5, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& area : {publicDir(), mediaDir(), home(kAlice), backupDir() + QStringLiteral("/alice")})
            QDir(area).removeRecursively();
        manyFiles(c.folder, c.files);
        FileIndex index;
        QSignalSpy finished(&index, &FileIndex::sweepFinished);
        index.start(users());
        ASSERT_TRUE(finished.wait(kWaitMs));
        SearchGaps alice;
        SearchGaps bob;
        const int found = index.search(kAlice, QStringLiteral("zz"), 100, &alice).size();
        index.search(kBob, QStringLiteral("zz"), 100, &bob);
        EXPECT_EQ(!alice.any(), c.aliceComplete);
        EXPECT_EQ(!bob.any(), c.bobComplete);
        EXPECT_EQ(alice.capped, !c.aliceComplete);
        EXPECT_EQ(found, c.aliceComplete ? c.files : 4); // the folder took one of the five places
        // Once the area fits again, its searches are whole again.
        QDir(c.folder).removeRecursively();
        index.markAllDirty();
        index.scanDirty();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                SearchGaps gaps;
                index.search(kAlice, QStringLiteral("zz"), 100, &gaps);
                return !gaps.any();
            },
            kWaitMs));
    }
}

// A search cut at its limit, or made before an area's first walk ended, says so: "nothing more"
// would be a lie in both.
TEST_F(FileIndexSweeps, ASearchSaysWhenItWasCutOrAnAreaIsNotWalkedYet)
{
    manyFiles(home(kAlice, QStringLiteral("bulk")), 5);
    SearchGaps before;
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("zz"), 100, &before).isEmpty());
    EXPECT_TRUE(before.indexing);
    EXPECT_FALSE(before.moreMatch);

    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    const struct {
        int limit;
        int found;
        bool moreMatch;
    } cases[] = {{3, 3, true}, {4, 4, true}, {5, 5, false}, {100, 5, false}};
    for (const auto& c : cases) {
        SearchGaps gaps;
        EXPECT_EQ(index_.search(kAlice, QStringLiteral("zz"), c.limit, &gaps).size(), c.found) << c.limit;
        EXPECT_EQ(gaps.moreMatch, c.moreMatch) << c.limit;
        EXPECT_FALSE(gaps.indexing) << c.limit;
    }

    // The areas of a member the last pass did not know are walked once he searches.
    SearchGaps unknown;
    index_.search(QStringLiteral("carol"), QStringLiteral("zz"), 10, &unknown);
    EXPECT_TRUE(unknown.indexing);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            SearchGaps gaps;
            index_.search(QStringLiteral("carol"), QStringLiteral("zz"), 10, &gaps);
            return !gaps.indexing;
        },
        kWaitMs));
}

TEST_F(FileIndexSweeps, ARescanThatFindsNothingNewStillEndsTheFullPass)
{
    put(publicDir() + QStringLiteral("/only.txt"), "1");
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    index_.scanDirty(); // the full pass starts now
    index_.scanDirty(); // while it runs, with nothing new to walk
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(index_.completedSweeps(), 1);
    EXPECT_EQ(index_.search(kAlice, QStringLiteral("only"), 10).size(), 1);
}

TEST_F(FileIndexSweeps, StoppingDiscardsARunningSweepAndStartingAgainRecovers)
{
    manyFiles(publicDir() + QStringLiteral("/bulk"), 20000);
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    index_.scanDirty();
    index_.stop();
    QTest::qWait(300);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(index_.completedSweeps(), 0);
    EXPECT_TRUE(index_.search(kAlice, QStringLiteral("zz"), 10).isEmpty());
    index_.markDirty(kAlice, QStringLiteral("/public/x")); // collected, not swept
    QTest::qWait(1000);
    EXPECT_EQ(index_.completedSweeps(), 0);

    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(index_.search(kAlice, QStringLiteral("zz"), 100000).size(), 20000);
}

TEST_F(FileIndexSweeps, ScopesOfUsersThatAreGoneComeBackEmpty)
{
    put(home(kBob, QStringLiteral("bob file.txt")), "b");
    QStringList names{kAlice, kBob};
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start([&names] { return names; });
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(index_.search(kBob, QStringLiteral("bob file"), 10).size(), 1);
    names.removeAll(kBob);
    index_.markDirty(kBob, QStringLiteral("/home"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return index_.search(kBob, QStringLiteral("bob file"), 10).isEmpty(); }, kWaitMs));
}

// A member who never stops writing keeps changes coming faster than the quiet moment the index
// waits for: another member's new file is found all the same, within the longest wait.
TEST_F(FileIndexSweeps, AWriterWhoNeverPausesKeepsNoOtherChangeWaiting)
{
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    int uploads = 0;
    QTimer writer;
    QObject::connect(&writer, &QTimer::timeout, [&] {
        put(home(kBob, QStringLiteral("steady-%1.txt").arg(uploads++ % 4)), "x");
        index_.markDirty(kBob, QStringLiteral("/home/steady.txt"));
    });
    writer.start(500);
    QTest::qWait(1200); // the writer is under way
    put(publicDir() + QStringLiteral("/fresh-one.txt"), "new");
    index_.markDirty(kAdmin, QStringLiteral("/public/fresh-one.txt"));
    QElapsedTimer since;
    since.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !index_.search(kAlice, QStringLiteral("fresh-one"), 10).isEmpty(); }, kWaitMs))
        << "not found while another member writes twice a second";
    EXPECT_TRUE(writer.isActive());
    std::printf("found after %lld ms\n", static_cast<long long>(since.elapsed()));
}

// Changes no road of ours told (smbd, a program on the box) are found as quickly: every folder a
// walk entered is watched, new folders from the next walk on.
TEST_F(FileIndexSweeps, ChangesMadeBesideTheServiceAreFoundWithoutAFullPass)
{
    put(publicDir() + QStringLiteral("/deep/er/old-name.txt"), "1");
    put(home(kAlice, QStringLiteral("gone-soon.txt")), "1");
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    const auto finds = [&](const QString& user, const char* name) { return !index_.search(user, QLatin1String(name), 10).isEmpty(); };
    SearchGaps gaps;
    index_.search(kAlice, QStringLiteral("x"), 10, &gaps);
    EXPECT_FALSE(gaps.any());

    const struct {
        const char* what;
        std::function<void()> change;
        QString user;
        const char* name;
        bool found;
    } cases[] = {
        {"a file written deep down", [&] { put(publicDir() + QStringLiteral("/deep/er/written.txt"), "1"); }, kAlice, "written", true},
        {"a folder made", [&] { QDir().mkpath(publicDir() + QStringLiteral("/new-folder")); }, kAlice, "new-folder", true},
        {"a file in the new folder", [&] { put(publicDir() + QStringLiteral("/new-folder/inside-new.txt"), "1"); }, kAlice,
         "inside-new", true},
        {"a rename", [&] { QFile::rename(publicDir() + QStringLiteral("/deep/er/old-name.txt"), publicDir() + QStringLiteral("/deep/er/new-name.txt")); },
         kAlice, "new-name", true},
        {"the old name gone", [] {}, kAlice, "old-name", false},
        {"a delete in a home", [&] { QFile::remove(home(kAlice, QStringLiteral("gone-soon.txt"))); }, kAlice, "gone-soon", false},
        {"a file in a backup", [&] { put(backupDir() + QStringLiteral("/bob/phone/IMG_7.heic"), "1"); }, kBob, "img_7", true},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_TRUE(QTest::qWaitFor([&] { return finds(c.user, c.name) == c.found; }, kWaitMs)) << c.what;
    }
}

// Where the index cannot watch every folder, its searches say the index may lag.
TEST_F(FileIndexSweeps, AnAreaWhoseFoldersAreNotAllWatchedSaysItsSearchesMayLag)
{
    put(publicDir() + QStringLiteral("/a/one.txt"), "1");
    qputenv("KOVA_TEST_INDEX_WATCH_CAP", "0");
    FileIndex unwatched;
    qunsetenv("KOVA_TEST_INDEX_WATCH_CAP");
    QSignalSpy finished(&unwatched, &FileIndex::sweepFinished);
    unwatched.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    SearchGaps gaps;
    EXPECT_EQ(unwatched.search(kAlice, QStringLiteral("one"), 10, &gaps).size(), 1);
    EXPECT_TRUE(gaps.lagging);
    EXPECT_TRUE(gaps.any());
    EXPECT_FALSE(gaps.indexing);
}

// A name is found however its accents were composed, whichever form the search was typed in.
TEST_F(FileIndexSweeps, NamesMatchInAnyCompositionOfTheirAccents)
{
    const QString composed = QStringLiteral("caf\u00e9");
    const QString decomposed = QStringLiteral("cafe\u0301");
    put(publicDir() + QStringLiteral("/") + decomposed + QStringLiteral(" mac.txt"), "1");
    put(publicDir() + QStringLiteral("/") + composed + QStringLiteral(" pc.txt"), "1");
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    for (const QString& query : {composed, decomposed, QStringLiteral("CAF\u00c9"), QStringLiteral("CAFE\u0301")}) {
        const QJsonArray items = index_.search(kAlice, query, 10);
        EXPECT_EQ(items.size(), 2) << query.toStdString();
        // The name comes back as stored.
        EXPECT_TRUE(pathsOf(items).contains(QStringLiteral("/public/") + decomposed + QStringLiteral(" mac.txt")));
    }
}

// Names an old disk left that are not UTF-8 are walked and found as the listing shows them, each
// stray byte kept: also one that ends in a cut sequence (a lead byte with its followers missing),
// and everything inside a folder so named.
TEST_F(FileIndexSweeps, NamesThatAreNotUtf8AreWalkedAndFound)
{
    keepBytesInLocalNames(); // as the service reads every name
    const QByteArray folder = QFile::encodeName(publicDir());
    // Qt's own recursive removal skips such names: the test takes away what it made.
    struct RemoveMade {
        QByteArray folder;
        ~RemoveMade()
        {
            for (const char* raw : {"r\xe9sum\xe9", "zq-end\xc3", "zq-end\xf0\x9f", "mid\xe9" "dle.txt", "tail\xff",
                                    "Caf\xe9/menu.txt", "Caf\xe9/sub\xe4/deep.txt", "Caf\xe9/sub\xe4", "Caf\xe9"})
                ::remove((folder + '/' + raw).constData());
        }
    } removeMade{folder};
    for (const QByteArray& raw : {QByteArray("r\xe9sum\xe9"), QByteArray("zq-end\xc3"), QByteArray("zq-end\xf0\x9f"),
                                  QByteArray("mid\xe9" "dle.txt"), QByteArray("tail\xff"), QByteArray("Caf\xe9/menu.txt"),
                                  QByteArray("Caf\xe9/sub\xe4/deep.txt")}) {
        const QByteArray path = folder + '/' + raw;
        const int slash = path.lastIndexOf('/');
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(path.left(slash))));
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << raw.toPercentEncoding().toStdString();
        ::close(fd);
    }
    QSignalSpy finished(&index_, &FileIndex::sweepFinished);
    index_.start(users());
    ASSERT_TRUE(finished.wait(kWaitMs));
    const auto found = [&](const char* query) {
        QStringList paths = pathsOf(index_.search(kAlice, QString::fromUtf8(query), 50));
        paths.sort();
        return paths;
    };
    const auto publicPath = [](const QByteArray& raw) { return QStringLiteral("/public/") + keptBytesText(raw); };
    EXPECT_EQ(found("sum"), QStringList{publicPath("r\xe9sum\xe9")});
    EXPECT_EQ(found("zq-end"), (QStringList{publicPath("zq-end\xc3"), publicPath("zq-end\xf0\x9f")}));
    EXPECT_EQ(found("dle"), QStringList{publicPath("mid\xe9" "dle.txt")});
    EXPECT_EQ(found("tail"), QStringList{publicPath("tail\xff")});
    EXPECT_EQ(found("menu"), QStringList{publicPath("Caf\xe9/menu.txt")});
    EXPECT_EQ(found("deep"), QStringList{publicPath("Caf\xe9/sub\xe4/deep.txt")});
    EXPECT_EQ(found("caf"), QStringList{publicPath("Caf\xe9")});
    // A query holding the kept byte finds the name by it.
    EXPECT_EQ(pathsOf(index_.search(kAlice, keptBytesText("sum\xe9"), 10)), QStringList{publicPath("r\xe9sum\xe9")});
}

} // namespace
