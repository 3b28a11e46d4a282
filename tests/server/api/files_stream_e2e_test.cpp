// Uploads and downloads against the real kova-service over HTTP: streamed bodies from empty to
// a few hundred MiB written to disk as they arrive, uploads that are refused or cut off, Range
// downloads checked byte for byte, and the road a newcomer takes from login to the trash.
#include "stream_e2e_support.h"

#include "support/slow_head_flood.h"
#include "support/small_tmpfs.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

using namespace streamtest;

namespace {

constexpr qint64 kLargeUpload = 300 * 1048576LL;
// Peak resident size the service may reach while taking the large upload: its own start-up
// plus buffers of a few MiB, far below the upload itself.
constexpr qint64 kFlatMemoryLimitKiB = 64 * 1024;

class FilesStreamE2ETest : public AdminServiceSuite {
protected:
    static quint16 port() { return service_->port(); }

    static httptest::Reply upload(const QString& logicalPath, const QByteArray& body, const QString& token = token_)
    {
        return streamPost(port(), QStringLiteral("/api/files/upload"), logicalPath, token, body);
    }

    // Waits until the folder holds exactly `names`; the server drops a cut-off upload's file when
    // it notices the disconnect.
    static bool settlesTo(const QString& folder, QStringList names)
    {
        names.sort();
        return QTest::qWaitFor(
            [&] {
                QStringList present = filesIn(folder);
                present.sort();
                return present == names;
            },
            kWaitMs);
    }

    // The member's rename of the home's folder d to e, answered 200.
    static void renameDToE()
    {
        const servicetest::Reply moved = service_->post(
            QStringLiteral("/api/files/rename"), {{QStringLiteral("from"), QStringLiteral("/home/d")}, {QStringLiteral("to"), QStringLiteral("/home/e")}},
            token_);
        ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    }
};

TEST_F(FilesStreamE2ETest, EmptyAndSmallUploadsReplaceTheTargetWhole)
{
    const QString folder = home() + QStringLiteral("/small");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/small.bin"), QByteArray(5000, 'o')));
    for (const qint64 size : {qint64(0), qint64(1), qint64(100000), qint64(1048576 + 3)}) {
        const QByteArray body = pattern(size, 0, size);
        const httptest::Reply reply = upload(QStringLiteral("/home/small/small.bin"), body);
        EXPECT_EQ(reply.status, 200) << size;
        EXPECT_EQ(reply.body, QByteArray("{\"ok\":true,\"size\":") + QByteArray::number(size) + '}') << size;
        EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/small.bin")) == body) << size;
        EXPECT_EQ(strayFiles(folder, {QStringLiteral("small.bin")}), QStringList()) << size;
    }
    // The parent folder is made when missing.
    EXPECT_EQ(upload(QStringLiteral("/home/new/deeper/file.txt"), "hi").status, 200);
    EXPECT_EQ(readFileOrMissing(home() + QStringLiteral("/new/deeper/file.txt")), QByteArray("hi"));

    // A long Chinese name is a valid name of 250 bytes; the upload's own file beside it must be one too.
    const QString longName = QString(82, QChar(0x6587)) + QStringLiteral(".bin");
    const httptest::Reply reply = upload(QStringLiteral("/home/small/") + longName, "long");
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(readFileOrMissing(folder + QLatin1Char('/') + longName), QByteArray("long"));
    EXPECT_EQ(strayFiles(folder, {QStringLiteral("small.bin"), longName}), QStringList());
}

TEST_F(FilesStreamE2ETest, LargeUploadStreamsToDiskWithFlatMemory)
{
    const QString folder = home() + QStringLiteral("/large");
    const QString target = folder + QStringLiteral("/large.bin");
    ASSERT_TRUE(writeFileBytes(target, "the old version"));
    const qint64 pid = servicePid(*service_);
    ASSERT_GT(pid, 0);

    httptest::Client client;
    ASSERT_TRUE(client.connectTo(port()));
    client.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/large/large.bin"), token_, kLargeUpload));
    const auto produce = [](qint64 offset, char* out, qint64 size) { fillPattern(7, offset, out, size); };
    const qint64 half = kLargeUpload / 2;
    ASSERT_TRUE(sendBody(client, half, produce));

    // Half way: the bytes go to a file of their own beside the target, which is still the old one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return strayFiles(folder, {QStringLiteral("large.bin")}).size() == 1; }, kWaitMs));
    EXPECT_EQ(readFileOrMissing(target), QByteArray("the old version"));

    ASSERT_TRUE(sendBody(client, kLargeUpload - half,
                         [&](qint64 offset, char* out, qint64 size) { produce(half + offset, out, size); }));
    const httptest::Reply reply = readReply(client);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(jsonOf(reply).value(QStringLiteral("size")).toDouble(), double(kLargeUpload));

    const qint64 peakKiB = processMemoryKiB(pid, "VmHWM");
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, kFlatMemoryLimitKiB) << "peak resident size " << peakKiB << " KiB for a "
                                            << kLargeUpload / 1048576 << " MiB upload";

