// The WebDAV listener: its states and status record, one request per connection and its limits
// (64 MiB, 32 connections, silent connections), "Expect: 100-continue", malformed heads, TLS,
// and a DELETE whose client leaves before the answer.
#include "webdav_fixture.h"

#include "support/program_run.h"
#include "support/small_tmpfs.h"

#include <QTemporaryDir>

#include <list>

namespace {

using namespace davtest;

class WebDavServer : public WebDavFixture {};

// A PUT of exactly `total` bytes, head included.
QByteArray putOfTotalSize(qint64 total, bool expectContinue = false)
{
    const QByteArray auth = "Authorization: " + basic("admin", "maple735") + "\r\n";
    const QByteArray expect = expectContinue ? "Expect: 100-continue\r\n" : "";
    auto head = [&](qint64 length) {
        return "PUT /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n" + auth + expect +
               "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    qint64 length = total - head(0).size();
    while (head(length).size() + length != total)
        length = total - head(length).size();
    return head(length) + QByteArray(int(length), 'b');
}

TEST_F(WebDavServer, StatesMessagesAndStatusRecord)
{
    const quint16 port = dav.port();
    QJsonObject status = dav.statusJson();
    EXPECT_EQ(status.value(QStringLiteral("name")).toString(), QStringLiteral("WebDAV"));
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_FALSE(status.value(QStringLiteral("https")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("forceHttps")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("pathPrefix")).toString(), QStringLiteral("/dav"));
    EXPECT_EQ(status.value(QStringLiteral("shareCount")).toInt(), 4);
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), port);
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(),
              QStringLiteral("listening http://127.0.0.1:%1/dav (4 shares)").arg(port));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("WebDAV listening on http://127.0.0.1:%1/dav (4 shares)").arg(port)));

    // A share list change keeps the listener and rebuilds the message.
    dav.setShares(ShareList{shares.at(2)});
    dav.updateListeningMessage();
    EXPECT_EQ(dav.message(), QStringLiteral("listening http://127.0.0.1:%1/dav (1 shares)").arg(port));

    dav.stop();
    EXPECT_EQ(dav.message(), QStringLiteral("stopped"));
    EXPECT_FALSE(dav.statusJson().value(QStringLiteral("running")).toBool());

    // HTTPS without a certificate: refused, no plain fallback.
    dav.configure(true, port, true, QString(), QSslConfiguration());
    EXPECT_FALSE(dav.start());
    EXPECT_EQ(dav.message(), QStringLiteral("https_requested_but_cert_missing"));
    EXPECT_TRUE(log.hasLine("ERROR", QStringLiteral("WebDAV HTTPS enabled but certificate is not loaded")));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return probe.state() == QAbstractSocket::ConnectedState || probe.state() == QAbstractSocket::UnconnectedState; },
        httptest::kWaitMs));
    EXPECT_NE(probe.state(), QAbstractSocket::ConnectedState) << "nothing may listen";

    // Switched off: true, "disabled", and a stop keeps "disabled".
    dav.configure(false, port, false, QString(), QSslConfiguration());
    EXPECT_TRUE(dav.start());
    EXPECT_EQ(dav.message(), QStringLiteral("disabled"));
    dav.stop();
    EXPECT_EQ(dav.message(), QStringLiteral("disabled"));

    // A port another listener holds.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    dav.configure(true, holder.serverPort(), false, QString(), QSslConfiguration());
    EXPECT_FALSE(dav.start());
    EXPECT_TRUE(dav.message().startsWith(QStringLiteral("listen_failed: "))) << dav.message().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] WebDAV listen failed: ")));
    // A port of 0 means the default.
    dav.configure(true, 0, false, QString(), QSslConfiguration());
    EXPECT_EQ(dav.statusJson().value(QStringLiteral("port")).toInt(), 7005);
}

