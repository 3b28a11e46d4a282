// Listing and file operations on a real storage root: order, fields, codes, links,
// odd names, the root folders that must never move, and moves between volumes.
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/staged_copy.h"
#include "storage_fixture.h"
#include "common/paths.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>

#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>
#include <sys/wait.h>

namespace {

// Fixture for operations that go through files_ on a storage root made for the test. Its helpers
// reduce the JSON of a listing to what a test compares, and look at the folder outside the root,
// which links in these tests lead to.
class FileOps : public StorageFixture {
protected:
    // Keeps the order of the listing, so comparing the result with a list checks the sorting as
    // well as which entries are there. An entry without a name would come out as an empty string,
    // not be dropped.
    QStringList names(const QJsonArray& items) const
    {
        QStringList result;
        for (const QJsonValue& item : items)
            result.append(item.toObject().value(QStringLiteral("name")).toString());
        return result;
    }
    // Gives the first entry with exactly this name. With no match it returns an empty object,
    // whose fields read as "", 0 and false, so an expectation of size 0 or "not a folder" holds
    // for an absent entry too: check the names of the listing first.
    QJsonObject item(const QJsonArray& items, const QString& name) const
    {
        for (const QJsonValue& value : items) {
            if (value.toObject().value(QStringLiteral("name")).toString() == name)
                return value.toObject();
        }
        return QJsonObject();
    }
    // Hidden and System are in the filter so that dot files, broken links and pipes show up too.
    // Without them something written outside the root could go unnoticed.
    QStringList outsideEntries() const
    {
        return QDir(outside_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

TEST_F(FileOps, ListsFoldersFirstInPlainOrderWithTheirFields)
{
    put(home(kAlice, QStringLiteral("a.txt")), "aaa");
    put(home(kAlice, QStringLiteral("B.txt")), "b");
    put(home(kAlice, QStringLiteral("Photo.JPG")), "jpg");
    // A dot file is the member's like any other, and listed; a delta's partial file is the
    // service's and left out, while a name merely like one is the member's.
    put(home(kAlice, QStringLiteral(".bashrc")), "h");
    // Only this name has the leading dot, the sixteen hex digits and the suffix together, and only
    // this one is left out. The next name lacks the dot, and the one after it lacks both the dot
    // and the digits; both must be listed.
    put(home(kAlice, QStringLiteral(".a.txt.0123456789abcdef.lumo-partial")), "p");
    put(home(kAlice, QStringLiteral("a.txt.0123456789abcdef.lumo-partial")), "p");
    put(home(kAlice, QStringLiteral("notes.lumo-partial")), "n");
    put(home(kAlice, QStringLiteral("zdir/one.bin")), "12345");
    put(home(kAlice, QStringLiteral("zdir/.cache/big.bin")), QByteArray(1000, 'x'));
    put(home(kAlice, QStringLiteral("zdir/sub/two.bin")), "67");
    QDir().mkpath(home(kAlice, QStringLiteral("Adir")));
    // The target of "broken" is never created, and "leak.txt" points outside the root. Neither may
    // appear in the listing, while the two links that stay inside the home do.
    link(home(kAlice, QStringLiteral("gone")), home(kAlice, QStringLiteral("broken")));
    link(outside_ + QStringLiteral("/secret.txt"), home(kAlice, QStringLiteral("leak.txt")));
    link(home(kAlice, QStringLiteral("a.txt")), home(kAlice, QStringLiteral("same.txt")));
    link(home(kAlice, QStringLiteral("zdir")), home(kAlice, QStringLiteral("zlink")));
    ::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe"))).constData(), 0600);
    // A time in UTC with whole seconds can be compared as exact text. It is set on a.txt alone, so
    // same.txt can show it only by way of its link.
    const QDateTime when(QDate(2024, 5, 1), QTime(8, 30, 0), Qt::UTC);
    setModified(home(kAlice, QStringLiteral("a.txt")), when);

    QString error;
    const QJsonArray items = files_.listDirectory(kAlice, QStringLiteral("/"), &error);
    EXPECT_TRUE(error.isEmpty());
    // Folders come first, and zlink counts as one because it leads to one. Files follow by
    // character code, not by alphabet: '.' before 'B', 'B' before 'P', and capitals before 'a'.
    // The broken link, the link leading out, the pipe and the dotted partial file are missing on
    // purpose.
    EXPECT_EQ(names(items), (QStringList{QStringLiteral("Adir"), QStringLiteral("zdir"), QStringLiteral("zlink"),
                                         QStringLiteral(".bashrc"), QStringLiteral("B.txt"), QStringLiteral("Photo.JPG"), QStringLiteral("a.txt"),
                                         QStringLiteral("a.txt.0123456789abcdef.lumo-partial"),
                                         QStringLiteral("notes.lumo-partial"), QStringLiteral("same.txt")}));
    EXPECT_TRUE(item(items, QStringLiteral("zlink")).value(QStringLiteral("isDir")).toBool());
    // A link shows what it leads to.
    EXPECT_EQ(item(items, QStringLiteral("same.txt")).value(QStringLiteral("size")).toDouble(), 3);
    EXPECT_EQ(item(items, QStringLiteral("same.txt")).value(QStringLiteral("mtime")).toString(),
              QStringLiteral("2024-05-01T08:30:00Z"));
    const QJsonObject a = item(items, QStringLiteral("a.txt"));
    // QJsonObject gives its keys sorted, so this compares the whole set of fields: one added to or
    // dropped from an entry fails here.
    EXPECT_EQ(a.keys(), (QStringList{QStringLiteral("isDir"), QStringLiteral("mtime"), QStringLiteral("name"),
                                     QStringLiteral("size"), QStringLiteral("suffix")}));
    EXPECT_EQ(a.value(QStringLiteral("size")).toDouble(), 3);
    EXPECT_EQ(a.value(QStringLiteral("isDir")).toBool(), false);
    EXPECT_EQ(a.value(QStringLiteral("mtime")).toString(), QStringLiteral("2024-05-01T08:30:00Z"));
    EXPECT_EQ(a.value(QStringLiteral("suffix")).toString(), QStringLiteral("txt"));
    // The suffix comes back in lower case, although the name keeps its "JPG".
    EXPECT_EQ(item(items, QStringLiteral("Photo.JPG")).value(QStringLiteral("suffix")).toString(), QStringLiteral("jpg"));
    // A plain listing does not measure folders: zdir holds files and still reports 0. The listing
    // below, with its last argument set, gives the real sum.
    EXPECT_EQ(item(items, QStringLiteral("zdir")).value(QStringLiteral("size")).toDouble(), 0);
    EXPECT_EQ(item(items, QStringLiteral("zdir")).value(QStringLiteral("isDir")).toBool(), true);
    EXPECT_EQ(item(items, QStringLiteral("Adir")).value(QStringLiteral("suffix")).toString(), QString());

    // The last argument asks for the sizes of folders. For zdir that is 5 bytes of one.bin, 1000
    // of .cache/big.bin and 2 of sub/two.bin, together 1007, so hidden folders and deeper levels
    // both count.
    const QJsonArray deep = files_.listDirectory(kAlice, QStringLiteral("/home"), nullptr, false, true);
    EXPECT_EQ(item(deep, QStringLiteral("zdir")).value(QStringLiteral("size")).toDouble(), 1007); // .cache counted
    EXPECT_EQ(names(files_.listDirectory(kAlice, QStringLiteral("/home/zdir"))),
              (QStringList{QStringLiteral(".cache"), QStringLiteral("sub"), QStringLiteral("one.bin")}));
}

// A folder of more entries than one thread reads the facts of (4,096 a stretch): every entry is
// listed once, in order, each with its own size, and one gone before its facts were read leaves
// the list. Run under the sanitizers too, where the stretches' threads are watched.
TEST_F(FileOps, ALargeFolderIsListedWholeWithEachEntrysOwnFacts)
{
    // With the stretch of 4,096 named above, 10,000 entries make two full stretches and a last one
    // of 1,808, so the list has two seams and a short end.
    constexpr int kFiles = 10000;
    QDir().mkpath(home(kAlice, QStringLiteral("big")));
    // The number is padded to five digits so that the order of names is the order of numbers. The
    // size i % 7 exposes facts given to the wrong entry: neighbours differ, and so do entries one
    // stretch apart, as f00000 has 0 bytes and f04096 has 1.
    for (int i = 0; i < kFiles; ++i)
        put(home(kAlice, QStringLiteral("big/f%1").arg(i, 5, 10, QLatin1Char('0'))), QByteArray(i % 7, 'x'));

    QString error;
    const QJsonArray items = files_.listDirectory(kAlice, QStringLiteral("/home/big"), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    // The count has to be right before the loop indexes the items. In the loop ASSERT stops at the
    // first wrong entry, where EXPECT could print thousands of failures after a single shift.
    ASSERT_EQ(items.size(), kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const QJsonObject entry = items[i].toObject();
        ASSERT_EQ(entry.value(QStringLiteral("name")).toString(), QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')));
        ASSERT_EQ(entry.value(QStringLiteral("size")).toDouble(), i % 7) << i;
    }
}

// Qt's own ISO text is the reference for isoSecondsUtc. Second -1 must give 1969-12-31T23:59:59Z,
// which needs rounding down rather than toward zero. The two pairs of large values stand on either
// side of the start of year 1 and the end of year 9999, where a fixed four-digit year stops
// working.
TEST(FolderEntries, TimesAreWrittenAsQtWritesThem)
{
    // Around the epoch, the first and last years an ISO date can hold, and beyond.
    for (const qint64 seconds : {0LL, -1LL, 1714552200LL, -62135596800LL, -62135596801LL, 253402300799LL, 253402300800LL})
        EXPECT_EQ(isoSecondsUtc(time_t(seconds)), QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate))
            << seconds;
}

TEST_F(FileOps, SaysWhereItIsReady)
{
    // The capture has to exist before init() runs, since the line is written during that call.
    LogCapture log;
    files_.init();
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("File service ready at ") + root_));
}

TEST_F(FileOps, ListingRefusalsAndSpecialFolders)
{
    put(home(kAlice, QStringLiteral("f.txt")), "x");
    QString error;
    // A file cannot be listed, and the answer is the same not_found as for a path with nothing
    // there. A caller cannot tell the two apart by the code.
    EXPECT_TRUE(files_.listDirectory(kAlice, QStringLiteral("/home/f.txt"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("not_found"));
    EXPECT_TRUE(files_.listDirectory(kAlice, QStringLiteral("/home/missing"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("not_found"));
    // Alice asks for /all without the administrator flag that the calls further down pass as true;
    // the path is refused instead of reported as missing.
    EXPECT_TRUE(files_.listDirectory(kAlice, QStringLiteral("/all"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("forbidden"));

    QDir().mkpath(backupDir() + QStringLiteral("/bob/phone"));
    QDir().mkpath(backupDir() + QStringLiteral("/admin"));
    put(backupDir() + QStringLiteral("/stray.txt"), "s");
    // In /backup a member sees the folder of her own name and neither the other members' folders
    // nor the stray file. The administrator's /all/backup is narrowed in the same way: bob's
    // folder exists, and only "admin" is listed.
    EXPECT_EQ(names(files_.listDirectory(kAlice, QStringLiteral("/backup"))), QStringList{kAlice});
    EXPECT_EQ(names(files_.listDirectory(kAdmin, QStringLiteral("/all/backup"), nullptr, true)), QStringList{kAdmin});

    // The trash folder is created first, so that its absence from the list means it was left out.
    // Finding "homes" afterwards shows that the list was not simply empty.
    QDir().mkpath(trashRootDir() + QStringLiteral("/admin"));
    const QStringList top = names(files_.listDirectory(kAdmin, QStringLiteral("/all"), nullptr, true));
    EXPECT_FALSE(top.contains(QStringLiteral(".trash")));
    EXPECT_TRUE(top.contains(QStringLiteral("homes")));
}

TEST_F(FileOps, ListsTheStorageRootForTheFolderBrowser)
{
    put(at(QStringLiteral("www/site/index.html")), "<html>");
    put(at(QStringLiteral("www/readme.txt")), "12345");
    setModified(at(QStringLiteral("www/readme.txt")), QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), Qt::UTC));
    QDir().mkpath(trashRootDir());
    link(outside_, at(QStringLiteral("www/out")));
    QString error;
    const QJsonArray top = files_.listStorageDirectory(QStringLiteral("/"), true, &error);
    EXPECT_EQ(names(top), (QStringList{QStringLiteral("backup"), QStringLiteral("homes"), QStringLiteral("media"),
                                       QStringLiteral("public"), QStringLiteral("www")}));
    // Backslashes are taken as separators, and those at either end are dropped, so "\www\" names
    // the same folder as "/www".
    const QJsonArray www = files_.listStorageDirectory(QStringLiteral("\\www\\"), false, &error);
    EXPECT_EQ(names(www), (QStringList{QStringLiteral("site"), QStringLiteral("readme.txt")}));
    const QJsonObject site = item(www, QStringLiteral("site"));
    EXPECT_EQ(site.value(QStringLiteral("path")).toString(), QStringLiteral("/www/site"));
    EXPECT_EQ(site.value(QStringLiteral("absPath")).toString(), at(QStringLiteral("www/site")));
    EXPECT_EQ(site.value(QStringLiteral("size")).toDouble(), 0);
    EXPECT_TRUE(site.value(QStringLiteral("isDir")).toBool());
    const QJsonObject readme = item(www, QStringLiteral("readme.txt"));
    // Entries for the folder browser have other fields than those of listDirectory: path and
    // absPath are added, and suffix is absent.
    EXPECT_EQ(readme.keys(), (QStringList{QStringLiteral("absPath"), QStringLiteral("isDir"), QStringLiteral("mtime"),
                                          QStringLiteral("name"), QStringLiteral("path"), QStringLiteral("size")}));
    EXPECT_EQ(readme.value(QStringLiteral("size")).toDouble(), 5);
    EXPECT_EQ(readme.value(QStringLiteral("mtime")).toString(), QStringLiteral("2023-12-31T23:59:59Z"));
    EXPECT_EQ(readme.value(QStringLiteral("path")).toString(), QStringLiteral("/www/readme.txt"));
    EXPECT_TRUE(files_.listStorageDirectory(QStringLiteral("www/site/index.html"), false, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("not_found"));
    // Missing parents are made on the way: www/new does not exist before this call. The trash
    // folder stays closed to it, as the next call shows.
    EXPECT_TRUE(files_.makeStorageDirectory(QStringLiteral("www/new/deep"), &error));
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("www/new/deep"))).isDir());
    EXPECT_FALSE(files_.makeStorageDirectory(QStringLiteral(".trash/x"), &error));
    EXPECT_EQ(error, QStringLiteral("forbidden"));
}

TEST_F(FileOps, MakesFoldersReadsWritesAndMeasures)
{
    QString error;
    // The parent "new" is missing and is made along with "deeper".
    EXPECT_TRUE(files_.makeDirectory(kAlice, QStringLiteral("/home/new/deeper"), &error));
    // Something already there, folder or file, is not made anew: the answer says so.
    EXPECT_FALSE(files_.makeDirectory(kAlice, QStringLiteral("/home/new/deeper"), &error));
    EXPECT_EQ(error, QStringLiteral("target_exists"));
    put(home(kAlice, QStringLiteral("file")), "x");
    EXPECT_FALSE(files_.makeDirectory(kAlice, QStringLiteral("/home/file"), &error));
    EXPECT_EQ(error, QStringLiteral("target_exists"));

    // Neither a nor a/b exists yet: a write makes the missing folders above its file.
    EXPECT_TRUE(files_.writeFile(kAlice, QStringLiteral("/home/a/b/c.txt"), "hello", &error));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("a/b/c.txt"))), QByteArray("hello"));
    EXPECT_EQ(files_.readFile(kAlice, QStringLiteral("/home/a/b/c.txt"), &error), QByteArray("hello"));
    EXPECT_EQ(files_.fileSize(kAlice, QStringLiteral("/home/a/b/c.txt"), &error), 5);
    // The new content is shorter than the old on purpose. Writing over the old bytes without
    // cutting the file would leave "byelo".
    EXPECT_TRUE(files_.writeFile(kAlice, QStringLiteral("/home/a/b/c.txt"), "bye", &error));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("a/b/c.txt"))), QByteArray("bye"));
    // Empty content is a valid write: the file must exist afterwards with size 0, not be refused
    // or skipped.
    EXPECT_TRUE(files_.writeFile(kAlice, QStringLiteral("/home/empty.txt"), QByteArray(), &error));
    EXPECT_EQ(files_.fileSize(kAlice, QStringLiteral("/home/empty.txt"), &error), 0);

    // One refused call: ok says whether the call claimed success, which must be false, and code is
    // the error it must have set.
    struct Refusal {
        const char* what;
        bool ok;
        const char* code;
    };
    ::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe"))).constData(), 0600);
    // Each call has an error string of its own, because all of them run while the table below is
    // built, before a single code is checked. Reads are judged by isNull(), so an empty but valid
    // result would count as success. The pipe has no writer: a plain blocking open for reading
    // would hang the test here.
    QString e1, e2, e3, e4, e5;
    const Refusal refusals[] = {
        {"size of a folder", files_.fileSize(kAlice, QStringLiteral("/home/a"), &e1) >= 0, "read_failed"},
        {"size of nothing", files_.fileSize(kAlice, QStringLiteral("/home/none"), &e2) >= 0, "read_failed"},
        {"read a folder", !files_.readFile(kAlice, QStringLiteral("/home/a"), &e3).isNull(), "read_failed"},
        {"read a pipe", !files_.readFile(kAlice, QStringLiteral("/home/pipe"), &e4).isNull(), "read_failed"},
        {"write over a folder", files_.writeFile(kAlice, QStringLiteral("/home/a"), "x", &e5), "write_failed"},
    };
    // Has to stay in the order of the table above, as the loop pairs the two by index.
    const QString* errors[] = {&e1, &e2, &e3, &e4, &e5};
    for (size_t i = 0; i < std::size(refusals); ++i) {
        EXPECT_FALSE(refusals[i].ok) << refusals[i].what;
        EXPECT_EQ(*errors[i], QString::fromLatin1(refusals[i].code)) << refusals[i].what;
    }
    // A refused path gives -1, which cannot be mistaken for the 0 of an empty file.
    EXPECT_EQ(files_.fileSize(kAlice, QStringLiteral("/all/x"), &error), -1);
    EXPECT_EQ(error, QStringLiteral("forbidden"));
}