    // Byte for byte, read back in pieces.
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_EQ(file.size(), kLargeUpload);
    QByteArray expected;
    for (qint64 offset = 0; offset < kLargeUpload; offset += kChunkBytes) {
        const QByteArray actual = file.read(kChunkBytes);
        expected.resize(actual.size());
        fillPattern(7, offset, expected.data(), expected.size());
        ASSERT_TRUE(actual == expected) << "differs in the piece at " << offset;
    }
    EXPECT_EQ(strayFiles(folder, {QStringLiteral("large.bin")}), QStringList());

    // Ranges anywhere in it come back exact.
    for (const qint64 start : {qint64(0), kLargeUpload / 3 + 5, kLargeUpload - 1000}) {
        const qint64 end = qMin(kLargeUpload - 1, start + 2 * 1048576 - 1);
        const httptest::Reply ranged = rawGet(port(), token_, QStringLiteral("/home/large/large.bin"),
                                              QStringLiteral("bytes=%1-%2").arg(start).arg(end).toLatin1());
        EXPECT_EQ(ranged.status, 206);
        EXPECT_TRUE(ranged.body == pattern(7, start, end - start + 1)) << "range from " << start;
    }
}

// A JSON upload of 22 MiB (its body whole in memory, base64) is decoded and written on the
// pool: folders listed on other connections meanwhile are answered while it is decoded and
// written, never only after (what the decoding takes, seconds on a loaded machine, plays no part:
// listings asked once its body was out are answered before its own answer).
TEST_F(FilesStreamE2ETest, AJsonUploadLeavesListingsAnswered)
{
    ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/json/listed.txt"), "listed"));
    const QByteArray content = pattern(11, 0, 22 * 1048576);
    const QByteArray body = QJsonDocument(QJsonObject{{"path", "/home/json/up.bin"},
                                                      {"contentBase64", QString::fromLatin1(content.toBase64())}})
                                .toJson(QJsonDocument::Compact);
    const QByteArray listing = "GET /api/files/list?path=%2Fhome%2Fjson HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer "
                               + token_.toUtf8() + "\r\n\r\n";
    const qint64 pid = servicePid(*service_);
    std::atomic<bool> bodyOut{false};
    std::atomic<bool> uploaded{false};
    qint64 slowestMs = 0;
    int listed = 0;
    int listedWhileDecoding = 0; // asked once the body was out, answered before the upload
    std::vector<int> statuses;
    std::thread lister([&] {
        while (!uploaded) {
            const bool askedAfterTheBody = bodyOut;
            QElapsedTimer clock;
            clock.start();
            statuses.push_back(slowheads::statusOfOneRequest(port(), false, listing, 30000));
            slowestMs = std::max(slowestMs, clock.elapsed());
            ++listed;
            listedWhileDecoding += askedAfterTheBody && !uploaded && statuses.back() == 200 ? 1 : 0;
        }
    });
    httptest::Client client;
    const bool connected = client.connectTo(port());
    if (connected) {
        client.send(requestHead("POST", QStringLiteral("/api/files/upload"), QString(), token_, body.size(),
                                "application/json")
                    + body);
        (void)QTest::qWaitFor([&] { return client.socket()->bytesToWrite() == 0; }, 60000);
        bodyOut = true;
    }
    const int uploadStatus = connected ? readReply(client).status : -1;
    uploaded = true;
    lister.join();
    const qint64 peakKiB = processMemoryKiB(pid, "VmHWM");
    std::cout << "JSON upload of 22 MiB: " << listed << " listings beside it, " << listedWhileDecoding
              << " of them while it was decoded and written, the slowest " << slowestMs << " ms; service peak memory "
              << peakKiB / 1024 << " MiB" << std::endl;
    EXPECT_EQ(uploadStatus, 200);
    EXPECT_TRUE(readFileOrMissing(home() + QStringLiteral("/json/up.bin")) == content);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), listed);
    EXPECT_GE(listedWhileDecoding, 3) << "listings waited on the upload";
    EXPECT_LT(peakKiB, 512 * 1024) << "KiB";
}

