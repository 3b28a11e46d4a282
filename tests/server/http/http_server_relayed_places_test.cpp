// Every place of the main port is held by callers through the relay client (strangers), each
// with a thousand pipelined requests whose answers it reads none of. A phone through the relay
// connects; before its request arrives another of the crowd comes. The phone's place, taken a
// moment ago with its request on its way, is not what gives way, neither to the crowd nor to a
// household device while the household holds places resting or silent. And an upload through the relay
// that has fallen behind, when it gives way, hears why. The process runs under 512 descriptors,
// so the port holds 64 places.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/slow_head_flood.h"
#include "server/http/api_handler.h"
#include "server/http/response_factories.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <QDir>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPlaces = 64;

// What `fd` is answered, read while `turn` keeps the server's loop going: the status, or -2
// when the connection ends first, -3 when nothing whole came in `timeoutMs`.
int statusRead(int fd, const std::function<void()>& turn, int timeoutMs, QByteArray* head = nullptr)
{
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        turn();
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return -2;
        if (got > 0)
            answer.append(chunk, int(got));
        const int headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            if (head)
                *head = answer.left(headEnd);
            return answer.split(' ').value(1).toInt();
        }
    }
    return -3;
}

TEST(HttpServerRelayedPlaces, APhonesRequestOnItsWayKeepsItsPlaceWhenTheCrowdComesAgain)
{
    const slowheads::DescriptorLimit limit(512);
    ASSERT_TRUE(limit.held());
    QTemporaryDir dir;
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    ASSERT_FALSE(httptest::writeStylesheet(dir, 65536).isEmpty());
    HttpServer server;
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, false, QSslConfiguration(), 0));

    // Half of the crowd from the relay server's shared tunnel, half from phones of its own; the
    // answers to their requests fill their buffers, so none of them rests between requests.
    const QByteArray pipelined = QByteArray("GET /web/assets/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").repeated(1000);
    std::vector<int> crowd;
    slowheads::Turner turn{[&server] { return server.connectionCount(); }};
    for (int i = 0; i < kPlaces; ++i) {
        const QByteArray from = i % 2 ? "127.0.0.2" : "127.2.1." + QByteArray::number(1 + i);
        crowd.push_back(slowheads::connectNarrowFrom(from.constData(), server.port(), pipelined));
        turn();
    }
    turn.untilFull(kPlaces, 20000);

    const int phone = slowheads::connectNarrowFrom("127.2.200.7", server.port(), QByteArray());
    ASSERT_GE(phone, 0);
    for (int i = 0; i < 5; ++i)
        turn(); // the phone takes a place; its request is still on its way
    crowd.push_back(slowheads::connectNarrowFrom("127.0.0.2", server.port(), pipelined));
    for (int i = 0; i < 5; ++i)
        turn();
    const QByteArray request = "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n";
    ASSERT_EQ(::send(phone, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size())
        << "the phone's place was closed before its request came";
    const int status = statusRead(phone, [&turn] { turn(); }, 10000);
    ::close(phone);
    for (int fd : crowd) {
        if (fd >= 0)
            ::close(fd);
    }
    server.stop();

    EXPECT_EQ(turn.most, kPlaces) << "the crowd never held every place";
    EXPECT_EQ(status, 200);
}

