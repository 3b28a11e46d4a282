// The real kova-service under callers without an account who make up what the account store
// remembers about them: failed sign-ins with long names no account has, and TV pairing codes
// asked for from a few devices until the table is full.
#include "stream_e2e_support.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace servicetest;
using namespace streamtest;

namespace {

// A kept-alive connection that waits for each answer on the socket itself, so a long run of
// requests costs no event-loop polling.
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

class SignInAndPairingFloodsE2ETest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()) << service_.output().toStdString(); }

    static QByteArray post(const char* path, const QJsonObject& body, bool keepAlive)
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
               + (keepAlive ? "" : "Connection: close\r\n") + "Content-Length: " + QByteArray::number(json.size())
               + "\r\n\r\n" + json;
    }

    // Asks for a TV pairing code on a connection of its own from `from`; the status.
    int startPairing(const QHostAddress& from)
    {
        httptest::Client client;
        if (!client.connectTo(service_.port(), QHostAddress::LocalHost, from))
            return 0;
        return client.request(post("/api/auth/tv-pair/start", QJsonObject{{"terminalName", "TV"}}, false)).status;
    }

    ServiceRun service_;
};

// Each sign-in names a new user of 60,000 characters: what the throttle keeps of them is
// bounded, so the service's memory stays where it was.
TEST_F(SignInAndPairingFloodsE2ETest, FailedSignInsWithLongMadeUpNamesKeepMemoryBounded)
{
    const qint64 pid = servicePid(service_);
    ASSERT_GT(pid, 0);
    constexpr int kConnections = 4;
    constexpr int kSignInsEach = 400;
    std::vector<std::unique_ptr<BlockingClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<BlockingClient>(service_.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    const auto signIn = [](const QString& name) {
        return post("/api/auth/login", {{"username", name}, {"password", "x"}}, true);
    };
    // One round first, so the memory figure starts from a service that has parsed such a body.
    ASSERT_EQ(clients[0]->request(signIn(QString(60000, QLatin1Char('w')))), 401);
    const qint64 before = processMemoryKiB(pid, "VmRSS");
    ASSERT_GT(before, 0);
    int refused = 0;
    for (int round = 0; round < kSignInsEach; ++round) {
        for (int c = 0; c < kConnections; ++c) {
            QString name = QString(60000, QLatin1Char('a' + c));
            name.replace(0, 8, QStringLiteral("%1").arg(round, 8, 10, QLatin1Char('0')));
            refused += clients[c]->request(signIn(name)) == 401 ? 1 : 0;
        }
    }
    EXPECT_EQ(refused, kConnections * kSignInsEach);
    const qint64 after = processMemoryKiB(pid, "VmRSS");
    // The names alone are 1,600 x 120 KB = 190 MB when kept.
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_TRUE(service_.running());
}

// Sixteen addresses ask for four codes each, all the table holds: the household's TV still
// gets one, and keeps it while the same devices go on asking.
TEST_F(SignInAndPairingFloodsE2ETest, PairingCodesFromFewDevicesLeaveTheHouseholdsTvACode)
{
    const auto attacker = [](int i) { return QHostAddress((quint32(127) << 24) | (quint32(3) << 8) | quint32(1 + i)); };
    for (int d = 0; d < 16; ++d) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(startPairing(attacker(d)), 200) << d << " " << i;
        EXPECT_EQ(startPairing(attacker(d)), 429) << d;
    }
    const QHostAddress household(QStringLiteral("127.0.9.9"));
    httptest::Client tv;
    ASSERT_TRUE(tv.connectTo(service_.port(), QHostAddress::LocalHost, household));
    const httptest::Reply started = tv.request(post("/api/auth/tv-pair/start", QJsonObject{{"terminalName", "Living-Room"}}, true));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const QString code = QJsonDocument::fromJson(started.body).object().value(QStringLiteral("code")).toString();

    for (int round = 0; round < 2; ++round) {
        for (int d = 0; d < 16; ++d)
            startPairing(attacker(d));
    }
    const httptest::Reply polled = tv.request("GET /api/auth/tv-pair/status?code=" + code.toUtf8() + " HTTP/1.1\r\nHost: nas\r\n\r\n");
    EXPECT_EQ(polled.status, 200) << polled.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(polled.body).object().value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
}

} // namespace
