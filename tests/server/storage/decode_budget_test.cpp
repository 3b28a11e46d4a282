// The memory budget thumbnail decodes share: shares that fit run together, one that does not fit
// waits until enough is given back, one larger than the whole budget runs alone, and a wait is
// served in turns by member: nobody holds more than his share while another member waits.
#include "server/storage/decode_budget.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {
constexpr qint64 kBudget = DecodeMemoryShare::kBudgetBytes;
constexpr int kWaitMs = 30000;

// Takes a share for `member` on a thread of its own and holds it until told to give it back.
class Holder {
public:
    explicit Holder(qint64 bytes, const QString& member = QString())
        : thread_([this, bytes, member] {
              const DecodingFor decodingFor(member);
              DecodeMemoryShare share(bytes);
              held_ = true;
              while (!release_)
                  std::this_thread::yield();
          })
    {
    }
    ~Holder()
    {
        release_ = true;
        thread_.join();
    }
    bool held() const { return held_; }
    void release() { release_ = true; }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// The budget's own account: "<member> <bytes>" of each share of this kind ("wait", "take"), in order.
QStringList entries(const QString& log, const QByteArray& kind)
{
    QFile file(log);
    QStringList out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4 && fields[0] == kind)
            out << QString::fromUtf8(fields[1] + ' ' + fields[2]);
    }
    return out;
}
} // namespace

TEST(DecodeBudget, SharesWaitForRoom)
{
    auto first = std::make_unique<Holder>(kBudget / 2);
    auto second = std::make_unique<Holder>(kBudget / 2, QStringLiteral("erin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->held() && second->held(); }, kWaitMs)) << "two halves fit";

    Holder third(1);
    QTest::qWait(200);
    EXPECT_FALSE(third.held()) << "the budget is spent";
    second.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return third.held(); }, kWaitMs));
    third.release();

    Holder huge(4 * kBudget);
    QTest::qWait(200);
    EXPECT_FALSE(huge.held()) << "more than the whole budget waits until nothing else is held";
    first.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return huge.held(); }, kWaitMs));
}

// alice holds most of the budget; bob's decode waits for room; alice's next one, though it would
// fit, waits behind bob's turn (she holds more than her share while he waits); carol's, which
// fits what is free, goes past bob's at once. The order is the budget's own account, not a time.
TEST(DecodeBudget, AWaitIsServedInTurnsByMember)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("budget.log"));
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(log));
    const qint64 tenth = kBudget / 10;
    auto alicesFirst = std::make_unique<Holder>(6 * tenth, QStringLiteral("alice"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alicesFirst->held(); }, kWaitMs));
    // Each asks once the one before is waiting, as the budget's account shows.
    const auto waiting = [&log](int count) {
        return QTest::qWaitFor([&] { return entries(log, "wait").size() == count; }, kWaitMs);
    };
    Holder bobs(5 * tenth, QStringLiteral("bob"));
    ASSERT_TRUE(waiting(2));
    Holder alicesSecond(tenth, QStringLiteral("alice"));
    ASSERT_TRUE(waiting(3));
    Holder carols(tenth, QStringLiteral("carol"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return carols.held(); }, kWaitMs)) << "carol's fits what is free";
    EXPECT_FALSE(bobs.held()) << "no room for bob yet";
    EXPECT_FALSE(alicesSecond.held()) << "alice holds more than her share while bob waits";
    alicesFirst.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bobs.held() && alicesSecond.held(); }, kWaitMs));
    const QStringList order = entries(log, "take");
    ASSERT_EQ(order.size(), 4) << order.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(order.at(1), QStringLiteral("carol %1").arg(tenth));
    EXPECT_EQ(order.at(2), QStringLiteral("bob %1").arg(5 * tenth));
    EXPECT_EQ(order.at(3), QStringLiteral("alice %1").arg(tenth));
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
}

// hugo's large picture waits for gina's to give back. ivan's and june's, which fit what is free,
// are granted at once past it; once gina's is given back hugo's waits only for theirs, and
// karl's, though it fits, no longer goes past: hugo's turn comes before his. (Members no other
// test has served: a member never served has the first turn.)
TEST(DecodeBudget, ARequestThatFitsGoesPastALargeOneWithinABound)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("budget.log"));
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(log));
    const qint64 fifth = kBudget / 5;
    const auto waiting = [&log](int count) {
        return QTest::qWaitFor([&] { return entries(log, "wait").size() == count; }, kWaitMs);
    };
    auto ginas = std::make_unique<Holder>(3 * fifth, QStringLiteral("gina"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ginas->held(); }, kWaitMs));
    Holder hugos(4 * fifth, QStringLiteral("hugo"));
    ASSERT_TRUE(waiting(2));
    auto ivans = std::make_unique<Holder>(fifth, QStringLiteral("ivan"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ivans->held(); }, kWaitMs)) << "ivan's fits: it does not wait for hugo's";
    auto junes = std::make_unique<Holder>(fifth / 2, QStringLiteral("june"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return junes->held(); }, kWaitMs));
    EXPECT_FALSE(hugos.held());
    ginas.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return entries(log, "give").size() == 1; }, kWaitMs));
    Holder karls(fifth / 2, QStringLiteral("karl"));
    ASSERT_TRUE(waiting(5));
    QTest::qWait(200);
    EXPECT_FALSE(karls.held()) << "hugo's turn waits only for those that went past it: nobody else passes";
    EXPECT_FALSE(hugos.held());
    ivans.reset();
    junes.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hugos.held() && karls.held(); }, kWaitMs));
    const QStringList order = entries(log, "take");
    ASSERT_EQ(order.size(), 5) << order.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(order.at(1), QStringLiteral("ivan %1").arg(fifth));
    EXPECT_EQ(order.at(2), QStringLiteral("june %1").arg(fifth / 2));
    EXPECT_EQ(order.at(3), QStringLiteral("hugo %1").arg(4 * fifth));
    EXPECT_EQ(order.at(4), QStringLiteral("karl %1").arg(fifth / 2));
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
}
