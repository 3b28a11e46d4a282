// A write whose body is one part of the file ("Content-Range", as curl's upload resume sends
// it) on every road that writes a body as a file's content, against the real kova-service:
// refused with 400, the file as it was and no temporary left beside it.
#include "stream_e2e_support.h"

#include "support/file_bytes.h"

using namespace streamtest;

namespace {

// Sends a slice of a file with a matching Content-Range over three upload routes and checks that
// the stored file keeps its bytes. Each route is a Road, a label with a function that builds the
// raw request, so one loop runs every case over every route. The requests are put together by hand
// because the header has to sit in the head exactly as a client would send it.
class PartialWritesE2ETest : public AdminServiceSuite {
protected:
    // One write of `part` to "/home/<name>" carrying `contentRange`.
    struct Road {
        const char* name;
        std::function<httptest::Reply(const QString& name, const QByteArray& part, const QByteArray& contentRange)> write;
    };

    // Opens a new connection for each request; when that fails, a default Reply goes back and the
    // caller's status check has to catch it.
    static httptest::Reply send(quint16 port, const QByteArray& head, const QByteArray& body)
    {
        httptest::Client client;
        if (!client.connectTo(port))
            return httptest::Reply();
        client.send(head + body);
        return readReply(client);
    }

    // The lambdas capture nothing: service_ and token_ are static and read when a road is called,
    // so the suite must be set up by then.
    static QList<Road> roads()
    {
        return {
            {"WebDAV PUT",
             [](const QString& name, const QByteArray& part, const QByteArray& range) {
                 return send(service_->webdavPort(),
                             "PUT /dav/homes/" + QUrl::toPercentEncoding(name) + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
                                 + QByteArray("admin:maple735").toBase64() + "\r\nContent-Range: " + range
                                 + "\r\nContent-Length: " + QByteArray::number(part.size()) + "\r\n\r\n",
                             part);
             }},
            {"streamed upload",
             [](const QString& name, const QByteArray& part, const QByteArray& range) {
                 QByteArray head = requestHead("POST", QStringLiteral("/api/files/upload"), QStringLiteral("/home/") + name,
                                               token_, part.size());
                 // The head ends in an empty line, so inserting two bytes before its end puts the
                 // new header after the last one and ahead of the closing CRLF.
                 head.insert(head.size() - 2, "Content-Range: " + range + "\r\n");
                 return send(service_->port(), head, part);
             }},
            {"upload in memory",
             [](const QString& name, const QByteArray& part, const QByteArray& range) {
                 // The part travels as Base64 inside JSON, so Content-Length counts the JSON text
                 // while the range still speaks of the file's own bytes.
                 const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/") + name},
                                                                   {QStringLiteral("contentBase64"), QString::fromLatin1(part.toBase64())}})
                                             .toJson(QJsonDocument::Compact);
                 QByteArray head = requestHead("POST", QStringLiteral("/api/files/upload"), QString(), token_, body.size(),
                                               "application/json");
                 head.insert(head.size() - 2, "Content-Range: " + range + "\r\n");
                 return send(service_->port(), head, body);
             }},
        };
    }
};

TEST_F(PartialWritesE2ETest, APartOfTheFileNeverReplacesTheWhole)
{
    struct Case {
        const char* what;
        qint64 size;
        qint64 first;
        qint64 last;
    } cases[] = {
        {"the tail of a resumed upload", 3000000, 1000000, 2999999},
        {"a few bytes inside", 100, 10, 19},
        {"the first bytes", 100, 0, 9},
    };
    // Three roads times three cases give part1.bin to part9.bin, each with its own pattern, so no
    // round meets another's file.
    int round = 0;
    for (const Road& road : roads()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.what);
            const QString name = QStringLiteral("part%1.bin").arg(++round);
            const QString file = home() + QLatin1Char('/') + name;
            const QByteArray whole = pattern(quint64(round), 0, c.size);
            // Holds what an interrupted upload would have left: the first 1000000 bytes for the
            // tail, 10 for the range 10-19. For a range starting at 0 the whole 100 bytes are
            // there, and storing the part would cut them to 10.
            const QByteArray held = whole.left(int(c.first > 0 ? c.first : c.size));
            ASSERT_TRUE(writeFileBytes(file, held));
            const QByteArray range = "bytes " + QByteArray::number(c.first) + '-' + QByteArray::number(c.last) + '/'
                                     + QByteArray::number(c.size);
            // Both ends are inclusive: 10 to 19 sends 19 - 10 + 1 = 10 bytes under "bytes
            // 10-19/100".
            const httptest::Reply reply = road.write(name, whole.mid(int(c.first), int(c.last - c.first + 1)), range);
            EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
            // Compared inside EXPECT_TRUE, so a failure does not print up to a million bytes.
            EXPECT_TRUE(readFileOrMissing(file) == held) << "the file changed";
            // No hidden upload file beside it either.
            EXPECT_TRUE(QTest::qWaitFor([&] { return filesIn(home()).filter(QStringLiteral(".upload")).isEmpty(); }, 5000))
                << filesIn(home()).join(QLatin1Char(' ')).toStdString();
        }
    }
}

} // namespace
