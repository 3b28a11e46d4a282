// The photo library through the real kova-service: phones upload into /backup/<user>/<device>/
// through the file and sync endpoints, page their timeline, ask for the changes since their
// version, set capture times, keep collections, and find their versions again after a restart.
#include "stream_e2e_support.h"

#include "support/lmsd_client.h"

#include <QBuffer>
#include <QImage>

using namespace streamtest;

namespace {

// Drives a running service over HTTP and checks what phones see of their backup folders: timeline,
// change feed, capture times, collections and a restart. The service, its storage and both logins
// are static and shared by the suite, so files and versions left by one test are there for the
// next. A typical check reads a settled version, makes changes through the API, then asks for the
// delta since that version. The restart comes last because it replaces the tokens and relies on
// versions already stored.
constexpr qint64 kTaken = 1681533296000LL; // 2023-04-15T04:34:56Z
const QString kBob = QStringLiteral("bob");
const QString kBobPassword = QStringLiteral("bob-pass-42");

// The seed sets the red channel, so pictures of different seeds differ: seed 1 gives 40, seed 2
// gives 80, and seed 7 wraps to 280 % 255 = 25.
QByteArray jpegBytes(int seed)
{
    QImage image(96, 64, QImage::Format_RGB32);
    image.fill(qRgb(seed * 40 % 255, 90, 160));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

QStringList namesOf(const QJsonArray& items)
{
    QStringList names;
    for (const QJsonValue& item : items)
        names << item.toObject().value(QStringLiteral("name")).toString();
    return names;
}

class PhotosE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service_ = std::make_unique<servicetest::ServiceRun>();
        QString error;
        ASSERT_TRUE(service_->store().createUser(kBob, kBobPassword, QStringLiteral("kova_users"), -1, &error))
            << error.toStdString();
        startAndLogIn();
    }
    static void TearDownTestSuite() { service_.reset(); }

    // Also called after the stop in the restart test, where it overwrites both tokens. A failed
    // ASSERT leaves only this function and the caller carries on, so the first failure in the
    // output is the one to read.
    static void startAndLogIn()
    {
        ASSERT_TRUE(service_->start()) << service_->output().toStdString();
        token_ = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
        bobToken_ = service_->login(kBob, kBobPassword);
        ASSERT_FALSE(token_.isEmpty());
        ASSERT_FALSE(bobToken_.isEmpty());
    }

    static QString backupFolder() { return storageRootOf(*service_) + QStringLiteral("/backup/admin"); }

    // A streamed upload as phones send it, with the capture time in "taken" when given.
    static httptest::Reply upload(const QString& logicalPath, const QByteArray& body, qint64 taken = 0)
    {
        httptest::Client client;
        if (!client.connectTo(service_->port()))
            return httptest::Reply();
        QByteArray head = "POST /api/files/upload?path=" + QUrl::toPercentEncoding(logicalPath);
        // Zero means no capture time: the parameter is left out, not sent as taken=0.
        if (taken)
            head += "&taken=" + QByteArray::number(taken);
        head += " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token_.toUtf8()
                + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        client.send(head + body);
        return readReply(client);
    }

    // The default token is read at each call, so calls after a new login use the new one. An empty
    // token stands for a caller who is not logged in.
    static servicetest::Reply get(const QString& path, const QString& query = QString(), const QString& token = token_)
    {
        return service_->get(path, token, query);
    }
    static servicetest::Reply post(const QString& path, const QJsonObject& body, const QString& token = token_)
    {
        return service_->post(path, body, token);
    }
    static QJsonObject files(const QString& query)
    {
        const servicetest::Reply reply = get(QStringLiteral("/api/photos/files"), query);
        // EXPECT, because ASSERT needs a function that returns void; after a bad status the test
        // goes on with whatever JSON the reply holds.
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return reply.json();
    }
    static qint64 versionOf(const QJsonObject& answer) { return qint64(answer.value(QStringLiteral("version")).toDouble()); }
    // Waits for the change feed to settle (rescans read capture times after uploads).
    static qint64 settledVersion(const QString& device)
    {
        // Starting at -1 makes the first answer count as new. A version is returned once two
        // readings 500 ms apart agree: 7, 9, 9 returns 9 in the third round.
        qint64 last = -1;
        for (int round = 0; round < 40; ++round) {
            const qint64 now = versionOf(files(QStringLiteral("device=") + device));
            if (now == last)
                return now;
            last = now;
            QTest::qWait(500);
        }
        // After 40 rounds, about 20 seconds of waiting, the last version read is returned without
        // a failure.
        return last;
    }

