/*
 * Checks how the data directory, web root and storage root are chosen, and which files and folders
 * are derived from them. Some tests hand a folder to a rule such as isSourceTree or
 * defaultDataDirFor and look at the answer. Others set a root through initPaths, adoptDataRoot or
 * setStorageRoot and then read it back through getters that take no argument. Those roots, the
 * environment variables and the current folder belong to the whole process, so the tests put the
 * variables and the folder back when done. Real folders are made in temporary places, because
 * several rules depend on what exists on disk.
 */
#include "common/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/app_test_support.h"

namespace {

// Each ctest case runs in a process of its own; this one must come first when the whole
// program runs, since the data directory is fixed once it has been set.
TEST(PathsBeforeInit, DataPathsStayRelative)
{
    // An empty dataDir() shows that nothing has set it yet. A repeated or shuffled run can arrive
    // here with it set, so the test skips instead of failing.
    if (!dataDir().isEmpty())
        GTEST_SKIP() << "the data directory was already set in this process";
    // With no root the names must come out without a leading slash: "/lumo.json" would point at
    // the top of the file system.
    EXPECT_EQ(configFilePath(), QStringLiteral("lumo.json"));
    EXPECT_EQ(logFilePath(), QStringLiteral("logs/lumo.log"));
    EXPECT_EQ(thumbsCacheDir(), QStringLiteral("cache/thumbs"));
}

} // namespace

TEST(SourceTree, FolderOrOneOfFiveAncestorsHoldsServerAndWeb)
{
    QTemporaryDir dir;
    const QString top = dir.path();
    makeDirs(top + QStringLiteral("/server"));
    makeDirs(top + QStringLiteral("/web"));
    struct Case {
        const char* folder;
        bool expected;
    };
    // Only the top folder holds both names. From "/a/b/c/d/e" the fifth parent is that top, so it
    // still counts; one more level puts it out of reach.
    const std::vector<Case> cases = {
        {"", true},
        {"/build/bin", true},
        {"/a/b/c/d/e", true},   // five ancestors up
        {"/a/b/c/d/e/f", false}, // six
    };
    for (const Case& c : cases) {
        const QString folder = makeDirs(top + QLatin1String(c.folder));
        EXPECT_EQ(isSourceTree(folder), c.expected) << c.folder;
    }

    // Both names exist here, but "web" is a file. Existence alone is not enough: each must be a
    // folder.
    QTemporaryDir half;
    makeDirs(half.path() + QStringLiteral("/server"));
    ASSERT_TRUE(writeFileBytes(half.path() + QStringLiteral("/web"), "a file, not a folder"));
    EXPECT_FALSE(isSourceTree(half.path()));
}

