// One rule for file names on every road into the real kova-service: the file API (upload and
// rename), WebDAV (PUT and MOVE) and SMB through its private smbd. A name ending in a blank or a
// dot, or holding ".." inside it, is kept exactly as given, is the same file through every other
// road, and never stands for another file: "keep.txt" beside them never changes. A backslash is
// part of a name, and a name that is not UTF-8 is reached as itself.
#include "samba_e2e_support.h"
#include "common/kept_bytes_text.h"
#include "support/file_bytes.h"
#include "support/program_run.h"

#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace sambatest;

namespace {

const QByteArray kKept = "the file beside, never to change";

// Something is at `folder`/`name`, by the bytes the name stands for.
bool entryAt(const QString& folder, const QString& name)
{
    struct stat info;
    return ::lstat((QFile::encodeName(folder) + '/' + keptBytesOf(name)).constData(), &info) == 0;
}

class NameRoads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The test reads and clears names that are not UTF-8 as the service does.
        keepBytesInLocalNames();
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        davPort_ = freeTcpPort();
        ASSERT_TRUE(run_->startWithWebDav(davPort_)) << run_->service().output().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
    }

    void SetUp() override
    {
        QDir(home()).removeRecursively();
        ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/keep.txt"), kKept));
    }

    static QString home() { return homesDir() + QStringLiteral("/admin"); }
    static QString encoded(const QString& name) { return QString::fromLatin1(keptBytesOf(name).toPercentEncoding()); }
    static QString davUrl(const QString& name)
    {
        return QStringLiteral("http://127.0.0.1:%1/dav/homes/%2").arg(davPort_).arg(encoded(name));
    }

    // curl as the admin; answers the status.
    static int dav(const QStringList& arguments)
    {
        QStringList all{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                        QStringLiteral("%{http_code}"), QStringLiteral("--path-as-is"), QStringLiteral("-u"),
                        kAdmin + QLatin1Char(':') + kAdminPassword};
        return runProgram(QStringLiteral("curl"), all + arguments, QByteArray(), 60000).out.toInt();
    }
    static QByteArray davGet(const QString& name)
    {
        return runProgram(QStringLiteral("curl"),
                          {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("--path-as-is"), QStringLiteral("-u"),
                           kAdmin + QLatin1Char(':') + kAdminPassword, davUrl(name)},
                          QByteArray(), 60000)
            .out;
    }

    static Reply api(const char* route, const QJsonObject& body) { return run_->service().post(QLatin1String(route), body, run_->admin()); }
    static Reply upload(const QString& logicalPath, const QByteArray& bytes)
    {
        return api("/api/files/upload", {{QStringLiteral("path"), logicalPath},
                                         {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}});
    }
    static QStringList listedNames()
    {
        QStringList names;
        const Reply listing = run_->service().get(QStringLiteral("/api/files/list"), run_->admin(), QStringLiteral("path=/home"));
        for (const QJsonValue& item : listing.json().value(QStringLiteral("items")).toArray())
            names << item.toObject().value(QStringLiteral("name")).toString();
        return names;
    }
    static QByteArray apiRead(const QString& name)
    {
        const Reply read = run_->service().get(QStringLiteral("/api/files/raw"), run_->admin(), QStringLiteral("path=") + encoded(QStringLiteral("/home/") + name));
        return read.status == 200 ? read.body : QByteArray();
    }
    static SmbResult smb(const QString& commands) { return run_->on(kAdmin, kAdmin + QLatin1Char('%') + kAdminPassword, commands); }

    enum Road { Upload, Rename, Copy, DavPut, DavMove, SmbPut };
    static const char* roadName(Road road)
    {
        static const char* const kRoadNames[] = {"upload", "rename", "copy", "WebDAV PUT", "WebDAV MOVE", "SMB put"};
        return kRoadNames[road];
    }
    // Makes the home's file `name`, holding `bytes`, through one road.
    static void makeThrough(Road road, const QString& name, const QByteArray& bytes)
    {
        const QString target = QStringLiteral("/home/") + name;
        switch (road) {
        case Upload:
            EXPECT_EQ(upload(target, bytes).status, 200);
            break;
        case Rename:
        case Copy: {
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/source.txt"), bytes));
            const Reply made = api(road == Rename ? "/api/files/rename" : "/api/files/copy",
                                   {{QStringLiteral("from"), QStringLiteral("/home/source.txt")}, {QStringLiteral("to"), target}});
            EXPECT_EQ(made.status, 200) << made.body.toStdString();
            if (road == Rename)
                EXPECT_EQ(made.text("to"), target);
            QFile::remove(home() + QStringLiteral("/source.txt"));
            break;
        }
        case DavPut:
            EXPECT_EQ(dav({QStringLiteral("-T"), run_->localFile(QStringLiteral("dav-body.txt"), bytes), davUrl(name)}), 201);
            break;
        case DavMove:
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/source.txt"), bytes));
            EXPECT_EQ(dav({QStringLiteral("-X"), QStringLiteral("MOVE"), QStringLiteral("-H"),
                           QStringLiteral("Destination: ") + davUrl(name), davUrl(QStringLiteral("source.txt"))}),
                      201);
            break;
        case SmbPut: {
            const QString local = run_->localFile(QStringLiteral("smb-name-source.txt"), bytes);
            const SmbResult put = smb(QStringLiteral("put %1 \"%2\"").arg(local, name));
            EXPECT_EQ(put.exitCode, 0) << put.output.toStdString();
            break;
        }
        }
    }
    // The names smbclient lists in the home, but those given.
    static QStringList smbNamesBut(const QStringList& known)
    {
        QStringList names;
        const QRegularExpression line(QStringLiteral("^  (\\S+)\\s+[ADHNRS]*\\s+\\d+\\s"));
        for (const QString& text : smb(QStringLiteral("ls")).output.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = line.match(text);
            if (match.hasMatch() && !known.contains(match.captured(1)))
                names << match.captured(1);
        }
        return names;
    }

    static SambaEnvironment* environment_;
    static SambaRun* run_;
    static quint16 davPort_;
};

