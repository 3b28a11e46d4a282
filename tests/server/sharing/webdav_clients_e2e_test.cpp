// WebDAV of the real kova-service with real clients: litmus, rclone, cadaver and curl.
#include "common/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/api/router_service_support.h"
#include "support/program_run.h"

namespace {

using servicetest::ServiceRun;

// Upper limit for one client process, in milliseconds. The curl() helper gives curl 60 seconds of
// its own, half of this, so curl ends by itself and reports why before the process limit is
// reached.
constexpr int kClientWaitMs = 120000;

// Runs each test against a service of its own: GoogleTest builds a new fixture object per test, so
// the port, the storage root and the files in it are not shared. What is shared is the process
// environment and the current folder, which the tests change for their clients and must put back.
class WebDavClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port is chosen before the start because it goes into the configuration the service
        // starts with; url() builds every address from the same field.
        davPort = freeTcpPort();
        ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(davPort)}}}}))
            << service.output().toStdString();
        // The WebDAV port is polled on its own, for up to 20 seconds, so that no client runs into
        // a listener that does not answer yet.
        ASSERT_TRUE(QTest::qWaitFor([this] { return answersHttp(davPort, 1000); }, 20000)) << service.output().toStdString();
        root = storageRoot();
        QDir().mkpath(root + QStringLiteral("/backup/admin"));
    }

    // The path goes in last, after the port, so a "%20" in it is never taken for a place marker by
    // a later arg(). Nothing is percent-encoded here: the caller passes the path as it should
    // appear in the address.
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(davPort).arg(path); }

    // curl's status line and headers, then the body; "-w" adds the status code on a line of its own.
    ProgramResult curl(const QStringList& arguments)
    {
        // With -i the response head lands in the same output as the body, so a test can look for
        // both in `out`; -s hides the progress meter while -S keeps error messages.
        QStringList all = {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                           QStringLiteral("60")};
        all += arguments;
        return runProgram(QStringLiteral("curl"), all, QByteArray(), kClientWaitMs);
    }

    // The status of a curl call as the admin (or as the guest with an empty user).
    int status(const QString& method, const QString& path, const QStringList& extra = {}, const QString& user = QStringLiteral("admin:maple735"))
    {
        // The body is thrown away and only the code is printed, so the whole output converts to a
        // number. When no response came, curl prints 000 and the result is 0, which matches no
        // expected status.
        QStringList arguments = {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                 QStringLiteral("-X"), method};
        // Leaving -u out altogether, rather than passing an empty user, is what makes the request
        // a guest's: no credentials are sent at all.
        if (!user.isEmpty())
            arguments << QStringLiteral("-u") << user;
        arguments += extra;
        // curl normally folds "/../" out of a path before sending it. This option keeps
        // "/dav/public/../backup/x" as written, so that the server is the one to judge it.
        arguments << QStringLiteral("--path-as-is") << url(path);
        const ProgramResult result = runProgram(QStringLiteral("curl"), QStringList{QStringLiteral("-s")} + arguments, QByteArray(), kClientWaitMs);
        return result.out.toInt();
    }

    // Creates missing parent folders and replaces an existing file whole. The assertion inside
    // ends only this helper: a failed open marks the test as failed, but the calling test goes on.
    void write(const QString& file, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }

    QStringList trashedNames()
    {
        // Signs in anew on each call, so the caller needs no token. The names are those the
        // service's API reports, not the ones on disk.
        const QString token = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        QStringList names;
        for (const QJsonValue& item : service.get(QStringLiteral("/api/trash"), token).json().value(QStringLiteral("items")).toArray())
            names << item.toObject().value(QStringLiteral("name")).toString();
        return names;
    }

    // The vendor every rclone remote in the README names (empty when they differ).
    static QString readmeRcloneVendor()
    {
        QFile readme(QStringLiteral(KOVA_SOURCE_DIR "/README.md"));
        if (!readme.open(QIODevice::ReadOnly))
            return QString();
        // A set folds repeats together: the same vendor named three times leaves one entry and is
        // returned, while two different vendors, or none, give an empty string.
        QSet<QString> vendors;
        QRegularExpressionMatchIterator it =
            QRegularExpression(QStringLiteral("RCLONE_CONFIG_KOVA_VENDOR=(\\w+)")).globalMatch(QString::fromUtf8(readme.readAll()));
        while (it.hasNext())
            vendors.insert(it.next().captured(1));
        return vendors.size() == 1 ? *vendors.begin() : QString();
    }

    // rclone's remote "kova:" on `folder` as the admin, with its configuration under `local`, as
    // the README sets it up.
    void configureRclone(const QString& local, const QString& folder)
    {
        // rclone takes a remote's password only in its obscured form, so the plain one goes
        // through "rclone obscure" first. If that fails, the helper returns before a variable is
        // set.
        const ProgramResult obscured = runProgram(QStringLiteral("rclone"), {QStringLiteral("obscure"), QStringLiteral("maple735")});
        ASSERT_EQ(obscured.exitCode, 0);
        // rclone reads a remote's settings from variables named RCLONE_CONFIG_<REMOTE>_<OPTION>,
        // so the five below define "kova:" without a file being written. RCLONE_CONFIG points into
        // the temporary folder to keep the configuration of whoever runs the tests out of it.
        qputenv("RCLONE_CONFIG", (local + QStringLiteral("/rclone.conf")).toUtf8());
        qputenv("RCLONE_CONFIG_KOVA_TYPE", "webdav");
        qputenv("RCLONE_CONFIG_KOVA_URL", url(folder).toUtf8());
        qputenv("RCLONE_CONFIG_KOVA_VENDOR", readmeRcloneVendor().toUtf8());
        qputenv("RCLONE_CONFIG_KOVA_USER", "admin");
        // The obscured password is printed with a line end, which must not become part of the
        // value.
        qputenv("RCLONE_CONFIG_KOVA_PASS", obscured.out.trimmed());
    }
    void TearDown() override
    {
        // The variables belong to the whole process and would reach later tests. GoogleTest calls
        // this after a failed assertion as well, and unsetting one that was never set does no
        // harm, so tests without rclone need no special case.
        for (const char* name : {"RCLONE_CONFIG", "RCLONE_CONFIG_KOVA_TYPE", "RCLONE_CONFIG_KOVA_URL", "RCLONE_CONFIG_KOVA_VENDOR",
                                 "RCLONE_CONFIG_KOVA_USER", "RCLONE_CONFIG_KOVA_PASS"})
            qunsetenv(name);
    }
    // Every call must exit with 0, which for "check" already means no differences. The expectation
    // does not stop the test, because a function that returns a value cannot use ASSERT.
    ProgramResult rclone(const QStringList& arguments)
    {
        const ProgramResult result = runProgram(QStringLiteral("rclone"), arguments, QByteArray(), kClientWaitMs);
        EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << ": " << result.err.toStdString();
        return result;
    }

    ServiceRun service;
    quint16 davPort = 0;
    QString root;
};

