// WebDAV's methods on a live in-process server: the status and text of every answer, the
// PROPFIND document byte for byte, and what PUT, MKCOL, DELETE, COPY and MOVE leave on disk.
#include "webdav_fixture.h"

#include "server/storage/file_version.h"
#include "server/storage/file_write_turn.h"

#include <QDateTime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace davtest;

const char kChallenge[] = "Basic realm=\"KOVA WebDAV\"";

class WebDavMethods : public WebDavFixture {
protected:
    void SetUp() override
    {
        WebDavFixture::SetUp();
        write(QStringLiteral("public/a.txt"), "0123456789abcdef");
        write(QStringLiteral("public/docs/a b&c.txt"), "x");
        write(QStringLiteral("public/docs/.hidden"), "h");
        write(QStringLiteral("backup/x.txt"), "backup");
        QDir().mkpath(path(QStringLiteral("outside")));
        QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("public/out")));
        QFile::link(path(QStringLiteral("public/docs")), path(QStringLiteral("public/in")));
    }
};

TEST_F(WebDavMethods, AnswersByCallerMethodAndPath)
{
    struct Case {
        Caller caller;
        const char* method;
        const char* target;
        const char* headers;
        int status;
        const char* text; // the plain-text body, or nullptr when not plain text
    } cases[] = {
        // Authentication and access.
        {Guest, "GET", "/dav/public/a.txt", "", 200, nullptr},
        {Guest, "GET", "/dav/homes/x", "", 401, "Unauthorized"},
        {Guest, "GET", "/dav/backup/x.txt", "", 401, "Unauthorized"},
        {Guest, "PUT", "/dav/public/new.txt", "", 401, "Unauthorized"}, // so that a client sends credentials
        {Alice, "GET", "/dav/public/a.txt", "", 403, "Forbidden"},
        {Alice, "PROPFIND", "/dav/homes/", "Depth: 0\r\n", 207, nullptr},
        {Carol, "MKCOL", "/dav/media/films", "", 201, "Created"},
        {Guest, "GET", "/dav/public/a.txt", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401, "Unauthorized"},
        {Guest, "GET", "/dav/public/a.txt", "Authorization: basic YWRtaW46bWFwbGU3MzU=\r\n", 200, nullptr},
        {Guest, "GET", "/dav/public/a.txt", "Authorization: Basic bm9jb2xvbg==\r\n", 401, "Unauthorized"},
        {Guest, "GET", "/dav/public/a.txt", "Authorization: Bearer abc\r\n", 200, nullptr},
        {Guest, "GET", "/dav/backup/x.txt", "Authorization: Bearer abc\r\n", 401, "Unauthorized"},
        // Paths.
        {Admin, "GET", "/DAV/public/a.txt", "", 404, "Not Found"},
        {Admin, "OPTIONS", "/", "", 404, "Not Found"},
        {Admin, "GET", "/dav/PUBLIC/a.txt", "", 200, nullptr},
        {Admin, "GET", "/dav/public/a..b.txt", "", 404, "Not Found"},
        {Admin, "GET", "/dav/public/a%3Ab.txt", "", 404, "Not Found"},
        {Admin, "GET", "/dav/nosuch/", "", 404, "Not Found"},
        {Admin, "GET", "/dav/public/out/x", "", 404, "Not Found"},
        {Admin, "PUT", "/dav/public/out/new.txt", "", 404, "Not Found"},
        {Admin, "MKCOL", "/dav/public/out/made", "", 404, "Not Found"},
        {Admin, "GET", "/dav/public/in/a%20b%26c.txt", "", 200, nullptr},
        {Admin, "PROPFIND", "/dav/public/.trash", "", 404, "Not Found"},
        // GET and HEAD.
        {Admin, "GET", "/dav/", "", 405, "Use PROPFIND"},
        {Admin, "GET", "/dav/public/docs", "", 405, "Use PROPFIND on collections"},
        {Admin, "GET", "/dav/public/missing.txt", "", 404, "Not Found"},
        {Admin, "GET", "/dav/public/a.txt", "Range: bytes=0-9\r\n", 206, nullptr},
        // PUT and MKCOL.
        {Admin, "PUT", "/dav/", "", 403, "Forbidden"}, // the DAV root is read-only to everyone
        {Admin, "PUT", "/dav/public/", "", 405, "Cannot PUT collection"},
        {Admin, "PUT", "/dav/public", "", 405, "Is a collection"},
        {Admin, "PUT", "/dav/public/docs", "", 405, "Is a collection"},
        {Admin, "MKCOL", "/dav/", "", 403, "Forbidden"},
        {Admin, "MKCOL", "/dav/public/docs", "", 405, "Already exists"},
        {Admin, "MKCOL", "/dav/public/a.txt", "", 405, "Already exists"},
        {Admin, "MKCOL", "/dav/public/m/n/o", "", 201, "Created"},
        // DELETE.
        {Admin, "DELETE", "/dav/public/", "", 403, "Cannot delete share root"},
        {Admin, "DELETE", "/dav/", "", 403, "Forbidden"},
        {Admin, "DELETE", "/dav/public/missing", "", 404, "Not Found"},
        {Guest, "DELETE", "/dav/public/a.txt", "", 401, "Unauthorized"},
        // COPY and MOVE before anything moves.
        {Admin, "COPY", "/dav/public/", "Destination: /dav/public/x\r\n", 403, "Forbidden"},
        {Admin, "COPY", "/dav/public/missing", "Destination: /dav/public/x\r\n", 404, "Not Found"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/nosuchshare/x\r\n", 409, "Conflict"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /elsewhere/x\r\n", 409, "Conflict"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/\r\n", 409, "Conflict"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/public/../x\r\n", 409, "Conflict"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/public/out/a.txt\r\n", 409, "Conflict"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/public/a.txt\r\n", 403, "Forbidden"},
        {Admin, "MOVE", "/dav/public/docs", "Destination: /dav/public/docs/inner\r\n", 403, "Forbidden"},
        {Admin, "MOVE", "/dav/public/docs/a%20b%26c.txt", "Destination: /dav/public/docs\r\n", 403, "Forbidden"},
        {Admin, "MOVE", "/dav/public/a.txt", "Destination: /dav/backup/\r\n", 403, "Forbidden"},
        {Admin, "COPY", "/dav/public/a.txt", "Destination: /dav/public/docs/a%20b%26c.txt\r\nOverwrite: f\r\n", 412,
         "Precondition Failed"},
        {Alice, "MOVE", "/dav/homes/nothing", "Destination: /dav/public/x\r\n", 404, "Not Found"},
        // Methods without a handler.
        {Admin, "PROPPATCH", "/dav/public/a.txt", "", 405, "Method Not Allowed"},
        {Admin, "LOCK", "/dav/public/a.txt", "", 405, "Method Not Allowed"},
        {Admin, "UNLOCK", "/dav/public/missing", "", 404, "Not Found"},
        {Guest, "LOCK", "/dav/backup/x.txt", "", 401, "Unauthorized"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.target, c.caller, c.headers);
        const std::string what = std::string(c.method) + ' ' + c.target + " as " + std::to_string(int(c.caller));
        EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.toStdString();
        if (c.text) {
            EXPECT_EQ(reply.body, QByteArray(c.text)) << what;
            EXPECT_EQ(reply.header(QStringLiteral("content-type")), QStringLiteral("text/plain; charset=utf-8")) << what;
        }
        if (c.status == 401) {
            EXPECT_EQ(reply.header(QStringLiteral("www-authenticate")), QLatin1String(kChallenge)) << what;
        }
        if (c.status == 405 && QByteArray(c.text) == "Method Not Allowed") {
            EXPECT_EQ(reply.header(QStringLiteral("allow")),
                      QStringLiteral("OPTIONS, PROPFIND, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE"))
                << what;
        }
    }
    EXPECT_EQ(read(QStringLiteral("public/a.txt")), QByteArray("0123456789abcdef")); // nothing overwrote it
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("outside/new.txt"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("outside/made"))));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("media/films"))).isDir());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("public/docs"))).isDir());
}