SambaEnvironment* NameRoads::environment_ = nullptr;
SambaRun* NameRoads::run_ = nullptr;
quint16 NameRoads::davPort_ = 0;

const char* const kNames[] = {"keep.txt ", "keep.txt.", "keep.txt  .", "a..b", "..double", "...", "x..", " lead"};

// Each road makes the file under the name as given; every road then reads that file by that
// name, and the pages list it, rename it away and delete it.
TEST_F(NameRoads, ANameIsKeptExactlyOnEveryRoadAndNeverStandsForAnother)
{
    for (const char* raw : kNames) {
        const QString name = QString::fromUtf8(raw);
        for (Road road : {Upload, Rename, DavPut, DavMove, SmbPut}) {
            SCOPED_TRACE(std::string("\"") + raw + "\" through " + roadName(road));
            const QString onDisk = home() + QLatin1Char('/') + name;
            const QByteArray bytes = QByteArray("made by ") + roadName(road);
            ASSERT_NO_FATAL_FAILURE(makeThrough(road, name, bytes));
            // The name as given, and no other.
            EXPECT_EQ(readFileBytes(onDisk), bytes);
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/keep.txt")), kKept);
            const QStringList listed = listedNames();
            EXPECT_TRUE(listed.contains(name)) << listed.join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(listed.size(), 2) << listed.join(QLatin1Char('|')).toStdString();
            // The same file through every road.
            EXPECT_EQ(apiRead(name), bytes);
            EXPECT_EQ(davGet(name), bytes);
            const QString back = run_->service().dataDir() + QStringLiteral("/../smb-name-back.txt");
            QFile::remove(back);
            const SmbResult got = smb(QStringLiteral("get \"%1\" %2").arg(name, back));
            EXPECT_EQ(got.exitCode, 0) << got.output.toStdString();
            EXPECT_EQ(readFileBytes(back), bytes);
            // The pages rename it away and back, and delete it.
            EXPECT_EQ(api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/") + name},
                                                {QStringLiteral("to"), QStringLiteral("/home/away.txt")}})
                          .status,
                      200);
            EXPECT_EQ(api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/away.txt")},
                                                {QStringLiteral("to"), QStringLiteral("/home/") + name}})
                          .status,
                      200);
            EXPECT_EQ(api("/api/files/delete", {{QStringLiteral("path"), QStringLiteral("/home/") + name}}).status, 200);
            EXPECT_FALSE(QFileInfo::exists(onDisk));
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/keep.txt")), kKept);
        }
    }
}