// One member sends four JSON uploads of 22 MiB at once, more than his share of the memory that
// bodies share: none is refused as too large. One that finds no room is told 503 with
// Retry-After and, sent again after it, is stored.
TEST_F(FilesStreamE2ETest, FourLargeJsonUploadsAtOnceAreNeverRefusedAsTooLarge)
{
    constexpr int kUploads = 4;
    std::vector<QByteArray> contents;
    std::vector<QByteArray> bodies;
    for (int i = 0; i < kUploads; ++i) {
        contents.push_back(pattern(20 + i, 0, 22 * 1048576));
        bodies.push_back(QJsonDocument(QJsonObject{{"path", QStringLiteral("/home/four/up-%1.bin").arg(i)},
                                                   {"contentBase64", QString::fromLatin1(contents.back().toBase64())}})
                             .toJson(QJsonDocument::Compact));
    }
    std::vector<std::vector<QByteArray>> answers(kUploads); // status, error and Retry-After of each try
    std::vector<int> finalStatus(kUploads, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i) {
        senders.emplace_back([&, i] {
            for (int attempt = 0; attempt < 20; ++attempt) {
                QTcpSocket client; // blocking calls: this thread has no event loop
                client.connectToHost(QHostAddress::LocalHost, port());
                if (!client.waitForConnected(kWaitMs))
                    break;
                client.write(requestHead("POST", QStringLiteral("/api/files/upload"), QString(), token_,
                                         bodies[size_t(i)].size(), "application/json")
                             + bodies[size_t(i)]);
                QByteArray bytes;
                httptest::Reply reply;
                for (;;) {
                    bytes += client.readAll();
                    if (httptest::takeReply(bytes, &reply))
                        break;
                    if (!client.waitForReadyRead(kWaitMs)) {
                        bytes += client.readAll();
                        httptest::takeReply(bytes, &reply);
                        break;
                    }
                }
                finalStatus[size_t(i)] = reply.status;
                answers[size_t(i)].push_back(QByteArray::number(reply.status) + " " + reply.body.left(80) + " Retry-After:"
                                             + reply.header(QStringLiteral("retry-after")).toLatin1());
                if (reply.status != 503 || reply.header(QStringLiteral("retry-after")).isEmpty())
                    break;
                QThread::sleep(ulong(qBound(1, reply.header(QStringLiteral("retry-after")).toInt(), 5)));
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        QByteArray tries;
        for (const QByteArray& answer : answers[size_t(i)]) {
            tries += answer + "; ";
            EXPECT_FALSE(answer.contains("request_too_large")) << answer.toStdString();
        }
        std::cout << "upload " << i << ": " << tries.toStdString() << std::endl;
        EXPECT_EQ(finalStatus[size_t(i)], 200) << tries.toStdString();
        EXPECT_TRUE(readFileOrMissing(home() + QStringLiteral("/four/up-%1.bin").arg(i)) == contents[size_t(i)]);
    }
}

TEST_F(FilesStreamE2ETest, CutOffUploadLeavesTheOldFileAndNoTemporaryFile)
{
    const QString folder = home() + QStringLiteral("/cut");
    const QString target = folder + QStringLiteral("/cut.bin");
    ASSERT_TRUE(writeFileBytes(target, "keep me"));
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(port()));
        // The largest body the server streams.
        client.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/cut/cut.bin"), token_,
                                8589934592LL));
        ASSERT_TRUE(sendBody(client, 3 * 1048576, [](qint64 offset, char* out, qint64 size) { fillPattern(3, offset, out, size); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return strayFiles(folder, {QStringLiteral("cut.bin")}).size() == 1; }, kWaitMs));
        client.socket()->abort();
    }
    EXPECT_TRUE(settlesTo(folder, {QStringLiteral("cut.bin")}));
    EXPECT_EQ(readFileOrMissing(target), QByteArray("keep me"));
}

// Files beside the target named like upload files, however old, may be a user's: an upload to
// that target leaves them be (the sweep at start-up removes what a killed run left, by its notes).
TEST_F(FilesStreamE2ETest, AnUploadNeverRemovesFilesNamedLikeUploadFiles)
{
    const QString folder = home() + QStringLiteral("/leftover");
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString stale = folder + QStringLiteral("/.photo.jpg.") + id + QStringLiteral(".upload");
    const QString fresh = folder + QStringLiteral("/.photo.jpg.fedcba9876543210fedcba9876543210.upload");
    const QString otherTarget = folder + QStringLiteral("/.photo.jpg.x.") + id + QStringLiteral(".upload");
    for (const QString& path : {stale, fresh, otherTarget})
        ASSERT_TRUE(writeFileBytes(path, "half an upload"));
    for (const QString& path : {stale, otherTarget}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-7200), QFileDevice::FileModificationTime));
    }
    ASSERT_EQ(upload(QStringLiteral("/home/leftover/photo.jpg"), "whole").status, 200);
    EXPECT_EQ(readFileOrMissing(folder + QStringLiteral("/photo.jpg")), QByteArray("whole"));
    for (const QString& path : {stale, fresh, otherTarget})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
}