TEST_F(WebDavMethods, OptionsAndHeadersOnTheWire)
{
    Reply reply = call("OPTIONS", "/dav/public/", Guest);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_EQ(reply.header(QStringLiteral("dav")), QStringLiteral("1"));
    EXPECT_EQ(reply.header(QStringLiteral("ms-author-via")), QStringLiteral("DAV"));
    EXPECT_EQ(reply.header(QStringLiteral("connection")), QStringLiteral("close"));
    EXPECT_EQ(reply.header(QStringLiteral("access-control-allow-headers")),
              QStringLiteral("Authorization, Content-Type, Depth, Destination, Overwrite"));

    reply = call("GET", "/dav/public/a.txt", Guest, "Range: bytes=0-9\r\n");
    EXPECT_EQ(reply.body, QByteArray("0123456789"));
    EXPECT_EQ(reply.header(QStringLiteral("content-range")), QStringLiteral("bytes 0-9/16"));
    EXPECT_EQ(reply.header(QStringLiteral("content-type")), QStringLiteral("text/plain"));

    // HEAD: the length a GET would carry, and no body at all, also for a refusal.
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(dav.port()));
    client.send(requestBytes("HEAD", "/dav/public/a.txt", Guest));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.received().endsWith("\r\n\r\n"));
    EXPECT_TRUE(client.received().contains("Content-Length: 16\r\n"));
    httptest::Client refused;
    ASSERT_TRUE(refused.connectTo(dav.port()));
    refused.send(requestBytes("HEAD", "/dav/missing/x", Guest));
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_TRUE(refused.received().endsWith("\r\n\r\n"));
    EXPECT_TRUE(refused.received().startsWith("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(WebDavMethods, PropfindDocuments)
{
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    const QByteArray davRoot = "<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:displayname>dav</D:displayname>"
                               "<D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                               "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    auto share = [](const char* name) {
        return "<D:response><D:href>/dav/" + QByteArray(name) + "/</D:href><D:propstat><D:prop><D:displayname>" + name +
               "</D:displayname><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
               "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    };
    Reply reply = call("PROPFIND", "/dav/", Admin, "Depth: 0\r\n");
    EXPECT_EQ(reply.status, 207);
    EXPECT_EQ(reply.header(QStringLiteral("content-type")), QStringLiteral("application/xml; charset=utf-8"));
    EXPECT_EQ(reply.header(QStringLiteral("dav")), QStringLiteral("1"));
    EXPECT_EQ(reply.body, head + davRoot + "</D:multistatus>");

    reply = call("PROPFIND", "/dav", Admin);
    EXPECT_EQ(reply.body, head + davRoot + share("homes") + share("media") + share("public") + share("backup") +
                              "</D:multistatus>");
    reply = call("PROPFIND", "/dav/", Guest, "Depth: infinity\r\n");
    EXPECT_EQ(reply.body, head + davRoot + share("public") + "</D:multistatus>");
    reply = call("PROPFIND", "/dav/", Alice);
    EXPECT_EQ(reply.body, head + davRoot + share("homes") + "</D:multistatus>");

    // A folder lists its direct children, dot files too: folders first, names encoded; a body
    // asking for particular properties changes nothing.
    write(QStringLiteral("public/docs/sub/deep.txt"), "d");
    const Reply plain = call("PROPFIND", "/dav/public/docs/", Admin, "Depth: infinity\r\n");
    const Reply asked = call("PROPFIND", "/dav/public/docs/", Admin, "Content-Type: application/xml\r\n",
                             "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>");
    EXPECT_EQ(plain.status, 207);
    EXPECT_EQ(plain.body, asked.body);
    const QByteArray body = plain.body;
    const int self = body.indexOf("<D:href>/dav/public/docs/</D:href>");
    const int folder = body.indexOf("<D:href>/dav/public/docs/sub/</D:href>");
    const int file = body.indexOf("<D:href>/dav/public/docs/a%20b%26c.txt</D:href>");
    EXPECT_TRUE(self >= 0 && self < folder && folder < file) << body.toStdString();
    EXPECT_TRUE(body.contains("<D:displayname>a b&amp;c.txt</D:displayname>"));
    EXPECT_TRUE(body.contains("<D:href>/dav/public/docs/.hidden</D:href>"));
    EXPECT_FALSE(body.contains("deep.txt"));
    EXPECT_TRUE(body.contains("<D:getcontentlength>1</D:getcontentlength><D:getcontenttype>text/plain</D:getcontenttype>"));
}

// A listing written out by hand from the file system's own facts: every listed name needs its
// escapes and its percent-encoding, folders come first and names sort by their UTF-16 units, dot
// files are listed like any other, and what is the service's own (an unfinished upload's
// temporary) or gone by the time it is read (a link to nothing) is left out.
TEST_F(WebDavMethods, PropfindListingByteForByte)
{
    enum Kind { File, Folder, Temporary, Dangling };
    struct Entry {
        const char* name;
        Kind kind;
        const char* href;    // after "/dav/public/table/"
        const char* display; // as escaped in the document
        const char* modified;
        const char* type;
        qint64 size;
    };
    const char* const kMay = "Wed, 01 May 2024 08:30:00 GMT";
    const Entry entries[] = {
        {".config", Folder, ".config/", ".config", kMay, nullptr, 0},
        {"Zdir", Folder, "Zdir/", "Zdir", kMay, nullptr, 0},
        {"adir", Folder, "adir/", "adir", kMay, nullptr, 0},
        {"dir with space", Folder, "dir%20with%20space/", "dir with space", kMay, nullptr, 0},
        {"\xC3\xA4-dir", Folder, "%C3%A4-dir/", "\xC3\xA4-dir", kMay, nullptr, 0},
        {".bashrc", File, ".bashrc", ".bashrc", kMay, "text/plain", 1},
        {".big.bin.0123456789abcdef0123456789abcdef.upload", Temporary, nullptr, nullptr, nullptr, nullptr, 0},
        {"<x>.html", File, "%3Cx%3E.html", "&lt;x&gt;.html", kMay, "text/html", 3},
        {"UPPER.TXT", File, "UPPER.TXT", "UPPER.TXT", kMay, "text/plain", 4},
        {"a b&c.txt", File, "a%20b%26c.txt", "a b&amp;c.txt", kMay, "text/plain", 5},
        {"big.bin", File, "big.bin", "big.bin", kMay, "application/octet-stream", 5368709120},
        {"gone.txt", Dangling, nullptr, nullptr, nullptr, nullptr, 0},
        {"old.txt", File, "old.txt", "old.txt", "Wed, 27 Nov 1968 00:00:00 GMT", "text/plain", 1},
        {"quote\"'.txt", File, "quote%22%27.txt", "quote&quot;&apos;.txt", kMay, "text/plain", 2},
        {"~tilde-_.%.txt", File, "~tilde-_.%25.txt", "~tilde-_.%.txt", kMay, "text/plain", 6},
        {"\xE4\xB8\xAD\xE6\x96\x87.txt", File, "%E4%B8%AD%E6%96%87.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt", kMay, "text/plain", 7},
        // U+1F600 is a surrogate pair, below U+E000 in UTF-16 though above it in UTF-8.
        {"\xF0\x9F\x98\x80" "first.txt", File, "%F0%9F%98%80first.txt", "\xF0\x9F\x98\x80" "first.txt", kMay, "text/plain", 8},
        {"\xEE\x80\x80" "pua.txt", File, "%EE%80%80pua.txt", "\xEE\x80\x80" "pua.txt", kMay, "text/plain", 9},
    };
    constexpr time_t kMayTime = 1714552200;
    constexpr time_t kOldTime = -34560000;
    const QString folder = path(QStringLiteral("public/table"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto setTime = [](const QString& at, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(at).constData(), times, 0), 0) << at.toStdString();
    };
    for (const Entry& entry : entries) {
        const QString at = folder + QLatin1Char('/') + QString::fromUtf8(entry.name);
        if (entry.kind == Folder) {
            ASSERT_TRUE(QDir().mkpath(at));
        } else if (entry.kind == Dangling) {
            ASSERT_TRUE(QFile::link(folder + QStringLiteral("/no-such-file"), at));
            continue;
        } else {
            QFile file(at);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            if (entry.size > 1024)
                ASSERT_TRUE(file.resize(entry.size));
            else
                file.write(QByteArray(int(entry.size), 'x'));
        }
        setTime(at, entry.modified && QByteArray(entry.modified).contains("1968") ? kOldTime : kMayTime);
    }
    setTime(folder, kMayTime);

    const auto created = [](const QString& at) {
        struct statx info {};
        EXPECT_EQ(::statx(AT_FDCWD, QFile::encodeName(at).constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &info), 0);
        const qint64 seconds = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate).toUtf8();
    };
    const auto response = [](const QByteArray& href, const QByteArray& display, const QByteArray& modified,
                             const char* type, qint64 size, const QByteArray& creation, const QString& at = QString()) {
        QByteArray xml = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:displayname>" + display +
                         "</D:displayname><D:getlastmodified>" + modified + "</D:getlastmodified>";
        if (type)
            xml += "<D:resourcetype/><D:getcontentlength>" + QByteArray::number(size) +
                   "</D:getcontentlength><D:getcontenttype>" + type + "</D:getcontenttype><D:getetag>\"" +
                   fileVersionOf(at).toLatin1() + "\"</D:getetag>";
        else
            xml += "<D:resourcetype><D:collection/></D:resourcetype>";
        return xml + "<D:creationdate>" + creation + "</D:creationdate></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                                                      "</D:propstat></D:response>";
    };
    QByteArray expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" +
                          response("/dav/public/table/", "table", kMay, nullptr, 0, created(folder));
    for (const Entry& entry : entries) {
        if (entry.kind == File || entry.kind == Folder)
            expected += response("/dav/public/table/" + QByteArray(entry.href), entry.display, entry.modified, entry.type,
                                 entry.size, created(folder + QLatin1Char('/') + QString::fromUtf8(entry.name)),
                                 folder + QLatin1Char('/') + QString::fromUtf8(entry.name));
    }
    expected += "</D:multistatus>";

    const Reply reply = call("PROPFIND", "/dav/public/table/", Admin);
    EXPECT_EQ(reply.status, 207);
    EXPECT_EQ(reply.body, expected);
    // Depth 0 gives the folder alone, addressed as the request spelt it.
    EXPECT_EQ(call("PROPFIND", "/dav/public/table", Admin, "Depth: 0\r\n").body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" +
                  response("/dav/public/table/", "table", kMay, nullptr, 0, created(folder)) + "</D:multistatus>");
}

TEST_F(WebDavMethods, StorageRootShareHidesTheTrash)
{
    ShareConfig whole;
    whole.name = QStringLiteral("all");
    whole.path = root;
    whole.protocols = QStringLiteral("webdav");
    shares.append(whole);
    dav.setShares(shares);
    QDir().mkpath(path(QStringLiteral(".trash/admin")));
    QDir().mkpath(path(QStringLiteral("public/.trash")));
    const Reply top = call("PROPFIND", "/dav/all/", Admin);
    EXPECT_TRUE(top.body.contains("<D:href>/dav/all/public/</D:href>"));
    EXPECT_FALSE(top.body.contains(".trash"));
    // Only the storage root's is the service's: a member's ".trash" elsewhere is listed.
    EXPECT_TRUE(call("PROPFIND", "/dav/all/public/", Admin).body.contains("<D:href>/dav/all/public/.trash/</D:href>"));
    EXPECT_EQ(call("PROPFIND", "/dav/all/.trash/", Admin).status, 403);
    EXPECT_EQ(call("GET", "/dav/all/.trash/admin", Admin).status, 403);
}

// A client sends credentials only after a 401: where the guest may read but not write, its
// write is challenged, while an account that may only read is refused outright.
TEST_F(WebDavMethods, GuestWritesAreChallengedAccountsRefused)
{
    shares[2].acl.append(ShareAclEntry{QStringLiteral("carol"), QStringLiteral("user"), QStringLiteral("ro")});
    ASSERT_EQ(shares[2].name, QStringLiteral("public"));
    ShareConfig drop; // a share where the guest writes too
    drop.name = QStringLiteral("drop");
    drop.path = path(QStringLiteral("drop"));
    drop.protocols = QStringLiteral("webdav");
    drop.allowGuest = true;
    drop.acl.append(ShareAclEntry{QStringLiteral("kova_guests"), QStringLiteral("group"), QStringLiteral("rw")});
    shares.append(drop);
    QDir().mkpath(drop.path);
    dav.setShares(shares);
    const QByteArray toPublic = "Destination: /dav/public/copied.txt\r\n";
    struct Case {
        Caller caller;
        const char* method;
        const char* target;
        QByteArray headers;
        int status;
    } cases[] = {
        {Guest, "PUT", "/dav/public/g.txt", "", 401},
        {Guest, "MKCOL", "/dav/public/g", "", 401},
        {Guest, "DELETE", "/dav/public/a.txt", "", 401},
        {Guest, "COPY", "/dav/public/a.txt", toPublic, 401},
        {Guest, "MOVE", "/dav/public/a.txt", toPublic, 401},
        {Guest, "PUT", "/dav/", "", 403},   // nobody writes the DAV root: credentials would not help
        {Guest, "MKCOL", "/dav/", "", 403},
        {Guest, "GET", "/dav/public/a.txt", "", 200},
        {Carol, "GET", "/dav/public/a.txt", "", 200},
        {Carol, "PUT", "/dav/public/c.txt", "", 403},
        {Carol, "MKCOL", "/dav/public/c", "", 403},
        {Carol, "DELETE", "/dav/public/a.txt", "", 403},
        {Carol, "COPY", "/dav/public/a.txt", toPublic, 403},
        {Carol, "COPY", "/dav/media/m.txt", toPublic, 403}, // may write the source's share, not the destination's
        {Admin, "PUT", "/dav/public/admin.txt", "", 201},
        {Guest, "PUT", "/dav/drop/g.txt", "", 201},
        {Guest, "COPY", "/dav/drop/g.txt", toPublic, 401}, // may write the source's share, not the destination's
    };
    write(QStringLiteral("media/m.txt"), "m");
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.target, c.caller, c.headers, "body");
        const std::string what = std::string(c.method) + ' ' + c.target + " as " + std::to_string(int(c.caller));
        EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.header(QStringLiteral("www-authenticate")),
                  c.status == 401 ? QString::fromLatin1(kChallenge) : QString())
            << what;
    }
    EXPECT_EQ(read(QStringLiteral("public/a.txt")), QByteArray("0123456789abcdef"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/copied.txt"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/g.txt"))));
}

