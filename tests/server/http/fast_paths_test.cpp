// Static files served from memory and through the kernel's file-to-socket copy give exactly the
// bytes and heads the file holds now, over plain and TLS connections alike.
#include "common/paths.h"
#include "server/http/http_server.h"
#include "server/http/http_test_support.h"
#include "server/http/small_file_cache.h"

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

using httptest::Client;
using httptest::get;
using httptest::keepAliveGet;
using httptest::Reply;

// Multiplying by 31 makes neighbouring bytes differ, and i / 977 shifts the sequence by one after
// each 977 bytes, so a block sent from the wrong offset does not look like the right one. Two
// seeds that differ by less than 256 give different bytes at each position: seed 1 starts 1, 32,
// 63 and seed 2 starts 2, 33, 64.
QByteArray patterned(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed + i / 977) & 0xff);
    return bytes;
}

// How old a file must be before the cache may keep it. It is short so that waiting it out costs
// each settled file only 150 ms.
constexpr int kSettleMs = 50;
// Long enough past the settle time for any file system's clock tick.
void letSettle() { QTest::qWait(3 * kSettleMs); }

// Runs a real server over a temporary web root. server_ is declared last, so it is destroyed
// before the folder it serves from is removed.
class FastPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // The settle time is a static setting that outlives a test, so it is set anew here in case
        // an earlier test left another value.
        SmallFileCache::setSettleTimeMs(kSettleMs);
        web_ = dir_.filePath("web");
        QDir().mkpath(web_ + "/web/dashboard");
        QDir().mkpath(web_ + "/files");
        ASSERT_TRUE(writeFileBytes(web_ + "/web/dashboard/index.html", "<html>front end</html>"));
        // Both roots lie inside the temporary folder, so a test reads and writes nothing of the
        // machine's own. The paths have to be set before start() brings up a server that resolves
        // them.
        initPaths(dir_.filePath("data"), web_);
        tls_ = httptest::makeTlsConfiguration(dir_.path());
        ASSERT_FALSE(tls_.localCertificate().isNull());
    }

    // Replaces the server of the previous pass, which also drops whatever that one held. Port 0
    // lets the system pick a free port, so callers must ask server_->port() afterwards. A failed
    // ASSERT leaves only this function, not the test that called it.
    void start(bool secure)
    {
        server_ = std::make_unique<HttpServer>();
        ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), 0, secure, tls_, 0));
    }

    // Writes a file the cache may keep.
    void settledFile(const QString& name, const QByteArray& bytes)
    {
        ASSERT_TRUE(writeFileBytes(web_ + "/files/" + name, bytes));
        // Without the wait the file would still count as freshly written, and a test meant to
        // reach the kept copy would get an answer made from the file instead.
        letSettle();
    }

    QTemporaryDir dir_;
    QString web_;
    QSslConfiguration tls_;
    std::unique_ptr<HttpServer> server_;
};