// Test name → outcome, from litmus's output.
QMap<QString, QString> litmusOutcomes(const QByteArray& output)
{
    // Matches a numbered result line such as " 2. put_get........ pass": the name is captured
    // without its trailing dots, because \w does not match a dot, and the outcome follows after
    // one space.
    static const QRegularExpression kResult(QStringLiteral("(\\d+)\\. (\\w+)\\.+ (pass|FAIL|SKIPPED|WARNING)"));
    QMap<QString, QString> outcomes;
    QString suite;
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        // A heading such as "-> running `basic':" is cut at the backquote and then at the
        // apostrophe, leaving "basic". Later results carry it as a prefix, since names such as
        // "init" and "begin" occur in several suites and would overwrite each other in the map.
        if (line.startsWith(QStringLiteral("-> running `")))
            suite = line.section(QLatin1Char('`'), 1, 1).section(QLatin1Char('\''), 0, 0);
        QRegularExpressionMatchIterator it = kResult.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            outcomes.insert(suite + QLatin1Char('/') + match.captured(2), match.captured(3));
        }
    }
    return outcomes;
}

TEST_F(WebDavClients, LitmusPassesButTheKnownDesignChoices)
{
    // The public share admits the guest, who may only read: litmus (neon) sends its first
    // requests without credentials and signs in only when challenged, so every write there
    // must ask the guest for them. Litmus works in a "litmus" folder below the address and
    // leaves its logs in the folder it runs in.
    QTemporaryDir logs;
    // litmus takes its log folder from the current folder, which belongs to the whole process. It
    // is put back before the first assertion on the results, so a failure there cannot leave later
    // tests in a folder that has been deleted.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(logs.path()));
    qputenv("TESTS", "basic copymove props locks http");
    // With -k litmus goes on after a suite with failures. Without it the run would stop at
    // "basic", whose expected failures are listed below, and the later suites would never be seen.
    const ProgramResult run = runProgram(QStringLiteral("litmus"), {QStringLiteral("-k"), url(QStringLiteral("/dav/public/")),
                                                                    QStringLiteral("admin"), QStringLiteral("maple735")},
                                         QByteArray(), kClientWaitMs);
    // Without credentials litmus cannot even make its folder, and is told why.
    const ProgramResult guest = runProgram(QStringLiteral("litmus"), {url(QStringLiteral("/dav/public/"))}, QByteArray(), kClientWaitMs);
    qunsetenv("TESTS");
    QDir::setCurrent(previous);
    ASSERT_TRUE(run.finished);

    // The failures that follow from what this server is: a class 1 server that never reads
    // request bodies, never writes properties, and makes missing parent folders.
    const QMap<QString, const char*> byDesign = {
        {QStringLiteral("basic/put_no_parent"), "PUT makes the missing parent folders"},
        {QStringLiteral("basic/mkcol_no_parent"), "MKCOL makes the missing parent folders"},
        {QStringLiteral("basic/mkcol_with_body"), "request bodies are never read"},
        {QStringLiteral("copymove/copy_nodestcoll"), "COPY makes the destination's missing parent folders"},
        {QStringLiteral("props/propfind_invalid"), "request bodies are never read"},
        {QStringLiteral("props/propfind_invalid2"), "request bodies are never read"},
        {QStringLiteral("props/propset"), "no PROPPATCH: properties are never written"},
        {QStringLiteral("props/propmanyns"), "no PROPPATCH: properties are never written"},
        {QStringLiteral("props/propget"), "reads back the properties PROPPATCH would have set"},
    };
    // Only FAIL counts against the server here, and only when the test is not in the table;
    // skipped tests and warnings pass. A table entry that starts to pass is not reported either.
    const QMap<QString, QString> outcomes = litmusOutcomes(run.out);
    for (auto it = outcomes.begin(); it != outcomes.end(); ++it) {
        if (it.value() == QLatin1String("FAIL"))
            EXPECT_TRUE(byDesign.contains(it.key())) << it.key().toStdString() << " failed:\n" << run.out.toStdString();
    }
    // These must be present and passing. They also guard the loop above, which would be content
    // with an empty map: a name that was not parsed gives an empty string, not "pass".
    for (const char* name : {"basic/put_get", "basic/put_get_utf8_segment", "basic/mkcol_over_plain", "basic/delete",
                             "basic/delete_coll", "copymove/copy_overwrite", "copymove/copy_coll", "copymove/move_coll",
                             "props/propfind_d0", "http/expect100"}) {
        EXPECT_EQ(outcomes.value(QLatin1String(name)), QStringLiteral("pass")) << name << ":\n" << run.out.toStdString();
    }
    // The locking suite skips itself: the server claims class 1 only.
    EXPECT_TRUE(run.out.contains("locking tests skipped")) << run.out.toStdString();

    // The second run had no credentials, so it must end with an error and its output must show the
    // 401 it was answered with.
    EXPECT_NE(guest.exitCode, 0);
    EXPECT_TRUE(guest.out.contains("401")) << guest.out.toStdString();
}