// The whole body arrived but cannot take the target's place: the answer says so and the upload's
// own file is gone.
TEST_F(FilesStreamE2ETest, UploadThatCannotReplaceItsTargetLeavesNoTemporaryFile)
{
    const QString folder = home() + QStringLiteral("/blocked");
    const QString target = folder + QStringLiteral("/blocked.bin");
    ASSERT_TRUE(writeFileBytes(target, "old"));
    constexpr qint64 kBody = 2 * 1048576;
    const auto produce = [](qint64 offset, char* out, qint64 size) { fillPattern(13, offset, out, size); };
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(port()));
    client.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/blocked/blocked.bin"),
                            token_, kBody));
    ASSERT_TRUE(sendBody(client, kBody / 2, produce));
    ASSERT_TRUE(QTest::qWaitFor([&] { return strayFiles(folder, {QStringLiteral("blocked.bin")}).size() == 1; }, kWaitMs));

    // Meanwhile the name became a folder, which no file can replace.
    ASSERT_TRUE(QFile::remove(target));
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/inside")));
    ASSERT_TRUE(sendBody(client, kBody / 2, [&](qint64 offset, char* out, qint64 size) { produce(kBody / 2 + offset, out, size); }));
    const httptest::Reply reply = readReply(client);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(jsonOf(reply), (QJsonObject{{"ok", false}, {"error", "write_failed"}}));
    EXPECT_TRUE(settlesTo(folder, {}));
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/inside")).isDir());
}

// A member renames the folder an upload is streaming into: the upload is refused, and its
// hidden file, gone with the folder, is removed wherever it went.
TEST_F(FilesStreamE2ETest, AFolderRenamedUnderAnUploadKeepsNoHiddenBody)
{
    const QString folder = home() + QStringLiteral("/d");
    const QString renamed = home() + QStringLiteral("/e");
    constexpr qint64 kBody = 4 * 1048576;
    const auto produce = [](qint64 offset, char* out, qint64 size) { fillPattern(17, offset, out, size); };
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(port()));
    client.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/d/x.bin"), token_, kBody));
    ASSERT_TRUE(sendBody(client, kBody / 2, produce));
    ASSERT_TRUE(QTest::qWaitFor([&] { return strayFiles(folder, {}).size() == 1; }, kWaitMs));

    renameDToE();
    ASSERT_TRUE(sendBody(client, kBody / 2, [&](qint64 offset, char* out, qint64 size) { produce(kBody / 2 + offset, out, size); }));
    const httptest::Reply reply = readReply(client);
    // A conflict, as WebDAV says it for the same.
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(jsonOf(reply).value(QStringLiteral("error")).toString(), QStringLiteral("write_failed"));
    EXPECT_TRUE(settlesTo(renamed, {}));
    EXPECT_FALSE(QFileInfo::exists(folder));
    QDir(renamed).removeRecursively();
}

// The same for a WebDAV PUT, whose body the client sends whole or leaves half sent: its hidden
// body is found where the rename took it and removed.
TEST_F(FilesStreamE2ETest, AFolderRenamedUnderAWebDavPutKeepsNoHiddenBody)
{
    const QString folder = home() + QStringLiteral("/d");
    const QString renamed = home() + QStringLiteral("/e");
    constexpr qint64 kBody = 4 * 1048576;
    const auto produce = [](qint64 offset, char* out, qint64 size) { fillPattern(19, offset, out, size); };
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "body sent whole" : "client gone");
        ASSERT_TRUE(QDir().mkpath(folder));
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(service_->webdavPort()));
        client.send("PUT /dav/homes/d/x.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
                    + QByteArray("admin:maple735").toBase64() + "\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n");
        ASSERT_TRUE(sendBody(client, kBody / 2, produce));
        ASSERT_TRUE(QTest::qWaitFor([&] { return strayFiles(folder, {}).size() == 1; }, kWaitMs));

        renameDToE();
        if (whole) {
            ASSERT_TRUE(sendBody(client, kBody / 2, [&](qint64 offset, char* out, qint64 size) { produce(kBody / 2 + offset, out, size); }));
            const httptest::Reply reply = readReply(client);
            EXPECT_GE(reply.status, 400);
        } else {
            client.socket()->abort();
        }
        EXPECT_TRUE(settlesTo(renamed, {}));
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/x.bin")));
        QDir(renamed).removeRecursively();
    }
}

