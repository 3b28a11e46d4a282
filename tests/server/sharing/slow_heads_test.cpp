// WebDAV and a custom site stay open to a normal client while two thousand sockets send their
// request heads one line at a time: slow heads are closed, and a full listener makes room by
// closing the head that has waited longest.
#include "site_fixture.h"
#include "support/slow_head_flood.h"

namespace {

using namespace davtest;

// Shortened windows for the head pace (first bytes, most), read when a listener is made.
const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "1500,3000");

constexpr int kAttackers = 2000;
constexpr int kLineEveryMs = 400; // a line per 5 s against windows of 20 s, shortened alike
constexpr int kRequests = 40;
constexpr int kRequestEveryMs = 250;

// The attack fills the listener; the normal client is answered all the same.
void expectServedThroughTheFlood(quint16 port, int cap, const QByteArray& request, const std::function<int()>& count)
{
    ASSERT_TRUE(kShortPace);
    slowheads::raiseDescriptorLimit(16384);
    slowheads::Flood flood(port, false, kAttackers, kLineEveryMs, "GET / HTTP/1.1\r\nHost: nas\r\n");
    flood.start();
    slowheads::Turner turn{count};
    turn.untilFull(cap, 20000);
    const slowheads::Tally tally
        = slowheads::runClientWhile(port, false, request, kRequests, kRequestEveryMs, [&] { turn(); });
    flood.stop();
    EXPECT_EQ(turn.most, cap) << "the attack never filled the listener";
    EXPECT_GT(flood.established.load(), cap);
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
}

class SlowHeads : public SiteFixture {};

TEST_F(SlowHeads, WebDavServesANormalClientThroughTwoThousandSlowHeads)
{
    expectServedThroughTheFlood(dav.port(), 32, "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n",
                                [this] { return dav.connectionCount(); });
}

TEST_F(SlowHeads, CustomSiteServesANormalClientThroughTwoThousandSlowHeads)
{
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    expectServedThroughTheFlood(site.config().port, 256, "GET / HTTP/1.1\r\nHost: nas\r\n\r\n",
                                [&site] { return site.connectionCount(); });
}

} // namespace