// Only a part that is "." or ".." is refused, and on every road alike.
TEST_F(NameRoads, OnlyADotOrTwoDotsAsAWholePartIsRefused)
{
    for (const char* raw : {"sub/../keep.txt", "./keep.txt"}) {
        SCOPED_TRACE(raw);
        const Reply uploaded = upload(QStringLiteral("/home/") + QString::fromUtf8(raw), "replaced");
        EXPECT_EQ(uploaded.status, 400);
        EXPECT_EQ(uploaded.text("error"), QStringLiteral("unsafe_path"));
        EXPECT_EQ(dav({QStringLiteral("-T"), run_->localFile(QStringLiteral("dav-body.txt"), "replaced"),
                       QStringLiteral("http://127.0.0.1:%1/dav/homes/%2").arg(davPort_).arg(QString::fromUtf8(raw))}),
                  404);
    }
    EXPECT_EQ(readFileBytes(home() + QStringLiteral("/keep.txt")), kKept);
}

// A backslash is part of a name on every road, never a folder's end: "a\\b.txt" beside the
// folder "a" holding "b.txt" is its own file, reached as itself, and "a/b.txt" never changes.
TEST_F(NameRoads, ABackslashIsPartOfTheNameAndNeverNamesAnotherFile)
{
    const QByteArray kInFolder = "a/b.txt, never to change";
    for (const char* raw : {"a\\b.txt", "trail\\", "..\\admin\\x.txt"}) {
        const QString name = QString::fromUtf8(raw);
        for (Road road : {Upload, Rename, Copy, DavPut, DavMove}) {
            SCOPED_TRACE(std::string("\"") + raw + "\" through " + roadName(road));
            ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/a")));
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/a/b.txt"), kInFolder));
            const QString onDisk = home() + QLatin1Char('/') + name;
            const QByteArray bytes = QByteArray("made by ") + roadName(road);
            ASSERT_NO_FATAL_FAILURE(makeThrough(road, name, bytes));
            EXPECT_EQ(readFileBytes(onDisk), bytes);
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/a/b.txt")), kInFolder);
            EXPECT_TRUE(listedNames().contains(name)) << listedNames().join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(apiRead(name), bytes);
            EXPECT_EQ(davGet(name), bytes);
            // SMB cannot show a backslash: the file is listed under a short name, which is this file.
            const QStringList shown = smbNamesBut({QStringLiteral("."), QStringLiteral(".."), QStringLiteral("keep.txt"), QStringLiteral("a")});
            ASSERT_EQ(shown.size(), 1) << smb(QStringLiteral("ls")).output.toStdString();
            const QString back = run_->service().dataDir() + QStringLiteral("/../smb-name-back.txt");
            QFile::remove(back);
            EXPECT_EQ(smb(QStringLiteral("get \"%1\" %2").arg(shown.first(), back)).exitCode, 0);
            EXPECT_EQ(readFileBytes(back), bytes);
            // Renamed away and back, and deleted, it alone moves.
            EXPECT_EQ(api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/") + name},
                                                {QStringLiteral("to"), QStringLiteral("/home/away.txt")}})
                          .status,
                      200);
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/away.txt")), bytes);
            EXPECT_EQ(api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/away.txt")},
                                                {QStringLiteral("to"), QStringLiteral("/home/") + name}})
                          .status,
                      200);
            EXPECT_EQ(api("/api/files/delete", {{QStringLiteral("path"), QStringLiteral("/home/") + name}}).status, 200);
            EXPECT_FALSE(QFileInfo::exists(onDisk));
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/a/b.txt")), kInFolder);
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/keep.txt")), kKept);
        }
    }
}