// Every range form, HEAD and the empty and one-byte files; small files come from memory, the
// large one through the kernel (plain) or the pump (TLS). Each request asks twice, so the
// second answer of a small file is the kept copy.
TEST_F(FastPathsTest, RangesHeadAndSizesGiveTheFileBytes)
{
    const QByteArray small = patterned(4096, 1);
    // 3145745 bytes: the odd 17 beyond three mebibytes make the last piece of a copy a partial
    // one.
    const QByteArray large = patterned(3 * 1048576 + 17, 2);
    settledFile("empty.txt", QByteArray());
    settledFile("one.txt", "x");
    settledFile("small.txt", small);
    settledFile("large.txt", large);

    // For a HEAD request body is still what the GET would carry: it supplies the expected
    // Content-Length, while the body received must be empty.
    struct Case {
        const char* name;
        QByteArray range; // header value, empty for none
        bool head;
        int status;
        QByteArray body;        // expected body of the GET
        QByteArray contentRange;
    };
    // Range ends are inclusive, so 100-199 is 100 bytes. An end past the file is cut to its last
    // byte (4000-99999 gives 4000-4095), a suffix counts from the end (-10 of 4096 starts at
    // 4086), and of several ranges only the first is answered. The long range in large.txt runs
    // over both the first and the second mebibyte boundary: 2097160 - 1048570 + 1 = 1048591 bytes.
    const Case cases[] = {
        {"small.txt", "", false, 200, small, ""},
        {"small.txt", "", true, 200, small, ""},
        {"small.txt", "bytes=0-0", false, 206, small.left(1), "bytes 0-0/4096"},
        {"small.txt", "bytes=100-199", false, 206, small.mid(100, 100), "bytes 100-199/4096"},
        {"small.txt", "bytes=4000-", false, 206, small.mid(4000), "bytes 4000-4095/4096"},
        {"small.txt", "bytes=-10", false, 206, small.right(10), "bytes 4086-4095/4096"},
        {"small.txt", "bytes=4000-99999", false, 206, small.mid(4000), "bytes 4000-4095/4096"},
        {"small.txt", "bytes=10-20,30-40", false, 206, small.mid(10, 11), "bytes 10-20/4096"},
        {"small.txt", "bytes=100-199", true, 206, small.mid(100, 100), "bytes 100-199/4096"},
        {"small.txt", "bytes=5000-", false, 416, "", "bytes */4096"},
        {"one.txt", "", false, 200, "x", ""},
        {"one.txt", "bytes=-1", false, 206, "x", "bytes 0-0/1"},
        {"empty.txt", "", false, 200, "", ""},
        {"empty.txt", "", true, 200, "", ""},
        {"empty.txt", "bytes=0-", false, 416, "", "bytes */0"},
        {"large.txt", "", false, 200, large, ""},
        {"large.txt", "", true, 200, large, ""},
        {"large.txt", "bytes=1048570-2097160", false, 206, large.mid(1048570, 1048591), "bytes 1048570-2097160/3145745"},
        {"large.txt", "bytes=-5", false, 206, large.right(5), "bytes 3145740-3145744/3145745"},
    };
    for (const bool secure : {false, true}) {
        start(secure);
        // One connection carries all the cases of a pass, so an answer with a byte too many or too
        // few also upsets the reading of the next one.
        Client client(secure);
        ASSERT_TRUE(client.connectTo(server_->port()));
        for (const Case& c : cases) {
            const std::string what = std::string(secure ? "tls " : "plain ") + c.name + " " + c.range.constData()
                                     + (c.head ? " HEAD" : "");
            const QByteArray extra = c.range.isEmpty() ? QByteArray() : "Range: " + c.range + "\r\n";
            const QByteArray target = "/files/" + QByteArray(c.name);
            for (int round = 0; round < 2; ++round) {
                // HEAD goes through the general helper and needs its keep-alive header added by
                // hand; the check on the connection header below expects it for both methods.
                const QByteArray request = c.head ? get(target, "Connection: keep-alive\r\n" + extra, "HEAD")
                                                  : keepAliveGet(target, extra);
                // A HEAD answer states the length of a body it leaves out, so the client has to be
                // told not to wait for one.
                const Reply reply = client.request(request, c.head);
                EXPECT_EQ(reply.status, c.status) << what;
                EXPECT_EQ(reply.header("connection"), "keep-alive") << what;
                EXPECT_EQ(reply.header("content-range"), QString::fromLatin1(c.contentRange)) << what;
                if (c.status != 416) {
                    EXPECT_EQ(reply.header("content-length").toInt(), c.body.size()) << what;
                }
                // Compared inside EXPECT_TRUE rather than EXPECT_EQ so that a failure does not
                // print megabytes of bytes.
                EXPECT_TRUE(reply.body == (c.head ? QByteArray() : c.body)) << what << " round " << round;
            }
        }
        EXPECT_FALSE(client.receivesWithin(100)) << "nothing after the last answer";
        EXPECT_TRUE(client.received().isEmpty());
    }
}

