// The file endpoints through the router, over real files: parameters, answers, limits and
// the name index hearing of every change.
#include "storage_endpoint_fixture.h"

#include "server/http/file_response.h"
#include "server/api/storage_endpoints.h"

#include <QImage>
#include <QTest>

using namespace storagetest;

namespace {

// Sends requests to the router inside the test process and compares the answers with the real
// files below the user's home. The fixture's helpers build a request and hand back a finished
// answer; where a test calls the router itself, it passes the result through settle if the work
// may still be pending. Changes reach the name index some time after the answer, so searches are
// repeated until the path turns up or the time is over. Error cases stand in tables of endpoint,
// input and expected code, which are the place to add another.
constexpr int kIndexWaitMs = 10000;

class FilesEndpointsTest : public StorageEndpointFixture {
protected:
    // Keeps the order of the answer and one element per item, so the size is the length of the
    // page.
    QJsonArray itemNames(const HttpResponse& answer)
    {
        QJsonArray names;
        for (const QJsonValue& item : bodyObject(answer).value(QStringLiteral("items")).toArray())
            names.append(item.toObject().value(QStringLiteral("name")));
        return names;
    }

    // Asks the search endpoint again and again until an item has exactly this path. A hit on the
    // same text under another path does not count. Returns false once the wait runs out.
    bool searchFinds(const QString& text, const QString& path)
    {
        // Events are handled between the tries, so work that depends on this thread's event loop
        // can go on while the test waits.
        return QTest::qWaitFor(
            [&] {
                const QJsonArray items =
                    bodyObject(get(QStringLiteral("/api/files/search"), user_, query({{"q", text}})))
                        .value(QStringLiteral("items"))
                        .toArray();
                for (const QJsonValue& item : items) {
                    if (item.toObject().value(QStringLiteral("path")).toString() == path)
                        return true;
                }
                return false;
            },
            kIndexWaitMs);
    }
};

TEST_F(FilesEndpointsTest, EveryFileEndpointAsksForASession)
{
    const char* paths[] = {"/api/files/list",     "/api/files/search", "/api/files/mkdir",  "/api/files/upload",
                           "/api/files/download", "/api/files/raw",    "/api/files/thumb",  "/api/files/delete",
                           "/api/files/rename",   "/api/files/copy"};
    for (const char* path : paths) {
        // One method and an empty object serve for every path. The refusal must come before
        // parameters are looked at: the same empty object sent to delete with a valid session is
        // answered with path_required.
        const HttpResponse answer = run(QStringLiteral("POST"), QLatin1String(path), "{}", QStringLiteral("no-such-token"));
        EXPECT_EQ(answer.status, 401) << path;
        // Compared byte for byte. QJsonObject writes its keys in sorted order, which puts error
        // before ok.
        EXPECT_EQ(answer.body, QByteArray("{\"error\":\"unauthorized\",\"ok\":false}")) << path;
    }
}

TEST_F(FilesEndpointsTest, ListDefaultsToHomeAndPagesTheItems)
{
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        ASSERT_TRUE(writeFileBytes(userHome() + QLatin1Char('/') + QLatin1String(name), "x"));

    const QJsonObject whole = bodyObject(get(QStringLiteral("/api/files/list"), user_));
    EXPECT_EQ(whole.value(QStringLiteral("path")), QStringLiteral("/home"));
    EXPECT_EQ(whole.value(QStringLiteral("items")).toArray().size(), 3);
    EXPECT_EQ(whole.value(QStringLiteral("itemsTotal")), 3);
    // Without a limit in the request, the answer reports the number of items as the limit.
    EXPECT_EQ(whole.value(QStringLiteral("limit")), 3);
    EXPECT_EQ(whole.value(QStringLiteral("offset")), 0);

    // Skips one of the three files and takes one. The total still counts all three, while limit
    // now repeats what was asked for.
    const HttpResponse page = get(QStringLiteral("/api/files/list"), user_,
                                  query({{"path", "/home/"}, {"offset", "1"}, {"limit", "1"}}));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(bodyObject(page).value(QStringLiteral("path")), QStringLiteral("/home/")); // as asked, not normalised
    EXPECT_EQ(itemNames(page).size(), 1);
    EXPECT_EQ(bodyObject(page).value(QStringLiteral("itemsTotal")), 3);
    EXPECT_EQ(bodyObject(page).value(QStringLiteral("limit")), 1);

    // An empty path is the file service's to read: "/home" for an ordinary user.
    const QJsonObject empty = bodyObject(get(QStringLiteral("/api/files/list"), user_, query({{"path", ""}})));
    // The path comes back empty as it was sent, though the total of 3 shows that the home was
    // listed.
    EXPECT_EQ(empty.value(QStringLiteral("path")), QString(""));
    EXPECT_EQ(empty.value(QStringLiteral("itemsTotal")), 3);
}

TEST_F(FilesEndpointsTest, DeepSizesOnlyForTheExactFlagOne)
{
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/folder/inner.bin"), QByteArray(1000, 'z')));
    // The folder is the only entry in the home, so the first item is the one meant. An empty
    // listing would read as size 0 too, so it is the 1000 expected below that proves the folder is
    // seen.
    auto folderSize = [this](const char* flag) {
        const QJsonArray items = bodyObject(get(QStringLiteral("/api/files/list"), user_, query({{"deepSize", flag}})))
                                     .value(QStringLiteral("items"))
                                     .toArray();
        return items.first().toObject().value(QStringLiteral("size")).toDouble();
    };
    EXPECT_EQ(folderSize("1"), 1000);
    // Any other spelling of yes is no error: the folder is listed with size 0, its content left
    // uncounted.
    EXPECT_EQ(folderSize("true"), 0);
}

TEST_F(FilesEndpointsTest, ListAndRawErrorsCarryTheResolverCodes)
{
    // The first two paths differ in kind: one root does not exist at all, the other exists but is
    // closed to an ordinary user. A path with ".." is refused for its form. For a missing file,
    // download reports read_failed and not the not_found that a missing folder gets from list.
    struct Case {
        const char* endpoint;
        const char* path;
        const char* error;
    } cases[] = {
        {"/api/files/list", "/nowhere", "unknown_root"},
        {"/api/files/list", "/all", "forbidden"},
        {"/api/files/list", "/home/missing-folder", "not_found"},
        {"/api/files/raw", "/home/../x", "unsafe_path"},
        {"/api/files/download", "/home/missing.txt", "read_failed"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = get(QLatin1String(c.endpoint), user_, query({{"path", c.path}}));
        EXPECT_EQ(answer.status, 400) << c.endpoint << ' ' << c.path;
        EXPECT_EQ(bodyObject(answer).value(QStringLiteral("error")), QLatin1String(c.error)) << c.endpoint << ' ' << c.path;
    }
}

TEST_F(FilesEndpointsTest, MkdirUploadRenameCopyAndDeleteReachTheIndex)
{
    // The steps build on one another: the folder made here takes the upload, the upload is
    // renamed, the renamed file is copied and the copy is deleted. Moving one step breaks those
    // after it.
    EXPECT_EQ(post(QStringLiteral("/api/files/mkdir"), {{"path", "/home/docs"}}, user_).body, QByteArray("{\"ok\":true}"));
    EXPECT_TRUE(QFileInfo(userHome() + QStringLiteral("/docs")).isDir());
    EXPECT_TRUE(searchFinds(QStringLiteral("docs"), QStringLiteral("/home/docs")));

    // The decoder passes over the line feed and the "!". What remains is aGVs for "hel" and bG8=
    // for "lo", five bytes together.
    const HttpResponse upload = post(QStringLiteral("/api/files/upload"),
                                     {{"path", "/home/docs/note.txt"}, {"contentBase64", "aGVs\nbG8=!"}}, user_);
    EXPECT_EQ(upload.body, QByteArray("{\"ok\":true,\"size\":5}"));
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/docs/note.txt")), QByteArray("hello"));
    EXPECT_TRUE(searchFinds(QStringLiteral("note"), QStringLiteral("/home/docs/note.txt")));

    // The answer names the paths as sent, whatever form the file service reads them in.
    const HttpResponse renamed =
        post(QStringLiteral("/api/files/rename"), {{"from", "home/docs/note.txt"}, {"to", "/home/docs/memo.txt"}}, user_);
    EXPECT_EQ(renamed.status, 200);
    // Compared as objects, so the order of the keys plays no part.
    EXPECT_EQ(bodyObject(renamed),
              (QJsonObject{{"ok", true}, {"from", "home/docs/note.txt"}, {"to", "/home/docs/memo.txt"}}));
    EXPECT_TRUE(searchFinds(QStringLiteral("memo"), QStringLiteral("/home/docs/memo.txt")));

    const HttpResponse copied =
        post(QStringLiteral("/api/files/copy"), {{"from", "/home/docs/memo.txt"}, {"to", "/home/copy.txt"}}, user_);
    EXPECT_EQ(bodyObject(copied), (QJsonObject{{"ok", true}, {"from", "/home/docs/memo.txt"}, {"to", "/home/copy.txt"}}));
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/copy.txt")), QByteArray("hello"));
    EXPECT_TRUE(searchFinds(QStringLiteral("copy"), QStringLiteral("/home/copy.txt")));

    // A trailing blank is part of the name: it names another file, never this one.
    EXPECT_EQ(post(QStringLiteral("/api/files/delete"), {{"path", "/home/copy.txt "}}, user_).body,
              QByteArray("{\"error\":\"not_found\",\"ok\":false}"));
    EXPECT_TRUE(QFileInfo::exists(userHome() + QStringLiteral("/copy.txt")));
    EXPECT_EQ(post(QStringLiteral("/api/files/delete"), {{"path", "/home/copy.txt"}}, user_).body, QByteArray("{\"ok\":true}"));
    EXPECT_FALSE(QFileInfo::exists(userHome() + QStringLiteral("/copy.txt")));
    const QJsonArray trash = bodyObject(get(QStringLiteral("/api/trash"), user_)).value(QStringLiteral("items")).toArray();
    // Exactly one entry: neither the rename nor the refused delete may leave anything in the
    // trash. The entry carries the bare name without its folder.
    ASSERT_EQ(trash.size(), 1);
    EXPECT_EQ(trash.first().toObject().value(QStringLiteral("name")), QStringLiteral("copy.txt"));
}

TEST_F(FilesEndpointsTest, ValidationAndOperationErrors)
{
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/a.txt"), "a"));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/b.txt"), "b"));
    ASSERT_TRUE(QDir().mkpath(userHome() + QStringLiteral("/docs")));
    // One byte past what a file system takes, on every road that makes a name.
    const QString tooLong = QStringLiteral("/home/") + QString(252, QLatin1Char('n')) + QStringLiteral(".txt");
    // The cases share a.txt, b.txt and docs and run in order. Each one must be refused without
    // changing anything, since later cases rely on those entries. An empty "to" counts as a
    // missing one.
    struct Case {
        const char* endpoint;
        QJsonObject body;
        const char* error;
    } cases[] = {
        {"/api/files/upload", {{"path", tooLong}, {"contentBase64", "aGk="}}, "name_too_long"},
        {"/api/files/rename", {{"from", "/home/a.txt"}, {"to", tooLong}}, "name_too_long"},
        {"/api/files/copy", {{"from", "/home/a.txt"}, {"to", tooLong}}, "name_too_long"},
        {"/api/files/mkdir", {{"path", tooLong}}, "name_too_long"},
        // A folder already there, or a file where it would go, was not created.
        {"/api/files/mkdir", {{"path", "/home/docs"}}, "target_exists"},
        {"/api/files/mkdir", {{"path", "/home/a.txt"}}, "target_exists"},
        {"/api/files/upload", {{"contentBase64", "aGk="}}, "path_required"},
        {"/api/files/delete", {}, "path_required"},
        {"/api/files/delete", {{"path", "/home/gone.txt"}}, "not_found"},
        {"/api/files/rename", {{"from", "/home/a.txt"}}, "from_to_required"},
        {"/api/files/rename", {{"to", "/home/a.txt"}}, "from_to_required"},
        {"/api/files/rename", {{"from", "/home/a.txt"}, {"to", "/home/b.txt"}}, "target_exists"},
        {"/api/files/copy", {{"from", "/home/a.txt"}, {"to", ""}}, "from_to_required"},
        {"/api/files/copy", {{"from", "/home/gone.txt"}, {"to", "/home/c.txt"}}, "not_found"},
        {"/api/files/mkdir", {{"path", "/nowhere/x"}}, "unknown_root"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = post(QLatin1String(c.endpoint), c.body, user_);
        EXPECT_EQ(answer.status, 400) << c.endpoint << ' ' << compact(c.body).toStdString();
        // The request body is printed with a failure, because several cases share an endpoint and
        // differ only there.
        EXPECT_EQ(bodyObject(answer).value(QStringLiteral("error")), QLatin1String(c.error))
            << c.endpoint << ' ' << compact(c.body).toStdString();
    }
    // The refused rename onto b.txt must not have replaced its content.
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/b.txt")), QByteArray("b"));
    // A body that is not a JSON object, or none at all, reads as an empty object: no path.
    for (const QByteArray body : {QByteArray("not json"), QByteArray()}) {
        EXPECT_EQ(bodyObject(run(QStringLiteral("POST"), QStringLiteral("/api/files/delete"), body, user_))
                      .value(QStringLiteral("error")),
                  QStringLiteral("path_required"));
    }
}