// The status and body of one upload of `source` by curl, which watches for an early answer
// while it sends, or what it said instead of an answer.
std::pair<QString, QJsonObject> curlUpload(const QString& url, const QString& token, const QString& source)
{
    const ProgramResult curl = runProgram("curl",
                                          {"-s", "-S", "-w", "\n%{http_code}", "-H", "Content-Type: application/octet-stream",
                                           "-H", "Authorization: Bearer " + token, "--data-binary", "@" + source, url},
                                          QByteArray(), kWaitMs);
    const int end = curl.out.lastIndexOf('\n');
    return {QString::fromUtf8(curl.out.mid(end + 1) + curl.err), QJsonDocument::fromJson(curl.out.left(end)).object()};
}

// The same by Qt's network access, which reads the answer once its body is sent.
std::pair<QString, QJsonObject> qtUpload(const QString& url, const QString& token, const QString& source)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("no source"), QJsonObject()};
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = network.post(request, &file);
    // A loop of its own: waiting in steps would slow the upload down to a crawl.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished())
        return {QStringLiteral("no end"), QJsonObject()};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString said = status ? QString::number(status) : reply->errorString();
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return {said, body};
}

// A disk that fills up under an upload: the client, still sending, hears why; no part of the
// file stays; once space is freed the same upload goes through.
TEST_F(FilesStreamE2ETest, AnUploadOntoAFullDiskIsAnsweredAndLeavesNothing)
{
    // The disk fills a few MiB into the body, with far more still to come than the socket
    // buffers between the client and the server hold.
    SmallTmpfs disk(home() + QStringLiteral("/full"), QStringLiteral("24m"));
    ASSERT_TRUE(disk.mounted());
    const QString filler = disk.folder() + QStringLiteral("/filler.bin");
    const QString target = disk.folder() + QStringLiteral("/up.bin");
    const QByteArray content = pattern(33, 0, 16 * 1048576 + 7);
    const QString source = QFileInfo(service_->dataDir()).absolutePath() + QStringLiteral("/full-source.bin");
    ASSERT_TRUE(writeFileBytes(source, content));
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/files/upload?path=/home/full/up.bin").arg(port());
    const struct {
        const char* name;
        std::pair<QString, QJsonObject> (*upload)(const QString&, const QString&, const QString&);
    } clients[] = {{"curl", curlUpload}, {"Qt", qtUpload}};
    for (const auto& client : clients) {
        ASSERT_TRUE(writeFileBytes(filler, QByteArray(20 * 1048576, 'f')));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto refused = client.upload(url, token_, source);
            EXPECT_EQ(refused.first, QStringLiteral("400")) << client.name << attempt;
            EXPECT_EQ(refused.second, (QJsonObject{{"ok", false}, {"error", "write_incomplete"}})) << client.name << attempt;
            EXPECT_TRUE(settlesTo(disk.folder(), {QStringLiteral("filler.bin")})) << client.name << attempt;
        }
        ASSERT_TRUE(QFile::remove(filler));
        const auto stored = client.upload(url, token_, source);
        EXPECT_EQ(stored.first, QStringLiteral("200")) << client.name;
        EXPECT_EQ(stored.second, (QJsonObject{{"ok", true}, {"size", content.size()}})) << client.name;
        EXPECT_TRUE(readFileOrMissing(target) == content) << client.name;
        EXPECT_TRUE(settlesTo(disk.folder(), {QStringLiteral("up.bin")})) << client.name;
        ASSERT_TRUE(QFile::remove(target));
    }
}

// On XFS a disk full to its last block has no room even for the upload's new file: that is a
// body that did not fit too, for a streamed upload and for one sent as JSON alike.
TEST_F(FilesStreamE2ETest, AnUploadOntoAFullXfsIsWriteIncomplete)
{
    SmallLoopFileSystem disk(home() + QStringLiteral("/xfs"), QStringLiteral("xfs"), QStringLiteral("300m"));
    if (!disk.mounted())
        GTEST_SKIP() << "no loop device or mkfs.xfs here";
    ASSERT_TRUE(disk.fill());
    const QByteArray content = pattern(7, 0, 65536);
    const struct {
        const char* how;
        std::function<httptest::Reply()> upload;
    } uploads[] = {
        {"streamed", [&] { return streamPost(port(), QStringLiteral("/api/files/upload"), QStringLiteral("/home/xfs/up.bin"), token_, content); }},
        {"JSON", [&] {
             const servicetest::Reply reply = service_->post(
                 QStringLiteral("/api/files/upload"),
                 QJsonObject{{"path", "/home/xfs/up.bin"}, {"contentBase64", QString::fromLatin1(content.toBase64())}}, token_);
             httptest::Reply answer;
             answer.status = reply.status;
             answer.body = reply.body;
             return answer;
         }},
    };
    for (const auto& u : uploads) {
        const httptest::Reply refused = u.upload();
        EXPECT_EQ(refused.status, 400) << u.how;
        EXPECT_EQ(jsonOf(refused), (QJsonObject{{"ok", false}, {"error", "write_incomplete"}})) << u.how << ": " << refused.body.toStdString();
        EXPECT_TRUE(settlesTo(disk.folder(), {QStringLiteral(".filler")})) << u.how;
    }
}