TEST_F(FileOps, AFailedWriteKeepsTheOldContent)
{
    const QString target = home(kAlice, QStringLiteral("keep.txt"));
    put(target, "old content");
    // A file-size limit makes the disk look full halfway through the write.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so the old value is kept to be put back. SIGXFSZ is
    // ignored above because its default action kills the process; ignored, the write fails with an
    // error that the code can handle.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit goes down, since a process without privileges may raise that again up to
    // the hard one. The write asks for 1,048,576 bytes and the limit stops it at 4,096.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    // The result is kept and checked only after the limit is restored, so that nothing the checks
    // write can run into it.
    const bool written = files_.writeFile(kAlice, QStringLiteral("/home/keep.txt"), QByteArray(1 << 20, 'n'), &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(written);
    // Either code will do: the test does not fix whether the failure shows during the write itself
    // or when it is finished.
    EXPECT_TRUE(error == QLatin1String("write_failed") || error == QLatin1String("write_incomplete")) << error.toStdString();
    EXPECT_EQ(contents(target), QByteArray("old content"));
    // Hidden files are included, so a half-written temporary left beside the target would fail
    // this.
    EXPECT_EQ(QDir(home(kAlice)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("keep.txt")});
}

// A small write is buffered until it is flushed, and on a full disk only the flush fails: the
// old content and nothing else stays, and the write says it did not happen.
TEST_F(FileOps, AWriteOntoAFullDiskKeepsTheOldContentAndLeavesNothing)
{
    // Mounted inside alice's home, so that an ordinary /home path leads onto the small disk and
    // the write takes the normal route.
    SmallTmpfs disk(home(kAlice, QStringLiteral("full")));
    ASSERT_TRUE(disk.mounted());
    const QString target = home(kAlice, QStringLiteral("full/keep.txt"));
    put(target, "old content");
    // The old content has to be on the disk before it is filled, or there would be no room for it
    // either.
    ASSERT_TRUE(disk.fill());
    QString error;
    EXPECT_FALSE(files_.writeFile(kAlice, QStringLiteral("/home/full/keep.txt"), "new content", &error));
    // Eleven bytes fit in a write buffer, so the failure comes only with the flush, and the code
    // is exactly write_incomplete. A write reported as done here would have lost the new content
    // silently.
    EXPECT_EQ(error, QStringLiteral("write_incomplete"));
    EXPECT_EQ(contents(target), QByteArray("old content"));
    EXPECT_EQ(QDir(disk.folder()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral(".filler"), QStringLiteral("keep.txt")}));

    // The same write succeeds once there is room, which shows that the refusal came from the full
    // disk and left nothing that blocks the next attempt.
    ASSERT_TRUE(disk.release());
    EXPECT_TRUE(files_.writeFile(kAlice, QStringLiteral("/home/full/keep.txt"), "new content", &error)) << error.toStdString();
    EXPECT_EQ(contents(target), QByteArray("new content"));
}

