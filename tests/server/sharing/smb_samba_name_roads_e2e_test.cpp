// One rule for file names on every road into the real kova-service: the file API (upload and
// rename), WebDAV (PUT and MOVE) and SMB through its private smbd. A name ending in a blank or a
// dot, or holding ".." inside it, is kept exactly as given, is the same file through every other
// road, and never stands for another file: "keep.txt" beside them never changes.
#include "samba_e2e_support.h"
#include "support/file_bytes.h"
#include "support/program_run.h"

#include <QUrl>

using namespace sambatest;

namespace {

const QByteArray kKept = "the file beside, never to change";

class NameRoads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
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
    static QString encoded(const QString& name) { return QString::fromLatin1(QUrl::toPercentEncoding(name)); }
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
    const QString local = run_->localFile(QStringLiteral("smb-name-source.txt"), "made over smb");
    enum Road { Upload, Rename, DavPut, DavMove, SmbPut };
    const char* roadNames[] = {"upload", "rename", "WebDAV PUT", "WebDAV MOVE", "SMB put"};
    for (const char* raw : kNames) {
        const QString name = QString::fromUtf8(raw);
        for (Road road : {Upload, Rename, DavPut, DavMove, SmbPut}) {
            SCOPED_TRACE(std::string("\"") + raw + "\" through " + roadNames[road]);
            const QString onDisk = home() + QLatin1Char('/') + name;
            QByteArray bytes = QByteArray("made by ") + roadNames[road];
            switch (road) {
            case Upload:
                EXPECT_EQ(upload(QStringLiteral("/home/") + name, bytes).status, 200);
                break;
            case Rename: {
                ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/source.txt"), bytes));
                const Reply renamed = api("/api/files/rename", {{QStringLiteral("from"), QStringLiteral("/home/source.txt")},
                                                                {QStringLiteral("to"), QStringLiteral("/home/") + name}});
                EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
                EXPECT_EQ(renamed.text("to"), QStringLiteral("/home/") + name);
                break;
            }
            case DavPut: {
                const QString body = run_->localFile(QStringLiteral("dav-body.txt"), bytes);
                EXPECT_EQ(dav({QStringLiteral("-T"), body, davUrl(name)}), 201);
                break;
            }
            case DavMove:
                ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/source.txt"), bytes));
                EXPECT_EQ(dav({QStringLiteral("-X"), QStringLiteral("MOVE"), QStringLiteral("-H"),
                               QStringLiteral("Destination: ") + davUrl(name), davUrl(QStringLiteral("source.txt"))}),
                          201);
                break;
            case SmbPut: {
                bytes = "made over smb";
                const SmbResult put = smb(QStringLiteral("put %1 \"%2\"").arg(local, name));
                EXPECT_EQ(put.exitCode, 0) << put.output.toStdString();
                break;
            }
            }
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

} // namespace
