// Every place of WebDAV, and of a custom site, is held by callers through the relay client
// (strangers: the relay server's tunnel at 127.0.0.2 and phones of 127.2.0.0/16), each
// downloading a large file it reads none of. A phone through the relay connects and says
// nothing yet; another of the crowd comes. The phone's place, taken a moment ago with its request
// on its way, is not what gives way: its request is answered. Nor does it give way to a household
// device while household places lag.
#include "site_fixture.h"
#include "support/slow_head_flood.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace davtest;

// The i-th of the crowd: some from the tunnel, the rest from phones of their own, each address
// within what the door lets one caller open.
QByteArray crowdAddress(int i)
{
    if (i < 8)
        return "127.0.0.2";
    return "127.2." + QByteArray::number(1 + i / 250) + '.' + QByteArray::number(1 + i % 250);
}

// Whether bytes of an answer, or the connection's end, wait on `fd`.
bool heardFrom(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

// The first bytes waiting on `fd`, left there.
QByteArray peek(int fd)
{
    char bytes[16] = {};
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    return QByteArray(bytes, int(qMax<ssize_t>(got, 0)));
}

// The status `fd` is answered, read while the server's loop turns: -2 when the connection ends
// first, -3 when no whole head came in time.
int statusRead(int fd)
{
    QByteArray answer;
    int status = -3;
    const bool heard = QTest::qWaitFor([&] {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            status = -2;
            return true;
        }
        if (got > 0)
            answer.append(chunk, int(got));
        if (answer.indexOf("\r\n\r\n") < 0)
            return false;
        status = answer.split(' ').value(1).toInt();
        return true;
    }, httptest::kWaitMs);
    return heard ? status : -3;
}

class StrangerPlaces : public SiteFixture {
protected:
    static void SetUpTestSuite() { slowheads::raiseDescriptorLimit(16384); }
};

TEST_F(StrangerPlaces, ARequestOnItsWayKeepsItsPlaceWhenTheCrowdComesAgain)
{
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    for (const QString& big : {QStringLiteral("public/big.bin"), QStringLiteral("www/site/big.bin")}) {
        QFile file(path(big));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(100 << 20));
    }
    const QByteArray xml = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    const struct {
        const char* what;
        quint16 port;
        int places;
        std::function<int()> held;
        QByteArray download;
        QByteArray phoneRequest; // a member's on WebDAV, not yet named when his connection is taken
        int answered;
    } cases[] = {
        {"WebDAV", dav.port(), 32, [this] { return dav.connectionCount(); },
         requestBytes("GET", "/dav/public/big.bin", Guest),
         requestBytes("PROPFIND", "/dav/homes/", Alice, "Depth: 0\r\nContent-Type: application/xml\r\n", xml), 207},
        {"custom site", site.config().port, 256, [&site] { return site.connectionCount(); },
         "GET /big.bin HTTP/1.1\r\nHost: nas\r\n\r\n", "GET /index.html HTTP/1.1\r\nHost: nas\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> crowd;
        const auto closeAll = [&crowd] {
            for (int fd : crowd) {
                if (fd >= 0)
                    ::close(fd);
            }
        };
        slowheads::Turner turn{c.held};
        for (int i = 0; i < c.places; ++i) {
            crowd.push_back(slowheads::connectNarrowFrom(crowdAddress(i).constData(), c.port, c.download));
            QCoreApplication::processEvents();
        }
        turn.untilFull(c.places, httptest::kWaitMs);
        // Every download under way: none of the crowd is a request still to be read.
        const bool downloading = QTest::qWaitFor([&crowd] {
            return std::all_of(crowd.begin(), crowd.end(), [](int fd) { return fd >= 0 && heardFrom(fd); });
        }, httptest::kWaitMs);

        const int phone = slowheads::connectNarrowFrom("127.2.200.7", c.port, QByteArray());
        const int newcomer = slowheads::connectNarrowFrom(crowdAddress(c.places).constData(), c.port, c.download);
        crowd.push_back(newcomer);
        // Connections are taken in the order they came: once the newcomer's answer comes, the
        // phone's place was taken before the newcomer was let in.
        const bool newcomerServed = QTest::qWaitFor([newcomer] { return heardFrom(newcomer); }, httptest::kWaitMs);
        const QByteArray newcomerAnswer = peek(newcomer);
        const bool phoneSent = ::send(phone, c.phoneRequest.constData(), size_t(c.phoneRequest.size()), MSG_NOSIGNAL)
                               == c.phoneRequest.size();
        const int status = phoneSent ? statusRead(phone) : -1;
        ::close(phone);
        closeAll();

        ASSERT_GE(phone, 0);
        EXPECT_EQ(turn.most, c.places) << "the crowd never held every place";
        EXPECT_TRUE(downloading) << "some of the crowd never had an answer";
        EXPECT_TRUE(newcomerServed && newcomerAnswer.startsWith("HTTP/1.1 200")) << newcomerAnswer.toStdString();
        EXPECT_EQ(status, c.answered) << "the phone's place was closed before its request came";
        ASSERT_TRUE(QTest::qWaitFor([&c] { return c.held() == 0; }, httptest::kWaitMs));
    }
}