// A name that is not UTF-8, as an old disk leaves it, is listed in a form that comes back to
// it: the pages read, download and rename it, WebDAV lists and reads it, and text that would
// name its bytes otherwise is refused rather than taken for another file.
TEST_F(NameRoads, ANameThatIsNotUtf8IsReachedAsItself)
{
    const QByteArray bytes = "from an old disk";
    const QByteArray rawName = "caf\xe9.txt";
    const QByteArray onDisk = QFile::encodeName(home()) + '/' + rawName;
    const auto make = [&] {
        const int fd = ::open(onDisk.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);
    };
    make();
    const QString name = QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".txt");
    // Listed in the form that names it: the stray byte as U+DCE9, never U+FFFD.
    EXPECT_TRUE(listedNames().contains(name)) << listedNames().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(run_->service().get(QStringLiteral("/api/files/list"), run_->admin(), QStringLiteral("path=/home")).body.contains("caf\\udce9.txt"));
    // Read by the address the page builds, and downloaded by a link the page asks for.
    EXPECT_EQ(apiRead(name), bytes);
    const Reply link = api("/api/files/download-link", {{QStringLiteral("path"), QStringLiteral("/home/") + name}});
    ASSERT_EQ(link.status, 200) << link.body.toStdString();
    const ProgramResult fetched = runProgram(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-D"), QStringLiteral("-"),
                                 QStringLiteral("http://127.0.0.1:%1%2").arg(run_->service().port()).arg(link.text("url"))},
                                 QByteArray(), 60000);
    EXPECT_TRUE(fetched.out.endsWith(bytes)) << fetched.out.toStdString();
    EXPECT_TRUE(fetched.out.contains("filename*=UTF-8''caf%EF%BF%BD.txt")) << fetched.out.toStdString();
    // WebDAV lists it under an address that reads it.
    const ProgramResult listing = runProgram(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-u"), kAdmin + QLatin1Char(':') + kAdminPassword,
                                 QStringLiteral("-X"), QStringLiteral("PROPFIND"), QStringLiteral("-H"), QStringLiteral("Depth: 1"), davUrl(QString())},
                                 QByteArray(), 60000);
    EXPECT_TRUE(listing.out.contains("caf%E9.txt")) << listing.out.toStdString() << listing.err.toStdString() << davUrl(QString()).toStdString();
    EXPECT_EQ(davGet(name), bytes);
    // The kept bytes of "café.txt" stand for no file; text that is not Unicode and names no
    // bytes is refused where the body is read.
    ASSERT_TRUE(writeFileBytes(home() + QString::fromUtf8("/caf\xc3\xa9.txt"), kKept));
    const struct {
        QString name;
        const char* error;
    } others[] = {{QStringLiteral("caf") + QChar(0xDCC3) + QChar(0xDCA9) + QStringLiteral(".txt"), "unsafe_path"},
                  {QStringLiteral("caf") + QChar(0xD800) + QStringLiteral(".txt"), "invalid_json"}};
    for (const auto& other : others) {
        for (const char* route : {"/api/files/delete", "/api/files/download-link"}) {
            const Reply refused = api(route, {{QStringLiteral("path"), QStringLiteral("/home/") + other.name}});
            EXPECT_EQ(refused.status, 400) << route;
            EXPECT_EQ(refused.text("error"), QLatin1String(other.error)) << route;
        }
    }
    EXPECT_EQ(readFileBytes(home() + QString::fromUtf8("/caf\xc3\xa9.txt")), kKept);
    // Renamed to a valid name by the pages; deleted when made again.
    const Reply renamed = api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/") + name},
                                                    {QStringLiteral("to"), QStringLiteral("/home/cafe.txt")}});
    EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
    EXPECT_EQ(readFileBytes(home() + QStringLiteral("/cafe.txt")), bytes);
    EXPECT_NE(::access(onDisk.constData(), F_OK), 0);
    make();
    EXPECT_EQ(api("/api/files/delete", {{QStringLiteral("path"), QStringLiteral("/home/") + name}}).status, 200);
    EXPECT_NE(::access(onDisk.constData(), F_OK), 0);
}