TEST_F(FileOps, CopiesFilesAndTreesWithoutFollowingLinksOut)
{
    put(home(kAlice, QStringLiteral("src/a.txt")), "a");
    put(home(kAlice, QStringLiteral("src/.dot")), "dot");
    put(home(kAlice, QStringLiteral("src/sub/b.txt")), "b");
    // Three kinds of link to carry over: to a folder outside the root, to a file outside it, and
    // to nothing at all. Following the first two would copy foreign files into the home; following
    // the third would make the copy fail.
    link(outside_, home(kAlice, QStringLiteral("src/sub/out")));
    link(outside_ + QStringLiteral("/secret.txt"), home(kAlice, QStringLiteral("src/secret.txt")));
    link(home(kAlice, QStringLiteral("nowhere")), home(kAlice, QStringLiteral("src/broken")));
    const QDateTime when(QDate(2023, 1, 2), QTime(3, 4, 5), Qt::UTC);
    setModified(home(kAlice, QStringLiteral("src/a.txt")), when);

    QString error;
    ASSERT_TRUE(files_.copy(kAlice, QStringLiteral("/home/src"), QStringLiteral("/home/dst"), &error)) << error.toStdString();
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("dst/a.txt"))), QByteArray("a"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("dst/.dot"))), QByteArray("dot"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("dst/sub/b.txt"))), QByteArray("b"));
    // A copy keeps the time of its source and does not take the time of copying.
    EXPECT_EQ(QFileInfo(home(kAlice, QStringLiteral("dst/a.txt"))).lastModified().toUTC(), when);
    // Links come across as links: nothing outside was read into the home.
    EXPECT_TRUE(QFileInfo(home(kAlice, QStringLiteral("dst/sub/out"))).isSymLink());
    EXPECT_TRUE(QFileInfo(home(kAlice, QStringLiteral("dst/secret.txt"))).isSymLink());
    EXPECT_TRUE(QFileInfo(home(kAlice, QStringLiteral("dst/broken"))).isSymLink());
    // The outside file may be visible here through the copied link, and that is allowed. The check
    // fails only if "out" has become a real folder with secret.txt in it, which would mean that
    // the content was copied.
    EXPECT_FALSE(QFileInfo(home(kAlice, QStringLiteral("dst/sub/out/secret.txt"))).isFile()
                 && !QFileInfo(home(kAlice, QStringLiteral("dst/sub/out"))).isSymLink());
    EXPECT_EQ(outsideEntries(), QStringList{QStringLiteral("secret.txt")});
    // Reading through the copied link is refused like the original.
    EXPECT_TRUE(files_.readFile(kAlice, QStringLiteral("/home/dst/secret.txt"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("path_escape"));

    put(home(kAlice, QStringLiteral("one.txt")), "one");
    put(home(kAlice, QStringLiteral("two.txt")), "two");
    struct Case {
        const char* from;
        const char* to;
        const char* code;
    };
    // The order of the checks shows in the codes. Copying /home/src onto itself gives
    // cannot_copy_into_self, although the target also exists. A ".." in the target gives
    // unsafe_path, and a source reached through the link that leads out gives path_escape.
    const Case refusals[] = {
        {"/home/src", "/home/src/sub/inner", "cannot_copy_into_self"},
        {"/home/src", "/home/src", "cannot_copy_into_self"},
        {"/home/one.txt", "/home/two.txt", "target_exists"},
        {"/home/none.txt", "/home/x.txt", "not_found"},
        {"/home/one.txt", "/all/x.txt", "forbidden"},
        {"/home/one.txt", "/home/../x", "unsafe_path"},
        {"/home/src/sub/out/secret.txt", "/home/x.txt", "path_escape"},
    };
    for (const Case& c : refusals) {
        QString code;
        EXPECT_FALSE(files_.copy(kAlice, QString::fromLatin1(c.from), QString::fromLatin1(c.to), &code)) << c.from;
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.from << " -> " << c.to;
    }
    // The refusal with target_exists must come before the target is touched: two.txt still has its
    // own content.
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("two.txt"))), QByteArray("two"));
}

