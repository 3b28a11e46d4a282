// The real kova-service under callers without an account who make up what the account store
// remembers about them: failed sign-ins with long names no account has, and TV pairing codes
// asked for from many devices.
#include "stream_e2e_support.h"

#include <atomic>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace servicetest;
using namespace streamtest;

namespace {

// A connection that waits for its answer on the socket itself, so a long run of requests costs
// no event-loop polling.
class BlockingClient {
public:
    explicit BlockingClient(quint16 port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~BlockingClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // The status of the answer, 0 without one.
    int request(const QByteArray& bytes)
    {
        for (qint64 sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return 0;
            sent += n;
        }
        httptest::Reply reply;
        char buffer[16384];
        while (!httptest::takeReply(received_, &reply)) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return 0;
            received_.append(buffer, int(n));
        }
        return reply.status;
    }

private:
    int fd_;
    bool connected_ = false;
    QByteArray received_;
};

// Runs `work` on a thread of its own while this one goes on reading what the service prints
// (a service whose output is not read stops at its next log line).
void runBeside(const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QTest::qWaitFor([&] { return done.load(); }, 240000);
    worker.join();
}

class SignInAndPairingFloodsE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()) << service_.output().toStdString(); }

    static QByteArray post(const char* path, const QJsonObject& body, const QString& token = QString())
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        const QByteArray authorization = token.isEmpty() ? QByteArray() : "Authorization: Bearer " + token.toUtf8() + "\r\n";
        return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: nas\r\n" + authorization
               + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
    }

    // Asks for a TV pairing code on a connection of its own from `from`; the status.
    int startPairing(const QHostAddress& from)
    {
        httptest::Client client;
        if (!client.connectTo(service_.port(), QHostAddress::LocalHost, from))
            return 0;
        return client.request(post("/api/auth/tv-pair/start", QJsonObject{{"terminalName", "TV"}})).status;
    }

    ServiceRun service_;
};

// Each sign-in names a new user of 60,000 characters: what the throttle keeps of them is
// bounded, so the service's memory stays where it was.
TEST_F(SignInAndPairingFloodsE2ETest, FailedSignInsWithLongMadeUpNamesKeepMemoryBounded)
{
    const qint64 pid = servicePid(service_);
    ASSERT_GT(pid, 0);
    constexpr int kSignIns = 1600;
    // Each on a connection of its own: the core closes every refused one.
    const auto signIn = [this](const QString& name) {
        BlockingClient client(service_.port());
        return client.request(post("/api/auth/login", {{"username", name}, {"password", "x"}}));
    };
    // One first, so the memory figure starts from a service that has parsed such a body.
    runBeside([&] { signIn(QString(60000, QLatin1Char('w'))); });
    const qint64 before = processMemoryKiB(pid, "VmRSS");
    ASSERT_GT(before, 0);
    int refused = 0;
    runBeside([&] {
        for (int i = 0; i < kSignIns; ++i) {
            QString name(60000, QLatin1Char('a' + i % 26));
            name.replace(0, 8, QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')));
            refused += signIn(name) == 401 ? 1 : 0;
        }
    });
    EXPECT_EQ(refused, kSignIns);
    const qint64 after = processMemoryKiB(pid, "VmRSS");
    // The names alone are 1,600 x 120 KB = 190 MB when kept.
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_TRUE(service_.running());
}

// Sixteen addresses ask for four codes each (a fifth is refused), then 300 devices ask once
// each: the household's TV keeps the code it shows, and a member can still approve it.
TEST_F(SignInAndPairingFloodsE2ETest, PairingCodesFromManyDevicesLeaveTheHouseholdsTvItsCode)
{
    const auto attacker = [](int i) {
        return QHostAddress((quint32(127) << 24) | (quint32(3 + i / 250) << 8) | quint32(1 + i % 250));
    };
    for (int d = 0; d < 16; ++d) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(startPairing(attacker(d)), 200) << d << " " << i;
        EXPECT_EQ(startPairing(attacker(d)), 429) << d;
    }
    const QHostAddress household(QStringLiteral("127.0.9.9"));
    const auto tvAsks = [&](const QByteArray& request) {
        httptest::Client tv;
        EXPECT_TRUE(tv.connectTo(service_.port(), QHostAddress::LocalHost, household));
        return tv.request(request);
    };
    const httptest::Reply started = tvAsks(post("/api/auth/tv-pair/start", QJsonObject{{"terminalName", "Living-Room"}}));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const QString code = QJsonDocument::fromJson(started.body).object().value(QStringLiteral("code")).toString();

    for (int d = 16; d < 316; ++d)
        EXPECT_EQ(startPairing(attacker(d)), 200) << d;
    const httptest::Reply polled = tvAsks("GET /api/auth/tv-pair/status?code=" + code.toUtf8() + " HTTP/1.1\r\nHost: nas\r\n\r\n");
    EXPECT_EQ(polled.status, 200) << polled.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(polled.body).object().value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    const QString token = service_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token.isEmpty());
    BlockingClient member(service_.port());
    EXPECT_EQ(member.request(post("/api/auth/tv-pair/complete", QJsonObject{{"code", code}}, token)), 200);
}

} // namespace
