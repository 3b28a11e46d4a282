// A folder moved to another file system while files are written into it, straight on disk as
// Samba writes: what the move removes afterwards is exactly what its copy read. The race is
// held open at the moment that matters through the pause hook, then run free a few rounds.
#include "common/paths.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/staged_copy.h"
#include "storage_fixture.h"
#include "support/scoped_env.h"
#include "support/qt_gtest_print.h"
#include "support/small_tmpfs.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace {

constexpr int kFiles = 100;
constexpr int kWaitMs = 60000;

QString fileName(int i) { return QStringLiteral("photo-%1.jpg").arg(i, 3, 10, QLatin1Char('0')); }
QByteArray fileBytes(int i) { return QByteArray(4096, char('a' + i % 26)); }

class MovedTreeWrites : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        // Both sides in memory: each file copied is flushed, which a real disk makes slow.
        near_ = std::make_unique<SmallTmpfs>(home(kAlice, QStringLiteral("near")), QStringLiteral("64m"));
        disk_ = std::make_unique<SmallTmpfs>(base_ + QStringLiteral("/far"), QStringLiteral("64m"));
        if (!near_->mounted() || !disk_->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        source_ = near_->folder() + QStringLiteral("/album");
        for (int i = 0; i < kFiles; ++i)
            put(source_ + QLatin1Char('/') + fileName(i), fileBytes(i));
        put(source_ + QStringLiteral("/raw/first.cr2"), "raw");
        destination_ = disk_->folder() + QStringLiteral("/album");
    }

    // Runs the move on its own thread, held at `point` until `between` has run.
    bool moveHeldAt(const char* point, const std::function<void()>& between, QString* error, bool* leftBehind)
    {
        QTemporaryDir gate;
        const QByteArray hook = QByteArray(point) + ':' + QFile::encodeName(gate.path());
        ScopedEnv pause("KOVA_PAUSE_AT", hook.constData());
        std::atomic<bool> moved{false};
        std::thread mover([&] { moved = files_.moveItem(source_, destination_, error, leftBehind); });
        const bool held = QTest::qWaitFor([&] { return QFileInfo::exists(gate.path() + QStringLiteral("/reached")); }, kWaitMs);
        if (held)
            between();
        QFile go(gate.path() + QStringLiteral("/go"));
        go.open(QIODevice::WriteOnly);
        mover.join();
        EXPECT_TRUE(held) << point << " was never reached";
        return moved;
    }

    // Nothing of the copy is left beside the destination, under a hidden name or any other.
    void expectNoCopyLeft() const
    {
        EXPECT_TRUE(QDir(disk_->folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }

    FileService files_;
    std::unique_ptr<SmallTmpfs> near_;
    std::unique_ptr<SmallTmpfs> disk_;
    QString source_;
    QString destination_;
};

// Whatever changes in the folder while it is copied keeps it whole where it was: the move
// fails as a change (never as a copy that went wrong), and its copy goes.
TEST_F(MovedTreeWrites, AChangeWhileTheFolderIsCopiedKeepsItWhole)
{
    // Held after the folder's names are read and before its entries are, or once the copy is made.
    const char* listed = "staged-copy-listed";
    const char* made = "staged-copy-made";
    struct Case {
        const char* what;
        const char* point;
        std::function<void(const QString& source)> change;
        const char* path; // what the source holds afterwards, relative to it
        QByteArray bytes;
    } cases[] = {
        {"a new file", made, [](const QString& s) { put(s + QStringLiteral("/new.txt"), "new"); }, "/new.txt", "new"},
        {"a new file in a subfolder", made, [](const QString& s) { put(s + QStringLiteral("/raw/second.cr2"), "second"); },
         "/raw/second.cr2", "second"},
        {"a new subfolder", made, [](const QString& s) { put(s + QStringLiteral("/edits/one.jpg"), "edit"); }, "/edits/one.jpg",
         "edit"},
        {"a file replaced", made,
         [](const QString& s) {
             put(s + QStringLiteral("/.next"), "replaced");
             ASSERT_EQ(::rename(QFile::encodeName(s + QStringLiteral("/.next")).constData(),
                                QFile::encodeName(s + QLatin1Char('/') + fileName(7)).constData()),
                       0);
         },
         "/photo-007.jpg", "replaced"},
        {"a file written where it lies", made,
         [](const QString& s) {
             QFile file(s + QLatin1Char('/') + fileName(9));
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write("XY");
         },
         "/photo-009.jpg", "XY" + fileBytes(9).mid(2)},
        {"a file removed", made, [](const QString& s) { ASSERT_TRUE(QFile::remove(s + QLatin1Char('/') + fileName(10))); },
         "/photo-010.jpg", QByteArray()},
        {"a file removed before it is read", listed,
         [](const QString& s) { ASSERT_TRUE(QFile::remove(s + QLatin1Char('/') + fileName(11))); }, "/photo-011.jpg",
         QByteArray()},
        {"a file renamed before it is read", listed,
         [](const QString& s) {
             ASSERT_TRUE(QFile::rename(s + QLatin1Char('/') + fileName(12), s + QStringLiteral("/renamed.jpg")));
         },
         "/renamed.jpg", fileBytes(12)},
        {"a subfolder removed before it is read", listed,
         [](const QString& s) { ASSERT_TRUE(QDir(s + QStringLiteral("/edits")).removeRecursively()); }, "/edits/one.jpg",
         QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(exists(source_)) << "an earlier case moved it";
        QString error;
        bool leftBehind = false;
        EXPECT_FALSE(moveHeldAt(c.point, [&] { c.change(source_); }, &error, &leftBehind));
        EXPECT_EQ(error, QStringLiteral("source_changed"));
        EXPECT_EQ(contents(source_ + QLatin1String(c.path)), c.bytes);
        EXPECT_EQ(contents(source_ + QLatin1Char('/') + fileName(42)), fileBytes(42)) << "the source is whole";
        EXPECT_FALSE(exists(destination_));
        expectNoCopyLeft();
    }
    // Left alone, the same move goes through.
    QString error;
    EXPECT_TRUE(files_.moveItem(source_, destination_, &error)) << error.toStdString();
    EXPECT_FALSE(exists(source_));
    EXPECT_EQ(contents(destination_ + QStringLiteral("/new.txt")), QByteArray("new"));
    EXPECT_EQ(contents(destination_ + QStringLiteral("/renamed.jpg")), fileBytes(12));
    EXPECT_FALSE(exists(destination_ + QStringLiteral("/edits")));
}

// A write that lands after the copy took the destination's place, before the source went:
// only what the copy read goes; the rest takes the source's name back.
TEST_F(MovedTreeWrites, AWriteAfterTheCopyIsPlacedStaysInTheSource)
{
    QString error;
    bool leftBehind = false;
    EXPECT_TRUE(moveHeldAt("moved-copy-placed",
                           [&] {
                               put(source_ + QStringLiteral("/late.txt"), "late");
                               put(source_ + QStringLiteral("/raw/late.cr2"), "late raw");
                               QFile file(source_ + QLatin1Char('/') + fileName(3));
                               ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                               file.write("Z");
                           },
                           &error, &leftBehind))
        << error.toStdString();
    EXPECT_TRUE(leftBehind);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(contents(destination_ + QLatin1Char('/') + fileName(i)), fileBytes(i)) << i;
    QStringList kept = QDir(source_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    kept.sort();
    EXPECT_EQ(kept, (QStringList{QStringLiteral("late.txt"), fileName(3), QStringLiteral("raw")}));
    EXPECT_EQ(contents(source_ + QStringLiteral("/late.txt")), QByteArray("late"));
    EXPECT_EQ(contents(source_ + QLatin1Char('/') + fileName(3)), "Z" + fileBytes(3).mid(1));
    EXPECT_EQ(QDir(source_ + QStringLiteral("/raw")).entryList(QDir::Files), QStringList{QStringLiteral("late.cr2")});
    // Nothing is left to the start's sweep.
    EXPECT_EQ(removeCrashLeftovers(), 0);
    EXPECT_TRUE(exists(source_ + QStringLiteral("/late.txt")));
}

// Free running: a writer puts files in place as the service's writers do (whole under a
// temporary name, then renamed by path) while the folder moves back and forth between the
// disks. Every write that took its name is found afterwards, at the destination or in the source.
TEST_F(MovedTreeWrites, WritesRacingMovesAreNeverLost)
{
    QString at = source_;
    int written = 0;
    int moves = 0;
    std::mt19937 random(20261215);
    for (int round = 0; round < 24; ++round) {
        const QString from = at;
        const QString to = at == source_ ? destination_ : source_;
        const int startUs = int(random() % 20000);
        const int burst = int(random() % 20);
        const int pauseUs = int(random() % 300);
        std::atomic<bool> done{false};
        QStringList names;
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(startUs));
            for (int i = 0; i < burst && !done; ++i) {
                const QString name = QStringLiteral("r%1-%2.txt").arg(round).arg(i);
                const QString temporary = from + QStringLiteral("/.") + name + QStringLiteral(".part");
                QFile file(temporary);
                if (!file.open(QIODevice::NewOnly) || file.write(name.toUtf8()) != name.size() || !file.flush())
                    continue;
                file.close();
                // A rename into a folder that went meanwhile is no write.
                if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(from + QLatin1Char('/') + name).constData()) == 0)
                    names.append(name);
                std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
            }
        });
        QString error;
        bool leftBehind = false;
        const bool moved = files_.moveItem(from, to, &error, &leftBehind);
        done = true;
        writer.join();
        written += names.size();
        for (const QString& name : names) {
            const bool found = contents(to + QLatin1Char('/') + name) == name.toUtf8()
                || contents(from + QLatin1Char('/') + name) == name.toUtf8();
            EXPECT_TRUE(found) << name.toStdString() << " round " << round << (moved ? " moved" : " kept");
        }
        if (!moved) {
            EXPECT_EQ(error, QStringLiteral("source_changed"));
            EXPECT_FALSE(exists(to));
            continue;
        }
        ++moves;
        at = to;
        // What stayed behind joins the rest before the next round.
        if (leftBehind) {
            for (const QString& name : QDir(from).entryList(QDir::Files)) {
                QFile::remove(to + QLatin1Char('/') + name);
                ASSERT_TRUE(QFile::rename(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name));
            }
            QDir(from).removeRecursively();
        }
        EXPECT_FALSE(exists(from));
    }
    EXPECT_GT(written + moves, 0);
}

} // namespace
