// A download resumed with "If-Range" on every road that serves a file's bytes by range, against
// the real kova-service: a file replaced since the first part was fetched comes whole (200),
// never as the new file's tail under the old file's head; an unchanged one resumes (206).
#include "stream_e2e_support.h"

#include "support/file_bytes.h"

#include <QElapsedTimer>
#include <QLocale>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace streamtest;

namespace {

constexpr qint64 kFileBytes = 1000000;
constexpr qint64 kFirstPart = 400000;

class ResumedDownloadE2ETest : public AdminServiceSuite {
protected:
    // One road to the file "/home/<name>": a port and the request line's target, with the
    // credentials it takes.
    struct Road {
        const char* name;
        quint16 port;
        QByteArray target;
        QByteArray authorization;
    };

    static httptest::Reply fetch(const Road& road, const QByteArray& headers)
    {
        httptest::Client client;
        if (!client.connectTo(road.port))
            return httptest::Reply();
        client.send("GET " + road.target + " HTTP/1.1\r\nHost: nas\r\nAuthorization: " + road.authorization + "\r\n"
                    + headers + "\r\n");
        return readReply(client);
    }

    static QByteArray headerOf(const httptest::Reply& reply, const QByteArray& name)
    {
        for (const QByteArray& line : reply.head.split('\n')) {
            if (line.toLower().startsWith(name + ':'))
                return line.mid(name.size() + 1).trimmed();
        }
        return QByteArray();
    }
    static QByteArray lastModifiedOf(const httptest::Reply& reply) { return headerOf(reply, "last-modified"); }

    // Writes new content of the same size and gives it exactly the modification time the file
    // had, to the second, as cp -p, rsync -t and SMB clients do (`nanoseconds` apart within it).
    static bool replaceKeepingTime(const QString& file, const QByteArray& bytes, long nanoseconds = 0)
    {
        struct stat before {};
        if (::stat(QFile::encodeName(file).constData(), &before) != 0 || !writeFileBytes(file, bytes))
            return false;
        const struct timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec, nanoseconds}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0) == 0;
    }

    // Writes new content and gives it a modification time `secondsLater` than the old one had,
    // as a replacement some seconds after the first fetch would.
    static bool replace(const QString& file, const QByteArray& bytes, int secondsLater)
    {
        const qint64 before = QFileInfo(file).lastModified().toSecsSinceEpoch();
        if (!writeFileBytes(file, bytes))
            return false;
        const struct utimbuf times {time_t(before + secondsLater), time_t(before + secondsLater)};
        return ::utime(QFile::encodeName(file).constData(), &times) == 0;
    }

    QList<Road> roads(const QString& name)
    {
        const QString logical = QStringLiteral("/home/") + name;
        const servicetest::Reply link =
            service_->post(QStringLiteral("/api/files/download-link"), QJsonObject{{QStringLiteral("path"), logical}}, token_);
        const QByteArray bearer = "Bearer " + token_.toUtf8();
        return {
            {"file API", service_->port(), "/api/files/raw?path=" + QUrl::toPercentEncoding(logical), bearer},
            {"download link", service_->port(), link.json().value(QStringLiteral("url")).toString().toUtf8(), bearer},
            {"WebDAV", service_->webdavPort(), "/dav/homes/" + name.toUtf8(),
             "Basic " + QByteArray("admin:maple735").toBase64()},
        };
    }
};