// A file changed between two requests is never answered from the copy in memory, however it
// changed: renamed over, rewritten in place with the same size, or even with its old times put back.
TEST_F(FastPathsTest, FileChangedBetweenTwoRequestsIsNeverServedStale)
{
    const QString path = web_ + "/files/page.txt";
    // apply puts the new content at path and reports whether that worked; a change that failed
    // must stop the test, or the old bytes would rightly be served.
    struct Change {
        const char* how;
        std::function<bool(const QByteArray&)> apply;
    };
    const Change changes[] = {
        {"renamed over",
         [&](const QByteArray& next) {
             // The new file is written beside the old one, so the rename stays within one file
             // system and swaps in a different inode in a single step.
             return writeFileBytes(path + ".new", next)
                    && ::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0;
         }},
        {"rewritten in place",
         [&](const QByteArray& next) {
             // ReadWrite opens without truncating, so the inode stays the same and 2048 bytes
             // replace 2048 bytes. Neither size nor inode gives the change away; only the times
             // do.
             QFile file(path);
             return file.open(QIODevice::ReadWrite) && file.write(next) == next.size();
         }},
        {"rewritten with its old times put back",
         [&](const QByteArray& next) {
             // The times have to be taken before the write moves them.
             struct stat before {};
             ::stat(QFile::encodeName(path).constData(), &before);
             QFile file(path);
             const bool written = file.open(QIODevice::ReadWrite) && file.write(next) == next.size();
             // Closing flushes the buffered bytes. If that happened after utimensat, the late
             // write would move the modification time again and undo the disguise.
             file.close();
             // Access time first, then modification time, as utimensat expects. The change time
             // cannot be set this way: the kernel moves it to now, which leaves it as the one sign
             // of the rewrite.
             const timespec times[2] = {before.st_atim, before.st_mtim};
             return written && ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
         }},
        {"grown",
         [&](const QByteArray& next) { return writeFileBytes(path, next + "more"); }},
    };
    for (const bool secure : {false, true}) {
        start(secure);
        Client client(secure);
        ASSERT_TRUE(client.connectTo(server_->port()));
        // Rises twice per change, so a pass uses seeds 1 to 8 and no two contents in it are alike;
        // a stale answer cannot match by chance.
        int generation = 0;
        for (const Change& change : changes) {
            const std::string what = std::string(secure ? "tls " : "plain ") + change.how;
            const QByteArray before = patterned(2048, ++generation);
            settledFile("page.txt", before);
            for (int i = 0; i < 2; ++i) // the second answer comes from memory
                EXPECT_TRUE(client.request(keepAliveGet("/files/page.txt")).body == before) << what;
            const QByteArray after = patterned(2048, ++generation);
            ASSERT_TRUE(change.apply(after)) << what;
            // Read back from the disk because "grown" adds four bytes to after, making 2052, while
            // the other changes leave exactly after.
            const QByteArray expected = readFileBytes(path);
            const Reply reply = client.request(keepAliveGet("/files/page.txt"));
            EXPECT_TRUE(reply.body == expected) << what;
            EXPECT_EQ(reply.header("content-length").toInt(), expected.size()) << what;
            // The ranged request follows a full answer of the new content, so it checks that a
            // part, too, is cut from the new bytes: for "grown" these four are "more".
            EXPECT_TRUE(client.request(keepAliveGet("/files/page.txt", "Range: bytes=-4\r\n")).body == expected.right(4))
                << what;
        }
    }
}

// An answer kept whole in memory is, byte for byte, head included, the answer made afresh from
// the file: for each way a file is asked for, over plain and TLS connections, kept alive or not,
// and with requests arriving together in one write.
TEST_F(FastPathsTest, KeptAnswersEqualAnswersMadeAfresh)
{
    settledFile("small.txt", patterned(4096, 3));
    settledFile("empty.txt", QByteArray());
    settledFile("data.bin", patterned(300, 4));
    settledFile("Tom & Jerry.json", "{\"a\":1}");
    struct Case {
        const char* what;
        QByteArray request;
        bool head;
    };
    // Requests for the same file that differ in query, range, method spelling or connection
    // handling need different heads or bodies, so a kept answer handed to the wrong one of them
    // shows up as a difference.
    const Case cases[] = {
        {"text", keepAliveGet("/files/small.txt"), false},
        {"download", keepAliveGet("/files/small.txt?download=1"), false},
        {"no download", keepAliveGet("/files/small.txt?download=0"), false},
        {"empty file", keepAliveGet("/files/empty.txt"), false},
        {"unknown type", keepAliveGet("/files/data.bin"), false},
        {"encoded name", keepAliveGet("/files/Tom%20%26%20Jerry.json", "Accept-Encoding: gzip\r\n"), false},
        {"page", keepAliveGet("/web/dashboard/index.html"), false},
        {"folder index", keepAliveGet("/web/dashboard/"), false},
        {"empty range header", keepAliveGet("/files/small.txt", "Range: \r\n"), false},
        {"range", keepAliveGet("/files/small.txt", "Range: bytes=10-19\r\n"), false},
        {"head", get("/files/small.txt", "Connection: keep-alive\r\n", "HEAD"), true},
        {"lower-case method", "get /files/small.txt HTTP/1.1\r\nHost: test\r\nConnection: keep-alive\r\n\r\n", false},
        {"closing", get("/files/small.txt"), false},
        {"HTTP/1.0", "GET /files/small.txt HTTP/1.0\r\n\r\n", false},
    };
    for (const bool secure : {false, true}) {
        start(secure);
        // Opens a new connection for each request, so that closing and kept-alive answers can be
        // fetched alike and nothing from one case reaches another. Head and body are joined again
        // to compare the answer as one run of bytes.
        const auto ask = [&](const Case& c) {
            Client client(secure);
            EXPECT_TRUE(client.connectTo(server_->port()));
            const Reply reply = client.request(c.request, c.head);
            EXPECT_TRUE(client.received().isEmpty()) << "bytes after the answer: " << c.what;
            return reply.head + "\r\n" + reply.body;
        };
        // Nothing is kept while files count as freshly written: every answer is made afresh.
        SmallFileCache::setSettleTimeMs(3600000);
        // Holds the reference answers in the order of cases; the loops below pair the two by
        // index.
        QList<QByteArray> afresh;
        for (const Case& c : cases)
            afresh << ask(c);
        // With no settle time a file may be kept from its first request on, so the rounds below
        // need no waiting.
        SmallFileCache::setSettleTimeMs(0);
        for (int round = 0; round < 3; ++round) { // kept on the first, whole answers from memory after
            for (int i = 0; i < int(std::size(cases)); ++i) {
                const std::string what = std::string(secure ? "tls " : "plain ") + cases[i].what;
                EXPECT_EQ(ask(cases[i]).toStdString(), afresh[i].toStdString()) << what << " round " << round;
                // Equality alone would also hold if both answers were the same error, so the
                // reference itself must be a success.
                EXPECT_TRUE(afresh[i].startsWith("HTTP/1.1 200") || afresh[i].startsWith("HTTP/1.1 206")) << what;
            }
        }
        // Several requests in one write are answered in order, each as on its own.
        QByteArray together;
        QByteArray expected;
        for (int i = 0; i < int(std::size(cases)); ++i) {
            // HEAD is left out because the reading loop below expects a body after each head, and
            // requests without keep-alive because the connection would end before the later ones
            // were answered.
            if (cases[i].head || !cases[i].request.contains("keep-alive"))
                continue;
            together += cases[i].request;
            expected += afresh[i];
        }
        Client client(secure);
        ASSERT_TRUE(client.connectTo(server_->port()));
        client.send(together);
        QByteArray answers;
        Reply reply;
        // Stops at the expected length or as soon as no further reply can be read, so a lost
        // answer ends in a failed comparison rather than an endless loop.
        while (answers.size() < expected.size() && client.read(&reply))
            answers += reply.head + "\r\n" + reply.body;
        EXPECT_EQ(answers.toStdString(), expected.toStdString()) << (secure ? "tls" : "plain");
        SmallFileCache::setSettleTimeMs(kSettleMs);
    }
}