// A control character or a noncharacter in a name: XML cannot carry it, so no road makes such a
// name, while one an old disk holds is listed in a WebDAV listing that parses (href
// percent-encoded, shown name with U+FFFD in its place), read and renamed away like any other.
TEST_F(NameRoads, AControlCharacterOrNoncharacterIsNeverANewNameAndAnOldOneKeepsListingsWhole)
{
    for (const QString& name : {QStringLiteral("api\x02.txt"), QStringLiteral("del\x7f.txt"),
                                QStringLiteral("nonchar") + QChar(0xFFFE) + QStringLiteral(".txt"),
                                QStringLiteral("nc") + QChar(0xFDD0), QStringLiteral("tab\tname")}) {
        for (Road road : {Upload, Rename, Copy, DavPut, DavMove}) {
            SCOPED_TRACE(QString(name.toUtf8().toPercentEncoding()).toStdString() + " through " + roadName(road));
            const QString target = QStringLiteral("/home/") + name;
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/source.txt"), "source"));
            switch (road) {
            case Upload: {
                const Reply refused = upload(target, "made");
                EXPECT_EQ(refused.status, 400);
                EXPECT_EQ(refused.text("error"), QStringLiteral("unsafe_path"));
                break;
            }
            case Rename:
            case Copy: {
                const Reply refused = api(road == Rename ? "/api/files/rename" : "/api/files/copy",
                                          {{QStringLiteral("from"), QStringLiteral("/home/source.txt")}, {QStringLiteral("to"), target}});
                EXPECT_EQ(refused.status, 400);
                EXPECT_EQ(refused.text("error"), QStringLiteral("unsafe_path"));
                break;
            }
            case DavPut:
                EXPECT_EQ(dav({QStringLiteral("-T"), run_->localFile(QStringLiteral("dav-body.txt"), "made"), davUrl(name)}), 400);
                break;
            case DavMove:
                EXPECT_GE(dav({QStringLiteral("-X"), QStringLiteral("MOVE"), QStringLiteral("-H"),
                               QStringLiteral("Destination: ") + davUrl(name), davUrl(QStringLiteral("source.txt"))}),
                          400);
                break;
            default:
                break;
            }
            EXPECT_FALSE(entryAt(home(), name));
            EXPECT_EQ(readFileBytes(home() + QStringLiteral("/source.txt")), QByteArray("source"));
        }
        const Reply folder = api("/api/files/mkdir", {{QStringLiteral("path"), QStringLiteral("/home/") + name}});
        EXPECT_EQ(folder.status, 400);
        EXPECT_EQ(dav({QStringLiteral("-X"), QStringLiteral("MKCOL"), davUrl(name)}), 400);
        EXPECT_FALSE(entryAt(home(), name));
    }

    ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/source.txt")));

    // Names an old disk holds, made beside ordinary ones.
    const QByteArray folder = QFile::encodeName(home());
    const QList<QByteArray> oldNames{"ctl\x01.txt", "esc\x1b.txt", "nonchar\xef\xbf\xbe.txt", "del\x7f.txt"};
    for (const QByteArray& raw : oldNames) {
        const int fd = ::open((folder + '/' + raw).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, raw.constData(), size_t(raw.size())), ssize_t(raw.size()));
        ::close(fd);
    }
    const ProgramResult listing = runProgram(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-u"), kAdmin + QLatin1Char(':') + kAdminPassword,
                                 QStringLiteral("-X"), QStringLiteral("PROPFIND"), QStringLiteral("-H"), QStringLiteral("Depth: 1"), davUrl(QString())},
                                 QByteArray(), 60000);
    QXmlStreamReader xml(listing.out);
    QStringList hrefs;
    QStringList shown;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("href"))
            hrefs << xml.readElementText();
        else if (xml.tokenType() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("displayname"))
            shown << xml.readElementText();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << "\n" << listing.out.toStdString();
    for (const char* href : {"ctl%01.txt", "esc%1B.txt", "nonchar%EF%BF%BE.txt", "del%7F.txt", "keep.txt"})
        EXPECT_TRUE(std::any_of(hrefs.begin(), hrefs.end(), [&](const QString& h) { return h.endsWith(QLatin1String(href)); }))
            << href << " in " << hrefs.join(' ').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("ctl") + QChar(QChar::ReplacementCharacter) + QStringLiteral(".txt")))
        << shown.join('|').toStdString();

    // rclone lists the folder whole.
    const QByteArray password = runProgram(QStringLiteral("rclone"), {QStringLiteral("obscure"), kAdminPassword}).out.trimmed();
    const ProgramResult listed = runProgram(
        QStringLiteral("rclone"),
        {QStringLiteral("lsf"), QStringLiteral("--config"), QStringLiteral("/dev/null"),
         QStringLiteral(":webdav,url='http://127.0.0.1:%1/dav/homes/',user=%2,pass='%3':").arg(davPort_).arg(kAdmin, QString::fromUtf8(password))},
        QByteArray(), 60000);
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_EQ(listed.out.trimmed().split('\n').size(), oldNames.size() + 1) << listed.out.toStdString();

    // Each is reached as itself on both roads and renamed away to a name any road carries.
    for (const QByteArray& raw : oldNames) {
        const QString name = keptBytesText(raw);
        SCOPED_TRACE(raw.toPercentEncoding().toStdString());
        EXPECT_TRUE(listedNames().contains(name));
        EXPECT_EQ(apiRead(name), raw);
        EXPECT_EQ(davGet(name), raw);
        const Reply renamed = api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/") + name},
                                                        {QStringLiteral("to"), QStringLiteral("/home/renamed.txt")}});
        EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
        EXPECT_EQ(readFileBytes(home() + QStringLiteral("/renamed.txt")), raw);
        EXPECT_EQ(api("/api/files/delete", {{QStringLiteral("path"), QStringLiteral("/home/renamed.txt")}}).status, 200);
    }
    EXPECT_EQ(readFileBytes(home() + QStringLiteral("/keep.txt")), kKept);
}

} // namespace
