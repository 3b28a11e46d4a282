// A decoding child is stopped when it does no work, not when the machine is slow: work done by a
// program the child started counts as the child's.
#include "server/media/bounded_process.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

TEST(BoundedProcess, AChildIsStalledOnlyWhenNoProcessOfItsOwnWorks)
{
    const struct {
        const char* name;
        const char* script;
        bool endsByItself;
    } cases[] = {
        // Waits on something: killed once the stall window has passed.
        {"sleeps", "sleep 60", false},
        // Waits for a program of its own that works for a few seconds (a wrapper around the decoder).
        {"waits for its own busy child", "( end=$((SECONDS + 4)); while [ $SECONDS -lt $end ]; do :; done ); true", true},
        // Works itself.
        {"busy", "end=$((SECONDS + 4)); while [ $SECONDS -lt $end ]; do :; done", true},
    };
    constexpr int kStallMs = 1500;
    for (const auto& c : cases) {
        BoundedProcess process(60, 0);
        process.setProgram(QStringLiteral("/bin/bash"));
        process.setArguments({QStringLiteral("-c"), QString::fromLatin1(c.script)});
        QElapsedTimer clock;
        clock.start();
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000)) << c.name;
        EXPECT_EQ(process.waitForEnd(kStallMs), c.endsByItself) << c.name;
        EXPECT_EQ(process.stalled(), !c.endsByItself) << c.name;
        if (!c.endsByItself)
            EXPECT_LT(clock.elapsed(), 30000) << c.name;
    }
}

} // namespace
