// The folder listing's answer byte for byte against a listing made independently from the file
// system (readdir, stat, realpath) and written by QJsonDocument, over every kind of entry.
#include "storage_endpoint_fixture.h"
#include "server/storage/crash_leftovers.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace storagetest;

namespace {

// Puts files, folders, links and oddly named entries on disk, requests `/api/files/list` as the
// user or the admin, and compares whole bodies rather than parsed JSON. The expected body takes
// two steps: `referenceItems` turns one directory into filtered, sorted objects, then
// `referenceAnswer` cuts the page and wraps it. The reference reads the disk when it is called, so
// entries must be in place before the request and stay unchanged until the comparison. Failing
// requests are compared with literal bodies instead.
constexpr qint64 kSparseSize = 5368709120; // 5 GiB: beyond 32 bits
constexpr int kMaxPage = 1000;

QByteArray bytesOf(const QString& path) { return QFile::encodeName(path); }

// Creates the file or truncates an existing one. A short write counts as failure, while empty
// content succeeds because a write of 0 bytes returns 0.
bool makeFileAt(const QByteArray& path, const QByteArray& content = "x")
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return written;
}

// Sets access and modification time alike, with zero nanoseconds. A link's own time would change,
// not its target's.
bool setMtime(const QByteArray& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives the absolute path with all links resolved, or an empty array when resolving fails, as for
// a dangling link or a loop.
QByteArray realPathOf(const QByteArray& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.constData(), buffer) ? QByteArray(buffer) : QByteArray();
}

// Regular files below a folder, dot files included, links left out.
qint64 filesBelow(const QByteArray& folder)
{
    qint64 total = 0;
    // A folder that cannot be opened adds 0 instead of failing the whole sum. `opendir` follows a
    // link given as the starting folder, so `link-dir` gets the size of `a-folder`, although links
    // met further down are skipped.
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const QByteArray path = folder + '/' + entry->d_name;
        struct stat info;
        if (::lstat(path.constData(), &info) != 0 || S_ISLNK(info.st_mode))
            continue;
        // Adds apparent sizes, not allocated blocks; pipes and other special files add 0. For
        // `sub` the sum is 700 + 50 = 750: the hidden file counts and `up-link.txt` does not.
        total += S_ISDIR(info.st_mode) ? filesBelow(path) : S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
    }
    ::closedir(dir);
    return total;
}

// One listed entry. The name and kind are kept beside the finished JSON object so that sorting
// need not read them back out of it.
struct Expected {
    QString name;
    bool isDir = false;
    QJsonObject item;
};