// Requests that cannot succeed because of the path the client chose are the client's mistake
// (4xx), never a server fault; odd but valid folder names take new files like any other.
TEST_F(WebDavMethods, PathMistakesAndOddFolderNames)
{
    QDir().mkpath(path(QStringLiteral("public/lit%2edir")));
    QDir().mkpath(path(QStringLiteral("public/lit%2fdir")));
    QDir().mkpath(path(QStringLiteral("public/pct%25dir")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("public/nowhere")), path(QStringLiteral("public/broken"))));
    const QByteArray longest = QString(85, QChar(0x6587)).toUtf8(); // 255 bytes
    const QByteArray tooLong = QByteArray(256, 'n');
    const QByteArray tooLongWide = QString(86, QChar(0x6587)).toUtf8(); // 86 characters, 258 bytes
    auto encoded = [](const QByteArray& name) { return name.toPercentEncoding(); };
    struct Case {
        const char* method;
        QByteArray target;
        QByteArray headers;
        int status;
        const char* text;
        const char* created; // below the storage root, or nullptr
    } cases[] = {
        // Below a file.
        {"PUT", "/dav/public/a.txt/inner.txt", "", 409, "Conflict", nullptr},
        {"PUT", "/dav/public/a.txt/deeper/inner.txt", "", 409, "Conflict", nullptr},
        {"PUT", "/dav/public/broken/inner.txt", "", 409, "Conflict", nullptr},
        {"MKCOL", "/dav/public/a.txt/sub", "", 409, "Conflict", nullptr},
        {"COPY", "/dav/public/docs/a%20b%26c.txt", "Destination: /dav/public/a.txt/copy.txt\r\n", 409, "Conflict", nullptr},
        {"MOVE", "/dav/public/docs/a%20b%26c.txt", "Destination: /dav/public/a.txt/x/y.txt\r\n", 409, "Conflict", nullptr},
        // Names longer than a file system takes.
        {"PUT", "/dav/public/" + tooLong, "", 400, "Name too long", nullptr},
        {"PUT", "/dav/public/" + encoded(tooLongWide), "", 400, "Name too long", nullptr},
        {"PUT", "/dav/public/" + tooLong + "/inner.txt", "", 400, "Name too long", nullptr},
        {"MKCOL", "/dav/public/" + tooLong, "", 400, "Name too long", nullptr},
        {"COPY", "/dav/public/a.txt", "Destination: /dav/public/" + tooLong + "\r\n", 400, "Name too long", nullptr},
        // The longest name there is still works, also with a temporary file beside it.
        {"PUT", "/dav/public/" + encoded(longest), "", 201, "Created", nullptr},
        {"MKCOL", "/dav/public/docs/" + encoded(longest), "", 201, "Created", nullptr},
        // Folders whose names look like escapes, reached with the "%" itself escaped.
        {"PUT", "/dav/public/lit%252edir/f.txt", "", 201, "Created", "public/lit%2edir/f.txt"},
        {"PUT", "/dav/public/lit%252fdir/f.txt", "", 201, "Created", "public/lit%2fdir/f.txt"},
        {"PUT", "/dav/public/pct%2525dir/f.txt", "", 201, "Created", "public/pct%25dir/f.txt"},
        {"PUT", "/dav/public/lit%252fdir/f.txt", "", 204, "", "public/lit%2fdir/f.txt"},
        {"MKCOL", "/dav/public/lit%252edir/sub", "", 201, "Created", "public/lit%2edir/sub"},
        {"COPY", "/dav/public/a.txt", "Destination: /dav/public/lit%252fdir/a.txt\r\n", 201, "Created", "public/lit%2fdir/a.txt"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.target, Admin, c.headers, "content");
        const std::string what = std::string(c.method) + ' ' + c.target.left(80).toStdString();
        EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.body, QByteArray(c.text)) << what;
        if (c.created)
            EXPECT_TRUE(QFileInfo::exists(path(QString::fromUtf8(c.created)))) << what;
    }
    EXPECT_EQ(read(QStringLiteral("public/") + QString::fromUtf8(longest)), QByteArray("content"));
    EXPECT_EQ(read(QStringLiteral("public/lit%2fdir/f.txt")), QByteArray("content"));
    EXPECT_EQ(read(QStringLiteral("public/a.txt")), QByteArray("0123456789abcdef"));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("public/docs/a b&c.txt"))));
    // No temporary file stayed behind, and nothing was made beside the public folder.
    EXPECT_EQ(QDir(path(QStringLiteral("public"))).entryList(QStringList{QStringLiteral(".*")}, QDir::Files | QDir::Hidden),
              QStringList());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/lit.dir"))));
    EXPECT_TRUE(log.linesWithoutTime().filter(QStringLiteral("[WARN]")).isEmpty())
        << log.linesWithoutTime().join('\n').toStdString();
}

