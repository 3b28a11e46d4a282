// Against the real kova-service: a member's write is under way (3 MB sent over a second or more)
// when his right to write ends: he is disabled, deleted, or given another password (his sessions
// end). Once the body is in, the write is refused on every road that writes (a streamed upload, an
// upload in memory, a streamed delta, a WebDAV PUT), nothing takes the target's place and no
// hidden file stays behind; with nothing changed the same write is placed.
#include "stream_e2e_support.h"

#include "support/lmsd_client.h"

#include <QBuffer>

using namespace streamtest;

namespace {

// Each member is created with this password and logs in with it, and the WebDAV road also puts it
// in its Basic header. It has to differ from the one makeChange sets, or the new-password case
// would change nothing.
const QString kPassword = QStringLiteral("wonder-42");
constexpr qint64 kBodyBytes = 3 * 1048576;
// Counted over the whole request, head included, so slightly less than this much of the body goes
// out before the right ends.
constexpr qint64 kFirstPart = 1048576;

enum class Road { StreamedUpload, UploadInMemory, StreamedDelta, WebDavPut };
enum class Change { None, Disable, Delete, NewPassword };

const char* nameOf(Road road)
{
    switch (road) {
    case Road::StreamedUpload:
        return "streamed upload";
    case Road::UploadInMemory:
        return "upload in memory";
    case Road::StreamedDelta:
        return "streamed delta";
    case Road::WebDavPut:
        return "WebDAV PUT";
    }
    return "";
}

const char* nameOf(Change change)
{
    switch (change) {
    case Change::None:
        return "nothing changed";
    case Change::Disable:
        return "disabled";
    case Change::Delete:
        return "deleted";
    case Change::NewPassword:
        return "new password";
    }
    return "";
}

// Static helpers over the service and admin token that the suite shares. Since every round uses
// the same service, a round must not depend on an account that an earlier one changed.
class RightsEndMidWriteE2ETest : public AdminServiceSuite {
protected:
    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    static int adminCall(const QByteArray& method, const QJsonObject& body)
    {
        return service_->request(method, QStringLiteral("/api/users"), json(body), token_).status;
    }

    // True only when the change is in force as far as the service says: the admin call must answer
    // 200. Changing nothing counts as success, so the control rounds take the same path as the
    // others.
    static bool makeChange(Change change, const QString& member)
    {
        switch (change) {
        case Change::None:
            return true;
        case Change::Disable:
            return adminCall("PATCH", {{"username", member}, {"enabled", false}}) == 200;
        case Change::Delete:
            return adminCall("DELETE", {{"username", member}}) == 200;
        case Change::NewPassword:
            return adminCall("PATCH", {{"username", member}, {"password", QStringLiteral("another-77")}}) == 200;
        }
        return false;
    }

    // The delta that turns the member's `base` into `content`, built on the server's signature.
    static QByteArray deltaFor(const QString& token, const QString& logicalPath, const QByteArray& content)
    {
        // Asked for with the member's own token, so this has to run while the account still has
        // its rights.
        const servicetest::Reply signature =
            service_->get(QStringLiteral("/api/sync/signature"), token, QStringLiteral("path=") + logicalPath);
        EXPECT_EQ(signature.status, 200);
        QByteArray delta;
        QBuffer out(&delta);
        out.open(QIODevice::WriteOnly);
        lmsdclient::buildDelta(content, signature.json().value(QStringLiteral("blocks")).toArray(), &out);
        return delta;
    }