TEST_F(FileOps, FailuresOnTheWayAreReportedByTheirCode)
{
    // This plain file later stands where a parent folder would be needed, which makes creating
    // anything below it fail, even for root.
    put(home(kAlice, QStringLiteral("file.txt")), "f");
    put(home(kAlice, QStringLiteral("tree/1.txt")), "1");
    put(home(kAlice, QStringLiteral("tree/2.txt")), "2");
    put(at(QStringLiteral("www/plain")), "p");
    // A pipe is neither file, folder nor link, so the copy of the tree has to fail because of it,
    // although the other two files can be copied.
    ASSERT_EQ(::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("tree/pipe"))).constData(), 0600), 0);
    QDir().mkpath(home(kAlice, QStringLiteral("lonely")));
    struct Case {
        const char* what;
        // A function rather than a stored result, so that each case runs inside the loop, with an
        // error string of its own.
        std::function<bool(QString*)> run;
        const char* code;
    };
    // The same obstacle, a file where a folder is needed, gives a code by operation: mkdir_failed
    // for a copy, rename_failed for a move, write_failed for a write.
    const Case cases[] = {
        {"copy a tree holding a pipe",
         [&](QString* e) { return files_.copy(kAlice, QStringLiteral("/home/tree"), QStringLiteral("/home/tree2"), e); },
         "copy_failed"},
        {"copy a file below a file",
         [&](QString* e) { return files_.copy(kAlice, QStringLiteral("/home/tree/1.txt"), QStringLiteral("/home/file.txt/1.txt"), e); },
         "mkdir_failed"},
        {"copy a folder below a file",
         [&](QString* e) { return files_.copy(kAlice, QStringLiteral("/home/lonely"), QStringLiteral("/home/file.txt/lonely"), e); },
         "mkdir_failed"},
        {"move below a file",
         [&](QString* e) { return files_.move(kAlice, QStringLiteral("/home/tree/1.txt"), QStringLiteral("/home/file.txt/1.txt"), e); },
         "rename_failed"},
        {"storage folder where a file stands",
         [&](QString* e) { return files_.makeStorageDirectory(QStringLiteral("www/plain"), e); }, "mkdir_failed"},
        {"storage folder below a file",
         [&](QString* e) { return files_.makeStorageDirectory(QStringLiteral("www/plain/sub"), e); }, "mkdir_failed"},
        {"write below a file",
         [&](QString* e) { return files_.writeFile(kAlice, QStringLiteral("/home/file.txt/x"), "x", e); }, "write_failed"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(c.run(&error)) << c.what;
        EXPECT_EQ(error, QString::fromLatin1(c.code)) << c.what;
    }
    // A failed copy leaves nothing, listed or hidden; the source is untouched.
    EXPECT_FALSE(exists(home(kAlice, QStringLiteral("tree2"))));
    // The pattern matches the hidden names ending in .upload, so a staged copy abandoned by the
    // failed case would be found here.
    EXPECT_EQ(QDir(home(kAlice, QString())).entryList({QStringLiteral(".*.upload")}, QDir::AllEntries | QDir::Hidden),
              QStringList());
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("tree/1.txt"))), QByteArray("1"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("file.txt"))), QByteArray("f"));
}