TEST_F(WebDavMethods, PutWritesBesideTheTargetAndReplaces)
{
    Reply reply = call("PUT", "/dav/public/new/deeper/file.bin", Admin, QByteArray(), "first");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, QByteArray("Created"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("public/new/deeper/file.bin"))).constData(), 0640), 0);
    reply = call("PUT", "/dav/public/new/deeper/file.bin", Admin, QByteArray(), "second content");
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_EQ(read(QStringLiteral("public/new/deeper/file.bin")), QByteArray("second content"));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("public/new/deeper/file.bin"))).permissions() & 0x0777, QFileDevice::Permissions(0x0640 & 0x0777) & 0x0777);
    EXPECT_EQ(QDir(path(QStringLiteral("public/new/deeper"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("file.bin")});
    // An empty body makes an empty file.
    EXPECT_EQ(call("PUT", "/dav/public/empty.txt", Admin).status, 201);
    EXPECT_EQ(QFileInfo(path(QStringLiteral("public/empty.txt"))).size(), 0);
}

// A PUT renames its body over the file within the file's turn, where a sync write checks the
// file's version and puts its result in place: while another writer holds that turn, the body
// waits whole beside the file, and takes its place once the turn is let go.
TEST_F(WebDavMethods, PutWaitsForTheTurnOfAnotherWriterOnItsFile)
{
    write(QStringLiteral("public/turn.txt"), "synced");
    const QByteArray body(100000, 'p');
    bool bodyArrived = false;
    bool replacedWithinTurn = false;
    std::thread holder([&] {
        FileWriteTurn turn(path(QStringLiteral("public/turn.txt")));
        const QDir folder(path(QStringLiteral("public")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!bodyArrived && !replacedWithinTurn && std::chrono::steady_clock::now() < deadline) {
            for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden))
                bodyArrived = bodyArrived || (entry.fileName() != QLatin1String("turn.txt") && entry.size() == body.size());
            replacedWithinTurn = read(QStringLiteral("public/turn.txt")) == body;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The whole body is there: the PUT would rename it now, were it not for this turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        replacedWithinTurn = replacedWithinTurn || read(QStringLiteral("public/turn.txt")) == body;
    });
    const Reply reply = call("PUT", "/dav/public/turn.txt", Admin, QByteArray(), body);
    holder.join();
    EXPECT_TRUE(bodyArrived);
    EXPECT_FALSE(replacedWithinTurn) << "the PUT replaced the file within another writer's turn";
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(read(QStringLiteral("public/turn.txt")), body);
    EXPECT_EQ(QDir(path(QStringLiteral("public"))).entryList(QStringList{QStringLiteral("*turn*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("turn.txt")});
}

TEST_F(WebDavMethods, FailedWriteKeepsTheOldFile)
{
    write(QStringLiteral("public/keep.txt"), "old content");
    // The process may write no file bigger than 4 KiB for a moment: the write fails half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Reply reply = call("PUT", "/dav/public/keep.txt", Admin, QByteArray(), QByteArray(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, QByteArray("Write failed"));
    EXPECT_EQ(read(QStringLiteral("public/keep.txt")), QByteArray("old content"));
    EXPECT_EQ(QDir(path(QStringLiteral("public"))).entryList(QStringList{QStringLiteral(".keep*")}, QDir::Files | QDir::Hidden),
              QStringList());
}

TEST_F(WebDavMethods, DeleteGoesToTheCallersTrash)
{
    Reply reply = call("DELETE", "/dav/public/a.txt", Admin);
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/a.txt"))));
    const QJsonArray items = files.listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("a.txt"));
    // A folder goes whole.
    EXPECT_EQ(call("DELETE", "/dav/public/docs/", Admin).status, 204);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/docs"))));
}

// Items right inside "backup" are ordinary items: deleting or overwriting one moves it to the
// caller's trash. Only the users' own folders there, and the share root, are never binned.
TEST_F(WebDavMethods, BackupItemsGoToTheTrashButUsersFoldersStay)
{
    write(QStringLiteral("backup/top.txt"), "top");
    write(QStringLiteral("backup/topdir/inner.txt"), "inner");
    write(QStringLiteral("backup/ow.txt"), "old");
    write(QStringLiteral("backup/alice/phone/1.jpg"), "alice's photo");
    QDir().mkpath(path(QStringLiteral("backup/admin")));
    struct Case {
        const char* method;
        const char* target;
        const char* headers;
        int status;
        const char* text;
        const char* trashed; // the name that reaches the administrator's trash, or nullptr
    } cases[] = {
        {"DELETE", "/dav/backup/top.txt", "", 204, "", "top.txt"},
        {"DELETE", "/dav/backup/topdir/", "", 204, "", "topdir"},
        {"COPY", "/dav/public/a.txt", "Destination: /dav/backup/ow.txt\r\nOverwrite: T\r\n", 204, "", "ow.txt"},
        {"DELETE", "/dav/backup/alice/", "", 403, "Forbidden", nullptr},
        {"DELETE", "/dav/backup/admin", "", 403, "Forbidden", nullptr},
        {"COPY", "/dav/public/a.txt", "Destination: /dav/backup/alice\r\n", 403, "Forbidden", nullptr},
        {"MOVE", "/dav/public/docs/", "Destination: /dav/backup/admin/\r\n", 403, "Forbidden", nullptr},
        {"DELETE", "/dav/backup/", "", 403, "Cannot delete share root", nullptr},
        {"COPY", "/dav/public/a.txt", "Destination: /dav/backup/\r\n", 403, "Forbidden", nullptr},
        {"DELETE", "/dav/homes/", "", 403, "Cannot delete share root", nullptr}, // the caller's own home
        {"DELETE", "/dav/backup/alice/phone/", "", 204, "", "phone"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.method, c.target, Admin, c.headers);
        const std::string what = std::string(c.method) + ' ' + c.target + ' ' + c.headers;
        EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.body, QByteArray(c.text)) << what;
        QStringList names;
        for (const QJsonValue& item : files.listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray())
            names << item.toObject().value(QStringLiteral("name")).toString();
        if (c.trashed)
            EXPECT_TRUE(names.contains(QLatin1String(c.trashed))) << what << ": " << names.join(',').toStdString();
    }
    EXPECT_EQ(files.listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray().size(), 4);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("backup/top.txt"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("backup/topdir"))));
    EXPECT_EQ(read(QStringLiteral("backup/ow.txt")), QByteArray("0123456789abcdef"));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("backup/alice"))).isDir());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("backup/admin"))).isDir());
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("public/docs/a b&c.txt"))));
    EXPECT_TRUE(log.linesWithoutTime().filter(QStringLiteral("[WARN]")).isEmpty())
        << log.linesWithoutTime().join('\n').toStdString();
}

