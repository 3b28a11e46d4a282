// WebDAV and a custom site hold request bodies to a pace as they hold heads: a body that
// trickles is told 408 and closed after its grace (a WebDAV PUT's half-written file goes with it), and a
// listener filled with trickling bodies still serves a normal client, because such a body
// gives way to a newcomer as a slow head does. A site, like WebDAV, refuses a head with two
// body lengths.
#include "site_fixture.h"
#include "support/slow_head_flood.h"

namespace {

using namespace davtest;

// Shortened windows, read when a listener is made: heads 1.5 s and 3 s; bodies a grace of 1 s,
// then windows of 500 ms. The floor of 256 bytes a second stays as it is.
const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "1500,3000") && qputenv("KOVA_BODY_PACE_MS", "1000,500");

class SlowBodies : public SiteFixture {};

const QByteArray kDavPutHead = "PUT /dav/public/slow.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: " + basic("admin", "maple735")
                               + "\r\nContent-Length: 100000\r\n\r\n";
const QByteArray kSitePostHead = "POST / HTTP/1.1\r\nHost: nas\r\nContent-Length: 100000\r\n\r\n";

TEST_F(SlowBodies, ATricklingBodyIsClosedAfterItsGrace)
{
    ASSERT_TRUE(kShortPace);
    CustomHttpSite site;
    startSite(site);
    struct Case {
        quint16 port;
        QByteArray head;
    } cases[] = {{dav.port(), kDavPutHead}, {site.config().port, kSitePostHead}};
    for (const Case& c : cases) {
        httptest::Client trickle;
        ASSERT_TRUE(trickle.connectTo(c.port));
        trickle.send(c.head);
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        while (!closed && clock.elapsed() < 8000) { // ten bytes a second
            trickle.send("x");
            closed = trickle.waitClosed(100);
        }
        EXPECT_TRUE(closed) << "port " << c.port << ": a trickling body holds its connection";
        EXPECT_GE(clock.elapsed(), 900) << "closed before its grace";
        // It hears why, in a status line, before the close.
        EXPECT_TRUE(trickle.received().startsWith("HTTP/1.1 408 ")) << "port " << c.port << ": " << trickle.received().left(80).toStdString();
    }
    EXPECT_TRUE(QTest::qWaitFor([this] {
        return QDir(path(QStringLiteral("public"))).entryList(QDir::Files | QDir::Hidden).isEmpty();
    }, httptest::kWaitMs)) << "the unfinished PUT left its file";
}

void expectServedThroughTricklingBodies(quint16 port, int cap, const QByteArray& floodHead, const QByteArray& request,
                                        const std::function<int()>& count)
{
    ASSERT_TRUE(kShortPace);
    slowheads::raiseDescriptorLimit(16384);
    slowheads::Flood flood(port, false, 1000, 1000, floodHead); // a dozen body bytes a second each
    flood.start();
    slowheads::Turner turn{count};
    turn.untilFull(cap, 20000);
    const slowheads::Tally tally = slowheads::runClientWhile(port, false, request, 40, 250, [&] { turn(); });
    flood.stop();
    EXPECT_EQ(turn.most, cap) << "the attack never filled the listener";
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
}

TEST_F(SlowBodies, WebDavServesANormalClientThroughTricklingBodies)
{
    expectServedThroughTricklingBodies(dav.port(), 32, kDavPutHead,
                                       "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n",
                                       [this] { return dav.connectionCount(); });
}

TEST_F(SlowBodies, CustomSiteServesANormalClientThroughTricklingBodies)
{
    CustomHttpSite site;
    startSite(site);
    expectServedThroughTricklingBodies(site.config().port, 256, kSitePostHead, "GET / HTTP/1.1\r\nHost: nas\r\n\r\n",
                                       [&site] { return site.connectionCount(); });
}

TEST_F(SlowBodies, ASiteRefusesTwoBodyLengths)
{
    CustomHttpSite site;
    startSite(site);
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(site.config().port));
    client.send("POST / HTTP/1.1\r\nHost: nas\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nhello");
    Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, QByteArray("{\"error\":\"bad_request\",\"ok\":false}"));
    EXPECT_TRUE(client.waitClosed());
}

} // namespace