TEST_F(FileOps, MovesAndRenames)
{
    put(home(kAlice, QStringLiteral("docs/a.txt")), "a");
    put(home(kAlice, QStringLiteral("x.txt")), "x");
    put(home(kAlice, QStringLiteral("y.txt")), "y");
    QString error;
    // The folder "archive" does not exist yet: a move makes the missing parents of its target.
    ASSERT_TRUE(files_.move(kAlice, QStringLiteral("/home/docs"), QStringLiteral("/home/archive/docs"), &error));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("archive/docs/a.txt"))), QByteArray("a"));
    EXPECT_FALSE(exists(home(kAlice, QStringLiteral("docs"))));
    // Letter case makes another name on Linux.
    EXPECT_TRUE(files_.move(kAlice, QStringLiteral("/home/x.txt"), QStringLiteral("/home/X.txt"), &error));
    struct Case {
        const char* from;
        const char* to;
        const char* code;
    };
    // All of these must be refused before anything moves. The first would put a folder inside
    // itself and cut it off from the tree; the one with "..", as with copies, is refused for its
    // form.
    const Case refusals[] = {
        {"/home/archive", "/home/archive/docs/inner", "cannot_move_into_self"},
        {"/home/X.txt", "/home/y.txt", "target_exists"},
        {"/home/none", "/home/z", "not_found"},
        {"/home/y.txt", "/public/../y", "unsafe_path"},
        {"/home/y.txt", "/backup/bob/y.txt", "forbidden"},
    };
    for (const Case& c : refusals) {
        QString code;
        EXPECT_FALSE(files_.move(kAlice, QString::fromLatin1(c.from), QString::fromLatin1(c.to), &code)) << c.from;
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("y.txt"))), QByteArray("y"));
    // Moving a file to the public share is allowed.
    EXPECT_TRUE(files_.move(kAlice, QStringLiteral("/home/y.txt"), QStringLiteral("/public/y.txt"), &error));
    EXPECT_TRUE(QFileInfo(publicDir() + QStringLiteral("/y.txt")).isFile());
}

TEST_F(FileOps, RootFoldersAreNeverDeletedMovedRenamedOrCopied)
{
    put(backupDir() + QStringLiteral("/bob/phone/p.jpg"), "bob's photo");
    put(home(kBob, QStringLiteral("diary.txt")), "bob's diary");
    put(publicDir() + QStringLiteral("/p.txt"), "p");
    struct Case {
        const char* user;
        bool admin;
        const char* path;
    };
    // The same folders are tried under each of their names: a member's own view, the
    // administrator's /all and the /root form. Protection that looked at only one spelling would
    // let the others through.
    const Case roots[] = {
        {"alice", false, "/home"},       {"alice", false, "/homes"},      {"alice", false, "/public"},
        {"alice", false, "/media"},      {"alice", false, "/backup"},     {"alice", false, "/backup/alice"},
        {"admin", true, "/all/homes"},   {"admin", true, "/all/homes/bob"}, {"admin", true, "/all/public"},
        {"admin", true, "/all/media"},   {"admin", true, "/all/backup"},  {"admin", true, "/all/backup/bob"},
        {"admin", true, "/root/homes/alice"},
    };
    for (const Case& c : roots) {
        const QString user = QString::fromLatin1(c.user);
        const QString path = QString::fromLatin1(c.path);
        const QString label = user + QLatin1Char(' ') + path;
        QString error;
        EXPECT_FALSE(files_.deleteToTrash(user, path, &error, c.admin)) << label.toStdString();
        EXPECT_EQ(error, QStringLiteral("forbidden")) << "delete " << label.toStdString();
        // The string is emptied before the next call. Otherwise a "forbidden" left by the call
        // before would satisfy the check even if the next one set no code.
        error.clear();
        EXPECT_FALSE(files_.move(user, path, QStringLiteral("/home/moved"), &error, c.admin)) << label.toStdString();
        EXPECT_EQ(error, QStringLiteral("forbidden")) << "move " << label.toStdString();
        error.clear();
        EXPECT_FALSE(files_.copy(user, path, QStringLiteral("/home/copied"), &error, c.admin)) << label.toStdString();
        EXPECT_EQ(error, QStringLiteral("forbidden")) << "copy " << label.toStdString();
    }
    QString error;
    // The storage root itself has a code of its own, apart from the "forbidden" of the folders
    // right inside it.
    EXPECT_FALSE(files_.deleteToTrash(kAdmin, QStringLiteral("/all"), &error, true));
    EXPECT_EQ(error, QStringLiteral("cannot_delete_storage_root"));
    EXPECT_FALSE(files_.move(kAlice, QStringLiteral("/home/new"), QStringLiteral("/public"), &error));
    // Nothing moved anywhere: other users' data stayed where it was.
    EXPECT_EQ(contents(backupDir() + QStringLiteral("/bob/phone/p.jpg")), QByteArray("bob's photo"));
    EXPECT_EQ(contents(home(kBob, QStringLiteral("diary.txt"))), QByteArray("bob's diary"));
    EXPECT_FALSE(exists(home(kAlice, QStringLiteral("copied"))));
    EXPECT_FALSE(exists(home(kAlice, QStringLiteral("moved"))));
    // Alice's trash folder may be missing or be there and empty; the check fails only if something
    // was put in it.
    EXPECT_FALSE(exists(trashRootDir() + QStringLiteral("/alice")) && !QDir(trashRootDir() + QStringLiteral("/alice")).isEmpty());
    // A folder inside a root is an ordinary folder.
    QDir().mkpath(backupDir() + QStringLiteral("/alice/old-phone"));
    EXPECT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/backup/alice/old-phone"), &error)) << error.toStdString();
}

// Of what lies right in homes and backup, only the users' own folders (named after an account)
// are kept from the trash, moves and copies; files and other folders there are ordinary items.
// Without the account names every folder there counts as a user's own.
TEST_F(FileOps, OnlyTheUsersOwnFoldersInHomesAndBackupAreProtected)
{
    // Run again before each case, as the case before may have moved a file or folder to the trash.
    const auto layout = [] {
        put(backupDir() + QStringLiteral("/top.txt"), "t");
        put(backupDir() + QStringLiteral("/topdir/inner.txt"), "i");
        put(backupDir() + QStringLiteral("/bob/phone/1.jpg"), "bob");
        put(homesDir() + QStringLiteral("/loose.txt"), "l");
        put(homesDir() + QStringLiteral("/former-user/old.txt"), "o");
    };
    // One item and what must happen to it: withNames says whether the account names are known, and
    // trashed whether it may go to the trash. The last four cases show the fallback: without names
    // loose files are still ordinary, while folders are held back.
    struct Case {
        const char* relative; // below the storage root
        bool withNames;
        bool trashed;
    } cases[] = {
        {"backup/top.txt", true, true},
        {"backup/topdir", true, true},
        {"backup/bob/phone", true, true},
        {"homes/loose.txt", true, true},
        {"homes/former-user", true, true},
        {"backup/bob", true, false},
        {"homes/alice", true, false},
        {"homes/admin", true, false},
        {"backup", true, false},
        {"homes", true, false},
        {"backup/top.txt", false, true},
        {"homes/loose.txt", false, true},
        {"backup/topdir", false, false},
        {"homes/former-user", false, false},
    };
    for (const Case& c : cases) {
        layout();
        const QString item = at(QString::fromLatin1(c.relative));
        const std::string what = std::string(c.relative) + (c.withNames ? " with names" : " without names");
        // The account is written "Bob" and the folder "bob", and backup/bob must still be
        // protected, so names are matched without regard to case. The empty function stands for
        // account names that are not known.
        files_.setAccountNames(c.withNames ? [] { return QStringList{kAlice, QStringLiteral("Bob"), kAdmin}; }
                                           : std::function<QStringList()>());
        QString error;
        EXPECT_EQ(files_.trashAbsolutePath(kAdmin, item, nullptr, &error), c.trashed) << what;
        EXPECT_EQ(exists(item), !c.trashed) << what;
        if (!c.trashed)
            EXPECT_EQ(error, QStringLiteral("forbidden")) << what;
        error.clear();
        // The administrator's moves and copies follow the same rule.
        const QString logical = QStringLiteral("/all/") + QString::fromLatin1(c.relative);
        // What may not be trashed may not be moved either, with or without the names.
        if (!c.trashed) {
            EXPECT_FALSE(files_.move(kAdmin, logical, QStringLiteral("/all/public/moved"), &error, true)) << what;
            EXPECT_EQ(error, QStringLiteral("forbidden")) << what;
        } else if (c.withNames) {
            // The item went to the trash a moment ago, so the layout is made again to have
            // something to copy. The copy is then moved out of the public share, for example to
            // /all/backup/top.txt-back, which frees /all/public/copied for the next case; left
            // there, it would give target_exists.
            layout();
            EXPECT_TRUE(files_.copy(kAdmin, logical, QStringLiteral("/all/public/copied"), &error, true))
                << what << ": " << error.toStdString();
            EXPECT_TRUE(files_.move(kAdmin, QStringLiteral("/all/public/copied"), logical + QStringLiteral("-back"), &error, true))
                << what << ": " << error.toStdString();
        }
    }
    EXPECT_EQ(contents(backupDir() + QStringLiteral("/bob/phone/1.jpg")), QByteArray("bob"));
    // A new folder named after an account is that user's, and is not made by a copy.
    files_.setAccountNames([] { return QStringList{kAlice, QStringLiteral("carol")}; });
    // The source, topdir, is an ordinary folder under these names, so the refusal can come only
    // from the target, whose name is now that of an account.
    QString error;
    EXPECT_FALSE(files_.copy(kAdmin, QStringLiteral("/all/backup/topdir"), QStringLiteral("/all/backup/carol"), &error, true));
    EXPECT_EQ(error, QStringLiteral("forbidden"));
}