// What the listing shows of `folder`: visible files and folders (links followed, broken ones and
// those leading out of `root` left out), folders first, then by name.
QJsonArray referenceItems(const QString& folder, const QString& root, bool deep,
                          const std::function<bool(const QString&, bool)>& keep)
{
    // The root is resolved too, because link targets are compared with it as resolved paths; a
    // link somewhere above the storage would otherwise make every target look foreign.
    const QByteArray resolvedRoot = realPathOf(bytesOf(root));
    QVector<Expected> found;
    // A folder that cannot be opened yields an empty list, so the reference expects a normal
    // answer without items for it, not an error.
    DIR* dir = ::opendir(bytesOf(folder).constData());
    if (!dir)
        return QJsonArray();
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray raw(entry->d_name);
        // Dot files are listed; "." and "..", and the service's temporaries, are not.
        if (raw == "." || raw == ".." || isCrashLeftoverName(QFile::decodeName(raw)))
            continue;
        // The path is built from the raw bytes, not from the decoded name, so a name that is not
        // valid UTF-8 still reaches the right file.
        const QByteArray path = bytesOf(folder) + '/' + raw;
        struct stat own;
        struct stat info;
        // `lstat` tells whether the entry itself is a link, `stat` describes what it leads to.
        // `stat` fails for `dangling` and `loop`, which drops both here.
        if (::lstat(path.constData(), &own) != 0 || ::stat(path.constData(), &info) != 0)
            continue;
        // Judged on the target, so `pipe` and `link-pipe` both drop out. An unreadable file stays,
        // since `stat` needs no read permission on the file itself.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
            continue;
        if (S_ISLNK(own.st_mode)) {
            const QByteArray target = realPathOf(path);
            // The added slash keeps a sibling with the same beginning out: with root `/s/home`,
            // the target `/s/home2/f` does not match, while `/s/home/f` does. The root itself is
            // also accepted as a target.
            if (target != resolvedRoot && !target.startsWith(resolvedRoot + '/'))
                continue;
        }
        Expected expected;
        expected.name = QFile::decodeName(raw);
        expected.isDir = S_ISDIR(info.st_mode);
        // The filter sees the kind of the target, so a link to a folder is passed as a folder.
        // Dropped entries never reach the item count.
        if (!keep(expected.name, expected.isDir))
            continue;
        const qint64 size = expected.isDir ? (deep ? filesBelow(path) : 0) : qint64(info.st_size);
        // The suffix is what follows the last dot, for folders as well: `archive.tar.GZ` gives
        // `gz`, `trailing-dot.` gives an empty text and `.hidden-folder` gives `hidden-folder`.
        const int dot = expected.name.lastIndexOf(QLatin1Char('.'));
        // `QJsonObject` keeps its keys sorted, so the order written here has no effect on the
        // bytes. A double holds whole numbers exactly up to 2^53, well above the sparse file's
        // size. Size and time come from `stat`, so a link shows those of its target.
        expected.item = QJsonObject{
            {QStringLiteral("name"), expected.name},
            {QStringLiteral("isDir"), expected.isDir},
            {QStringLiteral("size"), double(size)},
            {QStringLiteral("mtime"), QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec, Qt::UTC).toString(Qt::ISODate)},
            {QStringLiteral("suffix"), dot < 0 ? QString() : expected.name.mid(dot + 1).toLower()}};
        found.append(expected);
    }
    ::closedir(dir);
    // Names compare by UTF-16 code unit, case-sensitively: `Z-upper.TXT` comes before
    // `archive.tar.GZ`, and the emoji, starting with a surrogate at 0xD83D, before the fullwidth A
    // at 0xFF21.
    std::sort(found.begin(), found.end(), [](const Expected& a, const Expected& b) {
        return a.isDir != b.isDir ? a.isDir : a.name < b.name;
    });
    QJsonArray items;
    for (const Expected& expected : found)
        items.append(expected.item);
    return items;
}

// Builds the answer around one page of the full item list. The asked path goes back unchanged, and
// `itemsTotal` counts all the items, not just those on the page.
QByteArray referenceAnswer(const QString& askedPath, const QJsonArray& items, int offset, int limit)
{
    const int total = items.size();
    // The cap applies only to a positive limit: 5000 becomes 1000, but 0 or less means no paging,
    // so 10000 entries can come back in one answer.
    const int pageLimit = limit <= 0 ? 0 : std::min(limit, kMaxPage);
    const int from = std::max(offset, 0);
    // The sum is taken in 64 bits so that a huge offset cannot overflow. With offset 500, limit 2
    // and fewer than 500 items, the end falls before the start: the page is empty, yet the offset
    // is still reported as 500.
    const qint64 end = pageLimit == 0 ? total : std::min<qint64>(qint64(from) + pageLimit, total);
    QJsonArray page;
    for (qint64 index = from; index < end; ++index)
        page.append(items.at(int(index)));
    return compact(QJsonObject{{QStringLiteral("path"), askedPath},
                               {QStringLiteral("ok"), true},
                               {QStringLiteral("items"), page},
                               {QStringLiteral("itemsTotal"), total},
                               {QStringLiteral("offset"), from},
                               {QStringLiteral("limit"), pageLimit == 0 ? total : pageLimit}});
}

bool keepAll(const QString&, bool) { return true; }

// Adds a populated home and a directory outside the storage to the shared endpoint fixture.
class FilesListBytesTest : public StorageEndpointFixture {
protected:
    void SetUp() override
    {
        StorageEndpointFixture::SetUp();
        ASSERT_TRUE(outside_.isValid());
        // The home exists once its owner has listed it.
        ASSERT_EQ(get(QStringLiteral("/api/files/list"), user_).status, 200);
    }

    QByteArray home() const { return bytesOf(userHome()); }