TEST_F(FilesEndpointsTest, UploadTargetsAndForms)
{
    // JSON without a path of its own: the query's path is the target; no content is an empty file.
    HttpRequest json = makeRequest(QStringLiteral("POST"), QStringLiteral("/api/files/upload"), "{\"contentBase64\":\"\"}",
                                   user_, query({{"path", "/home/empty.bin"}}));
    // The content type decides how the body is read: as JSON with base64 inside, or as the bytes
    // of the file itself.
    json.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    // The router may hand back an answer whose work is still to be done; settle brings it to its
    // end, so the file can be checked afterwards.
    EXPECT_EQ(settle(ApiRouter::route(&app_, json)).body, QByteArray("{\"ok\":true,\"size\":0}"));
    EXPECT_TRUE(QFileInfo(userHome() + QStringLiteral("/empty.bin")).isFile());
    EXPECT_EQ(QFileInfo(userHome() + QStringLiteral("/empty.bin")).size(), 0);

    // A raw body the server left to the router is written as it is.
    HttpRequest raw = makeRequest(QStringLiteral("POST"), QStringLiteral("/api/files/upload"), QByteArray("\x00\x01raw", 5),
                                  user_, query({{"path", "/home/raw.bin"}}));
    raw.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(settle(ApiRouter::route(&app_, raw)).body, QByteArray("{\"ok\":true,\"size\":5}"));
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/raw.bin")), QByteArray("\x00\x01raw", 5));

    // Octet-stream is raw even when its parameters mention JSON.
    HttpRequest named = makeRequest(QStringLiteral("POST"), QStringLiteral("/api/files/upload"), QByteArray("{\"a\":1}"),
                                    user_, query({{"path", "/home/named.json"}}));
    named.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/octet-stream; name=named.json"));
    // The seven bytes are the body itself. Read as JSON, it would have had no contentBase64 to
    // decode.
    EXPECT_EQ(settle(ApiRouter::route(&app_, named)).body, QByteArray("{\"ok\":true,\"size\":7}"));
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/named.json")), QByteArray("{\"a\":1}"));

    // An upload replaces what was there.
    EXPECT_EQ(post(QStringLiteral("/api/files/upload"), {{"path", "/home/raw.bin"}, {"contentBase64", "bmV3"}}, user_).status, 200);
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/raw.bin")), QByteArray("new"));
}

