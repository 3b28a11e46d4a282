#pragma once
// The household asking while a crowd holds the service's places: a number of rounds a quarter
// second apart; in each, every ask on a fresh connection of its own, all at once, each expected
// answered 2xx. The test's event loop keeps turning meanwhile, so the service's output is read
// and never fills its pipe.
#include "support/slow_head_flood.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

namespace householdrounds {

struct Ask {
    const char* name;
    quint16 port;
    QByteArray request;
    QHostAddress from; // the household's own address
};

inline void expectHouseholdServed(const std::vector<Ask>& asks, int rounds, bool tls)
{
    std::vector<slowheads::Tally> tallies(asks.size());
    std::atomic<bool> done{false};
    std::thread asking([&] {
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < rounds; ++round) {
            const qint64 due = qint64(round) * 250;
            if (clock.elapsed() < due)
                QThread::msleep(ulong(due - clock.elapsed()));
            std::vector<int> statuses(asks.size());
            std::vector<std::thread> together;
            for (size_t i = 0; i < asks.size(); ++i)
                together.emplace_back([&, i] {
                    statuses[i] = slowheads::statusOfOneRequest(asks[i].port, tls, asks[i].request, 8000, asks[i].from);
                });
            for (std::thread& t : together)
                t.join();
            for (size_t i = 0; i < asks.size(); ++i) {
                ++tallies[i].sent;
                tallies[i].statuses.push_back(statuses[i]);
                tallies[i].answered2xx += statuses[i] >= 200 && statuses[i] < 300 ? 1 : 0;
            }
        }
        done = true;
    });
    while (!done)
        QTest::qWait(20);
    asking.join();
    for (size_t i = 0; i < asks.size(); ++i) {
        std::cout << "  household, " << asks[i].name << ": " << tallies[i].answered2xx << " of " << tallies[i].sent
                  << std::endl;
        EXPECT_EQ(tallies[i].answered2xx, tallies[i].sent) << asks[i].name << ": " << tallies[i].statusList();
    }
}

} // namespace householdrounds
