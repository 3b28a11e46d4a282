// Logical paths: text rules, resolution per user and role, refusals, escapes.
#include "server/storage/path_text.h"
#include "storage_fixture.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// One row of a text table. What `expected` holds depends on the test: usually the resulting text,
// but in the refusal table of ResolvesStorageRelativePaths it is an error code. Both fields are
// plain C strings, so a row cannot carry a NUL; the tests that need one build a QString instead.
struct TextCase {
    const char* input;
    const char* expected;
};

TEST(PathText, NormalizeLogicalPath)
{
    const TextCase cases[] = {
        // Blanks at the start go; those at the end are part of the last name. A backslash is
        // part of a name but in drive and network forms.
        {"  a\\b\\", "/a\\b\\"},
        {"  a\\b\\  ", "/a\\b\\  "},
        {"/home/a\\b.txt", "/home/a\\b.txt"},
        {"/home/keep.txt ", "/home/keep.txt "},
        {"C:\\Users\\x\\", "C:/Users/x"},
        {"\\\\srv\\share", "//srv/share"},
        {"home//a/./b/", "/home/a/b"},
        {"   ", ""},
        {"/", "/"},
        {"/home/", "/home"},
        {"/home/a b & c%20/ü.txt", "/home/a b & c%20/ü.txt"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(normalizeLogicalPath(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(PathText, SanitizeName)
{
    // Blanks and dots are stripped from both ends first, then each forbidden character becomes one
    // underscore, without merging: the four characters after z in x*y?z"<>| give four underscores.
    // When nothing is left, as with "...", the name falls back to "user". Letters outside ASCII
    // stay.
    const TextCase cases[] = {
        {"  ..a/b:c..  ", "a_b_c"},
        {"...", "user"},
        {"", "user"},
        {"a\tb", "a_b"},
        {"x*y?z\"<>|", "x_y_z____"},
        {"Zoë", "Zoë"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(sanitizeName(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
    // Names are cut to 80 characters: 100 go in, 80 come out.
    EXPECT_EQ(sanitizeName(QString(100, QLatin1Char('n'))), QString(80, QLatin1Char('n')));
}

TEST(PathText, SafeRelativePaths)
{
    // The empty path counts as safe: it stands for the folder itself.
    EXPECT_TRUE(isSafeRelativePath(QString()));
    // Dots are refused as whole segments, not as the start of a name, so .hidden and ..x pass
    // while the ".." and "." segments below fail.
    EXPECT_TRUE(isSafeRelativePath(QStringLiteral("a/b c/.hidden/..x")));
    EXPECT_FALSE(isSafeRelativePath(QStringLiteral("a/../b")));
    EXPECT_FALSE(isSafeRelativePath(QStringLiteral("./b")));
    EXPECT_FALSE(isSafeRelativePath(QStringLiteral("a/b:c")));
    // The NUL is joined on as a QChar because a QString keeps its own length; the characters after
    // it stay part of the text being checked.
    EXPECT_FALSE(isSafeRelativePath(QStringLiteral("a/b") + QChar(0) + QStringLiteral("c")));
}

TEST(PathText, ContainmentIsCaseExactAndSeparatorBound)
{
    EXPECT_TRUE(isSameOrUnder(QStringLiteral("/srv/root"), QStringLiteral("/srv/root")));
    EXPECT_TRUE(isSameOrUnder(QStringLiteral("/srv/root/a"), QStringLiteral("/srv/root")));
    // A bare prefix comparison would accept this one, since "/srv/root" begins both texts. The
    // match has to end at a separator or at the end of the path.
    EXPECT_FALSE(isSameOrUnder(QStringLiteral("/srv/root-sibling/a"), QStringLiteral("/srv/root")));
    EXPECT_FALSE(isSameOrUnder(QStringLiteral("/srv/Root/a"), QStringLiteral("/srv/root")));
    // On Linux a backslash belongs to the name: "root\x" is a sibling.
    EXPECT_FALSE(isSameOrUnder(QStringLiteral("/srv/root\\x"), QStringLiteral("/srv/root")));

    // A marker value, so the checks can tell whether the out parameter was written.
    QString rest = QStringLiteral("untouched");
    // The slash at the end of the root and the doubled one in the path are both swallowed, so the
    // rest starts with a name: "a/b", not "/a/b".
    EXPECT_TRUE(relativePathUnder(QStringLiteral("/srv/root/"), QStringLiteral("/srv/root//a/b"), &rest));
    EXPECT_EQ(rest, QStringLiteral("a/b"));
    EXPECT_TRUE(relativePathUnder(QStringLiteral("/srv/root"), QStringLiteral("/srv/root"), &rest));
    EXPECT_TRUE(rest.isEmpty());
    // The marker is set again because the equal paths above emptied it. A failed match must leave
    // the caller's value as it was.
    rest = QStringLiteral("untouched");
    EXPECT_FALSE(relativePathUnder(QStringLiteral("/srv/root"), QStringLiteral("/srv/rootx"), &rest));
    EXPECT_EQ(rest, QStringLiteral("untouched"));
}

TEST(PathText, LogicalPathComparisonIgnoresCaseOfTheRootOnly)
{
    // The first segment names one of the service's roots and is matched without case; what follows
    // are real names on a case-exact disk, so "docs" and "Docs" differ.
    EXPECT_TRUE(sameLogicalPath(QStringLiteral("/HOME/Docs"), QStringLiteral("/home/Docs")));
    EXPECT_FALSE(sameLogicalPath(QStringLiteral("/home/docs"), QStringLiteral("/home/Docs")));
    QString rest;
    EXPECT_TRUE(logicalPathUnder(QStringLiteral("/Home/Docs/a/b"), QStringLiteral("/home/Docs"), &rest));
    // Here the rest keeps its leading slash, unlike the one from relativePathUnder. Code that
    // joins it to a folder must not add another.
    EXPECT_EQ(rest, QStringLiteral("/a/b"));
    EXPECT_FALSE(logicalPathUnder(QStringLiteral("/home/Docs2"), QStringLiteral("/home/Docs")));
}

// One call of resolvePath and its outcome: who asks, in which role, for which logical path. An
// empty `expected` marks a refusal, so a row that should resolve to the storage root has to write
// "." instead.
struct ResolveCase {
    const char* user;
    bool admin;
    const char* path;
    const char* expected; // below the storage root ("." for the root), or empty on refusal
    // Read for refused rows; a row that resolves is checked for an empty error instead.
    const char* error;
};

// Adds to the storage fixture a check for tables of refusals. It ignores the `expected` column and
// requires both signs of a refusal: an empty path and the exact error code, so a path refused for
// the wrong reason fails too.
class PathRules : public StorageFixture {
protected:
    // Each case is refused with its error.
    void expectRefused(std::initializer_list<ResolveCase> cases)
    {
        for (const ResolveCase& c : cases) {
            QString error;
            const QString resolved = files_.resolvePath(QString::fromUtf8(c.user), QString::fromUtf8(c.path), &error, c.admin);
            EXPECT_TRUE(resolved.isEmpty()) << c.path << " -> " << resolved.toStdString();
            EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.path;
        }
    }
};

TEST_F(PathRules, AbsolutePathLikeTexts)
{
    EXPECT_TRUE(isAbsolutePathLike(QStringLiteral("C:/x")));
    EXPECT_TRUE(isAbsolutePathLike(QStringLiteral("//srv/share")));
    // A leading slash alone does not make a path absolute here, as "/home/docs" below shows. It
    // counts when it lies under the storage root or the data folder, and "-sibling" shows that
    // this match is bound to a separator as well.
    EXPECT_TRUE(isAbsolutePathLike(root_ + QStringLiteral("/www/site")));
    EXPECT_TRUE(isAbsolutePathLike(data_ + QStringLiteral("/trash/x.json")));
    EXPECT_FALSE(isAbsolutePathLike(QStringLiteral("/home/docs")));
    EXPECT_FALSE(isAbsolutePathLike(root_ + QStringLiteral("-sibling/x")));
}

TEST_F(PathRules, ResolvesEachRootForEachRole)
{
    // Rows that look alike differ in the rule that decides. An empty path is the member's home but
    // the administrator's whole storage root. A member asking for "/all/.." gets "forbidden", not
    // "unsafe_path", because the role is judged before the segments. "/all/.trash" is closed, yet
    // "/all/.trash\x" resolves, since the backslash makes it another name.
    // "/backup/BOB/phone/1.jpg" comes back with the folder's own spelling, "bob". A user name that
    // is empty, ".." or holds a slash is refused, as it could not be one folder's name.
    const ResolveCase cases[] = {
        {"alice", false, "", "homes/alice", ""},
        {"alice", false, "  /  ", "homes/alice", ""},
        {"admin", true, "", ".", ""},
        {"admin", true, " / ", ".", ""},
        {"alice", false, "home/Docs", "homes/alice/Docs", ""},
        {"alice", false, "/HOME/Docs", "homes/alice/Docs", ""},
        {"alice", false, "/homes/Docs/", "homes/alice/Docs", ""},
        {"admin", true, "/home", "homes/admin", ""},
        {"alice", false, "/public/docs", "public/docs", ""},
        {"alice", false, "/Media/movies", "media/movies", ""},
        {"alice", false, "/home/a\\b", "homes/alice/a\\b", ""},
        {"alice", false, "/home/trail\\", "homes/alice/trail\\", ""},
        {"alice", false, "/home/with space & 100%/ü.txt", "homes/alice/with space & 100%/ü.txt", ""},
        // A control character or a noncharacter is never a new name (no WebDAV listing could carry it).
        {"alice", false, "/home/line\r\nbreak", "", "unsafe_path"},
        {"alice", false, "/home/new/ctl\x01", "", "unsafe_path"},
        {"alice", false, "/home/nc\xef\xbf\xbe", "", "unsafe_path"},
        {"admin", true, "/all/public/del\x7f", "", "unsafe_path"},
        {"bob", false, "/backup", "backup", ""},
        {"bob", false, "/backup/BOB/phone/1.jpg", "backup/bob/phone/1.jpg", ""},
        {"admin", true, "/all/homes/.trash", "homes/.trash", ""},
        {"admin", true, "/Storage/public/x", "public/x", ""},
        {"admin", true, "/root/backup/bob", "backup/bob", ""},
        {"alice", false, "//", "", "invalid_path"},
        {"alice", false, "///", "", "invalid_path"},
        {"alice", false, "/all", "", "forbidden"},
        {"alice", false, "/root/x", "", "forbidden"},
        {"alice", false, "/storage", "", "forbidden"},
        {"alice", false, "/all/..", "", "forbidden"},
        {"admin", true, "/all/.TRASH/x", "", "forbidden"},
        {"admin", true, "/all/.trash", "", "forbidden"},
        {"admin", true, "/all/.trash\\x", ".trash\\x", ""},
        {"bob", false, "/backup/alice", "", "forbidden"},
        {"admin", true, "/backup/bob", "", "forbidden"},
        {"alice", false, "/photos/x", "", "unknown_root"},
        {"alice", false, "\\home\\x", "", "unknown_root"},
        {"alice", false, "/home/a/../b", "", "unsafe_path"},
        {"alice", false, "/home/./b", "", "unsafe_path"},
        {"alice", false, "/home/a:b", "", "unsafe_path"},
        {"alice", false, "/home/..\\x", "homes/alice/..\\x", ""},
        {"alice", false, "/home/..\\bob\\x.txt", "homes/alice/..\\bob\\x.txt", ""},
        {"", false, "/home", "", "forbidden"},
        {"..", false, "/home/x", "", "forbidden"},
        {"a/b", false, "/home", "", "forbidden"},
    };
    // A NUL would cut the path short for the system: "out" here, a link leading outside.
    link(outside_, home(kAlice, QStringLiteral("out")));
    // These paths stand outside the table because its C strings would end at the NUL. The first
    // would then name the link "out", the second a harmless-looking "new"; both must be refused on
    // their text.
    for (const QString& path : {QStringLiteral("/home/out") + QChar(0) + QStringLiteral("/secret.txt"),
                                QStringLiteral("/home/new") + QChar(0)}) {
        QString error;
        EXPECT_TRUE(files_.resolvePath(kAlice, path, &error).isEmpty());
        EXPECT_EQ(error, QStringLiteral("unsafe_path"));
    }
    // One an old disk holds is reached as itself, and so is what lies below it.
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("homes/alice/old\x01"))));
    QString oldError;
    // The control character is accepted because the folder "old\x01" was just made on disk;
    // "/home/new/ctl\x01" in the table has no such entry and is refused. The new file below it has
    // a plain name, so it resolves.
    EXPECT_EQ(files_.resolvePath(QStringLiteral("alice"), QStringLiteral("/home/old\x01/new.txt"), &oldError, false),
              at(QStringLiteral("homes/alice/old\x01/new.txt")));
    EXPECT_TRUE(oldError.isEmpty()) << oldError.toStdString();
    // The storage-relative road keeps the same rule: "made\x02" does not exist, so it may not
    // become a new name.
    EXPECT_TRUE(files_.resolveStoragePath(QStringLiteral("public/made\x02"), &oldError).isEmpty());
    EXPECT_EQ(oldError, QStringLiteral("unsafe_path"));

    QString nulError;
    EXPECT_TRUE(files_.resolveStoragePath(QStringLiteral("www") + QChar(0), &nulError).isEmpty());
    EXPECT_EQ(nulError, QStringLiteral("unsafe_path"));

    for (const ResolveCase& c : cases) {
        QString error;
        const QString resolved = files_.resolvePath(QString::fromUtf8(c.user), QString::fromUtf8(c.path), &error, c.admin);
        const QString label = QStringLiteral("%1 %2").arg(QString::fromUtf8(c.user), QString::fromUtf8(c.path));
        // An empty `expected` selects the refusal checks; otherwise the path must match and the
        // error must have stayed empty.
        if (*c.expected == '\0') {
            EXPECT_TRUE(resolved.isEmpty()) << label.toStdString() << " -> " << resolved.toStdString();
            EXPECT_EQ(error, QString::fromLatin1(c.error)) << label.toStdString();
        } else {
            const QString expected = QString::fromUtf8(c.expected) == QLatin1String(".") ? root_ : at(QString::fromUtf8(c.expected));
            EXPECT_EQ(resolved, expected) << label.toStdString();
            EXPECT_TRUE(error.isEmpty()) << label.toStdString() << " " << error.toStdString();
        }
    }
}

TEST_F(PathRules, ResolvingCreatesTheRootFoldersButNotMedia)
{
    // Both folders are removed first, so finding one afterwards proves that resolving made it.
    QDir(mediaDir()).removeRecursively();
    QDir(backupDir()).removeRecursively();
    // The member is given the shared backup folder itself, and his own folder inside it appears as
    // a side effect.
    EXPECT_EQ(files_.resolvePath(kBob, QStringLiteral("/backup")), backupDir());
    EXPECT_TRUE(QFileInfo(backupDir() + QStringLiteral("/bob")).isDir());
    // Even a refused path leaves the caller's own home behind.
    EXPECT_TRUE(files_.resolvePath(QStringLiteral("carol"), QStringLiteral("/home/a/../b")).isEmpty());
    EXPECT_TRUE(QFileInfo(home(QStringLiteral("carol"))).isDir());
    // The media path resolves by name although its folder is gone, and the check below makes sure
    // that asking did not create it.
    EXPECT_EQ(files_.resolvePath(kAlice, QStringLiteral("/media/x")), mediaDir() + QStringLiteral("/x"));
    EXPECT_FALSE(QFileInfo::exists(mediaDir()));
}

TEST_F(PathRules, LinksOutOfTheRootAreRefusedWhereverTheyLead)
{
    // The links cover different ways out: an existing target, a missing one, a relative one,
    // another area of the same storage, a loop and a folder whose name merely starts like the
    // root's. The helper takes the target first, then the link's own path.
    link(outside_, home(kAlice, QStringLiteral("out")));
    link(outside_ + QStringLiteral("/not/yet"), home(kAlice, QStringLiteral("dangling")));
    // Read from homes/alice, the three steps up pass homes and the storage root and end in the
    // root's parent.
    link(QStringLiteral("../../../outside"), home(kAlice, QStringLiteral("relative")));
    link(publicDir(), home(kAlice, QStringLiteral("pub")));
    link(home(kBob), home(kAlice, QStringLiteral("bobs")));
    // A link to itself has no final target, so it cannot be shown to stay inside and is refused
    // like the others.
    link(home(kAlice, QStringLiteral("loop")), home(kAlice, QStringLiteral("loop")));
    QDir().mkpath(root_ + QStringLiteral("-sibling"));
    link(root_ + QStringLiteral("-sibling"), at(QStringLiteral("sib")));
    link(outside_, at(QStringLiteral("public/out")));

    // Several rows name files that do not exist yet, such as "out/new/deeper/file.txt". The link
    // on the way has to decide, since a missing end gives nothing to look up. The links to public
    // and to bob's home stay inside the storage root but leave alice's home, which is an escape
    // for her.
    expectRefused({
        {"alice", false, "/home/out", "", "path_escape"},
        {"alice", false, "/home/out/secret.txt", "", "path_escape"},
        {"alice", false, "/home/out/new.txt", "", "path_escape"},
        {"alice", false, "/home/out/new/deeper/file.txt", "", "path_escape"},
        {"alice", false, "/home/dangling", "", "path_escape"},
        {"alice", false, "/home/dangling/x.txt", "", "path_escape"},
        {"alice", false, "/home/relative/secret.txt", "", "path_escape"},
        {"alice", false, "/home/pub/x", "", "path_escape"},
        {"alice", false, "/home/bobs/x", "", "path_escape"},
        {"alice", false, "/home/loop", "", "path_escape"},
        {"alice", false, "/public/out/secret.txt", "", "path_escape"},
        {"admin", true, "/all/sib/x", "", "path_escape"},
        {"admin", true, "/all/public/out", "", "path_escape"},
    });
}

// A member reaches through a link only what his own area holds: a link in his backup folder into
// another member's, or his home or backup folder itself a link (to another member's, or out of
// the storage root), reaches nothing. The administrator's roots still follow links inside the root.
TEST_F(PathRules, AMembersOwnFolderLeadsNowhereElse)
{
    put(backupDir() + QStringLiteral("/bob/phone/p.jpg"), "bob's photo");
    link(backupDir() + QStringLiteral("/bob"), backupDir() + QStringLiteral("/alice/bobs"));
    link(QStringLiteral("../bob/phone"), backupDir() + QStringLiteral("/alice/relative"));
    const QString carol = QStringLiteral("carol");
    const QString dave = QStringLiteral("dave");
    // The links are made before anything is resolved for carol or dave, because resolving creates
    // a member's home and would take these names.
    link(home(kBob), home(carol));
    link(outside_, home(dave));
    link(backupDir() + QStringLiteral("/bob"), backupDir() + QLatin1Char('/') + carol);
    expectRefused({
        {"alice", false, "/backup/alice/bobs", "", "path_escape"},
        {"alice", false, "/backup/alice/bobs/phone/p.jpg", "", "path_escape"},
        {"alice", false, "/backup/alice/bobs/phone/new.jpg", "", "path_escape"},
        {"alice", false, "/backup/alice/relative/p.jpg", "", "path_escape"},
        {"carol", false, "/home", "", "path_escape"},
        {"carol", false, "/home/x.txt", "", "path_escape"},
        {"carol", false, "/backup/carol", "", "path_escape"},
        {"carol", false, "/backup/carol/phone/p.jpg", "", "path_escape"},
        {"dave", false, "/home/secret.txt", "", "path_escape"},
        {"dave", false, "/homes", "", "path_escape"},
    });
    // A refused folder lists as empty, so bob's file names do not show through carol's home.
    EXPECT_TRUE(files_.listDirectory(carol, QStringLiteral("/home")).isEmpty());
    // The two member paths here are the counterpart: without a link in the way, a member's own
    // backup folder resolves, even for a file not there yet.
    EXPECT_EQ(files_.resolvePath(kAlice, QStringLiteral("/backup/alice/own.jpg")), backupDir() + QStringLiteral("/alice/own.jpg"));
    EXPECT_EQ(files_.resolvePath(kBob, QStringLiteral("/backup/bob/phone/p.jpg")), backupDir() + QStringLiteral("/bob/phone/p.jpg"));
    // For the administrator the boundary is the storage root, and carol's link to bob's home stays
    // within it. The result keeps the link's name, carol, rather than its target.
    EXPECT_EQ(files_.resolvePath(kAdmin, QStringLiteral("/all/homes/carol/x.txt"), nullptr, true), home(carol, QStringLiteral("x.txt")));
}

TEST_F(PathRules, NoLinkOpensTheTrash)
{
    QDir().mkpath(trashRootDir() + QStringLiteral("/bob"));
    put(trashRootDir() + QStringLiteral("/bob/0123abcd-item"), "bob's deleted file");
    link(trashRootDir(), at(QStringLiteral("www/bin")));
    link(QStringLiteral("../.trash/bob"), at(QStringLiteral("public/bobs-bin")));
    link(trashRootDir(), home(kAlice, QStringLiteral("bin")));
    // The same trash link gives different errors by role. The administrator's boundary holds the
    // trash, so the trash rule answers "forbidden"; for alice the link already leaves her area or
    // the public folder, which answers "path_escape".
    expectRefused({
        {"admin", true, "/all/www/bin", "", "forbidden"},
        {"admin", true, "/all/www/bin/bob/0123abcd-item", "", "forbidden"},
        {"admin", true, "/all/www/bin/new.txt", "", "forbidden"},
        {"admin", true, "/all/public/bobs-bin", "", "forbidden"},
        {"alice", false, "/public/bobs-bin", "", "path_escape"},
        {"alice", false, "/home/bin/bob/0123abcd-item", "", "path_escape"},
    });
    for (const char* relative : {"www/bin", "www/bin/bob", "public/bobs-bin/0123abcd-item"}) {
        QString error;
        EXPECT_TRUE(files_.resolveStoragePath(QString::fromLatin1(relative), &error).isEmpty()) << relative;
        EXPECT_EQ(error, QStringLiteral("forbidden")) << relative;
    }
    EXPECT_TRUE(files_.listDirectory(kAdmin, QStringLiteral("/all/www/bin/bob"), nullptr, true).isEmpty());
    // "binder" begins like the link "bin" but is another name, so it must resolve.
    EXPECT_EQ(files_.resolvePath(kAdmin, QStringLiteral("/all/www/binder"), nullptr, true), at(QStringLiteral("www/binder")));
}

TEST_F(PathRules, LinksThatStayInsideTheirRootResolve)
{
    QDir().mkpath(home(kAlice, QStringLiteral("docs")));
    link(home(kAlice, QStringLiteral("docs")), home(kAlice, QStringLiteral("inner")));
    // The target does not exist yet. A dangling link is accepted when the place it names is inside
    // the home, in contrast to "dangling" in the test of links leading out.
    link(QStringLiteral("docs/not-yet"), home(kAlice, QStringLiteral("later")));
    // The answer keeps the path as asked, inner/a.txt, and does not swap in the target docs/a.txt.
    EXPECT_EQ(files_.resolvePath(kAlice, QStringLiteral("/home/inner/a.txt")), home(kAlice, QStringLiteral("inner/a.txt")));
    EXPECT_EQ(files_.resolvePath(kAlice, QStringLiteral("/home/later")), home(kAlice, QStringLiteral("later")));
    // A media folder that is a link to another disk is the media root itself.
    const QString disk = base_ + QStringLiteral("/disk2");
    QDir().mkpath(disk);
    // The folder has to go first, or its name would not be free for the link. The other disk lies
    // outside the storage root, yet nothing below it counts as an escape.
    QDir(mediaDir()).removeRecursively();
    link(disk, mediaDir());
    EXPECT_EQ(files_.resolvePath(kAlice, QStringLiteral("/media/film.mkv")), mediaDir() + QStringLiteral("/film.mkv"));
}

TEST_F(PathRules, ResolvesStorageRelativePaths)
{
    link(outside_, at(QStringLiteral("www/out")));
    // Storage-relative texts are read more loosely than logical ones: backslashes separate, so
    // "\media\movies\" becomes media/movies, and blanks go at both ends.
    const TextCase ok[] = {{"\\media\\movies\\", "media/movies"}, {"///public", "public"}, {"  /homes/.trash ", "homes/.trash"}};
    for (const TextCase& c : ok)
        EXPECT_EQ(files_.resolveStoragePath(QString::fromUtf8(c.input)), at(QString::fromUtf8(c.expected))) << c.input;
    EXPECT_EQ(files_.resolveStoragePath(QString()), root_);
    // Here `expected` is the error code. Because backslashes separate on this road, ".trash\abc"
    // lies in the trash and is forbidden, whereas "/all/.trash\x" resolves as a logical path. The
    // trash is matched without case.
    const TextCase refused[] = {{".Trash", "forbidden"}, {"/.trash/abc", "forbidden"}, {".trash\\abc", "forbidden"},
                                {"a/../b", "unsafe_path"}, {"a:b", "unsafe_path"}, {"www/out/secret.txt", "path_escape"}};
    for (const TextCase& c : refused) {
        QString error;
        EXPECT_TRUE(files_.resolveStoragePath(QString::fromUtf8(c.input), &error).isEmpty()) << c.input;
        EXPECT_EQ(error, QString::fromLatin1(c.expected)) << c.input;
    }
}

TEST_F(PathRules, TurnsAbsolutePathsBackIntoLogicalOnes)
{
    // The inputs lie below the storage root, and an empty result means alice has no logical path
    // for the place: another member's folder, or www, which has no root of its own for her. Dot
    // segments are worked out first, so public/a/../b gives "/public/b".
    const TextCase cases[] = {
        {"homes/alice", "/home"},
        {"homes/alice/x y/z.txt", "/home/x y/z.txt"},
        {"homes/ALICE/x", ""}, // another folder on a case-exact file system
        {"homes/bob/x", ""},
        {"backup/bob/p.jpg", ""},
        {"backup", "/backup"},
        {"backup/alice/phone/p.jpg", "/backup/alice/phone/p.jpg"},
        {"public", "/public"},
        {"public/a/../b", "/public/b"},
        {"media/movies", "/media/movies"},
        {"www/site", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(files_.toLogicalPath(kAlice, at(QString::fromUtf8(c.input))), QString::fromUtf8(c.expected)) << c.input;
    EXPECT_TRUE(files_.toLogicalPath(kAlice, root_ + QStringLiteral("-sibling/public/x")).isEmpty());
}

// A file or folder replaced while its path is resolved, as a move through the trash or a
// folder's rename does on another road at the same moment: the path is the same one throughout.
TEST_F(PathRules, APathReplacedWhileItIsResolvedResolvesTheSame)
{
    const QString folder = home(kAlice, QStringLiteral("dir"));
    const QString file = folder + QStringLiteral("/g.bin");
    put(file, "first");
    std::atomic<bool> stop{false};
    // Between the two renames the name is missing for a moment: on even turns the file, on odd
    // turns the folder with the file in it. The resolver thus meets a path whose last part, or
    // last two parts, vanish and return while it looks.
    std::thread replacer([&] {
        const QByteArray trashed = QFile::encodeName(base_ + QStringLiteral("/trashed"));
        const QByteArray fileName = QFile::encodeName(file);
        const QByteArray folderName = QFile::encodeName(folder);
        for (int turn = 0; !stop; ++turn) {
            // Alternately the file and its folder go away and come back.
            const QByteArray& gone = turn % 2 ? folderName : fileName;
            // If the name could not be moved away there is nothing to bring back, so the turn is
            // skipped.
            if (::rename(gone.constData(), trashed.constData()) != 0)
                continue;
            ::rename(trashed.constData(), gone.constData());
        }
    });
    // Mismatches are counted and checked once at the end, so a broken resolver gives one number
    // instead of up to 20000 failures. A refusal returns an empty path and counts as wrong too.
    int wrong = 0;
    for (int i = 0; i < 20000; ++i) {
        if (files_.resolvePath(kAlice, QStringLiteral("/home/dir/g.bin")) != file)
            ++wrong;
    }
    // The flag must be set before the join, or the replacer would loop forever. It is read between
    // turns, so a rename pair already begun is finished first.
    stop = true;
    replacer.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