TEST_F(WebDavServer, ServesOverTlsWithACertificate)
{
    QTemporaryDir folder;
    const QSslConfiguration tls = httptest::makeTlsConfiguration(folder.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    write(QStringLiteral("public/a.txt"), "secret");
    dav.configure(true, dav.port(), true, QString(), tls);
    ASSERT_TRUE(dav.start()) << dav.message().toStdString();
    EXPECT_TRUE(dav.statusJson().value(QStringLiteral("https")).toBool());
    EXPECT_TRUE(dav.message().startsWith(QStringLiteral("listening https://127.0.0.1:")));
    httptest::Client client(true);
    ASSERT_TRUE(client.connectTo(dav.port()));
    const Reply reply = client.request(requestBytes("GET", "/dav/public/a.txt", Guest));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, QByteArray("secret"));
}

TEST_F(WebDavServer, RequestSizeLimitAndContinue)
{
    constexpr qint64 kCap = 67108864;
    // Exactly 64 MiB, head included, is read; one byte more is refused.
    const QByteArray exact = putOfTotalSize(kCap);
    ASSERT_EQ(exact.size(), kCap);
    Reply reply = send(exact);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(QFileInfo(path(QStringLiteral("public/big.bin"))).size(), kCap - (exact.indexOf("\r\n\r\n") + 4));
    reply = send(putOfTotalSize(kCap + 1));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, QByteArray("{\"error\":\"request_too_large\",\"ok\":false}"));

    // With "Expect: 100-continue" the verdict comes before the body.
    {
        const QByteArray whole = putOfTotalSize(kCap + 1, true);
        const QByteArray head = whole.left(whole.indexOf("\r\n\r\n") + 4);
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(head);
        Reply refused;
        ASSERT_TRUE(client.read(&refused));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, QByteArray("{\"error\":\"request_too_large\",\"ok\":false}"));
        EXPECT_TRUE(client.waitClosed());
    }
    {
        const QByteArray head = "PUT /dav/public/small.txt HTTP/1.1\r\nHost: nas\r\nAuthorization: " +
                                basic("admin", "maple735") + "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(head);
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.received().contains("\r\n\r\n"); }, httptest::kWaitMs));
        EXPECT_EQ(client.received(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        client.received().clear();
        client.send("hello");
        Reply created;
        ASSERT_TRUE(client.read(&created));
        EXPECT_EQ(created.status, 201);
        EXPECT_EQ(read(QStringLiteral("public/small.txt")), QByteArray("hello"));
    }
}

// The body of any method but PUT is XML held in memory: above 256 KiB it is refused from the
// head, before the client sends a byte of it, and with "Expect: 100-continue" no 100 comes
// first. A PUT's body goes to disk and is not bound so.
TEST_F(WebDavServer, XmlBodiesAreBoundedFromTheHead)
{
    constexpr int kBound = 262144;
    write(QStringLiteral("public/a.txt"), "a");
    struct Case {
        const char* method;
        const char* target;
        Caller caller;
        int length;
        bool expectContinue;
        int status;
    } cases[] = {
        {"PROPFIND", "/dav/public/", Guest, kBound + 1, false, 413},
        {"PROPFIND", "/dav/public/", Admin, 30 << 20, true, 413},
        {"PROPPATCH", "/dav/public/a.txt", Admin, kBound + 1, true, 413},
        {"PROPPATCH", "/dav/public/a.txt", Alice, 30 << 20, false, 413},
        {"LOCK", "/dav/public/a.txt", Admin, kBound + 1, true, 413},
        {"LOCK", "/dav/public/a.txt", Guest, 30 << 20, false, 413},
        {"PROPFIND", "/dav/public/", Guest, kBound, false, 207},
        {"PROPPATCH", "/dav/public/a.txt", Admin, kBound, true, 405},
        {"PUT", "/dav/public/b.bin", Admin, 30 << 20, true, 201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.length) + " bytes"
                     + (c.expectContinue ? " with Expect" : ""));
        QByteArray head = QByteArray(c.method) + ' ' + c.target + " HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\n";
        if (c.caller != Guest)
            head += "Authorization: " + authorization(c.caller) + "\r\n";
        if (c.expectContinue)
            head += "Expect: 100-continue\r\n";
        head += "Content-Length: " + QByteArray::number(c.length) + "\r\n\r\n";
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(head);
        Reply reply;
        if (c.status == 413) {
            ASSERT_TRUE(client.read(&reply));
            EXPECT_EQ(reply.status, 413);
            EXPECT_EQ(reply.body, QByteArray("{\"error\":\"request_too_large\",\"ok\":false}"));
            EXPECT_TRUE(client.waitClosed());
            continue;
        }
        if (c.expectContinue) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return client.received().contains("\r\n\r\n"); }, httptest::kWaitMs));
            EXPECT_EQ(client.received(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
            client.received().clear();
        }
        client.send(QByteArray(c.length, ' '));
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(QFileInfo(path(QStringLiteral("public/b.bin"))).size(), 30 << 20);
}

