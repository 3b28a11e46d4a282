// A WebDAV MOVE onto a file while an upload replaces that file, both sent at once to the real
// kova-service: whichever comes second, the body the MOVE replaces goes into the trash or is
// the file, never lost between the two.
#include "stream_e2e_support.h"

#include <QJsonArray>
#include <QSet>

#include "support/file_bytes.h"

using namespace streamtest;

namespace {

QByteArray davMove(const QString& from, const QString& to)
{
    const QByteArray basic = QByteArray("admin:maple735").toBase64();
    return "MOVE /dav/homes/" + from.toUtf8() + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic " + basic
           + "\r\nDestination: http://nas/dav/homes/" + to.toUtf8() + "\r\nOverwrite: T\r\nContent-Length: 0\r\n\r\n";
}

class WebDavMoveRaceE2ETest : public AdminServiceSuite {
protected:
    // The bytes of everything in the administrator's trash.
    static QSet<QByteArray> trashedBodies();
};

QSet<QByteArray> WebDavMoveRaceE2ETest::trashedBodies()
{
    QSet<QByteArray> bodies;
    const servicetest::Reply listing = service_->get(QStringLiteral("/api/trash"), token_);
    const QString trash = storageRootOf(*service_) + QStringLiteral("/.trash/admin/");
    for (const QJsonValue& item : listing.json().value(QStringLiteral("items")).toArray())
        bodies.insert(readFileOrMissing(trash + item.toObject().value(QStringLiteral("id")).toString()));
    return bodies;
}

TEST_F(WebDavMoveRaceE2ETest, AMoveOntoAFileBeingUploadedKeepsTheReplacedBodyInTheTrash)
{
    const quint16 davPort = service_->webdavPort();
    ASSERT_NE(davPort, 0);
    constexpr int kRounds = 200;
    int moveSecond = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const QByteArray moved = "moved " + QByteArray::number(round);
        const QByteArray uploaded = pattern(quint64(round) + 1000, 0, 64 * 1024);
        ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/m.bin"), moved));
        ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/g.bin"), "before " + QByteArray::number(round)));

        httptest::Client dav;
        httptest::Client api;
        ASSERT_TRUE(dav.connectTo(davPort));
        ASSERT_TRUE(api.connectTo(service_->port()));
        api.send(requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/g.bin"), token_, uploaded.size())
                 + uploaded);
        dav.send(davMove(QStringLiteral("m.bin"), QStringLiteral("g.bin")));
        const httptest::Reply davReply = readReply(dav);
        const httptest::Reply apiReply = readReply(api);
        ASSERT_TRUE(davReply.status == 201 || davReply.status == 204) << davReply.status;
        ASSERT_EQ(apiReply.status, 200) << apiReply.body.toStdString();

        const QByteArray now = readFileOrMissing(home() + QStringLiteral("/g.bin"));
        ASSERT_TRUE(now == moved || now == uploaded);
        // The MOVE came second: what it replaced is the upload, in the trash.
        if (now == moved) {
            ++moveSecond;
            EXPECT_TRUE(trashedBodies().contains(uploaded));
        }
        EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/m.bin")));
        EXPECT_TRUE(strayFiles(home(), {QStringLiteral("g.bin")}).isEmpty());
    }
    EXPECT_GT(moveSecond, 0);
}

} // namespace