    inline static std::unique_ptr<servicetest::ServiceRun> service_;
    inline static QString token_;
    inline static QString bobToken_;
};

TEST_F(PhotosE2ETest, UploadsFillTheTimelineAndTheChangeFeed)
{
    ASSERT_EQ(upload(QStringLiteral("/backup/admin/phone/first.jpg"), jpegBytes(1), kTaken).status, 200);
    const QJsonObject reset = files(QStringLiteral("device=phone"));
    EXPECT_TRUE(reset.value(QStringLiteral("reset")).toBool()) << QJsonDocument(reset).toJson().toStdString();
    EXPECT_EQ(reset.value(QStringLiteral("total")).toInt(), 1);
    // The baseline must be settled: a late rescan that touched first.jpg could put it into the
    // delta below and break the exact list of names.
    const qint64 v1 = settledVersion(QStringLiteral("phone"));

    // Streamed upload with a capture time, plain JSON upload, copy: each is one change.
    ASSERT_EQ(upload(QStringLiteral("/backup/admin/phone/second.jpg"), jpegBytes(2), kTaken + 60000).status, 200);
    const servicetest::Reply plain = post(QStringLiteral("/api/files/upload"),
                                          {{"path", "/backup/admin/phone/IMG_20230415_130000.jpg"},
                                           {"contentBase64", QString::fromLatin1(jpegBytes(3).toBase64())}});
    ASSERT_EQ(plain.status, 200) << plain.body.toStdString();
    ASSERT_EQ(post(QStringLiteral("/api/files/copy"), {{"from", "/backup/admin/phone/first.jpg"}, {"to", "/backup/admin/phone/copy.jpg"}}).status, 200);
    // The three changes since v1 come back in the order they were made. second.jpg was sent with
    // kTaken + 60000, so its mtime is one minute after 04:34:56.
    const QJsonObject changes = files(QStringLiteral("device=phone&delta=1&version=%1").arg(v1));
    EXPECT_TRUE(changes.value(QStringLiteral("delta")).toBool()) << QJsonDocument(changes).toJson().toStdString();
    EXPECT_EQ(namesOf(changes.value(QStringLiteral("items")).toArray()),
              (QStringList{QStringLiteral("second.jpg"), QStringLiteral("IMG_20230415_130000.jpg"), QStringLiteral("copy.jpg")}));
    EXPECT_EQ(changes.value(QStringLiteral("items")).toArray().at(0).toObject().value(QStringLiteral("mtime")).toString(),
              QStringLiteral("2023-04-15T04:35:56Z"));

    // Timeline pages: newest first, the limit capped, the version on every page.
    const QJsonObject page = files(QStringLiteral("device=phone&limit=2&offset=0"));
    EXPECT_TRUE(page.value(QStringLiteral("timeline")).toBool());
    EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), 4);
    EXPECT_EQ(page.value(QStringLiteral("items")).toArray().size(), 2);
    EXPECT_EQ(files(QStringLiteral("device=phone&limit=5000")).value(QStringLiteral("limit")).toInt(), 1000);
    EXPECT_EQ(get(QStringLiteral("/api/photos/files"), QStringLiteral("device=%20")).status, 400);

    // Delete, rename and restore from the trash.
    const qint64 v2 = settledVersion(QStringLiteral("phone"));
    ASSERT_EQ(post(QStringLiteral("/api/files/delete"), {{"path", "/backup/admin/phone/copy.jpg"}}).status, 200);
    ASSERT_EQ(post(QStringLiteral("/api/files/rename"), {{"from", "/backup/admin/phone/second.jpg"}, {"to", "/backup/admin/phone/renamed.jpg"}}).status, 200);
    const QJsonObject afterMove = files(QStringLiteral("device=phone&delta=1&version=%1").arg(v2));
    // A rename shows up twice, its old path in removed and its new path in items, while the
    // deleted copy.jpg is in removed alone.
    EXPECT_EQ(afterMove.value(QStringLiteral("removed")).toArray(),
              (QJsonArray{"/backup/admin/phone/copy.jpg", "/backup/admin/phone/second.jpg"}));
    const QJsonArray moved = afterMove.value(QStringLiteral("items")).toArray();
    ASSERT_EQ(namesOf(moved), QStringList{QStringLiteral("renamed.jpg")});
    EXPECT_EQ(moved.at(0).toObject().value(QStringLiteral("mtime")).toString(), QStringLiteral("2023-04-15T04:35:56Z"))
        << "the capture time moves with the file";
    const QJsonArray trash = get(QStringLiteral("/api/trash")).json().value(QStringLiteral("items")).toArray();
    ASSERT_FALSE(trash.isEmpty());
    // copy.jpg is the suite's first deletion, so the first trash entry is the one to restore.
    const QString id = trash.at(0).toObject().value(QStringLiteral("id")).toString();
    ASSERT_EQ(post(QStringLiteral("/api/trash/restore"), {{"id", id}}).status, 200);
    const qint64 v3 = versionOf(files(QStringLiteral("device=phone")));
    // v3 already includes the restore, so asking from v3 - 1 returns just the last change. This
    // needs a restore to move the version by exactly one.
    const QJsonObject restored = files(QStringLiteral("device=phone&delta=1&version=%1").arg(v3 - 1));
    EXPECT_EQ(namesOf(restored.value(QStringLiteral("items")).toArray()), QStringList{QStringLiteral("copy.jpg")});

    // The backup index of the device.
    const servicetest::Reply index = get(QStringLiteral("/api/photos/backup-index"), QStringLiteral("device=phone"));
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.json().value(QStringLiteral("items")).toArray().size(), 4);
    EXPECT_EQ(get(QStringLiteral("/api/photos/backup-index")).json().value(QStringLiteral("error")).toString(), QStringLiteral("device_required"));

    // Thumbnails are made ahead of time once uploads have been quiet for a while.
    const auto anyThumbnail = [] {
        QDirIterator it(service_->dataDir() + QStringLiteral("/cache/thumbs"), QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    EXPECT_TRUE(QTest::qWaitFor(anyThumbnail, kWaitMs));
}

TEST_F(PhotosE2ETest, SyncDeltasCarryTheirCaptureTime)
{
    // The 200000 bytes after the picture make the file large next to a one-byte edit. It is
    // uploaded with no capture time, so the one checked at the end has to come from the delta
    // request.
    const QByteArray base = jpegBytes(7) + QByteArray(200000, 'a');
    ASSERT_EQ(upload(QStringLiteral("/backup/admin/sync/clip.jpg"), base).status, 200);
    const qint64 v1 = settledVersion(QStringLiteral("sync"));
    // The signature is read before the edit is sent, because buildDelta() needs the blocks of the
    // content the service still holds.
    const QJsonArray blocks = get(QStringLiteral("/api/sync/signature"), QStringLiteral("path=/backup/admin/sync/clip.jpg"))
                                  .json().value(QStringLiteral("blocks")).toArray();
    QByteArray edited = base;
    edited[150000] = 'b';
    QByteArray delta;
    QBuffer out(&delta);
    out.open(QIODevice::WriteOnly);
    lmsdclient::buildDelta(edited, blocks, &out);
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(service_->port()));
    client.send("POST /api/sync/delta?path=/backup/admin/sync/clip.jpg&taken=" + QByteArray::number(kTaken)
                + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token_.toUtf8()
                + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(delta.size()) + "\r\n\r\n"
                + delta);
    const httptest::Reply reply = readReply(client);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonArray items = files(QStringLiteral("device=sync&delta=1&version=%1").arg(v1)).value(QStringLiteral("items")).toArray();
    // New content and its capture time have to arrive as one entry for the file. The size checked
    // is that of the rebuilt file, not of the delta that was sent.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).toObject().value(QStringLiteral("mtime")).toString(), QStringLiteral("2023-04-15T04:34:56Z"));
    EXPECT_EQ(items.at(0).toObject().value(QStringLiteral("size")).toDouble(), double(edited.size()));
}