TEST_F(FilesStreamE2ETest, RefusedUploadsLeaveNoTrace)
{
    const QString folder = home() + QStringLiteral("/refused");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/old.txt"), "old"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        const char* error;
    } cases[] = {
        {"no token", requestHead("POST", "/api/files/upload", "/home/refused/old.txt", QString(), 3) + "new", 401,
         "unauthorized"},
        {"unknown token", requestHead("POST", "/api/files/upload", "/home/refused/old.txt", "bogus", 3) + "new", 401,
         "unauthorized"},
        {"unknown root", requestHead("POST", "/api/files/upload", "/nowhere/x", token_, 3) + "new", 400, "unknown_root"},
        {"folder as target", requestHead("POST", "/api/files/upload", "/home/refused/sub", token_, 3) + "new", 400,
         "write_failed"},
        // Bytes behind the declared body: the whole upload is refused.
        {"overflow", requestHead("POST", "/api/files/upload", "/home/refused/old.txt", token_, 3) + "newer", 400,
         "body_overflow"},
        // Without a path the request is an ordinary one; a body that is no JSON object names no path.
        {"no path", requestHead("POST", "/api/files/upload", QString(), token_, 3) + "new", 400, "path_required"},
    };
    for (const Case& c : cases) {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(port()));
        client.send(c.request);
        const httptest::Reply reply = readReply(client);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(jsonOf(reply).value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.name;
        EXPECT_EQ(readFileOrMissing(folder + QStringLiteral("/old.txt")), QByteArray("old")) << c.name;
        EXPECT_TRUE(settlesTo(folder, {QStringLiteral("old.txt")})) << c.name;
    }
}