TEST_F(ResumedDownloadE2ETest, AFileReplacedSinceTheFirstPartComesWhole)
{
    int round = 0;
    const QString name = QStringLiteral("resumed.bin");
    const QString file = home() + QLatin1Char('/') + name;
    ASSERT_TRUE(writeFileBytes(file, pattern(1, 0, kFileBytes)));
    for (const Road& road : roads(name)) {
        SCOPED_TRACE(road.name);
        const QByteArray before = pattern(quint64(++round) * 10, 0, kFileBytes);
        const QByteArray after = pattern(quint64(round) * 10 + 1, 0, kFileBytes);
        ASSERT_TRUE(replace(file, before, 3));

        const httptest::Reply head = fetch(road, "Range: bytes=0-" + QByteArray::number(kFirstPart - 1) + "\r\n");
        ASSERT_EQ(head.status, 206);
        ASSERT_EQ(head.body, before.left(int(kFirstPart)));
        const QByteArray validator = lastModifiedOf(head);
        ASSERT_FALSE(validator.isEmpty());

        // Unchanged: the rest, as asked.
        const QByteArray resume = "Range: bytes=" + QByteArray::number(kFirstPart) + "-\r\nIf-Range: " + validator + "\r\n";
        const httptest::Reply rest = fetch(road, resume);
        EXPECT_EQ(rest.status, 206);
        EXPECT_TRUE(rest.body == before.mid(int(kFirstPart)));

        // Replaced by a file of the same size: the whole new file, never its tail.
        ASSERT_TRUE(replace(file, after, 5));
        const httptest::Reply whole = fetch(road, resume);
        EXPECT_EQ(whole.status, 200);
        EXPECT_TRUE(whole.body == after) << whole.body.size() << " bytes";

        // A tag the file never had cannot match either.
        const httptest::Reply tagged =
            fetch(road, "Range: bytes=" + QByteArray::number(kFirstPart) + "-\r\nIf-Range: \"1000000-abc\"\r\n");
        EXPECT_EQ(tagged.status, 200);
        EXPECT_EQ(tagged.body.size(), kFileBytes);
    }
}

// The file API's reads weigh the same conditions as WebDAV's: a failed one sends no byte.
TEST_F(ResumedDownloadE2ETest, TheFileApiAnswersConditionalReads)
{
    const QString name = QStringLiteral("conditional.txt");
    ASSERT_TRUE(writeFileBytes(home() + QLatin1Char('/') + name, "0123456789"));
    const struct utimbuf times {1577836800, 1577836800}; // Wed, 01 Jan 2020 00:00:00 GMT
    ASSERT_EQ(::utime(QFile::encodeName(home() + QLatin1Char('/') + name).constData(), &times), 0);
    struct Case {
        const char* headers;
        int status;
        const char* body;
    } cases[] = {
        {"If-Match: \"deadbeef\"\r\n", 412, nullptr},
        {"If-Match: *\r\n", 200, "0123456789"},
        {"If-None-Match: *\r\n", 304, ""},
        {"If-None-Match: \"deadbeef\"\r\n", 200, "0123456789"},
        {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 412, nullptr},
        {"If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n", 304, ""},
        {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200, "0123456789"},
        // Its time was set back after it was written: the date tells nothing of its content.
        {"Range: bytes=2-4\r\nIf-Range: Wed, 01 Jan 2020 00:00:00 GMT\r\n", 200, "0123456789"},
        {"Range: bytes=2-4\r\nIf-Range: Wed, 01 Jan 2020 00:00:01 GMT\r\n", 200, "0123456789"},
        {"If-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200, "0123456789"}, // no range to weigh
    };
    const Road raw = roads(name).first();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const httptest::Reply reply = fetch(raw, c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.body)
            EXPECT_EQ(reply.body, QByteArray(c.body));
        else
            EXPECT_FALSE(reply.body.contains("0123456789"));
    }
}

