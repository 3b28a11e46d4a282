// WebDAV's answer to a request's conditions, on a live in-process server: every method against
// every kind of condition, and what a refused request leaves on disk (nothing changed).
#include "webdav_fixture.h"

#include <utime.h>

namespace {

using namespace davtest;

// 2020-01-01T00:00:00Z, the file's modification time in every case.
constexpr time_t kModified = 1577836800;
const QString kFile = QStringLiteral("public/c.txt");

// What a condition does to a method that would otherwise succeed.
enum class Outcome {
    Proceeds,
    Fails,            // 412
    FailsOrCurrent,   // 304 for GET and HEAD, else 412
    CurrentOnRead,    // 304 for GET and HEAD, else the method goes on
    Unreadable,       // 400
};

struct Condition {
    const char* header;
    Outcome outcome;
};

const Condition kConditions[] = {
    {"If-Match: \"deadbeef\"", Outcome::Fails},
    {"If-Match: W/\"deadbeef\", \"other\"", Outcome::Fails},
    {"If-Match: *", Outcome::Proceeds},
    {"If-None-Match: *", Outcome::FailsOrCurrent},
    {"If-None-Match: \"deadbeef\"", Outcome::Proceeds},
    {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT", Outcome::Fails},
    {"If-Unmodified-Since: Monday, 01-Jan-01 00:00:00 GMT", Outcome::Fails},
    {"If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT", Outcome::Proceeds}, // the same second
    {"If-Unmodified-Since: not a date", Outcome::Proceeds},                    // ignored, as HTTP asks
    {"If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT", Outcome::CurrentOnRead},
    {"If-Modified-Since: Mon Jan  1 00:00:00 2001", Outcome::Proceeds},
    // If-None-Match decides alone when both are sent.
    {"If-None-Match: \"deadbeef\"\r\nIf-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT", Outcome::Proceeds},
    {"If-Match: *\r\nIf-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT", Outcome::Proceeds},
    // WebDAV's own header: no lock token exists, and no tag the file does not have matches.
    {"If: (<opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0c91e6be4>)", Outcome::Fails},
    {"If: ([\"deadbeef\"])", Outcome::Fails},
    {"If: <http://nas/dav/public/c.txt> (<urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2>)", Outcome::Fails},
    {"If: (<urn:uuid:1> [\"x\"]) (Not <DAV:no-lock>)", Outcome::Proceeds},
    {"If: <http://nas/dav/public/c.txt> (Not [\"x\"])", Outcome::Proceeds},
    {"If: (<urn:uuid:1>", Outcome::Unreadable},
    {"If: urn:uuid:1", Outcome::Unreadable},
};

struct Method {
    const char* name;
    const char* headers;
    QByteArray body;
    int success;
    const char* created; // what the method makes when it goes on
};

const Method kMethods[] = {
    {"GET", "", QByteArray(), 200, nullptr},
    {"HEAD", "", QByteArray(), 200, nullptr},
    {"PROPFIND", "Depth: 0\r\n", QByteArray(), 207, nullptr},
    {"PUT", "", "new", 204, nullptr},
    {"PUT", "", QByteArray(), 204, nullptr}, // no body to stream to disk first
    {"DELETE", "", QByteArray(), 204, nullptr},
    {"COPY", "Destination: /dav/public/copied.txt\r\n", QByteArray(), 201, "public/copied.txt"},
    {"MOVE", "Destination: /dav/public/moved.txt\r\n", QByteArray(), 201, "public/moved.txt"},
};

class DavConditions : public WebDavFixture {
protected:
    void reset()
    {
        for (const char* made : {"public/copied.txt", "public/moved.txt"})
            QFile::remove(path(QLatin1String(made)));
        write(kFile, "old");
        const struct utimbuf times {kModified, kModified};
        ASSERT_EQ(::utime(QFile::encodeName(path(kFile)).constData(), &times), 0);
    }

    static int expectedStatus(const Method& method, Outcome outcome)
    {
        const bool read = qstrcmp(method.name, "GET") == 0 || qstrcmp(method.name, "HEAD") == 0;
        switch (outcome) {
        case Outcome::Proceeds: return method.success;
        case Outcome::Fails: return 412;
        case Outcome::FailsOrCurrent: return read ? 304 : 412;
        case Outcome::CurrentOnRead: return read ? 304 : method.success;
        case Outcome::Unreadable: return 400;
        }
        return 0;
    }
};

TEST_F(DavConditions, EachMethodGoesOnOnlyWhenItsConditionsHold)
{
    for (const Method& method : kMethods) {
        for (const Condition& condition : kConditions) {
            SCOPED_TRACE(std::string(method.name) + " with " + condition.header + " and a body of "
                         + std::to_string(method.body.size()));
            reset();
            const int expected = expectedStatus(method, condition.outcome);
            const Reply reply = call(method.name, "/dav/public/c.txt", Admin,
                                     QByteArray(method.headers) + condition.header + "\r\n", method.body);
            EXPECT_EQ(reply.status, expected);
            if (expected == method.success)
                continue;
            // Refused: nothing changed.
            EXPECT_EQ(read(kFile), QByteArray("old"));
            EXPECT_EQ(QFileInfo(path(kFile)).lastModified().toSecsSinceEpoch(), qint64(kModified));
            if (method.created)
                EXPECT_FALSE(QFileInfo::exists(path(QLatin1String(method.created))));
        }
    }
}

// On an item that is not there, "*" names nothing: a create-only write goes on, a write that
// needs the item fails.
TEST_F(DavConditions, AMissingItemMatchesNoStar)
{
    struct Case {
        const char* method;
        const char* target;
        const char* header;
        int status;
    } cases[] = {
        {"PUT", "/dav/public/fresh.txt", "If-Match: *", 412},
        {"PUT", "/dav/public/fresh.txt", "If-None-Match: *", 201},
        {"PUT", "/dav/public/c.txt", "If-None-Match: *", 412},
        {"MKCOL", "/dav/public/folder", "If-Match: *", 412},
        {"MKCOL", "/dav/public/folder", "If-None-Match: *", 201},
        {"MKCOL", "/dav/public/other", "If: (<urn:uuid:1>)", 412},
        // A refusal that comes first stays: conditions only weigh on what would succeed.
        {"DELETE", "/dav/public/missing.txt", "If-Match: \"x\"", 404},
        {"GET", "/dav/public/missing.txt", "If-None-Match: *", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + ' ' + c.target + ' ' + c.header);
        reset();
        QFile::remove(path(QStringLiteral("public/fresh.txt")));
        const Reply reply = call(c.method, c.target, Admin, QByteArray(c.header) + "\r\n",
                                 qstrcmp(c.method, "PUT") == 0 ? QByteArray("new") : QByteArray());
        EXPECT_EQ(reply.status, c.status);
        const QString local = path(QString::fromLatin1(c.target).mid(int(qstrlen("/dav/"))));
        if (c.status == 412)
            EXPECT_EQ(QFileInfo::exists(local), local == path(kFile));
    }
    EXPECT_EQ(read(kFile), QByteArray("old"));
}

// The file's own entity tag, as its answers carry it, holds where a condition names it.
TEST_F(DavConditions, TheFilesOwnTagHoldsWhereItIsNamed)
{
    const struct {
        const char* header; // "%1" stands for the tag
        Outcome outcome;
    } conditions[] = {
        {"If-Match: %1", Outcome::Proceeds},
        {"If-Match: \"other\", %1", Outcome::Proceeds},
        {"If-Match: W/%1", Outcome::Fails}, // a weak tag never matches strongly
        {"If-None-Match: %1", Outcome::FailsOrCurrent},
        {"If-None-Match: W/%1", Outcome::FailsOrCurrent},
        {"If: ([%1])", Outcome::Proceeds},
        {"If: (Not [%1])", Outcome::Fails},
        {"If: <http://nas/dav/public/c.txt> ([%1])", Outcome::Proceeds},
    };
    for (const Method& method : kMethods) {
        for (const auto& condition : conditions) {
            SCOPED_TRACE(std::string(method.name) + " with " + condition.header);
            reset();
            const QByteArray tag = call("HEAD", "/dav/public/c.txt", Admin).header(QStringLiteral("etag")).toLatin1();
            ASSERT_TRUE(tag.startsWith('"') && tag.size() > 2) << tag.constData();
            const QByteArray header = QByteArray(condition.header).replace("%1", tag);
            const Reply reply = call(method.name, "/dav/public/c.txt", Admin, QByteArray(method.headers) + header + "\r\n",
                                     method.body);
            EXPECT_EQ(reply.status, expectedStatus(method, condition.outcome));
        }
    }
}

// A listing names each file by the tag its GET answers carry, and a write changes it, so a
// client that compares listings knows what to fetch again.
TEST_F(DavConditions, AListingNamesEachFileByTheTagItsAnswersCarry)
{
    const auto listedTag = [this] {
        const QByteArray body = call("PROPFIND", "/dav/public/", Admin, "Depth: 1\r\n").body;
        const int file = body.indexOf("<D:href>/dav/public/c.txt</D:href>");
        const int open = body.indexOf("<D:getetag>", file);
        const int close = body.indexOf("</D:getetag>", open);
        const int next = body.indexOf("</D:response>", file);
        if (file < 0 || open < 0 || close < 0 || open > next)
            return QByteArray();
        return body.mid(open + 11, close - open - 11);
    };
    reset();
    const QByteArray first = listedTag();
    ASSERT_TRUE(first.startsWith('"') && first.size() > 2) << first.constData();
    EXPECT_EQ(first, call("GET", "/dav/public/c.txt", Admin).header(QStringLiteral("etag")).toLatin1());
    EXPECT_TRUE(call("PROPFIND", "/dav/public/c.txt", Admin, "Depth: 0\r\n").body.contains("<D:getetag>" + first + "</D:getetag>"));
    // Other bytes of the same size, the old time kept: still another version.
    write(kFile, "new");
    const struct utimbuf times {kModified, kModified};
    ASSERT_EQ(::utime(QFile::encodeName(path(kFile)).constData(), &times), 0);
    const QByteArray second = listedTag();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, call("HEAD", "/dav/public/c.txt", Admin).header(QStringLiteral("etag")).toLatin1());
    // Folders carry none.
    const QByteArray folder = call("PROPFIND", "/dav/public/", Admin, "Depth: 0\r\n").body;
    EXPECT_FALSE(folder.contains("getetag")) << folder.constData();
}

} // namespace