TEST_F(FilesEndpointsTest, Base64DownloadUpToTwelveMebibytes)
{
    QByteArray bytes(12582912, '\0');
    // i * 7 alone repeats every 256 bytes; the shifted part adds one for each further KiB. Byte 0
    // is 0 and byte 1024 is 1, so a block lost or moved within the file changes the result.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + (i >> 10));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/limit.bin"), bytes));
    const QJsonObject answer =
        bodyObject(get(QStringLiteral("/api/files/download"), user_, query({{"path", "/home/limit.bin"}})));
    EXPECT_EQ(answer.value(QStringLiteral("ok")), true);
    EXPECT_EQ(answer.value(QStringLiteral("path")), QStringLiteral("/home/limit.bin"));
    EXPECT_EQ(answer.value(QStringLiteral("size")), 12582912);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(QByteArray::fromBase64(answer.value(QStringLiteral("contentBase64")).toString().toLatin1()) == bytes);

    // 12582912 is 12 * 1024 * 1024 and is still accepted. This file has one byte more and is
    // refused with a code that points to the raw endpoint.
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/over.bin"), bytes + "!"));
    const HttpResponse over = get(QStringLiteral("/api/files/download"), user_, query({{"path", "/home/over.bin"}}));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(bodyObject(over).value(QStringLiteral("error")), QStringLiteral("too_large_use_raw"));
}