// A head is bound as on the main ports, from its bytes as they come: a long one is refused
// whether or not it ever ends, without the rest of it being taken in.
TEST_F(WebDavServer, HeadsPastTheBoundAreRefusedAsTheyArrive)
{
    const auto propfind = [](int padding, bool ends) {
        const QByteArray head = "PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\nX-Pad: " + QByteArray(padding, 'p');
        return ends ? head + "\r\nContent-Length: 0\r\n\r\n" : head;
    };
    const QByteArray tooLarge("{\"error\":\"headers_too_large\",\"ok\":false}");
    const struct {
        const char* what;
        QByteArray bytes;
        int status;
    } cases[] = {
        {"just within the bound", propfind(65000, true), 207},
        {"100 KB head", propfind(100000, true), 400},
        {"4 MiB that never end", propfind(4 << 20, false), 400},
        // Every listener ends a head at its first empty line, however its lines end.
        {"bare line feeds", "PROPFIND /dav/public/ HTTP/1.1\nHost: nas\nDepth: 0\nContent-Length: 0\n\n", 207},
        {"an empty line of \\n\\r\\n", "PROPFIND /dav/public/ HTTP/1.1\nHost: nas\nDepth: 0\nContent-Length: 0\n\r\n", 207},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(c.bytes);
        Reply reply;
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(reply.body, tooLarge);
        }
        EXPECT_TRUE(client.waitClosed());
    }
}

TEST_F(WebDavServer, MalformedHeadsAndTrailingBytes)
{
    for (const QByteArray& bytes : {QByteArray("GARBAGE\r\n\r\n"), QByteArray("PUT /dav/public/x HTTP/1.1\r\nHost: nas\r\nContent-Length: abc\r\n\r\n"),
                                    QByteArray("PUT /dav/public/x HTTP/1.1\r\nHost: nas\r\nContent-Length: -5\r\n\r\n"),
                                    QByteArray("PUT /dav/public/x HTTP/1.1\r\nHost: nas\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n")}) {
        const Reply reply = send(bytes);
        EXPECT_EQ(reply.status, 400) << bytes.toStdString();
        EXPECT_EQ(reply.body, QByteArray("{\"error\":\"bad_request\",\"ok\":false}")) << bytes.toStdString();
    }
    // A body sent in chunks (curl -T -, rclone rcat) is told what is wanted: its length.
    const Reply chunked = send("PUT /dav/public/x HTTP/1.1\r\nHost: nas\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 411);
    EXPECT_EQ(chunked.body, QByteArray("{\"error\":\"length_required\",\"ok\":false}"));
    // Only digits are a length: anything else frames no body, however well the rest reads.
    for (const char* length : {"+5", " +5", "5 5", "0x5", "", "5\r\nContent-Length: 6", "99999999999999999999"}) {
        const QByteArray bytes = "PUT /dav/public/framed.txt HTTP/1.1\r\nHost: nas\r\nAuthorization: " +
                                 basic("admin", "maple735") + "\r\nContent-Length: " + length + "\r\n\r\nhello!";
        const Reply reply = send(bytes);
        EXPECT_EQ(reply.status, 400) << length;
        EXPECT_EQ(reply.body, QByteArray("{\"error\":\"bad_request\",\"ok\":false}")) << length;
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("public/framed.txt")))) << length;
    }
    // A second request on the same connection is never answered.
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(dav.port()));
    client.send(requestBytes("OPTIONS", "/dav/public/", Guest) + requestBytes("OPTIONS", "/dav/public/", Guest));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received().count("HTTP/1.1 "), 1);
}

