// The writer behind sessions.json and terminals.json: off the caller's thread, the latest
// state of a file wins, and nothing posted is lost when it goes.
#include "server/accounts/background_writer.h"

#include "common/atomic_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The writer's save of what `bytes` makes, to `path`.
BackgroundWriter::Save writing(const QString& path, std::function<QByteArray()> bytes,
                               FileAccess access = FileAccess::Private)
{
    return [=](QString* error) { return writeFileAtomic(path, bytes(), error, access); };
}

// Holds the writer inside its first write until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void passThrough()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(BackgroundWriter, WritesOffTheCallersThreadAndTheLatestStateWins)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> produced{0};
    std::atomic<bool> onCallerThread{false};
    Gate gate;
    BackgroundWriter writer;
    writer.post(path, writing(path, [&] {
        onCallerThread = std::this_thread::get_id() == caller;
        gate.passThrough();
        ++produced;
        return QByteArray("first");
    }));
    gate.waitEntered();
    // While the first write runs, three more states arrive: only the last is written.
    for (const char* state : {"second", "third", "fourth"})
        writer.post(path, writing(path, [&produced, state] { ++produced; return QByteArray(state); }));
    gate.release();
    writer.waitForIdle();
    EXPECT_FALSE(onCallerThread.load());
    EXPECT_EQ(produced.load(), 2);
    EXPECT_EQ(readAll(path), QByteArray("fourth"));
    EXPECT_EQ(QFile::permissions(path) & 0x0777, QFileDevice::Permissions(0x0600));
}

// With a spacing, the first state goes out at once and a burst after it costs one more write,
// however long the burst; waiting for the writer does not wait out the spacing.
TEST(BackgroundWriter, ABurstCostsOneWritePerSpacing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    constexpr std::chrono::hours kSpacing(1);
    std::atomic<int> produced{0};
    BackgroundWriter writer;
    writer.post(path, writing(path, [&] { ++produced; return QByteArray("first"); }), kSpacing);
    writer.waitForIdle();
    EXPECT_EQ(readAll(path), QByteArray("first"));
    for (int i = 0; i < 5000; ++i)
        writer.post(path, writing(path, [&produced, i] { ++produced; return QByteArray::number(i); }), kSpacing);
    writer.waitForIdle();
    EXPECT_EQ(produced.load(), 2);
    EXPECT_EQ(readAll(path), QByteArray("4999"));
}

TEST(BackgroundWriter, GoingAwayWaitsForTheLastWrite)
{
    QTemporaryDir dir;
    {
        BackgroundWriter writer;
        for (int i = 0; i < 20; ++i) {
            const QString path = dir.filePath(QStringLiteral("f%1").arg(i % 2));
            writer.post(path, writing(path, [i] { return QByteArray::number(i); }, FileAccess::Shared));
        }
    }
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("f0"))), QByteArray("18"));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("f1"))), QByteArray("19"));
}

// A write that fails leaves the file as it was and is tried again by itself, the same
// content, until it goes through; waiting for the writer does not wait for the retry.
TEST(BackgroundWriter, AFailedWriteIsTriedAgainLater)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("terminals.json"));
    ASSERT_TRUE(writeFileAtomic(path, "as it was"));
    std::atomic<bool> diskFull{true};
    std::atomic<int> attempts{0};
    BackgroundWriter writer;
    writer.post(path, [&](QString* error) {
        ++attempts;
        if (diskFull) {
            *error = QStringLiteral("No space left on device");
            return false;
        }
        return writeFileAtomic(path, "the change", error);
    });
    writer.waitForIdle();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(readAll(path), QByteArray("as it was"));
    diskFull = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return readAll(path) == "the change"; }, 20000));
    const int settled = attempts.load();
    QTest::qWait(1500);
    EXPECT_EQ(attempts.load(), settled) << "nothing is written again once it went through";
}

} // namespace

// A write someone waits for (a sign-out) goes at once, past the spacing of a burst, and its
// caller hears how it went, failures with their cause.
TEST(BackgroundWriter, AWaitedWriteSkipsTheSpacingAndTellsItsOutcome)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    BackgroundWriter writer;
    const std::chrono::milliseconds hour(3600 * 1000);
    writer.post(path, writing(path, [] { return QByteArray("[1]"); }), hour);
    writer.waitForIdle();
    writer.post(path, writing(path, [] { return QByteArray("[2]"); }), hour); // held back for an hour
    EXPECT_TRUE(writer.postAndWait(path, writing(path, [] { return QByteArray("[3]"); })));
    EXPECT_EQ(readAll(path), QByteArray("[3]"));

    QString error;
    const QString blocked = dir.filePath(QStringLiteral("no-such-folder/file"));
    QFile(dir.filePath(QStringLiteral("no-such-folder"))).open(QIODevice::WriteOnly); // a file where the folder goes
    EXPECT_FALSE(writer.postAndWait(blocked, writing(blocked, [] { return QByteArray("[4]"); }), &error));
    EXPECT_FALSE(error.isEmpty());
}