// A streamed body refused from its head is never read as requests of its own, also on a kept-alive
// connection: the answer closes the connection.
TEST_F(FilesStreamE2ETest, RefusedStreamedBodiesAreNeverReadAsTheNextRequest)
{
    const QString smuggledFile = home() + QStringLiteral("/smuggled.txt");
    const QByteArray smuggled = "POST /api/files/upload?path=/home/smuggled.txt HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer "
                                + token_.toUtf8()
                                + "\r\nContent-Type: application/octet-stream\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nbad";
    struct Case {
        const char* endpoint;
        const char* logicalPath;
        const char* error;
    } cases[] = {
        {"/api/files/upload", "/nowhere/x", "unknown_root"},
        {"/api/sync/delta", "/all/x", "forbidden"},
    };
    for (const Case& c : cases) {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(port()));
        client.send("GET /api/health HTTP/1.1\r\nHost: test\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_EQ(readReply(client).header(QStringLiteral("connection")), QStringLiteral("keep-alive"));
        client.send(requestHead("POST", QLatin1String(c.endpoint), QLatin1String(c.logicalPath), token_, smuggled.size())
                    + smuggled);
        const httptest::Reply reply = readReply(client);
        EXPECT_EQ(reply.status, 400) << c.endpoint;
        EXPECT_EQ(jsonOf(reply).value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.endpoint;
        EXPECT_EQ(reply.header(QStringLiteral("connection")), QStringLiteral("close")) << c.endpoint;
        EXPECT_TRUE(client.waitClosed()) << c.endpoint;
        EXPECT_FALSE(QFileInfo::exists(smuggledFile)) << c.endpoint;
    }
}

// curl holds back a body above 1 MiB behind "Expect: 100-continue": the server lets it go once
// the head has passed authentication, and refuses from the head without reading it otherwise.
TEST_F(FilesStreamE2ETest, CurlUploadsAfterHearingContinue)
{
    const QString folder = home() + QStringLiteral("/curl");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/up.bin"), "old"));
    const QByteArray content = pattern(21, 0, 3 * 1048576 + 5);
    const QString source = QFileInfo(service_->dataDir()).absolutePath() + QStringLiteral("/curl-source.bin");
    ASSERT_TRUE(writeFileBytes(source, content));
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/files/upload?path=/home/curl/up.bin").arg(port());
    struct Case {
        const char* name;
        QString token;
        const char* status;
        bool continues;
        QByteArray stored;
    } cases[] = {
        {"no token", QString(), "401", false, "old"},
        {"session", token_, "200", true, content},
    };
    for (const Case& c : cases) {
        QStringList arguments{"-s", "-v", "--expect100-timeout", "60", "-o", "/dev/null", "-w", "%{http_code}",
                              "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + source, url};
        if (!c.token.isEmpty())
            arguments << "-H" << "Authorization: Bearer " + c.token;
        const ProgramResult curl = runProgram("curl", arguments, QByteArray(), kWaitMs);
        EXPECT_EQ(curl.out, c.status) << c.name << curl.err.constData();
        EXPECT_TRUE(curl.err.contains("> Expect: 100-continue")) << c.name;
        EXPECT_EQ(curl.err.contains("< HTTP/1.1 100 Continue"), c.continues) << c.name << curl.err.constData();
        EXPECT_TRUE(readFileOrMissing(folder + QStringLiteral("/up.bin")) == c.stored) << c.name;
        EXPECT_TRUE(settlesTo(folder, {QStringLiteral("up.bin")})) << c.name;
    }
}

// A streamed body leaves the connection's keep-alive flag where the request before it put it.
TEST_F(FilesStreamE2ETest, StreamedUploadsFollowTheConnectionsKeepAlive)
{
    const QString file = home() + QStringLiteral("/kept/up.txt");
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(port()));
    client.send("GET /api/health HTTP/1.1\r\nHost: test\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(readReply(client).header(QStringLiteral("connection")), QStringLiteral("keep-alive"));
    for (const QByteArray& body : {QByteArray("first"), QByteArray("second")}) {
        QByteArray head = requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/kept/up.txt"),
                                      token_, body.size());
        head.chop(2);
        client.send(head + "Expect: 100-continue\r\n\r\n");
        EXPECT_EQ(readReply(client).status, 100) << body.constData();
        client.send(body);
        const httptest::Reply reply = readReply(client);
        EXPECT_EQ(reply.status, 200) << body.constData();
        EXPECT_EQ(reply.header(QStringLiteral("connection")), QStringLiteral("keep-alive")) << body.constData();
        EXPECT_EQ(readFileOrMissing(file), body);
    }
    // The next request on the connection is read as usual.
    client.send("GET /api/auth/me HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token_.toUtf8() + "\r\n\r\n");
    const httptest::Reply me = readReply(client);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(jsonOf(me).value(QStringLiteral("username")), QStringLiteral("admin"));
    EXPECT_TRUE(client.waitClosed());

    // A connection that starts with a streamed body is closed after its answer.
    httptest::Client fresh;
    ASSERT_TRUE(fresh.connectTo(port()));
    fresh.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/kept/up.txt"), token_, 5)
               + "third");
    const httptest::Reply reply = readReply(fresh);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header(QStringLiteral("connection")), QStringLiteral("close"));
    EXPECT_TRUE(fresh.waitClosed());
}

// A job outlives the connection that asked for it: the copy and the deletion are done anyway.
TEST_F(FilesStreamE2ETest, DeferredOperationsCompleteWhenTheClientLeaves)
{
    const QString folder = home() + QStringLiteral("/leaving");
    const QByteArray content = pattern(5, 0, 16 * 1048576);
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/source.bin"), content));
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/doomed.txt"), "bye"));
    const QByteArray bodies[] = {
        R"({"from":"/home/leaving/source.bin","to":"/home/leaving/copy.bin"})",
        R"({"path":"/home/leaving/doomed.txt"})",
    };
    const QByteArray paths[] = {"/api/files/copy", "/api/files/delete"};
    for (int i = 0; i < 2; ++i) {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(port()));
        client.send("POST " + paths[i] + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token_.toUtf8()
                    + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(bodies[i].size())
                    + "\r\n\r\n" + bodies[i]);
        client.socket()->abort();
    }
    const QString copy = folder + QStringLiteral("/copy.bin");
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(copy).size() == content.size() && readFileOrMissing(copy) == content; },
                                kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(folder + QStringLiteral("/doomed.txt")); }, kWaitMs));
    const QJsonArray trash = service_->get(QStringLiteral("/api/trash"), token_).json().value(QStringLiteral("items")).toArray();
    const auto doomed = std::find_if(trash.begin(), trash.end(), [](const QJsonValue& item) {
        return item.toObject().value(QStringLiteral("name")) == QStringLiteral("doomed.txt");
    });
    ASSERT_NE(doomed, trash.end());
    // Leaves the trash as it found it for the other tests of this service.
    EXPECT_EQ(service_->post(QStringLiteral("/api/trash/purge"), {{"id", doomed->toObject().value(QStringLiteral("id"))}}, token_)
                  .status,
              200);
}