TEST_F(WebDavMethods, CopyAndMoveWithOverwrite)
{
    write(QStringLiteral("public/target.txt"), "old target");
    // Overwrite F changes nothing.
    Reply reply = call("COPY", "/dav/public/a.txt", Admin, "Destination: /dav/public/target.txt\r\nOverwrite: F\r\n");
    EXPECT_EQ(reply.status, 412);
    EXPECT_EQ(read(QStringLiteral("public/target.txt")), QByteArray("old target"));
    // Without the header the old destination goes to the trash.
    reply = call("COPY", "/dav/public/a.txt", Admin, "Destination: http://another-host:1234/dav/public/target.txt\r\n");
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(read(QStringLiteral("public/target.txt")), QByteArray("0123456789abcdef"));
    EXPECT_EQ(files.listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray().size(), 1);

    // A new destination, encoded, in another share, with missing parents.
    reply = call("MOVE", "/dav/public/a.txt", Admin, "Destination: /dav/backup/new%20dir/a%26b.txt\r\n");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, QByteArray("Created"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/a.txt"))));
    EXPECT_EQ(read(QStringLiteral("backup/new dir/a&b.txt")), QByteArray("0123456789abcdef"));

    // A folder copy takes dot files along, not the service's temporaries; the source stays.
    write(QStringLiteral("public/docs/.a.txt.0123456789abcdef0123456789abcdef.upload"), "t");
    reply = call("COPY", "/dav/public/docs/", Admin, "Destination: /dav/public/copy/\r\n");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(QDir(path(QStringLiteral("public/copy"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral(".hidden"), QStringLiteral("a b&c.txt")}));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("public/docs/.hidden"))));

    // A user with read access only may not write the destination.
    reply = call("MOVE", "/dav/media/x", Carol, "Destination: /dav/public/x\r\n");
    EXPECT_EQ(reply.status, 404);
    write(QStringLiteral("media/x"), "x");
    reply = call("MOVE", "/dav/media/x", Carol, "Destination: /dav/public/x\r\n");
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("media/x"))));

    reply = call("COPY", "/dav/public/docs/", Admin);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, QByteArray("{\"error\":\"destination_required\",\"ok\":false}"));
}