TEST_F(WebDavServer, ConnectionLimitAndSilentConnections)
{
    // Connections past their heads, their bodies on pace but not complete, hold their places. Two
    // accounts hold all but a quarter of them: those stay for a caller who holds none.
    std::list<httptest::Client> open(24);
    int opened = 0;
    const auto upload = [&opened](httptest::Client& client) {
        const QByteArray target = opened++ % 2 ? "/dav/public/later.txt" : "/dav/media/later.txt";
        const QByteArray account = target.startsWith("/dav/public/") ? basic("admin", "maple735") : basic("carol", "pa:ss:word");
        client.send("PUT " + target + " HTTP/1.1\r\nHost: nas\r\nAuthorization: " + account
                    + "\r\nContent-Length: 65546\r\n\r\n" + QByteArray(65536, 'a'));
    };
    for (httptest::Client& client : open) {
        ASSERT_TRUE(client.connectTo(dav.port()));
        upload(client);
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 24; }, httptest::kWaitMs));
    QTest::qWait(200); // the last heads are read
    httptest::Client oneMore;
    ASSERT_TRUE(oneMore.connectTo(dav.port()));
    upload(oneMore);
    httptest::Reply refused;
    ASSERT_TRUE(oneMore.read(&refused));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, QByteArray("{\"error\":\"too_many_connections\",\"ok\":false}"));
    EXPECT_EQ(call("OPTIONS", "/dav/public/", Guest).status, 200);
    EXPECT_EQ(call("OPTIONS", "/dav/homes/", Alice).status, 200);
    open.pop_front();
    ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() <= 23; }, httptest::kWaitMs));
    open.clear();
    ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, httptest::kWaitMs));

    // Connections still sending their heads give way, the one that has waited longest first.
    std::vector<std::unique_ptr<httptest::Client>> heads;
    for (int i = 0; i < 32; ++i) {
        heads.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(heads.back()->connectTo(dav.port()));
        heads.back()->send("PROPFIND /dav/ HTTP/1.1\r\nHost: nas\r\n");
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 32; }, httptest::kWaitMs));
    EXPECT_EQ(call("OPTIONS", "/dav/public/", Guest).status, 200);
    EXPECT_TRUE(heads.front()->waitClosed());
    EXPECT_TRUE(heads[1]->isOpen());
    heads.clear();

    // A connection that never completes its request is closed once it stays silent.
    dav.setIdleLimits(50, 300);
    httptest::Client silent;
    ASSERT_TRUE(silent.connectTo(dav.port()));
    silent.send("PROPFIND /dav/ HTTP/1.1\r\nHost: nas\r\n");
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(silent.received().isEmpty());
}