TEST_F(FileOps, OddNamesSurviveEveryOperation)
{
    // Spaces, characters that have a meaning in web addresses and header fields, and letters
    // beyond ASCII: each would be changed or cut off by a step that encoded, decoded or split the
    // name once too often.
    const QString oddNames[] = {QStringLiteral("with space.txt"), QStringLiteral("a&b.txt"), QStringLiteral("100%.txt"),
                             QStringLiteral("semi;x=1,y.txt"),   QStringLiteral("ünï 文件.txt"), QStringLiteral("#hash?.txt")};
    // Each name goes the whole way: write, read, list, copy, move, trash and restore. The content
    // is the name itself, so a file swapped for another would show.
    for (const QString& name : oddNames) {
        const QString label = name.toHtmlEscaped();
        const QString path = QStringLiteral("/home/odd/") + name;
        QString error;
        ASSERT_TRUE(files_.writeFile(kAlice, path, name.toUtf8(), &error)) << label.toStdString() << error.toStdString();
        EXPECT_EQ(files_.readFile(kAlice, path, &error), name.toUtf8());
        EXPECT_TRUE(names(files_.listDirectory(kAlice, QStringLiteral("/home/odd"))).contains(name)) << label.toStdString();
        EXPECT_TRUE(files_.copy(kAlice, path, QStringLiteral("/public/") + name, &error)) << error.toStdString();
        EXPECT_TRUE(files_.move(kAlice, QStringLiteral("/public/") + name, QStringLiteral("/public/moved ") + name, &error));
        EXPECT_EQ(contents(publicDir() + QStringLiteral("/moved ") + name), name.toUtf8());
        ASSERT_TRUE(files_.deleteToTrash(kAlice, path, &error)) << error.toStdString();
        // Each round restores what it deleted, and the round counts on the first trash item being
        // the one just put there. The path check below confirms that before the restore by id.
        const QJsonArray trash = files_.listTrash(kAlice).value(QStringLiteral("items")).toArray();
        const QString id = trash.first().toObject().value(QStringLiteral("id")).toString();
        EXPECT_EQ(trash.first().toObject().value(QStringLiteral("path")).toString(), path);
        EXPECT_TRUE(files_.restoreFromTrash(kAlice, {id}).value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(contents(home(kAlice, QStringLiteral("odd/")) + name), name.toUtf8());
    }
}

TEST_F(FileOps, NotesMovesDoneElsewhereAndReportsUsage)
{
    put(home(kAlice, QStringLiteral("fav/x.txt")), "x");
    ASSERT_TRUE(files_.addFavorite(kAlice, QStringLiteral("/home/fav/x.txt")).value(QStringLiteral("ok")).toBool());
    QString from, to;
    // Nothing is moved on disk here; only the service's records are told. The old place comes back
    // as alice's /home path, while the new one lies in none of her areas and so comes back as a
    // path on disk. The favorite is of a file below the moved folder, so it is the start of its
    // path that must be replaced.
    files_.notePathMoved(kAlice, home(kAlice, QStringLiteral("fav")), at(QStringLiteral("www/fav")), &from, &to);
    EXPECT_EQ(from, QStringLiteral("/home/fav"));
    EXPECT_EQ(to, at(QStringLiteral("www/fav")));
    const QJsonArray favorites = files_.listFavorites(kAlice).value(QStringLiteral("items")).toArray();
    EXPECT_EQ(favorites.first().toObject().value(QStringLiteral("path")).toString(), at(QStringLiteral("www/fav/x.txt")));

    const QJsonObject usage = files_.storageUsage();
    EXPECT_EQ(usage.value(QStringLiteral("root")).toString(), root_);
    EXPECT_GT(usage.value(QStringLiteral("bytesTotal")).toDouble(), 0);
    EXPECT_GE(usage.value(QStringLiteral("bytesFree")).toDouble(), 0);
    EXPECT_EQ(usage.value(QStringLiteral("bytesUsed")).toDouble(),
              usage.value(QStringLiteral("bytesTotal")).toDouble() - usage.value(QStringLiteral("bytesFree")).toDouble());
    // Has to stay last in the test: from here on the storage root is a path that does not exist.
    // Total and free space are then -1 for "unknown", while the used space is 0 and not negative.
    setStorageRoot(base_ + QStringLiteral("/no/such/volume"));
    const QJsonObject missing = files_.storageUsage();
    EXPECT_EQ(missing.value(QStringLiteral("bytesTotal")).toDouble(), -1);
    EXPECT_EQ(missing.value(QStringLiteral("bytesFree")).toDouble(), -1);
    EXPECT_EQ(missing.value(QStringLiteral("bytesUsed")).toDouble(), 0);
}

// Only what the service noted before writing it goes at start-up, each with a line in the log;
// a user's file goes nowhere, whatever its name and age, and a new root sweeps nothing.
TEST_F(FileOps, OnlyNotedTemporariesAreRemovedAtStart)
{
    // The temporaries here carry either sixteen hex digits or, for .upload and .moving,
    // thirty-two.
    const QString hex16 = QStringLiteral("0123456789abcdef");
    const QString hex32 = hex16 + hex16;
    // One of each kind, at different depths and in two areas, so the clean-up has to go by the
    // noted paths and not by looking in one folder.
    const QStringList noted = {
        home(kAlice, QStringLiteral(".doc.bin.") + hex16 + QStringLiteral(".lumo-partial")),
        home(kAlice, QStringLiteral("deep/.photo.jpg.") + hex32 + QStringLiteral(".upload")),
        at(QStringLiteral("public/.film.mkv.") + hex32 + QStringLiteral(".moving")),
    };
    // Names a killed run could have left (and earlier builds did), uploaded by a user.
    const QStringList users = {
        home(kAlice, QStringLiteral(".notes.txt.put-") + hex16),
        home(kAlice, QStringLiteral("report.") + hex16 + QStringLiteral(".lumo-partial")),
        home(kAlice, QStringLiteral(".a.") + hex32 + QStringLiteral(".upload")),
        home(kAlice, QStringLiteral(".film.") + hex32 + QStringLiteral(".moving")),
        home(kAlice, QStringLiteral("notes.lumo-partial")),
    };
    for (const QString& path : noted) {
        // The note comes before the file, in the order the service keeps: noted afterwards, a
        // crash between the two would leave a temporary that no start could know of. The .moving
        // one is made as a folder with a file in it, so its removal has to take a whole tree.
        ASSERT_TRUE(noteTemporary(path));
        put(path.endsWith(QStringLiteral(".moving")) ? path + QStringLiteral("/part.bin") : path, "x");
    }
    for (const QString& path : users) {
        put(path, "mine");
        // Two hours old, so that a rule removing files by a matching name and some age would be
        // caught taking a member's file.
        setModified(path, QDateTime::currentDateTimeUtc().addSecs(-7200));
    }
    // A note whose temporary took its place already, and one that names no temporary at all.
    ASSERT_TRUE(noteTemporary(home(kAlice, QStringLiteral(".done.bin.") + hex32 + QStringLiteral(".upload"))));
    // A note alone is not enough to delete: this path is in the journal, but its name is not that
    // of a temporary, and the file must survive the start.
    const QString named = home(kAlice, QStringLiteral("named.txt"));
    put(named, "mine");
    ASSERT_TRUE(noteTemporary(named));

    // A new root while requests run: nothing is swept.
    files_.init(true);
    // Waiting matters even where nothing should go: looked at too early, the files would still be
    // there just because a sweep had not reached them.
    files_.waitForLeftoverSweep();
    for (const QString& path : noted + users)
        EXPECT_TRUE(exists(path)) << path.toStdString();

    // Started only now, so the "Removed" lines found below belong to this init() and not to the
    // one before.
    LogCapture log;
    files_.init();
    files_.waitForLeftoverSweep();
    for (const QString& path : noted) {
        EXPECT_FALSE(exists(path)) << path.toStdString();
        EXPECT_TRUE(log.text().contains(QStringLiteral("[INFO] Removed %1, left by an earlier run").arg(path))) << path.toStdString();
    }
    for (const QString& path : users + QStringList{named})
        EXPECT_TRUE(exists(path)) << path.toStdString();
    // Every note is used up by one start, including the one whose temporary was already gone and
    // the one that was not obeyed. A note that stayed could hit a later file at the same path.
    EXPECT_TRUE(QDir(temporariesJournalDir()).isEmpty());
}

// Each temporary a move between volumes or a delta makes is noted while it exists and forgotten
// once it has taken its place.
TEST_F(FileOps, TemporariesAreForgottenOnceInPlace)
{
    put(home(kAlice, QStringLiteral("a.bin")), "aaaa");
    QString error;
    ASSERT_TRUE(copyIntoPlace(home(kAlice, QStringLiteral("a.bin")), at(QStringLiteral("public/a.bin")), CopyOptions(), &error));
    EXPECT_TRUE(QDir(temporariesJournalDir()).entryList(QDir::Files).isEmpty());
    // Nothing is left for a start to remove. A note that stayed behind would be counted or lead to
    // the finished copy.
    EXPECT_EQ(removeCrashLeftovers(), 0);
    EXPECT_TRUE(exists(at(QStringLiteral("public/a.bin"))));
}

// Two volumes: the storage root's disk and /dev/shm (tmpfs).
class CrossVolume : public FileOps {
protected:
    // The base comes first, because the storage root must exist before its device can be read. Two
    // paths are on different volumes when their st_dev differs; where /dev/shm is missing or
    // shares the root's volume a move would be a plain rename, so the tests are skipped.
    void SetUp() override
    {
        FileOps::SetUp();
        other_ = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kova-storage-XXXXXX"));
        struct stat a {}, b {};
        if (!other_->isValid() || ::stat(QFile::encodeName(root_).constData(), &a) != 0
            || ::stat(QFile::encodeName(other_->path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "needs /dev/shm on its own volume";
    }
    // Created in SetUp rather than with the fixture; QTemporaryDir removes the folder and what is
    // in it when the fixture goes.
    std::unique_ptr<QTemporaryDir> other_;
};

TEST_F(CrossVolume, MovesFilesAndFoldersByCopyKeepingTimes)
{
    const QString source = home(kAlice, QStringLiteral("tree"));
    put(source + QStringLiteral("/a.txt"), "a");
    put(source + QStringLiteral("/sub/.b"), "b");
    // A relative link: it leads to the a.txt beside it wherever the folder stands, so it must
    // arrive unchanged.
    link(QStringLiteral("a.txt"), source + QStringLiteral("/alias"));
    const QDateTime when(QDate(2022, 2, 2), QTime(2, 2, 2), Qt::UTC);
    const QDateTime folderWhen(QDate(2021, 1, 1), QTime(1, 1, 1), Qt::UTC);
    setModified(source + QStringLiteral("/a.txt"), when);
    // Set after the files are in, since adding an entry changes the time of its folder. The move
    // has the same problem at the destination: it can give a folder its time only once the
    // contents are there.
    const struct timeval folderTimes[2] = {{folderWhen.toSecsSinceEpoch(), 0}, {folderWhen.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(source + QStringLiteral("/sub")).constData(), folderTimes), 0);
    const QString destination = other_->path() + QStringLiteral("/moved/tree");
    QString error;
    // Starts as true, so the false checked below must have been written by moveItem.
    bool leftBehind = true;
    ASSERT_TRUE(files_.moveItem(source, destination, &error, &leftBehind)) << error.toStdString();
    EXPECT_FALSE(leftBehind);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(contents(destination + QStringLiteral("/a.txt")), QByteArray("a"));
    EXPECT_EQ(contents(destination + QStringLiteral("/sub/.b")), QByteArray("b"));
    EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/alias")).isSymLink());
    EXPECT_EQ(QFileInfo(destination + QStringLiteral("/a.txt")).lastModified().toUTC(), when);
    EXPECT_EQ(QFileInfo(destination + QStringLiteral("/sub")).lastModified().toUTC(), folderWhen);

    put(home(kAlice, QStringLiteral("taken")), "x");
    // The other direction, with the target already there: refused as within one volume, and
    // nothing is written over.
    EXPECT_FALSE(files_.moveItem(destination, home(kAlice, QStringLiteral("taken")), &error));
    EXPECT_EQ(error, QStringLiteral("target_exists"));
}

// A move between volumes killed while its source goes: the source is out of view at once,
// never half there beside its whole copy, and the start removes what the kill left.
TEST_F(CrossVolume, AKillWhileTheSourceGoesLeavesNoneOfItInViewAndTheStartClearsIt)
{
    const QString source = home(kAlice, QStringLiteral("tree"));
    for (int i = 0; i < 20; ++i)
        put(source + QStringLiteral("/sub/%1.txt").arg(i), QByteArray::number(i));
    const QString destination = other_->path() + QStringLiteral("/tree");
    // The death has to happen in a process of its own. The crash point is set in the child only,
    // so calls made by the parent are not affected. If the point is not reached, the child leaves
    // with _exit, which skips the destructors that would otherwise remove the folders the parent
    // still needs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("KOVA_CRASH_AT", "moved-source-hidden", 1);
        files_.moveItem(source, destination);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that finished the move normally ends with status 0 and stops the test here: without
    // the kill, the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "no death while the source went";

    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(contents(destination + QStringLiteral("/sub/%1.txt").arg(i)), QByteArray::number(i));
    EXPECT_FALSE(exists(source));
    // The source no longer has its own name, yet its data is still in the home under one hidden
    // name, hence the Hidden filter. That name must be one the clean-up recognises.
    const QStringList left = QDir(home(kAlice)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1) << left.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(isCrashLeftoverName(left.first())) << left.first().toStdString();

    // The count is of leftovers, not of files: the folder with what remains of its twenty files is
    // one. The copy at the destination has to outlive the clean-up.
    EXPECT_EQ(removeCrashLeftovers(), 1);
    EXPECT_TRUE(QDir(home(kAlice)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_EQ(contents(destination + QStringLiteral("/sub/19.txt")), QByteArray("19"));
}

TEST_F(CrossVolume, AFolderThatCannotBeRemovedWholeKeepsItsCopy)
{
    const QString source = home(kAlice, QStringLiteral("album"));
    put(source + QStringLiteral("/1.jpg"), "one");
    put(source + QStringLiteral("/2.jpg"), "two");
    put(source + QStringLiteral("/locked/3.jpg"), "three");
    // A file marked immutable cannot be deleted even by root, so removing the source gets stuck at
    // this one after the copy is complete.
    ImmutableFile lock(source + QStringLiteral("/locked/3.jpg"));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a file immutable here";
    const QString destination = other_->path() + QStringLiteral("/album");
    QString error;
    bool leftBehind = false;
    // The move counts as done, because the destination is whole; leftBehind tells the caller that
    // part of the source remains. Taking the copy back instead could lose files already removed
    // from the source.
    EXPECT_TRUE(files_.moveItem(source, destination, &error, &leftBehind)) << error.toStdString();
    EXPECT_TRUE(leftBehind);
    // Every file exists at the destination, whatever the source still holds.
    EXPECT_EQ(contents(destination + QStringLiteral("/1.jpg")), QByteArray("one"));
    EXPECT_EQ(contents(destination + QStringLiteral("/2.jpg")), QByteArray("two"));
    EXPECT_EQ(contents(destination + QStringLiteral("/locked/3.jpg")), QByteArray("three"));
    EXPECT_TRUE(QFileInfo(source + QStringLiteral("/locked/3.jpg")).isFile());
}

TEST_F(CrossVolume, AFileThatCannotBeRemovedStaysWhereItWas)
{
    const QString source = home(kAlice, QStringLiteral("pinned.txt"));
    put(source, "pinned");
    QDir().mkpath(home(kAlice, QStringLiteral("pinned-dir")));
    const QString inside = home(kAlice, QStringLiteral("pinned-dir/f.txt"));
    put(inside, "f");
    // Here the folder is locked, not the file: the file can be read and copied, but its entry
    // cannot be taken out of the folder.
    ImmutableFile lock(home(kAlice, QStringLiteral("pinned-dir")));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a folder immutable here";
    QString error;
    // Unlike the folder above, a single file is either gone from its source or not. As it stays,
    // the move is reported as failed and the copy is taken away again, so the file does not end up
    // in both places.
    EXPECT_FALSE(files_.moveItem(inside, other_->path() + QStringLiteral("/f.txt"), &error));
    EXPECT_EQ(error, QStringLiteral("rename_failed"));
    EXPECT_EQ(contents(inside), QByteArray("f"));
    EXPECT_FALSE(exists(other_->path() + QStringLiteral("/f.txt")));
}

TEST_F(CrossVolume, RenameIntoAFolderOnAnotherVolumeNeverCopies)
{
    // The public share is a link to another disk. A rename there would be a long hidden copy.
    QDir(publicDir()).removeRecursively();
    // The logical path /public/film.mkv now leads to the other volume, which its spelling does not
    // show; only the rename on disk can tell.
    link(other_->path(), publicDir());
    const QString source = home(kAlice, QStringLiteral("film.mkv"));
    put(source, "film");
    QString error;
    // move() fails here where moveItem() in the tests above goes on to copy. A caller that wants a
    // copy between volumes has to use the latter.
    EXPECT_FALSE(files_.move(kAlice, QStringLiteral("/home/film.mkv"), QStringLiteral("/public/film.mkv"), &error));
    EXPECT_EQ(error, QStringLiteral("rename_failed"));
    EXPECT_EQ(contents(source), QByteArray("film"));
    EXPECT_FALSE(exists(other_->path() + QStringLiteral("/film.mkv")));
}

// A volume of 1 MiB, mounted for the test (needs root; skipped elsewhere).
class SmallVolume {
public:
    // The folder has to exist before something can be mounted on it. A failed mount does not
    // throw; it is kept in mounted_, which the test must ask before use, or it would write to the
    // ordinary disk below.
    explicit SmallVolume(const QString& path) : path_(path)
    {
        QDir().mkpath(path_);
        mounted_ = ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0, "size=1m") == 0;
    }
    // Unmounts only what was mounted. MNT_DETACH takes the volume out of the tree even if a file
    // on it is still open. As a local of the test body the object goes before the fixture does, so
    // the base folder is free of the mount when it is removed.
    ~SmallVolume()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    QString path_;
    bool mounted_ = false;
};

TEST_F(FileOps, MoveOntoAFullVolumeLeavesNothingAtTheTarget)
{
    const QString volume = base_ + QStringLiteral("/small");
    SmallVolume small(volume);
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small volume here";
    const QString source = home(kAlice, QStringLiteral("big.bin"));
    // Two MiB onto a volume of one: the copy starts and runs out of room on the way, which is the
    // case wanted here, rather than a refusal at the start.
    const QByteArray bytes(2 * 1024 * 1024, 'x');
    put(source, bytes);
    // Once straight into the volume and once into a folder that does not exist yet and has to be
    // made for the copy.
    for (const QString& target : {volume + QStringLiteral("/big.bin"), volume + QStringLiteral("/folder/big.bin")}) {
        QString error;
        EXPECT_FALSE(files_.moveItem(source, target, &error)) << target.toStdString();
        EXPECT_EQ(error, QStringLiteral("copy_failed"));
        EXPECT_FALSE(exists(target)) << "no truncated file under the target's name";
        EXPECT_EQ(contents(source), bytes);
    }
    EXPECT_TRUE(QDir(volume).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "no temporary copy is left";
    // A folder tree: the copy takes the target's name only when complete.
    put(home(kAlice, QStringLiteral("tree/small.txt")), "small");
    // The tree now holds one file that fits and one that does not, so its copy can fail with part
    // of it already written.
    QFile::rename(source, home(kAlice, QStringLiteral("tree/big.bin")));
    QString error;
    EXPECT_FALSE(files_.moveItem(home(kAlice, QStringLiteral("tree")), volume + QStringLiteral("/tree"), &error));
    EXPECT_FALSE(exists(volume + QStringLiteral("/tree")));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("tree/small.txt"))), QByteArray("small"));
    // "folder" was made for the second target above and stays after that failure. Nothing of the
    // tree may be beside it, neither under its own name nor under a hidden one.
    EXPECT_EQ(QDir(volume).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("folder")});
}

} // namespace