// Names with a space, "#", "?" or "%" reach the client percent-encoded in every href, the
// folder's own included, and come back decoded the same way in request paths and Destinations.
TEST_F(WebDavMethods, EveryHrefIsPercentEncoded)
{
    const struct {
        const char* folder;  // as stored
        const char* encoded; // as every href and request spells it
    } folders[] = {
        {"My Photos", "My%20Photos"},
        {"100%", "100%25"},
        {"2024#1", "2024%231"},
        {"q?marks", "q%3Fmarks"},
        {"a&b <c>", "a%26b%20%3Cc%3E"},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.folder);
        write(QStringLiteral("public/") + QString::fromUtf8(f.folder) + QStringLiteral("/in #1.txt"), "in");
        const QByteArray self = "/dav/public/" + QByteArray(f.encoded) + "/";
        const Reply listing = call("PROPFIND", self, Admin);
        EXPECT_EQ(listing.status, 207);
        const QByteArray escapedSelf = self; // nothing left for XML to escape once encoded
        EXPECT_TRUE(listing.body.contains("<D:href>" + escapedSelf + "</D:href>")) << listing.body.toStdString();
        EXPECT_TRUE(listing.body.contains("<D:href>" + escapedSelf + "in%20%231.txt</D:href>")) << listing.body.toStdString();
        EXPECT_EQ(call("GET", self + "in%20%231.txt", Admin).body, QByteArray("in"));
        // Depth 0 on the file itself.
        EXPECT_TRUE(call("PROPFIND", self + "in%20%231.txt", Admin, "Depth: 0\r\n")
                        .body.contains("<D:href>" + self + "in%20%231.txt</D:href>"));

        // The same encoding in a Destination names the same item.
        EXPECT_EQ(call("COPY", self + "in%20%231.txt", Admin, "Destination: http://nas:7005" + self + "copy%3F%25.txt\r\n").status,
                  201);
        EXPECT_EQ(read(QStringLiteral("public/") + QString::fromUtf8(f.folder) + QStringLiteral("/copy?%.txt")), QByteArray("in"));
    }
    // The share's own href is encoded as well.
    ShareConfig spaced;
    spaced.name = QStringLiteral("Family Photos");
    spaced.path = path(QStringLiteral("public/My Photos"));
    spaced.protocols = QStringLiteral("webdav");
    shares.append(spaced);
    dav.setShares(shares);
    const Reply top = call("PROPFIND", "/dav/", Admin);
    EXPECT_TRUE(top.body.contains("<D:href>/dav/Family%20Photos/</D:href>")) << top.body.toStdString();
    EXPECT_TRUE(call("PROPFIND", "/dav/Family%20Photos/", Admin).body.contains("<D:href>/dav/Family%20Photos/in%20%231.txt</D:href>"));
}