TEST_F(WebDavClients, RcloneCopiesChecksAndSyncs)
{
    // Holds both the source tree and the place of rclone's configuration; the two sit side by
    // side, so the configuration is never part of what is synced.
    QTemporaryDir local;
    const QString tree = local.path() + QStringLiteral("/tree");
    write(tree + QStringLiteral("/a b.txt"), "spaces");
    write(tree + QStringLiteral("/x&y.txt"), "ampersand");
    write(tree + QStringLiteral("/100%.txt"), "percent");
    write(tree + QStringLiteral("/中文 名.txt"), "non-ASCII");
    // Dots inside a name are the name's: the file goes and comes back, and the deletions below
    // still go through beside it.
    write(tree + QStringLiteral("/a..b.txt"), "two dots");
    write(tree + QStringLiteral("/..."), "three dots");
    write(tree + QStringLiteral("/nested/deeper/f.bin"), QByteArray(300000, 'f'));
    configureRclone(local.path(), QStringLiteral("/dav/backup/admin"));
    rclone({QStringLiteral("copy"), tree, QStringLiteral("kova:tree")});
    // With --download the contents themselves are compared, not just sizes or times. rclone writes
    // its summary to the error output, hence `err`.
    EXPECT_TRUE(rclone({QStringLiteral("check"), QStringLiteral("--download"), tree, QStringLiteral("kova:tree")})
                    .err.contains("0 differences found"));
    // Looks at the disk directly: the name must be stored decoded, and "non-ASCII" is 9 bytes
    // long.
    EXPECT_EQ(QFileInfo(root + QStringLiteral("/backup/admin/tree/中文 名.txt")).size(), 9);

    // The edit changes the size from 6 to 15 bytes, so this sync notices it whatever the times
    // say. Edits of equal size have a test of their own below.
    write(tree + QStringLiteral("/a b.txt"), "changed content");
    QFile::remove(tree + QStringLiteral("/x&y.txt"));
    QFile::remove(tree + QStringLiteral("/100%.txt"));
    // A sync also deletes from the remote what is gone locally, so the two removed files lead to
    // deletions on the server.
    rclone({QStringLiteral("sync"), tree, QStringLiteral("kova:tree")});
    EXPECT_TRUE(rclone({QStringLiteral("check"), QStringLiteral("--download"), tree, QStringLiteral("kova:tree")})
                    .err.contains("0 differences found"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/backup/admin/tree/x&y.txt")));
    // The deleted files must be gone from the share but still be found in the trash, under their
    // real names and not their percent-encoded ones.
    const QStringList trashed = trashedNames();
    EXPECT_TRUE(trashed.contains(QStringLiteral("x&y.txt"))) << trashed.join(',').toStdString();
    EXPECT_TRUE(trashed.contains(QStringLiteral("100%.txt"))) << trashed.join(',').toStdString();
}

// The README's sync carries every edit, also one that keeps the file's size: the server keeps
// the modification time rclone sends, so the next sync sees the edited file as changed.
TEST_F(WebDavClients, RcloneSyncCarriesEditsThatKeepTheSize)
{
    // An empty vendor would still be passed on to rclone, so the test ends here with a clear
    // message instead of failing later for a reason hard to trace.
    ASSERT_FALSE(readmeRcloneVendor().isEmpty()) << "the README's rclone remotes name one vendor";
    QTemporaryDir local;
    const QString tree = local.path() + QStringLiteral("/tree");
    // The first version is dated an hour back so that the edits, written with the current time,
    // differ clearly in time even when the test runs fast.
    const QDateTime anHourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (int i = 0; i < 20; ++i) {
        const QString file = tree + QStringLiteral("/f-%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        // "first version " and the "edited version" used later are both 14 characters; with the
        // two-digit number each file is 16 bytes before and after the edit, so size gives nothing
        // away.
        write(file, QByteArray("first version ") + QByteArray::number(i).rightJustified(2, '0'));
        QFile stamped(file);
        // Opened for reading and writing because the time can only be set on an open file; this
        // mode keeps the contents just written.
        ASSERT_TRUE(stamped.open(QIODevice::ReadWrite) && stamped.setFileTime(anHourAgo, QFileDevice::FileModificationTime));
    }
    configureRclone(local.path(), QStringLiteral("/dav/backup/admin"));
    rclone({QStringLiteral("sync"), tree, QStringLiteral("kova:tree")});
    const QString served = root + QStringLiteral("/backup/admin/tree/f-00.txt");
    // Had the server stamped the file on arrival, it would be about an hour newer. The comparison
    // is in whole seconds, so fractions lost on the way do not matter.
    EXPECT_EQ(QFileInfo(served).lastModified().toSecsSinceEpoch(), anHourAgo.toSecsSinceEpoch());

    // Half the files edited in place, each keeping its size.
    for (int i = 0; i < 20; i += 2)
        write(tree + QStringLiteral("/f-%1.txt").arg(i, 2, 10, QLatin1Char('0')),
              QByteArray("edited version") + QByteArray::number(i).rightJustified(2, '0'));
    // Ten files, the even numbers from 00 to 18, must go out again on the strength of their time
    // alone. The check that follows compares contents and would show each one left behind.
    rclone({QStringLiteral("sync"), tree, QStringLiteral("kova:tree")});
    EXPECT_TRUE(rclone({QStringLiteral("check"), QStringLiteral("--download"), tree, QStringLiteral("kova:tree")})
                    .err.contains("0 differences found"));
    QFile edited(served);
    ASSERT_TRUE(edited.open(QIODevice::ReadOnly));
    EXPECT_EQ(edited.readAll(), QByteArray("edited version00"));
}

// Folder names with a space, "#", "?" or "%", and dot files, go out and come back whole: a sync
// from the server deletes nothing the client stored there.
TEST_F(WebDavClients, RcloneRoundTripsAwkwardFolderNamesAndDotFiles)
{
    QTemporaryDir local;
    const QString tree = local.path() + QStringLiteral("/tree");
    // Each name breaks a different careless step: an unescaped "#" or "?" would cut the address
    // short, a lone "%" is no valid escape, and "%41" would turn into "A" if it were decoded once
    // too often.
    const QStringList names = {QStringLiteral("My Photos/beach.jpg"), QStringLiteral("music/100%/song.mp3"),
                               QStringLiteral("photos/2024#1/a.jpg"), QStringLiteral("q?marks/b.txt"),
                               QStringLiteral("mixed %41 #?/deep/c.txt"), QStringLiteral(".bashrc"),
                               QStringLiteral(".config/app.conf"), QStringLiteral("plain.txt")};
    // Each file holds its own name a hundred times over, so contents that come back under the
    // wrong name are noticed.
    for (const QString& name : names)
        write(tree + QLatin1Char('/') + name, name.toUtf8().repeated(100));
    configureRclone(local.path(), QStringLiteral("/dav/homes"));

    rclone({QStringLiteral("copy"), tree, QStringLiteral("kova:tree")});
    EXPECT_TRUE(rclone({QStringLiteral("check"), QStringLiteral("--download"), tree, QStringLiteral("kova:tree")})
                    .err.contains("0 differences found"));
    // A second sync finds everything there and sends nothing again.
    const ProgramResult again = rclone({QStringLiteral("sync"), QStringLiteral("-v"), tree, QStringLiteral("kova:tree")});
    // rclone mentions copied files only because of -v above; without that option this expectation
    // would hold whatever was sent.
    EXPECT_FALSE(again.err.contains("Copied")) << again.err.toStdString();

    const QString back = local.path() + QStringLiteral("/back");
    rclone({QStringLiteral("copy"), QStringLiteral("kova:tree"), back});
    for (const QString& name : names) {
        QFile file(back + QLatin1Char('/') + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.readAll() == name.toUtf8().repeated(100)) << name.toStdString();
    }
    // The server side is the source: nothing the client stored goes.
    rclone({QStringLiteral("sync"), QStringLiteral("kova:tree"), tree});
    // The sync before this makes the local tree match the server's listing, so a name listed
    // wrongly would have cost the local file. Existence is enough here, as the contents were
    // compared above.
    for (const QString& name : names)
        EXPECT_TRUE(QFileInfo::exists(tree + QLatin1Char('/') + name)) << name.toStdString();
}

TEST_F(WebDavClients, CadaverSession)
{
    QTemporaryDir home;
    // cadaver finds its sign-in in .netrc under HOME, so it never stops to ask for a password in
    // the middle of the script.
    write(home.path() + QStringLiteral("/.netrc"), "machine 127.0.0.1\nlogin admin\npassword maple735\n");
    QFile::setPermissions(home.path() + QStringLiteral("/.netrc"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    write(home.path() + QStringLiteral("/local.txt"), "hello cadaver\n");
    // HOME is changed for the whole process and is set back right after the run, before an
    // assertion can end the test.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    // The commands arrive on standard input and build on each other: the copy needs the uploaded
    // file, the move needs the copy, and the download fetches what was moved.
    const QByteArray script = "mkcol cad\n"
                              "put " + home.path().toUtf8() + "/local.txt cad/one.txt\n"
                              "copy cad/one.txt cad/two.txt\n"
                              "move cad/two.txt cad/three.txt\n"
                              "get cad/three.txt " + home.path().toUtf8() + "/back.txt\n"
                              "delete cad/one.txt\n"
                              "ls cad\n"
                              "propget cad/three.txt\n"
                              "quit\n";
    const ProgramResult run = runProgram(QStringLiteral("cadaver"), {url(QStringLiteral("/dav/backup/admin/"))}, script, kClientWaitMs);
    qputenv("HOME", oldHome);
    ASSERT_TRUE(run.finished);
    const QString out = QString::fromUtf8(run.out + run.err);
    // The seven are mkcol, put, copy, move, get, delete and ls; propget is judged by the two
    // properties below. The 14 there is the length of "hello cadaver" with its line end.
    EXPECT_EQ(out.count(QStringLiteral("succeeded")), 7) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("failed"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("DAV: getcontentlength = 14")));
    EXPECT_TRUE(out.contains(QStringLiteral("DAV: getcontenttype = text/plain")));
    QFile back(home.path() + QStringLiteral("/back.txt"));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("hello cadaver\n"));
    // The exact listing proves more than the messages: one.txt was deleted, two.txt was moved
    // away, and only three.txt may remain.
    EXPECT_EQ(QDir(root + QStringLiteral("/backup/admin/cad")).entryList(QDir::Files), QStringList{QStringLiteral("three.txt")});
}

TEST_F(WebDavClients, CurlStatusesPathsAndLimits)
{
    const QString base = root + QStringLiteral("/public");
    write(base + QStringLiteral("/a.txt"), "alpha");
    QTemporaryDir outside;
    // Two links with opposite answers: "out" leaves the share and must look as if it did not
    // exist, while "in" points to a folder inside it and must work.
    ASSERT_TRUE(QFile::link(outside.path(), base + QStringLiteral("/out")));
    QDir().mkpath(base + QStringLiteral("/docs"));
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/docs"), base + QStringLiteral("/in")));

    // The rows run in order and depend on each other. COPY makes "b c.txt" although its
    // Destination names another host, MOVE turns it into "d&e.txt", and the last MOVE is refused
    // with 412 because a.txt exists and Overwrite is F.
    struct Case {
        const char* method;
        const char* path;
        QStringList extra;
        const char* user; // empty: the guest
        int status;
    } cases[] = {
        {"GET", "/dav/public/a.txt", {}, "", 200},
        {"PUT", "/dav/public/new.txt", {"--data-binary", "x"}, "", 401}, // the guest is asked to sign in
        {"GET", "/dav/backup/", {}, "", 401},
        {"GET", "/dav/public/../backup/x", {}, "admin:maple735", 404},
        {"GET", "/dav/public/a:b", {}, "admin:maple735", 404},
        {"GET", "/dav/public/out/", {}, "admin:maple735", 404},
        {"PUT", "/dav/public/out/x.txt", {"--data-binary", "x"}, "admin:maple735", 404},
        {"PUT", "/dav/public/in/through.txt", {"--data-binary", "x"}, "admin:maple735", 201}, // a link within the share
        {"MKCOL", "/dav/public/out/made", {}, "admin:maple735", 404},
        {"COPY", "/dav/public/a.txt", {"-H", "Destination: /dav/public/out/a.txt"}, "admin:maple735", 409},
        {"COPY", "/dav/public/a.txt", {"-H", "Destination: http://elsewhere:1/dav/public/b%20c.txt"}, "admin:maple735", 201},
        {"MOVE", "/dav/public/b%20c.txt", {"-H", "Destination: /dav/public/d%26e.txt"}, "admin:maple735", 201},
        {"MOVE", "/dav/public/d&e.txt", {"-H", "Destination: /dav/public/a.txt", "-H", "Overwrite: F"}, "admin:maple735", 412},
        {"PROPFIND", "/dav/public/.trash", {}, "admin:maple735", 404},
        {"GET", "/dav/homes/", {}, "wrong:pass", 401},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status(QLatin1String(c.method), QLatin1String(c.path), c.extra, QLatin1String(c.user)), c.status)
            << c.method << ' ' << c.path;
    }
    // A status alone does not show what happened on disk: nothing may have been written outside,
    // the upload through the inner link must sit in docs, and the refused MOVE must have left its
    // source in place.
    EXPECT_FALSE(QFileInfo::exists(outside.path() + QStringLiteral("/x.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/docs/through.txt")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("/d&e.txt")));

    // 64 MiB and a byte more (curl announces the big body with "Expect: 100-continue").
    QTemporaryDir files;
    constexpr qint64 kCap = 67108864;
    write(files.path() + QStringLiteral("/over.bin"), QByteArray(int(kCap + 1), 'o'));
    // Uses curl() rather than status() because the error text in the body matters too. -T makes
    // the request a PUT of the file.
    ProgramResult over = curl({QStringLiteral("-u"), QStringLiteral("admin:maple735"), QStringLiteral("-T"),
                               files.path() + QStringLiteral("/over.bin"), url(QStringLiteral("/dav/public/over.bin"))});
    EXPECT_TRUE(over.out.contains("HTTP/1.1 400 Bad Request")) << over.out.left(300).toStdString();
    EXPECT_TRUE(over.out.contains("{\"error\":\"request_too_large\",\"ok\":false}"));
    // A refused upload must leave nothing behind under its name, not even the part that had
    // arrived.
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/over.bin")));
    // The other side of the limit: 4096 bytes below it, 67104768 in all, must be taken and stored
    // at full length.
    write(files.path() + QStringLiteral("/fits.bin"), QByteArray(int(kCap - 4096), 'f'));
    EXPECT_EQ(status(QStringLiteral("PUT"), QStringLiteral("/dav/public/fits.bin"),
                     {QStringLiteral("-T"), files.path() + QStringLiteral("/fits.bin")}),
              201);
    EXPECT_EQ(QFileInfo(base + QStringLiteral("/fits.bin")).size(), kCap - 4096);

    // A malformed head, sent raw.
    const ProgramResult raw = runProgram(QStringLiteral("nc"), {QStringLiteral("-N"), QStringLiteral("127.0.0.1"), QString::number(davPort)},
                                         QByteArray("PUT /dav/public/x HTTP/1.1\r\nHost: nas\r\nContent-Length: nope\r\n\r\n"), kClientWaitMs);
    EXPECT_TRUE(raw.out.startsWith("HTTP/1.1 400 Bad Request\r\n")) << raw.out.toStdString();
    EXPECT_TRUE(raw.out.endsWith("{\"error\":\"bad_request\",\"ok\":false}"));
    // Checked last, so that it covers the oversized upload and the malformed head as well: both
    // must cost only their own request, not the service.
    EXPECT_TRUE(service.running());
}

} // namespace