    // Every kind of entry a home folder can hold.
    void fillHome()
    {
        const QByteArray h = home();
        // Two literals are split after a hex escape because a following `c` or `e` would be read
        // as another hex digit.
        const QList<QByteArray> names = {
            "b.txt", "Z-upper.TXT", "no-suffix", "archive.tar.GZ", "trailing-dot.", "quote\"name.txt",
            "back\\slash.txt", "tab\tname.txt", "new\nline.txt", "ctrl\x01\x1f" "char.txt", "del\x7f.txt",
            "space name .md", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt" /* 日本語 */, "Stra\xc3\x9f" "e.TXT",
            "x.\xc4\xb0" /* capital I with dot: lower case grows */, "\xf0\x9f\x98\x80.png" /* emoji */,
            "\xef\xbc\xa1.txt" /* fullwidth A: sorts after the emoji in UTF-16, before it in UTF-8 */,
            // Not UTF-8; each odd name decodes to a text of its own.
            "\xff\xfe.bin", "\xc3(.bin", "\xed\xa0\x80.bin" /* encoded surrogate */, "over\xc0\xaf.bin" /* overlong */,
            "\xef\xbf\xbe.bin" /* non-character */, ".hidden.txt", "empty.dat"};
        // Each file holds its own name, so sizes vary with the names: `b.txt` has 5 bytes. Only
        // `empty.dat` has none.
        for (const QByteArray& name : names)
            ASSERT_TRUE(makeFileAt(h + '/' + name, name == "empty.dat" ? QByteArray() : name)) << name.constData();
        for (const char* folder : {"a-folder", "sub", "empty", ".hidden-folder", "locked", "quote\"dir",
                                   "\xe6\x97\xa5\xe6\x9c\xac"})
            ASSERT_EQ(::mkdir(h + '/' + folder, 0755), 0) << folder;
        ASSERT_TRUE(makeFileAt(h + "/sub/inner.bin", QByteArray(700, 'i')));
        ASSERT_TRUE(makeFileAt(h + "/sub/.inner-hidden", QByteArray(50, 'h')));
        ASSERT_TRUE(makeFileAt(h + "/a-folder/deep.bin", QByteArray(1234, 'd')));
        ASSERT_TRUE(makeFileAt(h + "/locked/secret.txt", "s"));
        // Permissions go last, since `secret.txt` could not be created in a folder already set to
        // mode 0 by an ordinary user.
        ASSERT_EQ(::chmod(h + "/locked", 0), 0);
        ASSERT_TRUE(makeFileAt(h + "/unreadable.txt", "u"));
        ASSERT_EQ(::chmod(h + "/unreadable.txt", 0), 0);

        QFile sparse(QFile::decodeName(h + "/sparse.img"));
        // Resizing sets the length without writing the data, so a size beyond 32 bits costs next
        // to no disk space.
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly) && sparse.resize(kSparseSize));
        sparse.close();
        ASSERT_EQ(::mkfifo(h + "/pipe", 0644), 0);

        // Links: inside the home, to a folder inside, from a folder back up, out of the storage
        // root, into another root of the storage, dangling, and a loop.
        ASSERT_EQ(::symlink("b.txt", h + "/link-in.txt"), 0);
        ASSERT_EQ(::symlink(h + "/a-folder", h + "/link-dir"), 0);
        // Leads out of `sub` but stays inside the home. The reference checks links against the
        // home even when it lists `sub`, so this one remains listed, with the size and time of
        // `b.txt`.
        ASSERT_EQ(::symlink("../b.txt", h + "/sub/up-link.txt"), 0);
        ASSERT_TRUE(makeFileAt(bytesOf(outside_.path()) + "/outside.txt"));
        ASSERT_EQ(::symlink(bytesOf(outside_.path()) + "/outside.txt", h + "/link-out.txt"), 0);
        ASSERT_EQ(::symlink(bytesOf(outside_.path()), h + "/link-out-dir"), 0);
        // The target must exist: otherwise the link would drop out as dangling, and the check
        // against the home as root would go untested.
        ASSERT_TRUE(writeFileBytes(publicDir() + QStringLiteral("/shared.txt"), "p"));
        ASSERT_EQ(::symlink(bytesOf(publicDir() + QStringLiteral("/shared.txt")), h + "/link-public.txt"), 0);
        ASSERT_EQ(::symlink("missing-target", h + "/dangling"), 0);
        ASSERT_EQ(::symlink("loop", h + "/loop"), 0);
        ASSERT_EQ(::symlink("pipe", h + "/link-pipe"), 0);

        // Times: the epoch, before it, the last second of year 9999 and one the text cannot hold.
        ASSERT_TRUE(setMtime(h + "/b.txt", 0));
        ASSERT_TRUE(setMtime(h + "/no-suffix", -315619200));
        ASSERT_TRUE(setMtime(h + "/Z-upper.TXT", 253402300799));
        // One second after 9999-12-31T23:59:59Z. ISO text in Qt ends with year 9999, so the
        // reference expects an empty `mtime` here.
        ASSERT_TRUE(setMtime(h + "/archive.tar.GZ", 253402300800));
        // Must follow the creation of `deep.bin`, because adding an entry updates the folder's
        // modification time.
        ASSERT_TRUE(setMtime(h + "/a-folder", 1700000000));
    }

    // Lies outside the storage root as a target for escaping links, and is removed with the
    // fixture.
    QTemporaryDir outside_;
};