// A replacement that keeps the old modification time, or one within the same second, looks
// the same by its date: the resumed download is whole on every road, and the entity tag every
// answer carries resumes an unchanged file and tells a replaced one.
TEST_F(ResumedDownloadE2ETest, AReplacementKeepingItsTimeNeverSplicesAResume)
{
    int round = 0;
    const QString name = QStringLiteral("kept-time.bin");
    const QString file = home() + QLatin1Char('/') + name;
    ASSERT_TRUE(writeFileBytes(file, pattern(7, 0, kFileBytes)));
    const QByteArray range = "Range: bytes=" + QByteArray::number(kFirstPart) + "-\r\n";
    for (const Road& road : roads(name)) {
        struct Replacement {
            const char* what;
            long nanoseconds; // where in the kept second the new content's time lies
        } replacements[] = {{"old time kept", 0}, {"within the same second", 999999999}};
        for (const Replacement& replacement : replacements) {
            SCOPED_TRACE(std::string(road.name) + ", " + replacement.what);
            const QByteArray before = pattern(quint64(++round) * 10, 0, kFileBytes);
            const QByteArray after = pattern(quint64(round) * 10 + 1, 0, kFileBytes);
            ASSERT_TRUE(replaceKeepingTime(file, before, 1));

            const httptest::Reply head = fetch(road, "Range: bytes=0-" + QByteArray::number(kFirstPart - 1) + "\r\n");
            ASSERT_EQ(head.status, 206);
            const QByteArray date = lastModifiedOf(head);
            const QByteArray tag = headerOf(head, "etag");
            ASSERT_FALSE(date.isEmpty());
            ASSERT_TRUE(tag.startsWith('"') && tag.endsWith('"')) << tag.constData();

            // Unchanged: its tag resumes it, and names the copy a client holds.
            const httptest::Reply rest = fetch(road, range + "If-Range: " + tag + "\r\n");
            EXPECT_EQ(rest.status, 206);
            EXPECT_TRUE(rest.body == before.mid(int(kFirstPart)));
            EXPECT_EQ(fetch(road, "If-None-Match: " + tag + "\r\n").status, 304);
            EXPECT_EQ(fetch(road, "If-Match: " + tag + "\r\n").status, 200);

            ASSERT_TRUE(replaceKeepingTime(file, after, replacement.nanoseconds));
            const httptest::Reply byDate = fetch(road, range + "If-Range: " + date + "\r\n");
            EXPECT_EQ(byDate.status, 200);
            EXPECT_TRUE(byDate.body == after) << byDate.body.size() << " bytes";
            const httptest::Reply byTag = fetch(road, range + "If-Range: " + tag + "\r\n");
            EXPECT_EQ(byTag.status, 200);
            EXPECT_TRUE(byTag.body == after) << byTag.body.size() << " bytes";
            EXPECT_NE(headerOf(byTag, "etag"), tag);
            const httptest::Reply stale = fetch(road, "If-Match: " + tag + "\r\n");
            EXPECT_EQ(stale.status, 412);
            EXPECT_FALSE(stale.body.contains(after.left(64)));
            EXPECT_EQ(fetch(road, "If-None-Match: " + tag + "\r\n").status, 200);
        }
    }
}

// Versions of one file that say which they are: every 4 bytes hold the version's number, and
// its modification time is that many seconds after kFirstVersionTime, so "Last-Modified" names
// it too.
constexpr qint64 kFirstVersionTime = 1600000000;
constexpr qint64 kVersionBytes = 262144;

QByteArray numberedVersion(quint32 number)
{
    QByteArray bytes(int(kVersionBytes), Qt::Uninitialized);
    for (int at = 0; at < bytes.size(); at += 4)
        std::memcpy(bytes.data() + at, &number, 4);
    return bytes;
}

// The version all of `bytes` belong to, or -1 when they hold more than one (or none).
qint64 versionOfBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty() || bytes.size() % 4 != 0)
        return -1;
    quint32 number = 0;
    std::memcpy(&number, bytes.constData(), 4);
    for (int at = 4; at < bytes.size(); at += 4) {
        if (std::memcmp(bytes.constData() + at, &number, 4) != 0)
            return -1;
    }
    return number;
}

qint64 versionOfDate(const QByteArray& lastModified)
{
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(lastModified), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    when.setTimeSpec(Qt::UTC);
    return when.isValid() ? when.toSecsSinceEpoch() - kFirstVersionTime : -1;
}