TEST_F(FilesEndpointsTest, RawFilesGoOutByReferenceWithTheirMediaType)
{
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/DATA.JSON"), "0123456789"));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/blob"), "abc"));

    HttpRequest ranged = makeRequest(QStringLiteral("GET"), QStringLiteral("/api/files/raw"), QByteArray(), user_,
                                     query({{"path", "/home/DATA.JSON"}}));
    ranged.headers.insert(QStringLiteral("range"), QStringLiteral("bytes=2-5"));
    // The answer is looked at as the router returns it: it names the file and the part to send
    // instead of carrying the bytes.
    const HttpResponse answer = ApiRouter::route(&app_, ranged);
    EXPECT_EQ(answer.status, 206);
    // The ending is matched whatever its case, and JSON goes out as plain text.
    EXPECT_EQ(answer.contentType, QStringLiteral("text/plain; charset=utf-8"));
    EXPECT_EQ(answer.filePath, userHome() + QStringLiteral("/DATA.JSON"));
    // Both ends of a byte range are included, so 2-5 starts at offset 2 and is 5 - 2 + 1 = 4 bytes
    // long.
    EXPECT_EQ(answer.fileOffset, 2);
    EXPECT_EQ(answer.fileLength, 4);
    EXPECT_EQ(answer.headers.value(QStringLiteral("Content-Disposition")), QStringLiteral("inline; filename=\"DATA.JSON\"; filename*=UTF-8''DATA.JSON"));

    EXPECT_EQ(get(QStringLiteral("/api/files/raw"), user_, query({{"path", "/home/blob"}})).contentType,
              QStringLiteral("application/octet-stream"));
    // A missing file is a 404 here, whereas the base64 download answers 400 for it.
    EXPECT_EQ(get(QStringLiteral("/api/files/raw"), user_, query({{"path", "/home/none.txt"}})).status, 404);
}