TEST_F(FilesListBytesTest, EveryEntryKindAndPageGivesTheSameBytes)
{
    fillHome();
    const QString homeRoot = userHome();
    // More entries than one stretch of the answer (4,096), written on several threads; ASCII and
    // non-ASCII names, whose sorts differ.
    const QByteArray many = bytesOf(homeRoot + QStringLiteral("/many"));
    ASSERT_EQ(::mkdir(many.constData(), 0755), 0);
    for (int i = 0; i < 10000; ++i) {
        // Multiples of 97, including 0, begin with é: 97 gives `é00097` and 98 gives `n00098`. The
        // zero padding makes the text order follow the numbers within each group.
        const QString name = (i % 97 ? QStringLiteral("n%1") : QStringLiteral("\u00e9%1")).arg(i, 5, 10, QLatin1Char('0'));
        ASSERT_TRUE(makeFileAt(many + '/' + bytesOf(name), QByteArray(i % 5, 'x')));
    }
    struct Case {
        const char* label;
        QString path;    // as asked; null leaves the parameter out
        // The directory the reference reads, given separately because the asked path may take
        // another form: `/home/link-dir` is compared with `a-folder` itself.
        QString folder;  // listed on disk
        QString offset;  // null leaves the parameter out
        QString limit;
        bool deep;
    } cases[] = {
        {"whole home", QStringLiteral("/home"), homeRoot, {}, {}, false},
        {"no path", {}, homeRoot, {}, {}, false},
        {"empty path", QStringLiteral(""), homeRoot, {}, {}, false},
        {"trailing slash and no leading one", QStringLiteral("home/"), homeRoot, {}, {}, false},
        {"first page", QStringLiteral("/home"), homeRoot, QStringLiteral("0"), QStringLiteral("5"), false},
        {"middle page", QStringLiteral("/home"), homeRoot, QStringLiteral("7"), QStringLiteral("3"), false},
        {"offset to the end", QStringLiteral("/home"), homeRoot, QStringLiteral("20"), {}, false},
        {"offset past the end", QStringLiteral("/home"), homeRoot, QStringLiteral("500"), QStringLiteral("2"), false},
        {"negative offset and limit", QStringLiteral("/home"), homeRoot, QStringLiteral("-4"), QStringLiteral("-1"), false},
        {"limit above the cap", QStringLiteral("/home"), homeRoot, QStringLiteral("1"), QStringLiteral("5000"), false},
        {"numbers that are not", QStringLiteral("/home"), homeRoot, QStringLiteral("x1"), QStringLiteral("2y"), false},
        {"deep sizes", QStringLiteral("/home"), homeRoot, {}, {}, true},
        {"nested folder with a link up", QStringLiteral("/home/sub"), homeRoot + QStringLiteral("/sub"), {}, {}, false},
        {"empty folder", QStringLiteral("/home/empty"), homeRoot + QStringLiteral("/empty"), {}, {}, false},
        {"a folder of many stretches", QStringLiteral("/home/many"), homeRoot + QStringLiteral("/many"), {}, {}, false},
        {"a page deep in it", QStringLiteral("/home/many"), homeRoot + QStringLiteral("/many"), QStringLiteral("6000"),
         QStringLiteral("1000"), false},
        {"unreadable folder", QStringLiteral("/home/locked"), homeRoot + QStringLiteral("/locked"), {}, {}, false},
        {"folder through a link", QStringLiteral("/home/link-dir"), homeRoot + QStringLiteral("/a-folder"), {}, {}, false},
        {"quote in the path", QStringLiteral("/home/quote\"dir"), homeRoot + QStringLiteral("/quote\"dir"), {}, {}, false},
        {"non-ASCII path", QStringLiteral("/home/\u65e5\u672c"), homeRoot + QStringLiteral("/\u65e5\u672c"), {}, {}, false},
        {"path with a blank first", QStringLiteral("\t/home/sub"), homeRoot + QStringLiteral("/sub"), {}, {}, false},
    };
    for (const Case& c : cases) {
        QList<QPair<QString, QString>> items;
        // Tests for null, not for empty: the case with an empty path must still send the
        // parameter, and it expects an empty path echoed back.
        if (!c.path.isNull())
            items.append({QStringLiteral("path"), c.path});
        if (!c.offset.isNull())
            items.append({QStringLiteral("offset"), c.offset});
        if (!c.limit.isNull())
            items.append({QStringLiteral("limit"), c.limit});
        if (c.deep)
            items.append({QStringLiteral("deepSize"), QStringLiteral("1")});
        const HttpResponse answer = get(QStringLiteral("/api/files/list"), user_, query(items));
        const QString echoed = c.path.isNull() ? QStringLiteral("/home") : c.path;
        // `toInt` gives 0 for a null text and for `x1` or `2y`, so absent and malformed numbers
        // both mean the start of the list and no limit.
        const QByteArray expected =
            referenceAnswer(echoed, referenceItems(c.folder, homeRoot, c.deep, keepAll), c.offset.toInt(), c.limit.toInt());
        EXPECT_EQ(answer.status, 200) << c.label;
        EXPECT_EQ(answer.contentType, QStringLiteral("application/json; charset=utf-8")) << c.label;
        EXPECT_EQ(answer.body, expected) << c.label;
    }
}