TEST_F(WebDavMethods, MoveAcrossVolumesKeepsHiddenEntries)
{
    // A share on another file system makes the rename fail, so the move copies.
    QTemporaryDir other(QStringLiteral("/dev/shm/kova-dav-XXXXXX"));
    struct stat here {};
    struct stat there {};
    if (!other.isValid() || ::stat(QFile::encodeName(root).constData(), &here) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system here";
    ShareConfig far;
    far.name = QStringLiteral("far");
    far.path = other.path();
    far.protocols = QStringLiteral("webdav");
    shares.append(far);
    dav.setShares(shares);
    const Reply reply = call("MOVE", "/dav/public/docs", Admin, "Destination: /dav/far/docs\r\n");
    EXPECT_EQ(reply.status, 201);
    EXPECT_TRUE(QFileInfo::exists(other.path() + QStringLiteral("/docs/.hidden")));
    EXPECT_TRUE(QFileInfo::exists(other.path() + QStringLiteral("/docs/a b&c.txt")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/docs"))));
}

// A share put on a second disk through a link: the link lies on the root's disk, its folder on
// the other. The move copies (the rename cannot cross) and the source is gone once it answers.
TEST_F(WebDavMethods, MoveIntoAShareLinkedToAnotherDiskLeavesNoSource)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/kova-dav-XXXXXX"));
    struct stat here {};
    struct stat there {};
    if (!other.isValid() || ::stat(QFile::encodeName(root).constData(), &here) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system here";
    const QString link = path(QStringLiteral("far-link"));
    ASSERT_TRUE(QFile::link(other.path(), link));
    ShareConfig far;
    far.name = QStringLiteral("far");
    far.path = link;
    far.protocols = QStringLiteral("webdav");
    shares.append(far);
    dav.setShares(shares);
    write(QStringLiteral("public/xf.txt"), "cross");
    write(QStringLiteral("public/tree/inner/deep.txt"), "deep");
    struct Case {
        const char* source;
        const char* destination;
        const char* moved; // a file the destination holds afterwards, as relative to it
        const char* bytes;
    } cases[] = {
        {"/dav/public/xf.txt", "/dav/far/xf.txt", "", "cross"},
        {"/dav/public/tree", "/dav/far/tree", "/inner/deep.txt", "deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Reply reply = call("MOVE", c.source, Admin, "Destination: " + QByteArray(c.destination) + "\r\n");
        EXPECT_EQ(reply.status, 201) << reply.body.toStdString();
        const QString name = QString::fromUtf8(c.destination).mid(int(qstrlen("/dav/far/")));
        QFile moved(other.path() + QLatin1Char('/') + name + QString::fromUtf8(c.moved));
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        EXPECT_EQ(moved.readAll(), QByteArray(c.bytes));
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/") + name))) << "the source stayed";
    }
}

// A folder renamed away and back, over and over, while writes and moves come into it: each one
// is done, or says what happened (404, 409), never 500; every write answered 2xx is found.
TEST_F(WebDavMethods, WritesAndMovesIntoAFolderRenamedAwayAndBackAreAnsweredByWhatHappened)
{
    const QString shelf = path(QStringLiteral("public/shelf"));
    const QString away = path(QStringLiteral("public/shelf-away"));
    constexpr int kRounds = 80;
    for (int i = 0; i < kRounds; ++i)
        write(QStringLiteral("public/shelf/a-%1.txt").arg(i), "a");
    std::atomic<bool> done{false};
    std::thread renamer([&] {
        const QByteArray here = QFile::encodeName(shelf);
        const QByteArray there = QFile::encodeName(away);
        while (!done) {
            if (::rename(here.constData(), there.constData()) == 0)
                ::rename(there.constData(), here.constData());
        }
    });
    QVector<int> putAnswers, moveAnswers;
    QStringList written;
    for (int i = 0; i < kRounds; ++i) {
        const QByteArray name = "f-" + QByteArray::number(i) + ".txt";
        const Reply put = call("PUT", "/dav/public/shelf/" + name, Admin, QByteArray(), QByteArray(2048, 'w') + name);
        putAnswers.append(put.status);
        if (put.status == 201 || put.status == 204)
            written.append(QString::fromLatin1(name));
        const QByteArray from = "/dav/public/shelf/a-" + QByteArray::number(i) + ".txt";
        moveAnswers.append(call("MOVE", from, Admin, "Destination: /dav/public/shelf/b-" + QByteArray::number(i) + ".txt\r\n").status);
    }
    done = true;
    renamer.join();
    for (int status : putAnswers)
        EXPECT_TRUE(status == 201 || status == 204 || status == 404 || status == 409) << "PUT answered " << status;
    for (int status : moveAnswers)
        EXPECT_TRUE(status == 201 || status == 204 || status == 404 || status == 409) << "MOVE answered " << status;
    for (const QString& name : written) {
        const QByteArray bytes = QByteArray(2048, 'w') + name.toLatin1();
        EXPECT_TRUE(read(QStringLiteral("public/shelf/") + name) == bytes || read(QStringLiteral("public/shelf-away/") + name) == bytes)
            << name.toStdString();
    }
}

// A folder renamed while a PUT's body comes into it: the PUT has nowhere to go, says so (409,
// with a log line) and leaves nothing behind.
TEST_F(WebDavMethods, APutIntoAFolderRenamedUnderItIsAConflict)
{
    write(QStringLiteral("public/moving/keep.txt"), "keep");
    const QByteArray body(256 * 1024, 'b');
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(dav.port()));
    const QByteArray request = requestBytes("PUT", "/dav/public/moving/new.bin", Admin, QByteArray(), body);
    client.send(request.left(request.size() - body.size() / 2));
    // The body has begun to reach its hidden file beside the target.
    const auto hidden = [&] {
        return QDir(path(QStringLiteral("public/moving"))).entryList({QStringLiteral(".*.upload")}, QDir::Files | QDir::Hidden);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !hidden().isEmpty(); }, 10000));
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("public/moving")), path(QStringLiteral("public/moved"))));
    client.send(request.right(body.size() / 2));
    Reply reply;
    ASSERT_TRUE(client.waitClosed());
    httptest::takeReply(client.received(), &reply);
    EXPECT_EQ(reply.status, 409) << reply.body.toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("WebDAV PUT of"))) << log.text().toStdString();
    EXPECT_EQ(QDir(path(QStringLiteral("public/moved"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("keep.txt")});
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/moving"))));
}

} // namespace