// The household holds every other place. A phone through the relay takes the last place and a
// household device comes, while the phone's request is on its way or has just come: a place of
// the household's gives way, not the phone's, whose request would be lost.
TEST(HttpServerRelayedPlaces, AHouseholdNewcomerFindsRoomWithoutLosingAPhonesRequest)
{
    const QByteArray served = "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n";
    const QByteArray request = "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n";
    const struct {
        const char* name;
        QByteArray householdSent; // what each household connection sent: one served, or nothing yet
        bool phoneSendsFirst; // the phone's request comes with the newcomer, before the loop turns
    } cases[] = {
        {"household resting after an answer, the phone's request on its way", served, false},
        {"household silent a moment, the phone's request just in", QByteArray(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const slowheads::DescriptorLimit limit(512);
        ASSERT_TRUE(limit.held());
        QTemporaryDir dir;
        ASSERT_TRUE(httptest::initFrontEndPaths(dir));
        HttpServer server;
        server.setMakeRoomIdleMs(c.householdSent.isEmpty() ? 3600000 : 300);
        ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, false, QSslConfiguration(), 0));
        slowheads::Turner turn{[&server] { return server.connectionCount(); }};

        std::vector<int> household;
        for (int i = 1; i < kPlaces; ++i) {
            household.push_back(slowheads::connectNarrowFrom("127.0.0.1", server.port(), c.householdSent));
            turn();
        }
        QElapsedTimer rested;
        rested.start();
        while (rested.elapsed() < 600)
            turn();

        const int phone = slowheads::connectNarrowFrom("127.2.200.7", server.port(), QByteArray());
        ASSERT_GE(phone, 0);
        turn.untilFull(kPlaces, 20000);
        bool sent = true;
        const auto phoneSends = [&] {
            sent = ::send(phone, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
        };
        if (c.phoneSendsFirst)
            phoneSends();
        const int newcomer = slowheads::connectNarrowFrom("127.0.0.1", server.port(), request);
        const int newcomerStatus = statusRead(newcomer, [&turn] { turn(); }, 10000);
        if (!c.phoneSendsFirst)
            phoneSends();
        const int phoneStatus = statusRead(phone, [&turn] { turn(); }, 10000);
        for (int fd : household)
            ::close(fd);
        ::close(newcomer);
        ::close(phone);
        server.stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // gives the descriptors back

        EXPECT_EQ(turn.most, kPlaces) << "the listener was never full";
        EXPECT_EQ(newcomerStatus, 200);
        EXPECT_TRUE(sent);
        EXPECT_EQ(phoneStatus, 200) << "the phone's place was closed for the household's newcomer";
    }
}

// Streams every upload into a file of a folder of its own.
class StreamingApi : public ApiHandler {
public:
    explicit StreamingApi(const QString& folder) : folder_(folder) {}
    HttpResponse handle(const HttpRequest&) override { return notFoundResponse(); }
    StreamBegin beginStreamedBody(StreamedBody& body, const HttpRequest&, qint64 length) override
    {
        auto file = std::make_unique<QFile>(folder_ + QStringLiteral("/upload-%1").arg(++uploads_));
        if (!file->open(QIODevice::WriteOnly))
            return StreamBegin::NotStreamed;
        body.begin(StreamedBody::Kind::Upload, std::move(file), StreamedBodyInfo(), length);
        return StreamBegin::Started;
    }
    void streamedBodyChunk(StreamedBody&) override { ++chunks_; }
    void completeStreamedBody(StreamedBody& body) override
    {
        body.end();
        body.answer(jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}}));
    }

    // Chunks of bodies written so far.
    int chunks() const { return chunks_; }

private:
    QString folder_;
    int uploads_ = 0;
    int chunks_ = 0;
};

TEST(HttpServerRelayedPlaces, AnUploadThatGivesWayHearsWhy)
{
    const slowheads::DescriptorLimit limit(512);
    ASSERT_TRUE(limit.held());
    QTemporaryDir dir;
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    HttpServer server;
    auto api = std::make_unique<StreamingApi>(dir.path());
    const StreamingApi* streaming = api.get();
    server.setApiHandler(std::move(api));
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, false, QSslConfiguration(), 0));
    slowheads::Turner turn{[&server] { return server.connectionCount(); }};

    // 1,000 bytes of 100,000, then nothing: behind the pace from the start.
    const QByteArray upload = "POST /api/files/upload?path=/home/big.bin HTTP/1.1\r\nHost: nas\r\n"
                              "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n"
                              + QByteArray(1000, 'u');
    const int uploader = slowheads::connectNarrowFrom("127.2.1.1", server.port(), upload);
    ASSERT_GE(uploader, 0);
    // Its head is read and its first bytes are written.
    QElapsedTimer waited;
    waited.start();
    while (streaming->chunks() == 0 && waited.elapsed() < 20000)
        turn();
    ASSERT_GT(streaming->chunks(), 0);
    // The household holds every other place.
    std::vector<int> household;
    for (int i = 1; i < kPlaces; ++i) {
        household.push_back(slowheads::connectNarrowFrom("127.0.0.1", server.port(), QByteArray()));
        turn();
    }
    turn.untilFull(kPlaces, 20000);

    const int newcomer = slowheads::connectNarrowFrom("127.2.9.9", server.port(), "GET /web/ HTTP/1.1\r\nHost: nas\r\n\r\n");
    QByteArray head;
    const int status = statusRead(uploader, [&turn] { turn(); }, 10000, &head);
    const int newcomerStatus = statusRead(newcomer, [&turn] { turn(); }, 10000);
    for (int fd : household)
        ::close(fd);
    ::close(uploader);
    ::close(newcomer);
    server.stop();

    EXPECT_EQ(turn.most, kPlaces) << "the listener was never full";
    EXPECT_EQ(status, 503) << head.constData();
    EXPECT_TRUE(head.toLower().contains("\r\nretry-after: ")) << head.constData();
    EXPECT_GT(newcomerStatus, 0);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("upload-*")}, QDir::Files), QStringList())
        << "the cut upload's part stays";
}

} // namespace