TEST_F(FilesListBytesTest, StorageRootAndBackupKeepTheirFilters)
{
    // Both filters get something to reject: `.trash` under the storage root, and in the backup
    // folder a stranger's folder and a loose file.
    ASSERT_TRUE(writeFileBytes(storageRoot() + QStringLiteral("/root-file.txt"), "r"));
    ASSERT_TRUE(QDir().mkpath(backupDir() + QLatin1Char('/') + kUser));
    ASSERT_TRUE(QDir().mkpath(backupDir() + QStringLiteral("/someone-else")));
    ASSERT_TRUE(writeFileBytes(backupDir() + QStringLiteral("/loose.txt"), "l"));
    ASSERT_TRUE(QDir().mkpath(storageRoot() + QStringLiteral("/.trash/alice")));

    const QString root = storageRoot();
    const HttpResponse all = get(QStringLiteral("/api/files/list"), admin_, query({{"path", "/all"}}));
    // The storage root's trash is the service's own: the one dot folder left out there.
    const auto withoutTrash = [](const QString& name, bool) { return name != QLatin1String(".trash"); };
    EXPECT_EQ(all.body, referenceAnswer(QStringLiteral("/all"), referenceItems(root, root, false, withoutTrash), 0, 0));

    const auto ownFolderOnly = [](const QString& name, bool isDir) { return isDir && name == kUser; };
    // Both spellings must reach the same folder, while each answer repeats the path exactly as it
    // was asked.
    for (const char* path : {"/backup", "/BACKUP/"}) {
        const HttpResponse backup = get(QStringLiteral("/api/files/list"), user_, query({{"path", path}}));
        EXPECT_EQ(backup.body, referenceAnswer(QLatin1String(path),
                                               referenceItems(backupDir(), backupDir(), false, ownFolderOnly), 0, 0))
            << path;
    }
}

TEST_F(FilesListBytesTest, ErrorsAnswerAsBefore)
{
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/plain.txt"), "p"));
    // Points at itself, so it can never be resolved; the expected error is `path_escape`, unlike
    // the `not_found` of a missing entry.
    ASSERT_EQ(::symlink("loop-a", bytesOf(userHome() + QStringLiteral("/loop-a")).constData()), 0);
    // A path to a regular file gets the same error as a missing one. `/all`, which the admin can
    // list, is forbidden to the ordinary user.
    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"/home/plain.txt", "not_found"}, {"/home/missing", "not_found"}, {"/home/loop-a", "path_escape"},
        {"/home/../x", "unsafe_path"},    {"/all", "forbidden"},          {"/elsewhere", "unknown_root"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = get(QStringLiteral("/api/files/list"), user_, query({{"path", c.path}}));
        EXPECT_EQ(answer.status, 400) << c.path;
        EXPECT_EQ(answer.body, QByteArray("{\"error\":\"") + c.error + "\",\"ok\":false}") << c.path;
    }
}

} // namespace