// Puts a fresh numbered version in place of `file` every 1-5 ms (every 40th stays 500 ms), each
// written beside it and renamed over it, until stopped.
class VersionRenamer {
public:
    explicit VersionRenamer(const QString& file) : file_(QFile::encodeName(file)), part_(file_ + ".part")
    {
        thread_ = std::thread([this] { run(); });
    }
    ~VersionRenamer()
    {
        stop_ = true;
        thread_.join();
    }
    quint32 made() const { return made_; }

private:
    void run()
    {
        for (quint32 number = 1; !stop_; ++number) {
            const QByteArray bytes = numberedVersion(number);
            const int fd = ::open(part_.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(kFirstVersionTime + number), 0}};
            const bool timed = ::futimens(fd, times) == 0;
            ::close(fd);
            if (!written || !timed || std::rename(part_.constData(), file_.constData()) != 0)
                return;
            made_ = number;
            // Every 40th version stays half a second, so that resumes meet their version even
            // where a loaded machine answers slower than the others change.
            std::this_thread::sleep_for(std::chrono::milliseconds(number % 40 == 0 ? 500 : 1 + number % 5));
        }
    }

    const QByteArray file_;
    const QByteArray part_;
    std::atomic<bool> stop_{false};
    std::atomic<quint32> made_{0};
    std::thread thread_;
};

// A download resumed by its tag while the file is replaced every few milliseconds: every answer
// is one version, the one its tag and date name, and a resumed range (206) is the rest of the
// very version the first range came from, never the next version's tail under its tag.
TEST_F(ResumedDownloadE2ETest, AResumeByTagWhileTheFileIsReplacedIsOneVersion)
{
    constexpr int kPairsPerRoad = 400;
    constexpr int kFirstBytes = 65536;
    const QString name = QStringLiteral("renamed-over.bin");
    const QString file = home() + QLatin1Char('/') + name;
    ASSERT_TRUE(writeFileBytes(file, numberedVersion(0)));
    const int roadCount = roads(name).size();
    VersionRenamer renamer(file);
    ASSERT_TRUE(QTest::qWaitFor([&] { return renamer.made() > 0; }, kWaitMs));
    for (int which = 0; which < roadCount; ++which) {
        Road road = roads(name).at(which);
        QElapsedTimer roadAge;
        roadAge.start();
        SCOPED_TRACE(road.name);
        int resumed = 0;
        int wrong = 0;
        for (int pair = 0; pair < kPairsPerRoad && wrong < 5; ++pair) {
            if (roadAge.elapsed() > 20000) { // a download link lasts a minute
                road = roads(name).at(which);
                roadAge.restart();
            }
            const httptest::Reply first = fetch(road, "Range: bytes=0-" + QByteArray::number(kFirstBytes - 1) + "\r\n");
            ASSERT_EQ(first.status, 206) << first.body.left(200).toStdString();
            const qint64 version = versionOfDate(lastModifiedOf(first));
            if (versionOfBytes(first.body) != version) {
                ADD_FAILURE() << "first range of version " << version << " holds " << versionOfBytes(first.body);
                ++wrong;
                continue;
            }
            const QByteArray tag = headerOf(first, "etag");
            const httptest::Reply rest =
                fetch(road, "Range: bytes=" + QByteArray::number(kFirstBytes) + "-\r\nIf-Range: " + tag + "\r\n");
            const qint64 named = versionOfDate(lastModifiedOf(rest));
            const qint64 held = versionOfBytes(rest.body);
            if (rest.status == 206) {
                ++resumed;
                if (headerOf(rest, "etag") != tag || named != version || held != version) {
                    ADD_FAILURE() << "version " << version << " resumed with the bytes of " << held;
                    ++wrong;
                }
            } else if (rest.status != 200 || rest.body.size() != kVersionBytes || held != named) {
                ADD_FAILURE() << "whole answer " << rest.status << " of version " << named << " holds " << held;
                ++wrong;
            }
        }
        EXPECT_GT(resumed, 0) << "no pair ever found its version still in place";
    }
}

} // namespace
