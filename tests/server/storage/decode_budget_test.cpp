// The memory budget thumbnail decodes share: shares that fit run together, one that does not
// fit waits until enough is given back, and one larger than the whole budget runs alone.
#include "server/storage/decode_budget.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {
constexpr qint64 kBudget = DecodeMemoryShare::kBudgetBytes;
constexpr int kWaitMs = 30000;

// Takes a share on a thread of its own and holds it until told to give it back.
class Holder {
public:
    explicit Holder(qint64 bytes)
        : thread_([this, bytes] {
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
} // namespace

TEST(DecodeBudget, SharesWaitForRoom)
{
    auto first = std::make_unique<Holder>(kBudget / 2);
    auto second = std::make_unique<Holder>(kBudget / 2);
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
