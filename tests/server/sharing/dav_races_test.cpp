// WebDAV requests on the same items at once, on a live in-process server: each answer says what
// was done. A copy answered 201 or 204 is whole; one that failed left its destination as it
// was; a source that went meanwhile is 404, never 500.
#include "webdav_fixture.h"

#include <QDirIterator>

namespace {

using namespace davtest;

// Which request wins is left to timing, so one round proves little; each repeat is another chance
// at a different interleaving.
constexpr int kRounds = 100;
constexpr int kFolderFiles = 20;

// One letter fills the whole file: round 3, index 24 gives 27 % 26 = 1, so 'b'. The 20 files of a
// round all get different letters, and each file's letter changes from one round to the next, so a
// swapped file or one left from the round before is noticed.
QByteArray fileBody(int round, int index) { return QByteArray(8192, char('a' + (round + index) % 26)); }

class DavRaces : public WebDavFixture {
protected:
    // Sends both requests before reading either answer.
    std::pair<Reply, Reply> race(const QByteArray& first, const QByteArray& second)
    {
        // Both connections stand before anything is sent, so the time to connect does not hold the
        // second request back. The checks are EXPECT because ASSERT macros need a function
        // returning void, and this one returns the replies.
        httptest::Client one;
        httptest::Client two;
        EXPECT_TRUE(one.connectTo(dav.port()));
        EXPECT_TRUE(two.connectTo(dav.port()));
        one.send(first);
        two.send(second);
        std::pair<Reply, Reply> replies;
        EXPECT_TRUE(one.read(&replies.first));
        EXPECT_TRUE(two.read(&replies.second));
        return replies;
    }

    void makeFolder(const QString& relative, int round)
    {
        for (int i = 0; i < kFolderFiles; ++i)
            write(relative + QStringLiteral("/f%1.bin").arg(i), fileBody(round, i));
    }

    // Both checks are needed: the count, hidden files included, catches a stray or missing file,
    // and the comparison of contents catches one cut short.
    bool folderIsWhole(const QString& relative, int round)
    {
        if (QDir(path(relative)).entryList(QDir::Files | QDir::Hidden).size() != kFolderFiles)
            return false;
        for (int i = 0; i < kFolderFiles; ++i) {
            if (read(relative + QStringLiteral("/f%1.bin").arg(i)) != fileBody(round, i))
                return false;
        }
        return true;
    }

    // Hidden entries in the share's top folder: what a copy made beside its destination.
    QStringList hiddenLeftovers()
    {
        // QDir::Hidden adds hidden entries to the ordinary ones, so the pattern then keeps just
        // the names starting with a dot. Without NoDotAndDotDot, "." and ".." would match it too
        // and the list would never be empty.
        return QDir(path(QStringLiteral("public"))).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
            .filter(QRegularExpression(QStringLiteral("^\\.")));
    }
};

TEST_F(DavRaces, ACopyOfAFolderBeingDeletedIsWholeOrNothing)
{
    int copied = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A new name each round, since copies from earlier rounds stay on disk and the 201
        // expected below is for a destination that did not exist.
        const QString destination = QStringLiteral("public/copy%1").arg(round);
        makeFolder(QStringLiteral("public/src"), round);
        const auto [copy, deletion] = race(
            requestBytes("COPY", "/dav/public/src", Admin, "Destination: /dav/public/copy" + QByteArray::number(round) + "\r\n"),
            requestBytes("DELETE", "/dav/public/src", Admin));
        // The copy just reads the source, so the delete has to succeed whichever request comes
        // first.
        ASSERT_EQ(deletion.status, 204);
        ASSERT_TRUE(copy.status == 201 || copy.status == 404) << copy.status << ' ' << copy.body.toStdString();
        if (copy.status == 201) {
            ++copied;
            EXPECT_TRUE(folderIsWhole(destination, round));
        } else {
            EXPECT_FALSE(QFileInfo::exists(path(destination)));
            EXPECT_TRUE(log.text().contains(QStringLiteral("WebDAV copy or move of %1: the source went meanwhile")
                                                .arg(path(QStringLiteral("public/src")))));
        }
        EXPECT_TRUE(hiddenLeftovers().isEmpty()) << hiddenLeftovers().join(QLatin1Char(' ')).toStdString();
    }
    // Recorded in the test's report and not checked, as timing decides how many copies win.
    RecordProperty("copiesWhole", copied);
}

TEST_F(DavRaces, ACopyOntoAFileWhoseSourceIsBeingDeletedLeavesTheDestinationOrReplacesIt)
{
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Upper-case letters by round (27 gives 'B') cannot be mistaken for the "kept" text, which
        // carries the round's number.
        const QByteArray source = QByteArray(1 << 20, char('A' + round % 26));
        const QByteArray kept = "kept " + QByteArray::number(round);
        write(QStringLiteral("public/s.bin"), source);
        // The destination exists before every race, so a successful copy replaces it and answers
        // 204, not 201.
        write(QStringLiteral("public/d.bin"), kept);
        const auto [copy, deletion] =
            race(requestBytes("COPY", "/dav/public/s.bin", Admin, "Destination: /dav/public/d.bin\r\n"),
                 requestBytes("DELETE", "/dav/public/s.bin", Admin));
        ASSERT_EQ(deletion.status, 204);
        ASSERT_TRUE(copy.status == 204 || copy.status == 404) << copy.status << ' ' << copy.body.toStdString();
        // The answer selects the one content allowed: the full new body after 204, the old text
        // after 404. A partly written file matches neither.
        EXPECT_TRUE(read(QStringLiteral("public/d.bin")) == (copy.status == 204 ? source : kept));
        EXPECT_TRUE(hiddenLeftovers().isEmpty()) << hiddenLeftovers().join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(DavRaces, ADeleteAndAMoveOfOneFolderEachSayWhetherTheyHappened)
{
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        makeFolder(QStringLiteral("public/m"), round);
        const QString destination = QStringLiteral("public/moved%1").arg(round);
        const auto [deletion, move] = race(
            requestBytes("DELETE", "/dav/public/m", Admin),
            requestBytes("MOVE", "/dav/public/m", Admin, "Destination: /dav/public/moved" + QByteArray::number(round) + "\r\n"));
        ASSERT_TRUE(deletion.status == 204 || deletion.status == 404) << deletion.status << ' ' << deletion.body.toStdString();
        ASSERT_TRUE(move.status == 201 || move.status == 404) << move.status << ' ' << move.body.toStdString();
        // One of the two took the folder, and what it says is on disk.
        EXPECT_NE(deletion.status == 204, move.status == 201);
        // Holds whoever won, since a delete and a move both take the folder away; the next round
        // therefore makes it again.
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/m"))));
        if (move.status == 201)
            EXPECT_TRUE(folderIsWhole(destination, round));
        else
            EXPECT_FALSE(QFileInfo::exists(path(destination)));
    }
}

} // namespace