// The household holds every place but one, each with a head begun and never ended. A phone
// through the relay takes the last one and a household device comes, while the phone's request is
// on its way or has just come: a lagging household place gives way, not the phone's.
TEST_F(StrangerPlaces, AHouseholdNewcomerTakesALaggingPlaceBeforeAPhonesRequest)
{
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    const QByteArray xml = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    const struct {
        const char* what;
        quint16 port;
        int places;
        std::function<int()> held;
        QByteArray request;
        QByteArray phoneRequest;
        int answered;
    } ports[] = {
        {"WebDAV", dav.port(), 32, [this] { return dav.connectionCount(); },
         requestBytes("OPTIONS", "/dav/public/", Guest),
         requestBytes("PROPFIND", "/dav/homes/", Alice, "Depth: 0\r\nContent-Type: application/xml\r\n", xml), 207},
        {"custom site", site.config().port, 256, [&site] { return site.connectionCount(); },
         "GET /index.html HTTP/1.1\r\nHost: nas\r\n\r\n", "GET /index.html HTTP/1.1\r\nHost: nas\r\n\r\n", 200},
    };
    for (const auto& c : ports) {
        for (const bool phoneSendsFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (phoneSendsFirst ? ", the phone's request just in" : ", the phone's request on its way"));
            std::vector<int> household;
            slowheads::Turner turn{c.held};
            for (int i = 1; i < c.places; ++i) {
                household.push_back(slowheads::connectNarrowFrom("127.0.0.1", c.port, "GET /index.html HTTP/1.1\r\n"));
                QCoreApplication::processEvents();
            }
            turn.untilFull(c.places - 1, httptest::kWaitMs);
            const int phone = slowheads::connectNarrowFrom("127.2.200.7", c.port, QByteArray());
            turn.untilFull(c.places, httptest::kWaitMs);
            bool phoneSent = true;
            const auto phoneSends = [&] {
                phoneSent = ::send(phone, c.phoneRequest.constData(), size_t(c.phoneRequest.size()), MSG_NOSIGNAL)
                            == c.phoneRequest.size();
            };
            if (phoneSendsFirst)
                phoneSends();
            const int newcomer = slowheads::connectNarrowFrom("127.0.0.1", c.port, c.request);
            const int newcomerStatus = statusRead(newcomer);
            if (!phoneSendsFirst)
                phoneSends();
            const int status = phoneSent ? statusRead(phone) : -1;
            ::close(phone);
            ::close(newcomer);
            for (int fd : household) {
                if (fd >= 0)
                    ::close(fd);
            }

            ASSERT_GE(phone, 0);
            EXPECT_EQ(turn.most, c.places) << "the listener was never full";
            EXPECT_EQ(newcomerStatus, 200);
            EXPECT_EQ(status, c.answered) << "the phone's place was closed for the household's newcomer";
            ASSERT_TRUE(QTest::qWaitFor([&c] { return c.held() == 0; }, httptest::kWaitMs));
        }
    }
}

} // namespace