// Who asks, where, and with what right is decided from the head: the refusal goes out before
// any byte of the body is read, and the connection closes.
TEST_F(WebDavServer, RefusalsComeFromTheHeadBeforeTheBody)
{
    write(QStringLiteral("public/a.txt"), "a file");
    struct Case {
        QByteArray authorization;
        const char* target;
        int status;
    } cases[] = {
        {"", "/dav/homes/alice/x.bin", 401},
        {basic("admin", "wrong"), "/dav/public/x.bin", 401},
        {basic("alice", "wonder-42"), "/dav/public/x.bin", 403},
        {basic("admin", "maple735"), "/dav/public/a.txt/below.bin", 409},
        {basic("admin", "maple735"), "/dav/nosuch/x.bin", 404},
    };
    for (const Case& c : cases) {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        QByteArray head = QByteArray("PUT ") + c.target + " HTTP/1.1\r\nHost: nas\r\n";
        if (!c.authorization.isEmpty())
            head += "Authorization: " + c.authorization + "\r\n";
        client.send(head + "Content-Length: 62914560\r\n\r\n" + QByteArray(4096, 'b'));
        Reply reply;
        ASSERT_TRUE(client.read(&reply)) << c.target << ": no answer before the body";
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_TRUE(client.waitClosed()) << c.target;
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/x.bin"))));
    EXPECT_EQ(QDir(path(QStringLiteral("public"))).entryList(QDir::Files | QDir::Hidden).join(' '), QStringLiteral("a.txt"));
}

// A PUT's body goes to a hidden file beside its target as it arrives, not into memory; it
// lands whole, and a body left unfinished leaves nothing behind.
TEST_F(WebDavServer, PutBodyGoesToDiskAsItArrives)
{
    const QByteArray body = QByteArray(8 * 1048576, 'z') + "end";
    const QByteArray head = "PUT /dav/public/disk.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: " + basic("admin", "maple735")
                            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    const auto hidden = [this] {
        return QDir(path(QStringLiteral("public"))).entryList({QStringLiteral(".disk.bin.*.upload")}, QDir::Files | QDir::Hidden);
    };
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(head + body.left(4 * 1048576));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QStringList names = hidden();
            return names.size() == 1 && QFileInfo(path("public/" + names.first())).size() == 4 * 1048576;
        }, httptest::kWaitMs)) << "the first half is not on disk";
        client.send(body.mid(4 * 1048576));
        Reply reply;
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.status, 201);
    }
    EXPECT_EQ(read(QStringLiteral("public/disk.bin")), body);
    EXPECT_TRUE(hidden().isEmpty());
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(head + "half");
        ASSERT_TRUE(QTest::qWaitFor([&] { return hidden().size() == 1; }, httptest::kWaitMs));
        client.socket()->abort();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return hidden().isEmpty(); }, httptest::kWaitMs));
    EXPECT_EQ(read(QStringLiteral("public/disk.bin")), body);
}

// A PUT onto a full disk: the client, still sending, hears 507; neither the file nor its hidden
// temporary stays; once space is freed the same PUT goes through.
TEST_F(WebDavServer, PutOntoAFullDiskIsInsufficientStorageAndLeavesNothing)
{
    SmallTmpfs disk(path(QStringLiteral("public/full")), QStringLiteral("2m"));
    ASSERT_TRUE(disk.mounted());
    const QString filler = disk.folder() + QStringLiteral("/filler.bin");
    write(QStringLiteral("public/full/filler.bin"), QByteArray(1536 * 1024, 'f'));
    QTemporaryDir sources;
    const QString source = sources.filePath(QStringLiteral("put.bin"));
    const QByteArray content = QByteArray(1024 * 1024, 'p') + "end";
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    const auto put = [&] {
        const ProgramResult curl = runProgram(
            "curl", {"-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:maple735", "-T", source,
                     QStringLiteral("http://127.0.0.1:%1/dav/public/full/put.bin").arg(dav.port())},
            QByteArray(), httptest::kWaitMs);
        return curl.out + curl.err;
    };
    const auto left = [&] { return QDir(disk.folder()).entryList(QDir::Files | QDir::Hidden); };

    EXPECT_EQ(put(), QByteArray("507"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return left() == QStringList{QStringLiteral("filler.bin")}; }, httptest::kWaitMs))
        << left().join(' ').toStdString();
    ASSERT_TRUE(QFile::remove(filler));
    EXPECT_EQ(put(), QByteArray("201"));
    EXPECT_EQ(read(QStringLiteral("public/full/put.bin")), content);
    EXPECT_EQ(left(), QStringList{QStringLiteral("put.bin")});
}