TEST(DefaultDataDir, SourceTreeProgramDataAndTheOldName)
{
    TempSystemDrive drive;
    const QString root = QString::fromStdString(drive.path());
    ::unsetenv("ProgramData");

    // X/build/bin inside a source tree: data beside the program, web root X/web.
    const QString tree = root + QStringLiteral("/X");
    makeDirs(tree + QStringLiteral("/server"));
    makeDirs(tree + QStringLiteral("/web"));
    // bin lies two levels below X, so the search upwards meets server and web in X and the source
    // tree rule applies.
    const QString bin = makeDirs(tree + QStringLiteral("/build/bin"));
    EXPECT_EQ(defaultDataDirFor(bin), bin + QStringLiteral("/data"));
    EXPECT_EQ(defaultWebRootFor(bin), tree + QStringLiteral("/web"));
    // Once built, the bundle beside bin/ is the web root, not the source folder.
    makeDirs(tree + QStringLiteral("/build/web-root"));
    // X/web is still there, so this also proves the order: the built bundle is preferred when both
    // exist.
    EXPECT_EQ(defaultWebRootFor(bin), tree + QStringLiteral("/build/web-root"));

    // An installed program: ProgramData of the system drive.
    const QString installed = makeDirs(root + QStringLiteral("/Program Files/KOVA"));
    // No parent of this folder holds server and web, and ProgramData is unset, so the path is
    // built from the system drive.
    EXPECT_EQ(defaultDataDirFor(installed), root + QStringLiteral("/ProgramData/KOVA"));
    // Neither web folder exists yet; the answer is then the one inside the program's own folder.
    EXPECT_EQ(defaultWebRootFor(installed), installed + QStringLiteral("/web"));
    makeDirs(root + QStringLiteral("/Program Files/web"));
    // The folder beside the program's folder wins as soon as it exists, the same step up that
    // found build/web-root from build/bin.
    EXPECT_EQ(defaultWebRootFor(installed), root + QStringLiteral("/Program Files/web"));

    // An old LUMO folder is moved to KOVA once, content and all.
    ASSERT_TRUE(writeFileBytes(root + QStringLiteral("/ProgramData/LUMO/users.json"), "[]"));
    // This call does more than compute a path: KOVA does not exist yet, so LUMO is renamed to it.
    // The two checks below depend on that side effect.
    EXPECT_EQ(defaultDataDirFor(installed), root + QStringLiteral("/ProgramData/KOVA"));
    EXPECT_EQ(readFileBytes(root + QStringLiteral("/ProgramData/KOVA/users.json")), QByteArray("[]"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/ProgramData/LUMO")));

    // With both present nothing moves.
    makeDirs(root + QStringLiteral("/ProgramData/LUMO"));
    // KOVA is left from the move above, so the new LUMO folder must stay where it is rather than
    // be merged or replace it.
    EXPECT_EQ(defaultDataDirFor(installed), root + QStringLiteral("/ProgramData/KOVA"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/ProgramData/LUMO")).isDir());

    ::setenv("ProgramData", (root + QStringLiteral("/pd")).toLocal8Bit().constData(), 1);
    // A set ProgramData replaces the system drive's folder as the parent; KOVA is still appended.
    EXPECT_EQ(defaultDataDirFor(installed), root + QStringLiteral("/pd/KOVA"));
    ::unsetenv("ProgramData");
}

TEST(DefaultDataDir, AGivenRootOrTheEnvironmentComesBeforeTheRule)
{
    QTemporaryDir dir;
    ::unsetenv("KOVA_DATA_ROOT");
    EXPECT_EQ(defaultDataDir(), defaultDataDirFor(programDir()));

    ::setenv("KOVA_DATA_ROOT", (dir.path() + QStringLiteral("/household/")).toLocal8Bit().constData(), 1);
    // The trailing slash of the variable is dropped, so paths joined to it later get a single
    // separator.
    EXPECT_EQ(defaultDataDir(), dir.path() + QStringLiteral("/household"));
    // Empty arguments mean "use the defaults", which here leads to the environment variable.
    initPaths(QString(), QString());
    EXPECT_EQ(dataDir(), dir.path() + QStringLiteral("/household"));
    initPaths(dir.path() + QStringLiteral("/given"), QString());
    EXPECT_EQ(dataDir(), dir.path() + QStringLiteral("/given")) << "the command line wins";

    // A --data-root handed to a program becomes what it and its children find.
    const QString saved = QDir::currentPath();
    // The relative root below must be resolved against this folder. The old one is restored before
    // the checks, so a root kept as relative would show up as a wrong path.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    adoptDataRoot(QStringLiteral("other/./state"));
    QDir::setCurrent(saved);
    EXPECT_EQ(defaultDataDir(), dir.path() + QStringLiteral("/other/state"));
    // Child processes inherit the environment, not this process's variables, so the absolute,
    // cleaned path has to be there: a child may start in another folder.
    EXPECT_EQ(QString::fromLocal8Bit(std::getenv("KOVA_DATA_ROOT")), dir.path() + QStringLiteral("/other/state"));
    // A blank root is ignored and leaves the adopted one in place.
    adoptDataRoot(QStringLiteral("  "));
    EXPECT_EQ(defaultDataDir(), dir.path() + QStringLiteral("/other/state"));
    ::unsetenv("KOVA_DATA_ROOT");
}

TEST(InitPaths, RelativeRootsResolveAgainstTheCurrentFolder)
{
    QTemporaryDir dir;
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // "nas/../state" is cleaned to "state"; nas need not exist.
    initPaths(QStringLiteral("nas/../state"), QStringLiteral("./site"));
    QDir::setCurrent(saved);
    EXPECT_EQ(dataDir(), dir.path() + QStringLiteral("/state"));
    EXPECT_EQ(webRoot(), dir.path() + QStringLiteral("/site"));
}

TEST(PathCatalogue, EveryPathUnderItsRoot)
{
    DataDirFixture data;
    // The fixture must be alive before the list is built, since the getters run while it is being
    // filled.
    const QString d = data.dir();
    const std::vector<std::pair<QString, QString>> dataPaths = {
        {configFilePath(), d + "/lumo.json"},
        {usersFilePath(), d + "/users.json"},
        {groupsFilePath(), d + "/groups.json"},
        {sessionsFilePath(), d + "/sessions.json"},
        {terminalsFilePath(), d + "/terminals.json"},
        {sharesFilePath(), d + "/shares.json"},
        {runtimeFilePath(), d + "/runtime.json"},
        {logFilePath(), d + "/logs/lumo.log"},
        {runtimeDir(), d + "/runtime"},
        {certsDir(), d + "/certs"},
        {syncMetaDir(), d + "/sync-meta"},
        {thumbsCacheDir(), d + "/cache/thumbs"},
        {transcodeCacheDir(), d + "/cache/transcode"},
        {photoIndexDir(), d + "/cache/photo-index"},
        {photoIndexFile("ann", "pixel"), d + "/cache/photo-index/ann/pixel.json"},
        {captureFile(), d + "/cache/photo-index/capture.json"},
        {faceThumbFile("ann", "pixel", "7"), d + "/cache/photo-index/ann/pixel/faces/7.jpg"},
    };
    for (const auto& [actual, expected] : dataPaths)
        EXPECT_EQ(actual, expected);

    // By default storage lies on the drive and not in the data directory, so it has a list of its
    // own.
    const QString s = data.drive() + "/kova_storage";
    EXPECT_EQ(defaultStorageRoot(), s);
    EXPECT_EQ(storageRoot(), s);
    const std::vector<std::pair<QString, QString>> storagePaths = {
        {homesDir(), s + "/homes"}, {publicDir(), s + "/public"}, {mediaDir(), s + "/media"},
        {backupDir(), s + "/backup"}, {wwwDir(), s + "/www"},
    };
    for (const auto& [actual, expected] : storagePaths)
        EXPECT_EQ(actual, expected);
}

TEST(StorageRoot, OverrideRules)
{
    DataDirFixture data;
    // The spaces are trimmed, and a relative root is taken from the data directory, not from the
    // current folder.
    setStorageRoot(QStringLiteral("  nas  "));
    EXPECT_EQ(storageRoot(), data.dir() + QStringLiteral("/nas"));
    EXPECT_EQ(homesDir(), data.dir() + QStringLiteral("/nas/homes"));
    setStorageRoot(QStringLiteral("/srv/a/../b/"));
    EXPECT_EQ(storageRoot(), QStringLiteral("/srv/b"));
    // A blank value removes the override, so the default on the drive is back.
    setStorageRoot(QStringLiteral("   "));
    EXPECT_EQ(storageRoot(), data.drive() + QStringLiteral("/kova_storage"));
}

TEST(DataLayout, EnsureCreatesEveryFolder)
{
    DataDirFixture data;
    // A relative storage root puts the storage tree inside the data directory, so one list of
    // relative names covers both.
    setStorageRoot(QStringLiteral("store"));
    ensureDataLayout();
    for (const char* folder : {"logs", "store", "store/homes", "store/public", "store/media", "store/media/movies",
                               "store/media/videos", "store/backup", "store/www", "sync-meta", "cache",
                               "cache/thumbs", "cache/transcode", "cache/photo-index", "runtime", "certs"})
        EXPECT_TRUE(QFileInfo(data.path(QLatin1String(folder))).isDir()) << folder;
    EXPECT_TRUE(QFileInfo(modelsDir()).isDir());
}

TEST(PathWithin, CleanedAndCaseExact)
{
    struct Case {
        const char* root;
        const char* path;
        bool expected;
    };
    // The root must match up to a separator, so "/srv/DataX" is outside "/srv/Data". Dots are
    // resolved first: "/srv/Data/../Other" becomes "/srv/Other" and falls outside. An empty root
    // or path is never within. "/" already ends in its separator and must still hold everything.
    const std::vector<Case> cases = {
        {"/srv/Data", "/srv/Data", true},
        {"/srv/Data", "/srv/Data/x", true},
        {"/srv/Data/", "/srv/Data/x/y", true},
        {"/srv/Data", "/srv/DataX", false},
        {"/srv/Data", "/srv/data/x", false},
        {"/srv/Data", "/srv/Data/../Other", false},
        {"/srv/Data", "/srv/Other/../Data/x", true},
        {"", "/srv", false},
        {"/srv", "", false},
        {"/", "/anything", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathWithin(QLatin1String(c.root), QLatin1String(c.path)), c.expected) << c.root << " " << c.path;
}