// A stored file never runs script in the service's origin: every raw answer is sandboxed, and
// a type that can hold script goes as an attachment, as does anything asked for as a download.
TEST_F(FilesEndpointsTest, RawAnswersAreSandboxedAndScriptTypesNeverInline)
{
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/a.svg"), svg));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/b.SVG"), svg));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/c.png"), "png"));
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/d.html"), "<script>alert(1)</script>"));
    // A null download leaves the parameter out of the request. The c.png rows show that "0" acts
    // like no parameter and "1" turns the same picture into an attachment. The b.SVG row keeps the
    // rule from depending on the case of the ending.
    struct Case {
        const char* path;
        const char* download;
        const char* disposition;
    } cases[] = {
        {"/home/a.svg", nullptr, "attachment"}, {"/home/b.SVG", nullptr, "attachment"},
        {"/home/c.png", nullptr, "inline"},     {"/home/c.png", "1", "attachment"},
        {"/home/c.png", "0", "inline"},         {"/home/d.html", nullptr, "inline"}, // octet-stream: never shown
    };
    for (const Case& c : cases) {
        QList<QPair<QString, QString>> items{{QStringLiteral("path"), QString::fromUtf8(c.path)}};
        if (c.download)
            items.append({QStringLiteral("download"), QString::fromLatin1(c.download)});
        const HttpResponse answer = get(QStringLiteral("/api/files/raw"), user_, query(items));
        // Stops at the first failure, as the headers of an error answer say nothing about how the
        // file would be sent.
        ASSERT_EQ(answer.status, 200) << c.path;
        // The whole policy is compared, so any change to it, even in the order of its parts, has
        // to be made here as well.
        EXPECT_EQ(answer.headers.value(QStringLiteral("Content-Security-Policy")),
                  QStringLiteral("sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'"))
            << c.path;
        EXPECT_EQ(answer.headers.value(QStringLiteral("X-Content-Type-Options")), QStringLiteral("nosniff")) << c.path;
        // Only the part before the first semicolon counts here, "inline" in an answer such as
        // inline; filename="c.png". The file name part is checked in other tests.
        EXPECT_EQ(answer.headers.value(QStringLiteral("Content-Disposition")).section(QLatin1Char(';'), 0, 0),
                  QLatin1String(c.disposition)) << c.path << " download=" << (c.download ? c.download : "-");
    }
}