    // Where a begun body leaves its mark: the hidden file beside the target, or the delta's own.
    static QString markFolder(Road road, const QString& home)
    {
        // The in-memory upload falls under the home folder here too, but the test does not wait
        // for a mark on that road.
        return road == Road::StreamedDelta ? deltaTempDirOf(*service_) : home;
    }
};

TEST_F(RightsEndMidWriteE2ETest, AWriteWhoseRightEndedMidwayPlacesNothing)
{
    const quint16 davPort = service_->webdavPort();
    ASSERT_NE(davPort, 0);
    const QByteArray base = "the member's file as it was";
    int members = 0;
    for (Road road : {Road::StreamedUpload, Road::UploadInMemory, Road::StreamedDelta, Road::WebDavPut}) {
        // The unchanged round comes first on each road and is the control: it shows that the same
        // request is placed when nobody interferes, so a refusal in the next three comes from the
        // change.
        for (Change change : {Change::None, Change::Disable, Change::Delete, Change::NewPassword}) {
            SCOPED_TRACE(std::string(nameOf(road)) + ", " + nameOf(change));
            // A fresh member for each of the 16 rounds, since a disabled or deleted account could
            // not serve the next. The number also seeds the content, so no two rounds send the
            // same bytes.
            const QString member = QStringLiteral("writer%1").arg(++members);
            ASSERT_EQ(adminCall("POST", {{"username", member}, {"password", kPassword}}), 200);
            const QString token = service_->login(member, kPassword);
            ASSERT_FALSE(token.isEmpty());
            const QString home = homeOf(*service_, member);
            const QString target = home + QStringLiteral("/new.bin");
            const QString logical = QStringLiteral("/home/new.bin");
            const QByteArray content = pattern(quint64(members), 0, kBodyBytes);
            const bool delta = road == Road::StreamedDelta;
            if (delta)
                ASSERT_TRUE(writeFileBytes(target, base));

            QByteArray request;
            if (road == Road::WebDavPut) {
                request = "PUT /dav/homes/new.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
                          + (member + QLatin1Char(':') + kPassword).toUtf8().toBase64() + "\r\nContent-Length: "
                          + QByteArray::number(content.size()) + "\r\n\r\n" + content;
            } else if (road == Road::UploadInMemory) {
                // Base64 turns the 3145728 bytes into 4194304 characters, so this body is the
                // longest of the four.
                const QByteArray body = json({{"path", logical}, {"contentBase64", QString::fromLatin1(content.toBase64())}});
                request = requestHead("POST", QStringLiteral("/api/files/upload"), QString(), token, body.size(), "application/json")
                          + body;
            } else {
                const QByteArray body = delta ? deltaFor(token, logical, content) : content;
                // A delta that mostly pointed at blocks of the base could be sent whole in the
                // first part, before the change. Over 2 MiB guarantees that more than 1 MiB is
                // still unsent at that point.
                ASSERT_GT(body.size(), kFirstPart * 2);
                request = requestHead("POST", delta ? QStringLiteral("/api/sync/delta") : QStringLiteral("/api/files/upload"),
                                      logical, token, body.size())
                          + body;
            }

            httptest::Client client;
            ASSERT_TRUE(client.connectTo(road == Road::WebDavPut ? davPort : service_->port()));
            const QString marks = markFolder(road, home);
            // Counted before the first byte is sent, so that any increase afterwards comes from
            // this request's own temporary file.
            const int marksBefore = filesIn(marks).size();
            client.send(request.left(int(kFirstPart)));
            // The head passed and the body is on its way before the right ends.
            if (road == Road::UploadInMemory)
                QTest::qWait(500);
            else
                ASSERT_TRUE(QTest::qWaitFor([&] { return filesIn(marks).size() > marksBefore; }, kWaitMs));
            // Must sit between the two parts: the head has already been accepted with valid
            // credentials, and the end of the body has not arrived.
            ASSERT_TRUE(makeChange(change, member));
            const QByteArray rest = request.mid(int(kFirstPart));
            constexpr int kPieces = 8;
            // Rounded up so that the loop sends at most eight pieces. With 2097302 bytes left, a
            // piece is 262163 bytes and the eighth carries the last 262161; rounding down could
            // leave a ninth.
            const int piece = (rest.size() + kPieces - 1) / kPieces;
            for (int at = 0; at < rest.size(); at += piece) {
                client.send(rest.mid(at, piece));
                // Eight pauses of 120 ms spread the rest over at least 960 ms, which leaves the
                // change time to act while the write is still open.
                QTest::qWait(120);
            }
            const httptest::Reply reply = readReply(client);

            const bool placed = change == Change::None;
            // The PUT creates a file in a new member's home, hence 201; the API roads answer 200.
            const int done = road == Road::WebDavPut ? 201 : 200;
            EXPECT_EQ(reply.status, placed ? done : 401) << reply.body.left(300).toStdString();
            // Three outcomes: the new content when nothing changed, the untouched base for a
            // refused delta, and no file for the other refusals. A delta refused after the account
            // was deleted also expects the base, so the deletion must leave the member's files on
            // disk.
            const QByteArray expected = placed ? content : delta ? base : kMissingFile;
            EXPECT_TRUE(readFileOrMissing(target) == expected) << readFileOrMissing(target).size() << " bytes there";
            // The home folder may be absent, and then there is nothing to search for leftovers.
            // Where the target is expected, its name is the one entry allowed.
            if (QFileInfo::exists(home)) {
                EXPECT_EQ(strayFiles(home, expected == kMissingFile ? QStringList() : QStringList{QStringLiteral("new.bin")}), QStringList());
            }
            // Checked on every road and against an empty list, not against the earlier count, so a
            // delta file left by any round fails here.
            EXPECT_EQ(filesIn(deltaTempDirOf(*service_)), QStringList());
        }
    }
}

} // namespace
