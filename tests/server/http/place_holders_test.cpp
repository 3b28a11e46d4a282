// Whose place a reader fallen behind gives up to a newcomer: devices of the household hold
// three, two and one places; a newcomer takes one only from a device holding two more than its
// own, any when it holds none, and its own never. The box's own loopback is not weighed.
#include <gtest/gtest.h>

#include "server/http/place_holders.h"

#include <QTcpSocket>

#include <memory>
#include <vector>

namespace {

struct Case {
    const char* newcomer;
    std::vector<const char*> mayClose; // the devices whose places it may take
};

class PlaceHoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& [device, places] : {std::pair{"192.168.1.3", 3}, {"192.168.1.2", 2}, {"192.168.1.1", 1}, {"127.0.0.1", 4}}) {
            for (int i = 0; i < places; ++i) {
                sockets_.push_back(std::make_unique<QTcpSocket>());
                devices_.push_back(device);
                holders_.take(sockets_.back().get(), QHostAddress(QString::fromLatin1(device)));
            }
        }
    }

    // The devices among whose places `newcomer` may take one, each named once.
    std::vector<const char*> mayClose(const char* newcomer) const
    {
        const int held = holders_.devicePlaces(holders_.newcomer(QHostAddress(QString::fromLatin1(newcomer))));
        std::vector<const char*> devices;
        for (size_t i = 0; i < sockets_.size(); ++i) {
            if (holders_.givesWayTo(sockets_[i].get(), held) && (devices.empty() || qstrcmp(devices.back(), devices_[i]) != 0))
                devices.push_back(devices_[i]);
        }
        return devices;
    }

    PlaceHolders holders_;
    std::vector<std::unique_ptr<QTcpSocket>> sockets_;
    std::vector<const char*> devices_;
};

TEST_F(PlaceHoldersTest, AReaderGivesWayOnlyToADeviceHoldingTwoPlacesFewer)
{
    const std::vector<Case> cases = {
        {"192.168.1.9", {"192.168.1.3", "192.168.1.2", "192.168.1.1", "127.0.0.1"}}, // holds none
        {"192.168.1.1", {"192.168.1.3", "127.0.0.1"}},                               // holds one
        {"192.168.1.2", {"127.0.0.1"}},                                              // one fewer is not enough
        {"192.168.1.3", {"127.0.0.1"}},
        {"127.0.0.1", {"192.168.1.3", "192.168.1.2", "192.168.1.1", "127.0.0.1"}},   // the box itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newcomer);
        const std::vector<const char*> got = mayClose(c.newcomer);
        ASSERT_EQ(got.size(), c.mayClose.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_STREQ(got[i], c.mayClose[i]);
    }
}

TEST_F(PlaceHoldersTest, ADevicesPlacesAreCountedUntilForgotten)
{
    EXPECT_EQ(holders_.devicePlaces(sockets_[0].get()), 3);
    EXPECT_EQ(holders_.devicePlaces(sockets_.back().get()), 0) << "loopback is not counted";
    EXPECT_EQ(holders_.devicePlaces(holders_.newcomer(QHostAddress(QStringLiteral("::ffff:192.168.1.2")))), 2)
        << "an address mapped into IPv6 is the same device";
    holders_.forget(sockets_[0].get());
    EXPECT_EQ(holders_.devicePlaces(sockets_[1].get()), 2);
    EXPECT_EQ(mayClose("192.168.1.1").size(), 1u) << "two places are not two more than one";
    holders_.clear();
    EXPECT_EQ(holders_.devicePlaces(sockets_[1].get()), 0);
}

} // namespace
