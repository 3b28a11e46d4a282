// The static front end and the static sites: path safety, redirects, content types, inline or
// attachment delivery, index files and listings, over a real socket.
#include "server/http/file_send_session.h"
#include "server/http/http_parser.h"
#include "server/http/static_file_server.h"
#include "server/http/http_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using httptest::Client;
using httptest::Reply;

// One request per connection, the way a static site answers.
class SiteServer : public QObject {
public:
    // Each accepted socket gets its own readyRead handler, which gathers bytes until the parser
    // reports a complete request, passes it to the site handler, answers and closes. Until then
    // nothing is sent.
    explicit SiteServer(const StaticSiteConfig& config) : site_(config)
    {
        // Port 0 lets the system pick a free port, which fetch() reads back with serverPort(), so
        // test runs side by side don't collide.
        listener_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&listener_, &QTcpServer::newConnection, this, [this] {
            // Drains the whole queue, since more than one connection may be waiting by the time
            // the slot runs.
            while (QTcpSocket* socket = listener_.nextPendingConnection()) {
                // The socket is also the context object, so the lambda that captures it is
                // disconnected when the socket is destroyed.
                QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
                    // A request may arrive split over several reads, so each one is appended and
                    // the parse starts again from the first byte.
                    buffers_[socket] += socket->readAll();
                    HttpRequest request;
                    if (parseHttpRequest(buffers_[socket], &request) == HttpParseComplete) {
                        // The map is keyed by pointer. Dropping the entry with the finished
                        // request keeps its bytes from being taken for the start of another one if
                        // a later socket gets the same address.
                        buffers_.remove(socket);
                        sendResponseAndClose(socket, site_.handle(request));
                    }
                });
                // The listener owns its sockets and would keep them until it is destroyed.
                // deleteLater waits for the event loop, because the socket is still emitting its
                // signal here.
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // Opens a new connection for each call, since the server closes after every answer. A HEAD
    // reply announces a length but carries no body, so the client is told which kind to expect.
    Reply fetch(const QByteArray& target, const QByteArray& method = "GET")
    {
        Client client;
        client.connectTo(listener_.serverPort());
        return client.request(httptest::get(target, QByteArray(), method), method == "HEAD");
    }

private:
    StaticFileServer site_;
    QTcpServer listener_;
    QMap<QTcpSocket*, QByteArray> buffers_;
};

// googletest builds a new fixture for each test, so links and folders that one test adds to the
// tree are not seen by the next.
class StaticSiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // The root is a subfolder of the temporary directory, which leaves room for files beside
        // it that are real and readable but must not be served.
        root_ = dir_.filePath(QStringLiteral("site"));
        QDir().mkpath(root_ + "/web/dashboard");
        QDir().mkpath(root_ + "/web/login");
        QDir().mkpath(root_ + "/docs/Sub");
        QDir().mkpath(root_ + "/docs/alpha");
        QDir().mkpath(root_ + "/docs/.hidden-dir");
        QDir().mkpath(root_ + "/noindex");
        ASSERT_TRUE(writeFileBytes(root_ + "/web/dashboard/index.html", "<html>dashboard</html>"));
        ASSERT_TRUE(writeFileBytes(root_ + "/web/login/index.html", "<html>login</html>"));
        ASSERT_TRUE(writeFileBytes(root_ + "/docs/index.html", "<html>docs</html>"));
        ASSERT_TRUE(writeFileBytes(root_ + "/noindex/Zeta.txt", "z"));
        // 1536 bytes are 1.5 * 1024, which the listing has to show as "1.5 KB".
        ASSERT_TRUE(writeFileBytes(root_ + "/noindex/beta.pdf", QByteArray(1536, 'p')));
        // This name needs HTML escaping where it is shown and percent encoding where it is linked,
        // so the listing test can tell the two apart.
        ASSERT_TRUE(writeFileBytes(root_ + "/noindex/a & b <c>.txt", "x"));
        ASSERT_TRUE(writeFileBytes(root_ + "/noindex/.secret", "s"));
        QDir().mkpath(root_ + "/noindex/Folder B");
        QDir().mkpath(root_ + "/noindex/apple");
        // No mkpath above made "files", so this relies on writeFileBytes creating missing parent
        // folders. The last hex escape ends at 'j', which is no hex digit, so the text can follow
        // it directly.
        ASSERT_TRUE(writeFileBytes(root_ + "/files/photo.jpg", "\xff\xd8\xff\xe0jpeg"));
        ASSERT_TRUE(writeFileBytes(root_ + "/files/movie.mp4", "mp4"));
        ASSERT_TRUE(writeFileBytes(root_ + "/files/archive.zip", "PK"));
        // The length is given because the data starts with a zero byte; built from the bare
        // literal, the array would be empty.
        ASSERT_TRUE(writeFileBytes(root_ + "/files/data.unknownext", QByteArray("\x00\x01\x02\x03", 4)));
        ASSERT_TRUE(writeFileBytes(root_ + "/files/app.js", "let a=1;"));
        ASSERT_TRUE(writeFileBytes(root_ + "/files/doc.pdf", "%PDF-1.4"));
        ASSERT_TRUE(writeFileBytes(dir_.filePath("outside.txt"), "secret"));
        // A link inside the root to a file outside it: its path looks harmless as text, so only
        // resolving the link reveals where it leads.
        ASSERT_TRUE(QFile::link(dir_.filePath("outside.txt"), root_ + "/files/escape.txt"));
    }

    StaticSiteConfig appConfig() const { return StaticSiteConfig(root_); }

    // Switches off the front end's redirects and policy headers, leaving a plain site; `listing`
    // decides whether a folder without an index file gives a page or 404.
    StaticSiteConfig siteConfig(bool listing) const
    {
        StaticSiteConfig config(root_);
        config.appRoutes = false;
        config.listDirectories = listing;
        return config;
    }

    QTemporaryDir dir_;
    QString root_;
};