// The memory stays within its budget and forgets the least recently used files first.
TEST(SmallFileCache, KeepsWithinItsBudget)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // At most 1000 bytes for one file and 2500 for all together: two files of 1000 fit, and a
    // third would make 3000.
    SmallFileCache cache(1000, 2500);
    // Describes a file as a caller sees it at this moment. Seconds and nanoseconds are joined into
    // one 64-bit count, so two writes within the same second can still be told apart.
    auto identityOf = [](const QString& path) {
        struct stat info {};
        ::stat(QFile::encodeName(path).constData(), &info);
        SmallFileCache::Identity identity;
        identity.size = info.st_size;
        identity.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
        identity.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
        identity.inode = info.st_ino;
        identity.device = info.st_dev;
        return identity;
    };
    QStringList paths;
    for (int i = 0; i < 4; ++i) {
        paths << dir.filePath(QStringLiteral("f%1").arg(i));
        ASSERT_TRUE(writeFileBytes(paths.last(), patterned(1000, i)));
    }
    SmallFileCache::setSettleTimeMs(kSettleMs);
    letSettle();
    ASSERT_TRUE(writeFileBytes(dir.filePath("big"), patterned(1001, 9)));
    QByteArray bytes;
    EXPECT_FALSE(cache.bytesOf(dir.filePath("big"), identityOf(dir.filePath("big")), &bytes)) << "over the size of one file";
    // Reading the files in order also sets their age in the cache: when the third comes in the
    // first has to go, and the fourth pushes out the second.
    for (const QString& path : paths) {
        ASSERT_TRUE(cache.bytesOf(path, identityOf(path), &bytes));
        EXPECT_EQ(bytes, patterned(1000, paths.indexOf(path)));
    }
    // One nanosecond off is enough. The file is still on the disk and unchanged, so it is the
    // mismatch alone that makes the call fail.
    SmallFileCache::Identity wrong = identityOf(paths[0]);
    wrong.modifiedNs += 1;
    EXPECT_FALSE(cache.bytesOf(paths[0], wrong, &bytes)) << "a file that is not what the caller saw";
    // Two fit: the last two read are kept, the first ones must be read again.
    const SmallFileCache::Identity first = identityOf(paths[0]);
    // Both identities are taken before the files are removed, since stat has nothing to report
    // afterwards.
    const SmallFileCache::Identity last = identityOf(paths[3]);
    // With the files gone, bytes can come only from memory, so the result of each call below tells
    // directly whether that file was kept.
    ASSERT_TRUE(QFile::remove(paths[0]) && QFile::remove(paths[3]));
    EXPECT_FALSE(cache.bytesOf(paths[0], first, &bytes)) << "forgotten, and gone from the disk";
    EXPECT_TRUE(cache.bytesOf(paths[3], last, &bytes)) << "kept";
    EXPECT_EQ(bytes, patterned(1000, 3));
}

} // namespace