// Needs neither service nor files, as the type comes from the name alone. Upper and lower case are
// treated alike. Text formats, JSON and XML among them, share one plain text type with UTF-8. An
// ending not in the list, such as heic, gets the same general type as a name without one.
TEST(MediaContentTypeTest, EndingsInTableOrder)
{
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/b.MP4", "video/mp4"},        {"x.m4v", "video/mp4"},           {"x.mkv", "video/x-matroska"},
        {"x.webm", "video/webm"},         {"x.mov", "video/quicktime"},     {"x.avi", "video/x-msvideo"},
        {"x.3gp", "video/3gpp"},          {"x.mp3", "audio/mpeg"},          {"x.m4a", "audio/mp4"},
        {"x.aac", "audio/aac"},           {"x.flac", "audio/flac"},         {"x.wav", "audio/wav"},
        {"x.ogg", "audio/ogg"},           {"x.oga", "audio/ogg"},           {"x.opus", "audio/opus"},
        {"x.png", "image/png"},           {"x.jpg", "image/jpeg"},          {"x.JPEG", "image/jpeg"},
        {"x.gif", "image/gif"},           {"x.webp", "image/webp"},         {"x.bmp", "image/bmp"},
        {"x.svg", "image/svg+xml"},       {"x.pdf", "application/pdf"},     {"x.txt", "text/plain; charset=utf-8"},
        {"x.log", "text/plain; charset=utf-8"}, {"x.text", "text/plain; charset=utf-8"},
        {"x.md", "text/plain; charset=utf-8"},  {"x.csv", "text/plain; charset=utf-8"},
        {"x.json", "text/plain; charset=utf-8"}, {"x.xml", "text/plain; charset=utf-8"},
        {"x.yml", "text/plain; charset=utf-8"},  {"x.yaml", "text/plain; charset=utf-8"},
        {"x.ini", "text/plain; charset=utf-8"},  {"x.conf", "text/plain; charset=utf-8"},
        {"x.heic", "application/octet-stream"}, {"noending", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mediaContentType(QLatin1String(c.path)), QLatin1String(c.type)) << c.path;
}

TEST_F(FilesEndpointsTest, ThumbnailNamesThePictureItselfCleanedLikeEveryFileAnswer)
{
    // '"', CR and LF are legal in a Linux file name; none of them may reach the header line raw.
    const QString name = QStringLiteral("sun\"set\r\nbeach.png");
    // Twice as wide as high and larger than the default size, so the thumbnail has to be scaled
    // down.
    QImage picture(1000, 500, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(QDir().mkpath(userHome()));
    ASSERT_TRUE(picture.save(userHome() + QLatin1Char('/') + name, "PNG"));
    const QString logical = QStringLiteral("/home/") + name;

    // Uses the helper that does not settle the answer, so that the pending state can be checked
    // first. Making the picture is put off and marked for the server's pool.
    const HttpResponse pending = call(QStringLiteral("GET"), QStringLiteral("/api/files/thumb"), QByteArray(), user_,
                                      query({{"path", logical}}));
    ASSERT_TRUE(pending.deferred);
    EXPECT_TRUE(pending.runOnServerPool);
    // Runs the pending work; only now are there a status, headers and picture bytes to check.
    const HttpResponse thumb = settle(pending);
    ASSERT_EQ(thumb.status, 200) << thumb.body.toStdString();
    EXPECT_TRUE(thumb.contentType.startsWith(QLatin1String("image/")));
    EXPECT_EQ(thumb.headers.value(QStringLiteral("Cache-Control")), QStringLiteral("private, max-age=86400"));
    const QString disposition = thumb.headers.value(QStringLiteral("Content-Disposition"));
    // In the plain form the quote is escaped with a backslash, and CR and LF become one underscore
    // each, hence the two in a row. The extended form keeps the true name by percent-encoding:
    // %22, %0D and %0A.
    EXPECT_EQ(disposition, QStringLiteral("inline; filename=\"sun\\\"set__beach.png\"; filename*=UTF-8''sun%22set%0D%0Abeach.png"));
    const HttpResponse raw = get(QStringLiteral("/api/files/raw"), user_, query({{"path", logical}}));
    // Both endpoints must describe the same file with the very same header, so a change to the
    // cleaning of names has to reach both.
    EXPECT_EQ(disposition, raw.headers.value(QStringLiteral("Content-Disposition")));

    QImage image;
    ASSERT_TRUE(image.loadFromData(thumb.body));
    // The longer side is what is limited. With the picture's proportions kept, 1000 by 500 becomes
    // 320 by 160.
    EXPECT_EQ(qMax(image.width(), image.height()), 320); // no max: 320 is asked for

    // No none.png was ever written. For a missing file this endpoint answers 400, unlike raw with
    // its 404.
    const HttpResponse notPicture = get(QStringLiteral("/api/files/thumb"), user_, query({{"path", "/home/none.png"}}));
    EXPECT_EQ(notPicture.status, 400);
}

} // namespace