TEST_F(PhotosE2ETest, CaptureTimes)
{
    // Both files are written straight to storage, so no upload has given them a capture time.
    // b.jpg has to exist, or its refusal below could be for a missing file and not for its owner.
    ASSERT_TRUE(writeFileBytes(backupFolder() + QStringLiteral("/cap/a.jpg"), jpegBytes(4)));
    ASSERT_TRUE(writeFileBytes(storageRootOf(*service_) + QStringLiteral("/backup/bob/cap/b.jpg"), jpegBytes(5)));
    const QString capture = QStringLiteral("/api/photos/capture");
    // The first two rows need the path normalised: backslashes, a missing leading slash and an
    // upper-case BACKUP still reach a.jpg. 600000000000 ms is a real date in January 1989 and is
    // refused all the same. 1e300 does not fit a qint64, and casting such a double is undefined,
    // so the range has to be checked before the conversion. A null error means there is no error
    // text to compare.
    const struct {
        QJsonObject body;
        int status;
        const char* error;
    } cases[] = {
        {{{"path", "backup\\admin\\cap\\a.jpg"}, {"taken", double(kTaken)}}, 200, nullptr},
        {{{"path", "/BACKUP/admin/cap/a.jpg"}, {"taken", double(kTaken) + 0.9}}, 200, nullptr},
        {{{"path", "/home/a.jpg"}, {"taken", double(kTaken)}}, 400, "invalid_path"},
        {{{"path", "/backup/bob/cap/b.jpg"}, {"taken", double(kTaken)}}, 400, "forbidden"},
        {{{"path", "/backup/admin/cap/none.jpg"}, {"taken", double(kTaken)}}, 400, "not_found"},
        {{{"path", "/backup/admin/cap/a.jpg"}, {"taken", 600000000000.0}}, 400, "invalid_taken"},
        {{{"path", "/backup/admin/cap/a.jpg"}, {"taken", 1e300}}, 400, "invalid_taken"},
        {{{"path", "/backup/admin/cap/a.jpg"}, {"taken", -1e300}}, 400, "invalid_taken"},
        {{{"path", "/backup/admin/cap/a.jpg"}}, 400, "invalid_taken"},
    };
    for (const auto& c : cases) {
        const servicetest::Reply reply = post(capture, c.body);
        EXPECT_EQ(reply.status, c.status) << QJsonDocument(c.body).toJson().toStdString() << reply.body.toStdString();
        if (c.error) {
            EXPECT_EQ(reply.text("error"), QLatin1String(c.error)) << reply.body.toStdString();
        }
    }
    const QJsonArray index = get(QStringLiteral("/api/photos/backup-index"), QStringLiteral("device=cap")).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(index.size(), 1);
    // The row with kTaken + 0.9 is the last one accepted. Finding kTaken shows that the fraction
    // is cut off, since rounding would give kTaken + 1, and that the refused rows after it left
    // the stored time alone.
    EXPECT_EQ(qint64(index.at(0).toObject().value(QStringLiteral("takenMs")).toDouble()), kTaken);

    // Batches: at most 2000, each element accepted or rejected on its own.
    QJsonArray tooMany;
    // 2001 is one over the limit, and removing one element gives the largest batch allowed. Every
    // element names the same file, yet each counts as accepted, so duplicates are not merged.
    for (int i = 0; i < 2001; ++i)
        tooMany.append(QJsonObject{{"path", "/backup/admin/cap/a.jpg"}, {"taken", double(kTaken)}});
    EXPECT_EQ(post(capture, {{"items", tooMany}}).text("error"), QStringLiteral("too_many_items"));
    tooMany.removeLast();
    EXPECT_EQ(post(capture, {{"items", tooMany}}).json().value(QStringLiteral("accepted")).toInt(), 2000);
    // A value of the wrong type is answered like an empty batch, not as an error.
    EXPECT_EQ(post(capture, {{"items", "not an array"}}).json(),
              (QJsonObject{{"accepted", 0}, {"ok", true}, {"rejected", QJsonArray()}}));
    // A bad element does not stop the good one. Refused paths come back in the order of the
    // request, without a reason.
    const QJsonObject mixed = post(capture, {{"items", QJsonArray{QJsonObject{{"path", "backup/admin/cap/a.jpg"}, {"taken", double(kTaken)}},
                                                                   QJsonObject{{"path", "/backup/bob/cap/b.jpg"}, {"taken", double(kTaken)}},
                                                                   QJsonObject{{"path", "/public/x.jpg"}, {"taken", double(kTaken)}}}}}).json();
    EXPECT_EQ(mixed.value(QStringLiteral("accepted")).toInt(), 1);
    EXPECT_EQ(mixed.value(QStringLiteral("rejected")).toArray(), (QJsonArray{"/backup/bob/cap/b.jpg", "/public/x.jpg"}));
    // Bob's own folder is his.
    EXPECT_EQ(post(capture, {{"path", "/backup/bob/cap/b.jpg"}, {"taken", double(kTaken)}}, bobToken_).status, 200);
}