// Every write that finds no room is told 507, on each kind of file system: XFS refuses even a
// new empty file or folder, ext4 and tmpfs a file's first block (a folder still fits there).
// No part of a file stays.
class DavFullDisk : public WebDavFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(DavFullDisk, WritesFindingNoRoomAreInsufficientStorage)
{
    const QString type = QLatin1String(GetParam());
    write(QStringLiteral("public/source.bin"), QByteArray(65536, 's'));
    write(QStringLiteral("public/tree/a.txt"), QByteArray(8192, 'a'));
    const QString folder = path(QStringLiteral("public/full"));
    std::unique_ptr<SmallFileSystem> disk;
    if (type == QLatin1String("tmpfs"))
        disk = std::make_unique<SmallTmpfs>(folder, QStringLiteral("2m"));
    else
        disk = std::make_unique<SmallLoopFileSystem>(folder, type, type == QLatin1String("xfs") ? QStringLiteral("300m")
                                                                                                 : QStringLiteral("8m"));
    if (!disk->mounted() && type != QLatin1String("tmpfs"))
        GTEST_SKIP() << "no loop device or mkfs." << type.toStdString() << " here";
    ASSERT_TRUE(disk->mounted());
    ASSERT_TRUE(disk->fill());

    const QByteArray to = "Destination: http://nas/dav/public/full/";
    const struct {
        const char* what;
        QByteArray method;
        QByteArray target;
        QByteArray headers;
        QByteArray body;
    } writes[] = {
        {"MKCOL", "MKCOL", "/dav/public/full/made/deeper", "", ""},
        {"PUT", "PUT", "/dav/public/full/put.bin", "", QByteArray(16384, 'p')},
        {"COPY of a file", "COPY", "/dav/public/source.bin", to + "copy.bin\r\n", ""},
        {"COPY of a folder", "COPY", "/dav/public/tree", to + "tree\r\n", ""},
        {"MOVE across file systems", "MOVE", "/dav/public/source.bin", to + "moved.bin\r\n", ""},
    };
    const bool foldersFit = type != QLatin1String("xfs");
    for (const auto& w : writes) {
        const Reply reply = call(w.method, w.target, Admin, w.headers, w.body);
        if (w.method == "MKCOL" && foldersFit) {
            EXPECT_EQ(reply.status, 201) << w.what << ": " << reply.body.toStdString();
            continue;
        }
        EXPECT_EQ(reply.status, 507) << w.what << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.body, QByteArray("Insufficient Storage")) << w.what;
    }
    for (const char* name : {"put.bin", "copy.bin", "moved.bin"})
        EXPECT_FALSE(QFileInfo::exists(disk->folder() + QLatin1Char('/') + QLatin1String(name))) << name;
    EXPECT_EQ(read(QStringLiteral("public/source.bin")), QByteArray(65536, 's')) << "a failed MOVE keeps its source";

    // With room again the same writes go through: the room was all that was missing.
    ASSERT_TRUE(disk->release());
    EXPECT_EQ(call("MKCOL", "/dav/public/full/later", Admin).status, 201);
    EXPECT_EQ(call("COPY", "/dav/public/source.bin", Admin, to + "copy.bin\r\n").status, 201);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DavFullDisk, ::testing::Values("tmpfs", "ext4", "xfs"));