TEST_F(StaticSiteTest, AppRouteRedirectsKeepTheQuery)
{
    SiteServer server(appConfig());
    struct Case {
        QByteArray target;
        const char* location;
    };
    // Short entry paths lead to the folder form of a page and the query is carried over. In the
    // last case %2F stays as sent, neither decoded nor encoded twice, while the raw quotes become
    // %22.
    const Case cases[] = {
        {"/", "/web/dashboard/"},
        {"/index.html", "/web/dashboard/"},
        {"/login", "/web/login/"},
        {"/login/", "/web/login/"},
        {"/login/index.html", "/web/login/"},
        {"/dashboard", "/web/dashboard/"},
        {"/dashboard/index.html", "/web/dashboard/"},
        {"/?x=1", "/web/dashboard/?x=1"},
        {"/login?next=%2Fweb%2F&a=\"b\"", "/web/login/?next=%2Fweb%2F&a=%22b%22"},
    };
    for (const Case& c : cases) {
        const Reply reply = server.fetch(c.target);
        EXPECT_EQ(reply.status, 302) << c.target.constData();
        EXPECT_EQ(reply.header("location"), QString::fromLatin1(c.location)) << c.target.constData();
        EXPECT_EQ(reply.body, "Redirect");
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
}

TEST_F(StaticSiteTest, FrontEndPagesAreServedWithoutCaching)
{
    SiteServer server(appConfig());
    const Reply page = server.fetch("/web/dashboard/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>dashboard</html>");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(page.header("pragma"), "no-cache");
    // The request named a folder, but the disposition names the index file that was actually sent.
    EXPECT_EQ(page.header("content-disposition"), "inline; filename=\"index.html\"; filename*=UTF-8''index.html");

    // With app routes a folder without trailing slash is served directly.
    EXPECT_EQ(server.fetch("/web/login").body, "<html>login</html>");
    const Reply script = server.fetch("/files/app.js");
    EXPECT_EQ(script.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(script.header("content-type"), "application/javascript; charset=utf-8");
    // The no-cache headers go to pages and scripts; an image gets none even with app routes on.
    EXPECT_TRUE(server.fetch("/files/photo.jpg").header("cache-control").isEmpty());
}

// The front end's pages and scripts run only their own scripts and cannot be framed by another
// origin (a custom site is one); a custom site's own pages are its owner's business.
TEST_F(StaticSiteTest, FrontEndAnswersCarryTheirOwnPolicyAndCustomSitesNone)
{
    SiteServer app(appConfig());
    for (const QByteArray target : {"/web/dashboard/", "/web/dashboard/", "/files/app.js", "/files/photo.jpg"}) {
        const Reply reply = app.fetch(target); // the second page fetch is the answer kept in memory
        EXPECT_EQ(reply.status, 200) << target.constData();
        const QString policy = reply.header("content-security-policy");
        // The semicolon belongs to the check: it proves that 'self' ends the directive and no
        // further script source follows it.
        EXPECT_TRUE(policy.contains("script-src 'self';")) << target.constData() << " " << policy.toStdString();
        EXPECT_TRUE(policy.contains("frame-ancestors 'self'")) << target.constData();
        EXPECT_FALSE(policy.contains("unsafe")) << target.constData();
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << target.constData();
        EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN") << target.constData();
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << target.constData();
    }
    SiteServer site(siteConfig(false));
    const Reply page = site.fetch("/docs/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.header("content-security-policy").isEmpty());
    EXPECT_TRUE(page.header("x-frame-options").isEmpty());
}

TEST_F(StaticSiteTest, UnsafePathsAreRefused)
{
    SiteServer server(appConfig());
    // "/a/../b" would stay inside the root and is still refused, so a ".." segment is enough by
    // itself. The encoded forms show that the check runs on the decoded path, and the double
    // slashes that what follows the first slash may not be absolute.
    for (const QByteArray& target : {QByteArray("/a/../b"), QByteArray("/%2e%2e/outside.txt"), QByteArray("/files/%2E%2E%2Foutside.txt"),
                                    QByteArray("//etc/passwd"), QByteArray("/%2Fetc/passwd"), QByteArray("/files/escape.txt"),
                                    QByteArray("/..")}) {
        const Reply reply = server.fetch(target);
        EXPECT_EQ(reply.status, 400) << target.constData();
        EXPECT_EQ(reply.body, "{\"error\":\"unsafe_path\",\"ok\":false}") << target.constData();
    }
}

TEST_F(StaticSiteTest, NulInThePathFindsNothing)
{
    SiteServer server(appConfig());
    // Taken as a C string, "photo.jpg\0.zip" would end at the zero byte and name a file that
    // exists. The 404 shows that the path is not cut short there.
    for (const QByteArray& target : {QByteArray("/files/photo.jpg%00.zip"), QByteArray("/files%00/photo.jpg"),
                                    QByteArray("/web/dashboard/%00")}) {
        const Reply reply = server.fetch(target);
        EXPECT_EQ(reply.status, 404) << target.constData();
        EXPECT_EQ(reply.body, "{\"error\":\"not_found\",\"ok\":false}") << target.constData();
    }
}

TEST(ShippedFrontEnd, EntryRedirectsLeadToPages)
{
    // Uses the web root set at build time instead of the fixture's tree, so a redirect to a page
    // that is absent from the real front end fails here.
    SiteServer server(StaticSiteConfig(QStringLiteral(KOVA_WEB_ROOT)));
    for (const QByteArray& entry : {QByteArray("/"), QByteArray("/login"), QByteArray("/dashboard")}) {
        const Reply redirect = server.fetch(entry);
        ASSERT_EQ(redirect.status, 302) << entry.constData();
        const Reply page = server.fetch(redirect.header("location").toUtf8());
        EXPECT_EQ(page.status, 200) << entry.constData();
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << entry.constData();
    }
}

TEST_F(StaticSiteTest, LinksInsideTheTreeAreFollowedLinksOutAreNot)
{
    ASSERT_TRUE(QFile::link(root_ + "/files", root_ + "/alias"));
    // This link leads to the parent of the root, so everything reached through it lies outside,
    // the linked folder itself included.
    ASSERT_TRUE(QFile::link(dir_.path(), root_ + "/up"));
    QDir().mkpath(root_ + "/linked-index");
    // The folder is inside the root and only its index file leads out, so the check must also
    // cover the file chosen for a folder request.
    ASSERT_TRUE(QFile::link(dir_.filePath("outside.txt"), root_ + "/linked-index/index.html"));
    SiteServer server(siteConfig(false));
    EXPECT_EQ(server.fetch("/alias/doc.pdf").body, "%PDF-1.4");
    // A missing file behind a permitted link is plainly not found; 400 is kept for paths that
    // leave the tree.
    EXPECT_EQ(server.fetch("/alias/missing.pdf").status, 404);
    for (const QByteArray& target : {QByteArray("/up/outside.txt"), QByteArray("/linked-index/"), QByteArray("/up/")}) {
        const Reply reply = server.fetch(target);
        EXPECT_EQ(reply.status, 400) << target.constData();
        EXPECT_EQ(reply.body, "{\"error\":\"unsafe_path\",\"ok\":false}") << target.constData();
    }
}

TEST_F(StaticSiteTest, RootIsComparedExactly)
{
    // A sibling whose name only differs in case or by a suffix is outside the root.
    ASSERT_TRUE(writeFileBytes(dir_.filePath("SITE/x.txt"), "other"));
    // ".../site" is a plain string prefix of ".../site-sibling", so a prefix comparison without
    // the separator would let this file through.
    ASSERT_TRUE(writeFileBytes(dir_.filePath("site-sibling/x.txt"), "other"));
    SiteServer server(siteConfig(false));
    // The path is absolute, so the added slash gives a target such as "//tmp/x/SITE/x.txt", whose
    // part after the first slash names the sibling directly.
    const QByteArray base = QDir::cleanPath(dir_.path()).toUtf8();
    EXPECT_EQ(server.fetch("/" + base + "/SITE/x.txt").status, 400);
    EXPECT_EQ(server.fetch("/" + base + "/site-sibling/x.txt").status, 400);
}

TEST_F(StaticSiteTest, InlineOrAttachment)
{
    SiteServer server(appConfig());
    struct Case {
        QByteArray target;
        const char* type;
        const char* disposition;
    };
    // A download parameter asks for an attachment even when empty, unless its value means no. "No"
    // and "%20false%20" show that it is decoded, trimmed and compared ignoring case. The content
    // type stays the same either way.
    const Case cases[] = {
        {"/files/photo.jpg", "image/jpeg", "inline"},
        {"/files/movie.mp4", "video/mp4", "inline"},
        {"/files/doc.pdf", "application/pdf", "inline"},
        {"/files/archive.zip", "application/zip", "attachment"},
        {"/files/data.unknownext", "application/octet-stream", "attachment"},
        {"/files/photo.jpg?download=1", "image/jpeg", "attachment"},
        {"/files/photo.jpg?download=", "image/jpeg", "attachment"},
        {"/files/photo.jpg?download=0", "image/jpeg", "inline"},
        {"/files/photo.jpg?download=No", "image/jpeg", "inline"},
        {"/files/photo.jpg?download=%20false%20", "image/jpeg", "inline"},
        {"/files/photo.jpg?download=yes", "image/jpeg", "attachment"},
    };
    for (const Case& c : cases) {
        const Reply reply = server.fetch(c.target);
        EXPECT_EQ(reply.status, 200) << c.target.constData();
        EXPECT_EQ(reply.header("content-type"), QString::fromLatin1(c.type)) << c.target.constData();
        EXPECT_TRUE(reply.header("content-disposition").startsWith(QString::fromLatin1(c.disposition) + ";"))
            << c.target.constData() << " " << reply.header("content-disposition").toStdString();
    }
}

TEST_F(StaticSiteTest, OnlyGetAndHead)
{
    SiteServer server(appConfig());
    for (const QByteArray& method : {QByteArray("PUT"), QByteArray("OPTIONS"), QByteArray("POST"), QByteArray("BREW")}) {
        const Reply reply = server.fetch("/files/photo.jpg", method);
        EXPECT_EQ(reply.status, 405) << method.constData();
        EXPECT_EQ(reply.header("allow"), "GET, HEAD, OPTIONS");
        EXPECT_EQ(reply.body, "Method Not Allowed");
    }
    const Reply head = server.fetch("/files/doc.pdf", "HEAD");
    EXPECT_EQ(head.status, 200);
    // "%PDF-1.4" is 8 bytes long: HEAD announces the size GET would send.
    EXPECT_EQ(head.header("content-length"), "8");
    EXPECT_EQ(server.fetch("/files/missing.txt").status, 404);
}

TEST_F(StaticSiteTest, FoldersWithoutAppRoutes)
{
    SiteServer server(siteConfig(false));
    // Without the trailing slash, a browser would resolve the page's relative links against the
    // parent folder, hence the redirect, which keeps the query.
    const Reply redirect = server.fetch("/docs?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("location"), "/docs/?x=1");
    const Reply encoded = server.fetch("/no%20index");
    EXPECT_EQ(encoded.status, 404) << "missing folder";
    // The folder is made while the server is already running, so folders must be looked up when
    // the request comes. The space must be encoded again in the Location.
    ASSERT_TRUE(QDir().mkpath(root_ + "/has space"));
    EXPECT_EQ(server.fetch("/has%20space").header("location"), "/has%20space/");

    const Reply index = server.fetch("/docs/");
    EXPECT_EQ(index.body, "<html>docs</html>");
    EXPECT_EQ(index.header("cache-control"), "no-cache, no-store, must-revalidate");
    // Without listing, a folder without index file is not found.
    EXPECT_EQ(server.fetch("/noindex/").status, 404);
    // Pages outside index files keep their cache headers off without app routes.
    EXPECT_TRUE(server.fetch("/files/app.js").header("cache-control").isEmpty());
}

TEST_F(StaticSiteTest, Listing)
{
    SiteServer server(siteConfig(true));
    const Reply reply = server.fetch("/noindex/");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    const QString page = QString::fromUtf8(reply.body);
    EXPECT_TRUE(page.startsWith("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"));
    EXPECT_TRUE(page.contains("<title>Index of /noindex/</title>"));
    EXPECT_TRUE(page.contains("<th>名称</th><th>大小</th><th>修改时间</th><th></th></tr></thead><tbody>"));
    EXPECT_TRUE(page.contains("<tr><td><a href=\"/\">../</a></td><td class=\"muted\">—</td><td class=\"muted\">—</td><td></td></tr>"));
    EXPECT_FALSE(page.contains(".secret"));
    EXPECT_TRUE(page.endsWith("</tbody></table></body></html>"));

    // Folders first, then names ignoring case.
    const int apple = page.indexOf("apple/</a>");
    const int folderB = page.indexOf("Folder B/</a>");
    const int amp = page.indexOf("a &amp; b &lt;c&gt;.txt</a>");
    const int beta = page.indexOf("beta.pdf</a>");
    const int zeta = page.indexOf("Zeta.txt</a>");
    // indexOf gives -1 for a missing name. With the first position above 0 and each later one
    // greater, the chain also proves that all five entries are present. Bytewise order would put
    // "Zeta.txt" before "beta.pdf".
    EXPECT_TRUE(apple > 0 && apple < folderB && folderB < amp && amp < beta && beta < zeta) << page.toStdString();

    // The expected time is read from the file itself and cut to minutes, so the check doesn't
    // depend on when the test runs.
    const QString modified =
        QFileInfo(root_ + "/noindex/beta.pdf").lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    EXPECT_TRUE(page.contains(QStringLiteral("<tr><td><a href=\"/noindex/beta.pdf\">beta.pdf</a></td><td class=\"muted\">1.5 KB</td>"
                                             "<td class=\"muted\">%1</td><td><a class=\"dl\" href=\"/noindex/beta.pdf?download=1\">下载</a></td></tr>")
                                  .arg(modified)));
    EXPECT_TRUE(page.contains("<a href=\"/noindex/a%20%26%20b%20%3Cc%3E.txt\">"));
    EXPECT_TRUE(page.contains("<tr><td><a href=\"/noindex/Folder%20B/\">Folder B/</a></td><td class=\"muted\">—</td>"));

    const Reply root = server.fetch("/");
    EXPECT_EQ(root.status, 200);
    // The root has no parent to offer, so its listing leaves out the "../" row.
    EXPECT_FALSE(root.body.contains("../</a>"));

    const Reply head = server.fetch("/noindex/", "HEAD");
    EXPECT_EQ(head.status, 200);
    // The length for HEAD must match the page that GET rendered, counted in bytes, not characters:
    // the page holds Chinese text.
    EXPECT_EQ(head.header("content-length").toInt(), reply.body.size());
}

TEST(StaticFileServerPieces, ContentTypes)
{
    const QMap<QString, QString> types = {
        {"a.html", "text/html; charset=utf-8"}, {"A.HTM", "text/html; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"}, {"m.mjs", "application/javascript; charset=utf-8"},
        {"d.json", "application/json; charset=utf-8"}, {"i.svg", "image/svg+xml"},
        {"r.log", "text/plain; charset=utf-8"}, {"w.wasm", "application/wasm"}, {"f.woff2", "font/woff2"},
        {"f.woff", "font/woff"}, {"v.m4v", "video/mp4"}, {"v.webm", "video/webm"}, {"v.mkv", "video/x-matroska"},
        {"a.mp3", "audio/mpeg"}, {"x.7z", "application/x-7z-compressed"}, {"p.png", "image/png"},
        {"no-suffix-at-all", "application/octet-stream"},
    };
    // The files don't exist, so the type has to come from the name alone. "A.HTM" shows that the
    // case of the suffix doesn't matter.
    for (auto it = types.begin(); it != types.end(); ++it)
        EXPECT_EQ(StaticFileServer::mimeTypeFor("/nonexistent/" + it.key()), it.value()) << it.key().toStdString();
}

TEST(StaticFileServerPieces, SizesEscapesAndLinks)
{
    EXPECT_EQ(formatSize(0), "0 B");
    EXPECT_EQ(formatSize(1023), "1023 B");
    EXPECT_EQ(formatSize(1024), "1.0 KB");
    EXPECT_EQ(formatSize(1572864), "1.5 MB");
    // One byte short of 1 GB. The unit is chosen before rounding: 1073741823 / 1048576 is just
    // under 1024, so it stays in MB and one decimal rounds it up to 1024.0.
    EXPECT_EQ(formatSize(1073741823), "1024.0 MB");
    // 2^31 is one more than a 32-bit int can hold, so the size has to be passed in a wider type.
    EXPECT_EQ(formatSize(2147483648LL), "2.0 GB");
    // An existing "&amp;" is escaped again, so the input is always taken as plain text. The
    // apostrophe stays as it is, so escaped values belong in double-quoted attributes.
    EXPECT_EQ(htmlEscape("<a href=\"x\">&amp;'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");
    // The folder comes without a trailing slash and the link adds one. Its slashes stay as
    // separators, while "&" and the two UTF-8 bytes of "é" are encoded.
    EXPECT_EQ(StaticFileServer::entryHref("/a b", "c d&é", false), "/a%20b/c%20d%26%C3%A9");
    // A kept byte of a name that is not UTF-8 goes out as itself, in the folder as in the name.
    EXPECT_EQ(StaticFileServer::entryHref(QStringLiteral("/d") + QChar(0xdcfc) + QStringLiteral("/"),
                                          QStringLiteral("caf") + QChar(0xdce9) + QStringLiteral(".txt"), false),
              "/d%FC/caf%E9.txt");
    // These four marks are unreserved in URLs and stay unencoded; the true flag marks a folder,
    // which gets a closing slash.
    EXPECT_EQ(StaticFileServer::entryHref("/x/", "-._~", true), "/x/-._~/");
}

} // namespace