TEST_F(FilesStreamE2ETest, RangeDownloadsByteForByte)
{
    const qint64 size = 3 * 1048576 + 17;
    const QByteArray content = pattern(11, 0, size);
    ASSERT_EQ(upload(QStringLiteral("/home/ranges.bin"), content).status, 200);
    struct Case {
        QByteArray range;
        int status;
        qint64 first;
        qint64 last;
    } cases[] = {
        {QByteArray(), 200, 0, size - 1},
        {"bytes=0-", 206, 0, size - 1},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=-3", 206, size - 3, size - 1},
        {"bytes=1048570-2097160", 206, 1048570, 2097160},
        {"bytes=3145700-99999999", 206, 3145700, size - 1},
        {"bytes=5-6,9-10", 206, 5, 6},
        {"bytes=7-3", 416, 0, -1},
        {"bytes=" + QByteArray::number(size) + "-", 416, 0, -1},
        {"items=0-5", 416, 0, -1},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = rawGet(port(), token_, QStringLiteral("/home/ranges.bin"), c.range);
        EXPECT_EQ(reply.status, c.status) << c.range.toStdString();
        EXPECT_EQ(reply.header(QStringLiteral("Content-Type")), QStringLiteral("application/octet-stream"));
        if (c.status == 416) {
            EXPECT_EQ(reply.header(QStringLiteral("Content-Range")), QStringLiteral("bytes */%1").arg(size));
            continue;
        }
        EXPECT_TRUE(reply.body == content.mid(int(c.first), int(c.last - c.first + 1))) << c.range.toStdString();
        if (c.status == 206) {
            EXPECT_EQ(reply.header(QStringLiteral("Content-Range")),
                      QStringLiteral("bytes %1-%2/%3").arg(c.first).arg(c.last).arg(size));
        }
    }
    const httptest::Reply head = rawGet(port(), token_, QStringLiteral("/home/ranges.bin"), QByteArray(), "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header(QStringLiteral("Content-Length")), QString::number(size));
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(rawGet(port(), token_, QStringLiteral("/home/absent.bin")).status, 404);
}

// Log in, upload, list, fetch a range, delete to the trash: what the README walks through.
TEST_F(FilesStreamE2ETest, LoginUploadListRangeAndDeleteToTrash)
{
    const QString token = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"), QStringLiteral("newcomer"));
    ASSERT_FALSE(token.isEmpty());
    ASSERT_EQ(upload(QStringLiteral("/home/hello.txt"), "hello, world\n", token).status, 200);

    const QJsonArray items = service_->get(QStringLiteral("/api/files/list"), token, QStringLiteral("path=/home"))
                                 .json()
                                 .value(QStringLiteral("items"))
                                 .toArray();
    const auto listed = std::find_if(items.begin(), items.end(), [](const QJsonValue& item) {
        return item.toObject().value(QStringLiteral("name")) == QStringLiteral("hello.txt");
    });
    ASSERT_NE(listed, items.end());
    EXPECT_EQ(listed->toObject().value(QStringLiteral("size")), 13);

    // The name index hears of the streamed upload at once, not at its next full pass minutes later.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QJsonArray found = service_->get(QStringLiteral("/api/files/search"), token, QStringLiteral("q=hello"))
                                         .json()
                                         .value(QStringLiteral("items"))
                                         .toArray();
            return std::any_of(found.begin(), found.end(), [](const QJsonValue& item) {
                return item.toObject().value(QStringLiteral("path")) == QStringLiteral("/home/hello.txt");
            });
        },
        kWaitMs));

    const httptest::Reply range = rawGet(port(), token, QStringLiteral("/home/hello.txt"), "bytes=7-11");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, QByteArray("world"));
    EXPECT_EQ(range.header(QStringLiteral("Content-Type")), QStringLiteral("text/plain; charset=utf-8"));

    const servicetest::Reply deleted =
        service_->post(QStringLiteral("/api/files/delete"), {{"path", "/home/hello.txt"}}, token);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/hello.txt")));
    const QJsonArray trash = service_->get(QStringLiteral("/api/trash"), token).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(trash.size(), 1);
    EXPECT_EQ(trash.first().toObject().value(QStringLiteral("name")), QStringLiteral("hello.txt"));
}

} // namespace