// What a COPY, MOVE or MKCOL answered as made is on the disk at the answer: a copy of an ext4
// image taken right after it (a power cut) holds it whole. The journal commits only when asked
// (commit=600), so nothing reaches the disk by the clock meanwhile.
TEST_F(WebDavServer, CopyMoveAndMkcolAreOnDiskWhenAnswered)
{
    SmallLoopFileSystem disk(path(QStringLiteral("public/disk")), QStringLiteral("ext4"), QStringLiteral("32m"),
                             QStringLiteral("commit=600"));
    if (!disk.mounted())
        GTEST_SKIP() << "no loop device or mkfs.ext4 here";
    const QByteArray content(200000, 'c');
    write(QStringLiteral("public/disk/source.bin"), content);
    write(QStringLiteral("public/disk/tree/inner/.dotfile"), "dot");
    write(QStringLiteral("public/disk/moving.bin"), "move me");
    ::sync(); // the sources are on disk before the test starts

    const QByteArray to = "Destination: http://nas/dav/public/disk/";
    const struct {
        const char* what;
        QByteArray method;
        QByteArray target;
        QByteArray headers;
    } writes[] = {
        {"COPY of a file", "COPY", "/dav/public/disk/source.bin", to + "copies/copy.bin\r\n"},
        {"COPY of a folder", "COPY", "/dav/public/disk/tree", to + "tree-copy\r\n"},
        {"MOVE", "MOVE", "/dav/public/disk/moving.bin", to + "moved/here.bin\r\n"},
        {"MKCOL", "MKCOL", "/dav/public/disk/made/deeper", ""},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(call(w.method, w.target, Admin, w.headers).status, 201);
        const PowerCutCopy after(disk, path(QStringLiteral("after-cut")));
        ASSERT_TRUE(after.mounted());
        const auto bytesAt = [&](const char* relative) {
            QFile file(after.folder() + QLatin1Char('/') + QLatin1String(relative));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        };
        if (w.target.endsWith("source.bin"))
            EXPECT_TRUE(bytesAt("copies/copy.bin") == content) << bytesAt("copies/copy.bin").size() << " bytes";
        if (w.target.endsWith("tree"))
            EXPECT_EQ(bytesAt("tree-copy/inner/.dotfile"), QByteArray("dot"));
        if (w.method == "MOVE") {
            EXPECT_EQ(bytesAt("moved/here.bin"), QByteArray("move me"));
            EXPECT_FALSE(QFileInfo::exists(after.folder() + QStringLiteral("/moving.bin")));
        }
        if (w.method == "MKCOL")
            EXPECT_TRUE(QFileInfo(after.folder() + QStringLiteral("/made/deeper")).isDir());
    }
}

// A path deeper than the file system takes is the client's error, told in a sentence; a head
// with two different body lengths is malformed, as on the main port.
TEST_F(WebDavServer, OverlongPathsAndTwoBodyLengths)
{
    QByteArray deep = "/dav/public";
    for (int i = 0; i < 5000; ++i)
        deep += "/a";
    for (const QByteArray& method : {QByteArray("MKCOL"), QByteArray("PUT")}) {
        const Reply reply = call(method, deep, Admin);
        EXPECT_EQ(reply.status, 400) << method.constData();
        EXPECT_EQ(reply.body, QByteArray("The path is longer than the file system allows.")) << method.constData();
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/a"))));

    const Reply twoLengths = send("PUT /dav/public/two.txt HTTP/1.1\r\nHost: nas\r\nAuthorization: " + basic("admin", "maple735")
                                  + "\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(twoLengths.status, 400);
    EXPECT_EQ(twoLengths.body, QByteArray("{\"error\":\"bad_request\",\"ok\":false}"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/two.txt"))));
}

TEST_F(WebDavServer, DeleteCompletesWhenTheClientLeaves)
{
    for (int i = 0; i < 200; ++i)
        write(QStringLiteral("public/tree/d%1/f.txt").arg(i), "x");
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(dav.port()));
        client.send(requestBytes("DELETE", "/dav/public/tree", Admin));
        client.socket()->flush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.socket()->bytesToWrite() == 0; }, httptest::kWaitMs));
        client.socket()->abort();
    }
    EXPECT_TRUE(QTest::qWaitFor([this] { return !QFileInfo::exists(path(QStringLiteral("public/tree"))); }, httptest::kWaitMs));
    EXPECT_EQ(files.listTrash(QStringLiteral("admin")).value(QStringLiteral("items")).toArray().size(), 1);
    // The server is still whole and answers the next client.
    EXPECT_EQ(call("OPTIONS", "/dav/public/", Guest).status, 200);
}

} // namespace