TEST_F(PhotosE2ETest, StatusItemsPeopleAndCollections)
{
    const servicetest::Reply status = get(QStringLiteral("/api/photos"));
    ASSERT_EQ(status.status, 200);
    EXPECT_TRUE(status.json().contains(QStringLiteral("indexStatus")));
    // Earlier tests left pictures in several device folders, yet this request names no device and
    // is expected to count none.
    EXPECT_EQ(status.json().value(QStringLiteral("photoCount")).toInt(), 0);
    EXPECT_EQ(post(QStringLiteral("/api/photos/reindex"), {}).status, 200);
    EXPECT_EQ(get(QStringLiteral("/api/photos/reindex")).status, 404);
    EXPECT_EQ(get(QStringLiteral("/api/photos/other")).status, 404);
    EXPECT_EQ(get(QStringLiteral("/api/photos")).status, 200);
    EXPECT_EQ(get(QStringLiteral("/api/photos"), QString(), QString()).status, 401);

    const QJsonObject items = get(QStringLiteral("/api/photos/items"), QStringLiteral("kind=scene&id=other&limit=5000")).json();
    // The whole object is compared, so a new field in the answer fails here. The limit of 5000
    // comes back as 1000, as in the timeline.
    EXPECT_EQ(items, (QJsonObject{{"ok", true}, {"items", QJsonArray()}, {"itemsTotal", 0}, {"offset", 0}, {"limit", 1000}}));
    EXPECT_EQ(get(QStringLiteral("/api/photos/avatar"), QStringLiteral("id=p1&device=phone")).status, 404);

    // The first two rows sit on either side of the 32-character limit. A blank id gets the same
    // error as a blank name.
    const struct {
        QJsonObject body;
        int status;
        const char* error;
    } renames[] = {
        {{{"id", "p1"}, {"name", QString(32, QLatin1Char('n'))}}, 404, "not_found"}, // passes the checks; nobody known yet
        {{{"id", "p1"}, {"name", QString(33, QLatin1Char('n'))}}, 400, "name_too_long"},
        {{{"id", "p1"}, {"name", " \t "}}, 400, "invalid_name"},
        {{{"id", " "}, {"name", "x"}}, 400, "invalid_name"},
    };
    for (const auto& c : renames) {
        const servicetest::Reply reply = post(QStringLiteral("/api/photos/person"), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QLatin1String(c.error));
    }

    // Only files of the caller's own backup folder go into a collection: not another's, not one
    // that does not exist.
    ASSERT_EQ(upload(QStringLiteral("/backup/admin/phone/first.jpg"), jpegBytes(1), kTaken).status, 200);
    const QString collections = QStringLiteral("/api/photos/collections");
    const servicetest::Reply created =
        post(collections, {{"id", "trip"}, {"rev", 0}, {"name", "Trip"},
                           {"paths", QJsonArray{"/backup/admin/phone/first.jpg", "/backup/bob/x.jpg",
                                                "/backup/admin/phone/never-uploaded.jpg"}}});
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    // The other two paths are dropped without an error: the request succeeds and keeps one path of
    // three.
    EXPECT_EQ(created.json().value(QStringLiteral("item")).toObject().value(QStringLiteral("paths")).toArray(),
              QJsonArray{"/backup/admin/phone/first.jpg"});
    // This save still sends rev 0, although creating the collection has moved the revision on, so
    // it gets a conflict instead of overwriting the name.
    const servicetest::Reply stale = post(collections, {{"id", "trip"}, {"rev", 0}, {"name", "Again"}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.text("error"), QStringLiteral("rev_conflict"));
    EXPECT_EQ(post(collections, {{"id", "a.b"}, {"rev", 0}, {"name", "x"}}).status, 400);
    // Still one, as neither the conflict nor the id with a dot added a collection. Bob's list
    // stays empty because collections are kept per user.
    EXPECT_EQ(get(collections).json().value(QStringLiteral("items")).toArray().size(), 1);
    EXPECT_EQ(get(collections, QString(), bobToken_).json().value(QStringLiteral("items")).toArray().size(), 0);
}

// Run last: a restart keeps every version, so phones see "unchanged".
TEST_F(PhotosE2ETest, ZRestartKeepsVersions)
{
    ASSERT_EQ(upload(QStringLiteral("/backup/admin/kept/one.jpg"), jpegBytes(9), kTaken).status, 200);
    // Settled before the stop, else a late rescan could raise the version and the answer after the
    // restart would not be unchanged.
    const qint64 before = settledVersion(QStringLiteral("kept"));
    service_->stop();
    startAndLogIn();
    const QJsonObject answer = files(QStringLiteral("device=kept&delta=1&version=%1").arg(before));
    EXPECT_TRUE(answer.value(QStringLiteral("unchanged")).toBool()) << QJsonDocument(answer).toJson().toStdString();
}

} // namespace
