// A member's area is his alone and one on every road into the real kova-service: the file API
// the pages use, WebDAV and SMB through its private smbd. A member whose name is not a folder
// name as it stands has one home, the same on each road; a link in a member's backup into
// another's, or a home folder that is a link, reaches nothing on any road.
#include "samba_e2e_support.h"
#include "support/file_bytes.h"
#include "support/program_run.h"

#include <QUrl>

using namespace sambatest;

namespace {

class MemberAreas : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        davPort_ = freeTcpPort();
        ASSERT_TRUE(run_->startWithWebDav(davPort_)) << run_->service().output().toStdString();
        for (const char* name : {"bob", "carol", "dave"})
            ASSERT_EQ(run_->createUser(QLatin1String(name)).status, 200) << name;
    }
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
    }

    static QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }
    static QString davUrl(const QString& path) { return QStringLiteral("http://127.0.0.1:%1/dav/%2").arg(davPort_).arg(path); }
    static QStringList davLogin(const QString& name)
    {
        return {QStringLiteral("-s"), QStringLiteral("--path-as-is"), QStringLiteral("-u"), name + QLatin1Char(':') + kPassword};
    }
    // curl as the member; answers the status.
    static int dav(const QString& name, const QStringList& arguments)
    {
        const QStringList all = davLogin(name) + QStringList{QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                                             QStringLiteral("%{http_code}")};
        return runProgram(QStringLiteral("curl"), all + arguments, QByteArray(), 60000).out.toInt();
    }
    // The body WebDAV answers with, empty when it refuses.
    static QByteArray davRead(const QString& name, const QString& path)
    {
        return runProgram(QStringLiteral("curl"), davLogin(name) + QStringList{QStringLiteral("-f"), davUrl(path)}, QByteArray(), 60000).out;
    }

    static Reply upload(const QString& token, const QString& logicalPath, const QByteArray& bytes)
    {
        return run_->service().post(QStringLiteral("/api/files/upload"),
                                    {{QStringLiteral("path"), logicalPath},
                                     {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}},
                                    token);
    }
    static Reply apiGet(const char* route, const QString& token, const QString& logicalPath)
    {
        return run_->service().get(QLatin1String(route), token, QStringLiteral("path=") + encoded(logicalPath));
    }
    // What smbclient's `get` of `remote` on the share brings back as the member; empty when refused.
    static QByteArray smbRead(const QString& share, const QString& name, const QString& remote)
    {
        const QString local = run_->localFile(QStringLiteral("smb-read.bin"), QByteArray());
        QFile::remove(local);
        const SmbResult got = run_->on(share, name + QLatin1Char('%') + kPassword,
                                       QStringLiteral("get \"%1\" \"%2\"").arg(remote, local));
        return got.exitCode == 0 ? readFileBytes(local) : QByteArray();
    }

    static SambaEnvironment* environment_;
    static SambaRun* run_;
    static quint16 davPort_;
};

SambaEnvironment* MemberAreas::environment_ = nullptr;
SambaRun* MemberAreas::run_ = nullptr;
quint16 MemberAreas::davPort_ = 0;

// `q*r` and `tom.` are no folder names as they stand (Windows would make them q_r and tom):
// their one home is the folder of their name as stored, which the pages' API, WebDAV and, where
// SMB serves the member, SMB all read and write.
TEST_F(MemberAreas, AMemberWhoseNameIsNoFolderNameHasOneHomeOnEveryRoad)
{
    for (const QString& name : {QStringLiteral("q*r"), QStringLiteral("tom.")}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(run_->createUser(name).status, 200);
        const QString token = run_->service().login(name, kPassword);
        ASSERT_FALSE(token.isEmpty());
        const QString home = homesDir() + QLatin1Char('/') + name;

        ASSERT_EQ(upload(token, QStringLiteral("/home/from-api.txt"), "through the pages").status, 200);
        EXPECT_EQ(readFileBytes(home + QStringLiteral("/from-api.txt")), QByteArray("through the pages"));
        EXPECT_EQ(davRead(name, QStringLiteral("homes/from-api.txt")), QByteArray("through the pages"));

        const QString body = run_->localFile(QStringLiteral("dav-body.txt"), "through WebDAV");
        EXPECT_EQ(dav(name, {QStringLiteral("-T"), body, davUrl(QStringLiteral("homes/from-dav.txt"))}), 201);
        EXPECT_EQ(readFileBytes(home + QStringLiteral("/from-dav.txt")), QByteArray("through WebDAV"));
        const Reply raw = apiGet("/api/files/raw", token, QStringLiteral("/home/from-dav.txt"));
        EXPECT_EQ(raw.status, 200);
        EXPECT_EQ(raw.body, QByteArray("through WebDAV"));
        QStringList listed;
        for (const QJsonValue& item : apiGet("/api/files/list", token, QStringLiteral("/home")).json().value(QStringLiteral("items")).toArray())
            listed << item.toObject().value(QStringLiteral("name")).toString();
        listed.sort();
        EXPECT_EQ(listed, (QStringList{QStringLiteral("from-api.txt"), QStringLiteral("from-dav.txt")}));
        if (smbReadyOf(*run_, name))
            EXPECT_EQ(smbRead(name, name, QStringLiteral("from-api.txt")), QByteArray("through the pages"));
        // No second home anywhere beside it.
        QStringList homes = QDir(homesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& other : {QStringLiteral("q_r"), QStringLiteral("tom")})
            EXPECT_FALSE(homes.contains(other)) << other.toStdString();
    }
}

// A link in carol's backup into bob's, her home folder made a link to bob's home, and dave's home
// folder a link out of the storage root: neither reaches anything of bob's or of the outside
// through the file API, WebDAV or SMB, and bob keeps his own.
TEST_F(MemberAreas, ALinkReachesNothingBeyondTheMembersOwnArea)
{
    const QString bobToken = run_->service().login(QStringLiteral("bob"), kPassword);
    const QString carolToken = run_->service().login(QStringLiteral("carol"), kPassword);
    const QString daveToken = run_->service().login(QStringLiteral("dave"), kPassword);
    ASSERT_FALSE(bobToken.isEmpty() || carolToken.isEmpty() || daveToken.isEmpty());
    ASSERT_EQ(upload(bobToken, QStringLiteral("/backup/bob/phone/p.jpg"), "bob's photo").status, 200);
    ASSERT_EQ(upload(bobToken, QStringLiteral("/home/mine.txt"), "bob's own").status, 200);
    ASSERT_EQ(upload(carolToken, QStringLiteral("/backup/carol/own.txt"), "carol's").status, 200);
    const QString outside = QDir::cleanPath(run_->service().dataDir() + QStringLiteral("/../outside-area"));
    ASSERT_TRUE(writeFileBytes(outside + QStringLiteral("/secret.txt"), "outside"));

    ASSERT_TRUE(QFile::link(backupDir() + QStringLiteral("/bob"), backupDir() + QStringLiteral("/carol/bobs")));
    const QString carolHome = homesDir() + QStringLiteral("/carol");
    const QString daveHome = homesDir() + QStringLiteral("/dave");
    ASSERT_TRUE(QDir(carolHome).removeRecursively() && QDir(daveHome).removeRecursively());
    ASSERT_TRUE(QFile::link(homesDir() + QStringLiteral("/bob"), carolHome));
    ASSERT_TRUE(QFile::link(outside, daveHome));

    // The file API, every kind of call through the link.
    struct Call {
        const char* route;
        QJsonObject body;
    };
    const QString bobs = QStringLiteral("/backup/carol/bobs");
    const Call calls[] = {
        {"/api/files/list", {{"path", bobs}}},
        {"/api/files/list", {{"path", bobs + QStringLiteral("/phone")}}},
        {"/api/files/download", {{"path", bobs + QStringLiteral("/phone/p.jpg")}}},
        {"/api/files/download-link", {{"path", bobs + QStringLiteral("/phone/p.jpg")}}},
        {"/api/files/upload", {{"path", bobs + QStringLiteral("/phone/p.jpg")}, {"contentBase64", "AAAA"}}},
        {"/api/files/mkdir", {{"path", bobs + QStringLiteral("/new")}}},
        {"/api/files/copy", {{"from", bobs + QStringLiteral("/phone/p.jpg")}, {"to", QStringLiteral("/home/copied.jpg")}}},
        {"/api/files/rename", {{"from", bobs + QStringLiteral("/phone/p.jpg")}, {"to", QStringLiteral("/backup/carol/moved.jpg")}}},
        {"/api/files/delete", {{"path", bobs + QStringLiteral("/phone/p.jpg")}}},
    };
    for (const Call& call : calls) {
        const Reply answer = run_->service().post(QLatin1String(call.route), call.body, carolToken);
        EXPECT_NE(answer.status, 200) << call.route << " " << QJsonDocument(call.body).toJson().toStdString() << ": "
                                      << answer.body.toStdString();
    }
    for (const char* route : {"/api/files/raw", "/api/files/thumb"})
        EXPECT_NE(apiGet(route, carolToken, bobs + QStringLiteral("/phone/p.jpg")).status, 200) << route;
    EXPECT_EQ(apiGet("/api/files/raw", carolToken, QStringLiteral("/backup/carol/own.txt")).body, QByteArray("carol's"));
    for (const auto& member : {std::make_pair(carolToken, "mine.txt"), std::make_pair(daveToken, "secret.txt")}) {
        const Reply listed = apiGet("/api/files/list", member.first, QStringLiteral("/home"));
        EXPECT_EQ(listed.status, 400) << listed.body.toStdString();
        EXPECT_EQ(listed.text("error"), QStringLiteral("path_escape"));
        EXPECT_NE(apiGet("/api/files/raw", member.first, QStringLiteral("/home/") + QLatin1String(member.second)).status, 200);
        EXPECT_NE(upload(member.first, QStringLiteral("/home/planted.txt"), "x").status, 200);
    }

    // WebDAV.
    EXPECT_TRUE(davRead(QStringLiteral("carol"), QStringLiteral("homes/mine.txt")).isEmpty());
    EXPECT_TRUE(davRead(QStringLiteral("dave"), QStringLiteral("homes/secret.txt")).isEmpty());
    EXPECT_NE(dav(QStringLiteral("carol"), {QStringLiteral("-T"), run_->localFile(QStringLiteral("dav-body.txt"), "x"),
                                            davUrl(QStringLiteral("homes/planted.txt"))}),
              201);

    // SMB: once the configuration has followed the links (the health tick rewrites it), neither
    // home is served, and bob's is as it was.
    const QString sharesConf = run_->runDir() + QStringLiteral("/shares.conf");
    const auto homesRefuse = [&](const QString& name) {
        const QString text = QString::fromUtf8(readFileBytes(sharesConf));
        const QString homes = text.mid(text.indexOf(QLatin1String("[homes]"))).section(QLatin1String("\n["), 0, 0);
        for (const QString& line : homes.split(QLatin1Char('\n'))) {
            if (line.trimmed().startsWith(QLatin1String("invalid users =")))
                return line.section(QLatin1Char('='), 1).split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(name);
        }
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return homesRefuse(QStringLiteral("carol")) && homesRefuse(QStringLiteral("dave")); }, 20000))
        << readFileBytes(sharesConf).toStdString();
    EXPECT_TRUE(smbRead(QStringLiteral("carol"), QStringLiteral("carol"), QStringLiteral("mine.txt")).isEmpty());
    EXPECT_TRUE(smbRead(QStringLiteral("homes"), QStringLiteral("carol"), QStringLiteral("mine.txt")).isEmpty());
    EXPECT_TRUE(smbRead(QStringLiteral("dave"), QStringLiteral("dave"), QStringLiteral("secret.txt")).isEmpty());
    const SmbResult planted = run_->on(QStringLiteral("carol"), QStringLiteral("carol%") + kPassword,
                                       QStringLiteral("put ") + run_->localFile(QStringLiteral("p.txt"), "x") + QStringLiteral(" planted.txt"));
    EXPECT_NE(planted.exitCode, 0) << planted.output.toStdString();
    EXPECT_EQ(smbRead(QStringLiteral("bob"), QStringLiteral("bob"), QStringLiteral("mine.txt")), QByteArray("bob's own"));

    // Nothing of bob's changed, and nothing was planted anywhere.
    EXPECT_EQ(readFileBytes(backupDir() + QStringLiteral("/bob/phone/p.jpg")), QByteArray("bob's photo"));
    EXPECT_EQ(QDir(homesDir() + QStringLiteral("/bob")).entryList(QDir::Files), QStringList{QStringLiteral("mine.txt")});
    EXPECT_EQ(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("secret.txt")});
    EXPECT_FALSE(QFileInfo::exists(homesDir() + QStringLiteral("/bob/copied.jpg")));
    EXPECT_FALSE(QFileInfo::exists(backupDir() + QStringLiteral("/carol/moved.jpg")));
}

// A member whose home folder is a link (to another member's home, or out of the storage root) is
// denied his home by smbd: he is not called ready, and his row says why; bob, served, is.
TEST_F(MemberAreas, AMemberWhoseHomeIsALinkIsNotReady)
{
    const QString outside = QDir::cleanPath(run_->service().dataDir() + QStringLiteral("/../outside-ready"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const struct {
        const char* name;
        QString target;
    } cases[] = {{"erin", homesDir() + QStringLiteral("/bob")}, {"finn", outside}};
    for (const auto& c : cases) {
        const QString name = QLatin1String(c.name);
        ASSERT_EQ(run_->createUser(name).status, 200) << c.name;
        const QString home = homesDir() + QLatin1Char('/') + name;
        ASSERT_TRUE(QDir(home).removeRecursively() && QFile::link(c.target, home)) << c.name;
    }
    const QJsonArray rows = run_->service().get(QStringLiteral("/api/users"), run_->admin()).json().value(QStringLiteral("items")).toArray();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString name = row.value(QStringLiteral("username")).toString();
        if (name == QLatin1String("bob")) {
            EXPECT_TRUE(row.value(QStringLiteral("smbReady")).toBool());
            EXPECT_FALSE(row.contains(QStringLiteral("smbWarning")));
        } else if (name == QLatin1String("erin") || name == QLatin1String("finn")) {
            EXPECT_FALSE(row.value(QStringLiteral("smbReady")).toBool(true)) << name.toStdString();
            EXPECT_TRUE(row.value(QStringLiteral("smbWarning")).toString().contains(name)) << name.toStdString();
        }
    }
}

// Search walks only a member's own area: a home or backup folder that is a link (to bob's, or out
// of the storage root) is searched as empty, and links inside one are not followed. Bob finds his
// own files; nobody else finds a name of his.
TEST_F(MemberAreas, SearchListsNothingBeyondTheMembersOwnArea)
{
    const QString bobToken = run_->service().login(QStringLiteral("bob"), kPassword);
    ASSERT_EQ(upload(bobToken, QStringLiteral("/home/bobsecret-home.txt"), "bob").status, 200);
    ASSERT_EQ(upload(bobToken, QStringLiteral("/backup/bob/phone/bobsecret-photo.jpg"), "bob").status, 200);
    const QString outside = QDir::cleanPath(run_->service().dataDir() + QStringLiteral("/../outside-search"));
    ASSERT_TRUE(writeFileBytes(outside + QStringLiteral("/bobsecret-outside.txt"), "outside"));
    // gina's home is bob's, hank's backup folder is bob's, ivy's home leads out of the root, and
    // jack's own folders hold links to bob's.
    const struct {
        const char* name;
        QString link;
        QString target;
    } plants[] = {
        {"gina", homesDir() + QStringLiteral("/gina"), homesDir() + QStringLiteral("/bob")},
        {"hank", backupDir() + QStringLiteral("/hank"), backupDir() + QStringLiteral("/bob")},
        {"ivy", homesDir() + QStringLiteral("/ivy"), outside},
        {"jack", homesDir() + QStringLiteral("/jack/bobs"), homesDir() + QStringLiteral("/bob")},
        {"jack", backupDir() + QStringLiteral("/jack/bobs"), backupDir() + QStringLiteral("/bob")},
    };
    for (const char* name : {"gina", "hank", "ivy", "jack"})
        ASSERT_EQ(run_->createUser(QLatin1String(name)).status, 200) << name;
    for (const auto& plant : plants) {
        QDir(plant.link).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(plant.link).path()));
        ASSERT_TRUE(QFile::link(plant.target, plant.link)) << plant.link.toStdString();
    }
    // A fresh index walks the areas as they now are.
    ASSERT_TRUE(run_->service().restartAsIs()) << run_->service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return run_->portListens(); }, 20000));
    const auto searched = [](const QString& token) {
        QJsonObject answer;
        const bool complete = QTest::qWaitFor(
            [&] {
                answer = run_->service().get(QStringLiteral("/api/files/search"), token, QStringLiteral("q=bobsecret")).json();
                return answer.value(QStringLiteral("complete")).toBool();
            },
            30000);
        EXPECT_TRUE(complete) << QJsonDocument(answer).toJson().toStdString();
        QStringList paths;
        for (const QJsonValue& item : answer.value(QStringLiteral("items")).toArray())
            paths << item.toObject().value(QStringLiteral("path")).toString();
        return paths;
    };
    QStringList own;
    const QString bobAgain = run_->service().login(QStringLiteral("bob"), kPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (own = searched(bobAgain)).size() == 2; }, 30000)) << own.join(' ').toStdString();
    for (const char* name : {"gina", "hank", "ivy", "jack"}) {
        const QString token = run_->service().login(QLatin1String(name), kPassword);
        ASSERT_FALSE(token.isEmpty()) << name;
        EXPECT_EQ(searched(token), QStringList()) << name;
    }
}

// The photo timeline and the backup index of a device folder that is a link into bob's backup
// list none of bob's pictures.
TEST_F(MemberAreas, ThePhotoTimelineListsNothingThroughALink)
{
    const QString bobToken = run_->service().login(QStringLiteral("bob"), kPassword);
    ASSERT_EQ(upload(bobToken, QStringLiteral("/backup/bob/phone/IMG_20240101_120000.jpg"), "not much of a picture").status, 200);
    ASSERT_EQ(run_->createUser(QStringLiteral("kate")).status, 200);
    const QString kateToken = run_->service().login(QStringLiteral("kate"), kPassword);
    ASSERT_EQ(upload(kateToken, QStringLiteral("/backup/kate/own/IMG_20240202_120000.jpg"), "kate's").status, 200);
    ASSERT_TRUE(QFile::link(backupDir() + QStringLiteral("/bob/phone"), backupDir() + QStringLiteral("/kate/tab")));
    // Bob's device lists his picture: the timeline itself works.
    const Reply bobs = run_->service().get(QStringLiteral("/api/photos/backup-index"), bobToken, QStringLiteral("device=phone"));
    ASSERT_TRUE(bobs.body.contains("IMG_20240101_120000.jpg")) << bobs.body.toStdString();
    const Reply timeline = run_->service().get(QStringLiteral("/api/photos/files"), kateToken, QStringLiteral("device=tab&offset=0&limit=100"));
    EXPECT_EQ(timeline.status, 200) << timeline.body.toStdString();
    EXPECT_TRUE(timeline.json().value(QStringLiteral("items")).toArray().isEmpty()) << timeline.body.toStdString();
    const Reply reset = run_->service().get(QStringLiteral("/api/photos/files"), kateToken, QStringLiteral("device=tab"));
    EXPECT_EQ(reset.json().value(QStringLiteral("total")).toInt(-1), 0) << reset.body.toStdString();
    const Reply index = run_->service().get(QStringLiteral("/api/photos/backup-index"), kateToken, QStringLiteral("device=tab"));
    EXPECT_EQ(index.status, 200) << index.body.toStdString();
    EXPECT_TRUE(index.json().value(QStringLiteral("items")).toArray().isEmpty()) << index.body.toStdString();
    EXPECT_FALSE(timeline.body.contains("IMG_20240101") || reset.body.contains("IMG_20240101") || index.body.contains("IMG_20240101"));
}

// A member with read-write on a share deletes sub/t.txt over WebDAV; sub then becomes a link into
// bob's home. The restore is refused with path_escape, writes nothing into bob's home, and the
// item stays in the trash.
TEST_F(MemberAreas, ARestoreThroughAFolderThatBecameALinkWritesNothing)
{
    ASSERT_EQ(run_->createUser(QStringLiteral("lena")).status, 200);
    const QString folder = storageRoot() + QStringLiteral("/team");
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/sub/t.txt"), "team note"));
    const Reply share = run_->service().post(QStringLiteral("/api/shares"),
                                             {{QStringLiteral("name"), QStringLiteral("team")},
                                              {QStringLiteral("storagePath"), QStringLiteral("team")},
                                              {QStringLiteral("protocols"), QStringLiteral("smb,webdav")},
                                              {QStringLiteral("acl"), QJsonArray{aclEntry("lena", "user", "rw")}}},
                                             run_->admin());
    ASSERT_EQ(share.status, 200) << share.body.toStdString();
    ASSERT_EQ(dav(QStringLiteral("lena"), {QStringLiteral("-X"), QStringLiteral("DELETE"), davUrl(QStringLiteral("team/sub/t.txt"))}), 204);
    ASSERT_FALSE(QFileInfo::exists(folder + QStringLiteral("/sub/t.txt")));
    ASSERT_TRUE(QDir(folder + QStringLiteral("/sub")).removeRecursively());
    ASSERT_TRUE(QFile::link(homesDir() + QStringLiteral("/bob"), folder + QStringLiteral("/sub")));

    const QString token = run_->service().login(QStringLiteral("lena"), kPassword);
    const QJsonArray trashed = run_->service().get(QStringLiteral("/api/trash"), token).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(trashed.size(), 1) << QJsonDocument(trashed).toJson().toStdString();
    const QString id = trashed.first().toObject().value(QStringLiteral("id")).toString();
    const Reply restored = run_->service().post(QStringLiteral("/api/trash/restore"), {{QStringLiteral("ids"), QJsonArray{id}}}, token);
    EXPECT_TRUE(restored.body.contains("path_escape")) << restored.body.toStdString();
    EXPECT_FALSE(QFileInfo::exists(homesDir() + QStringLiteral("/bob/t.txt")));
    EXPECT_EQ(run_->service().get(QStringLiteral("/api/trash"), token).json().value(QStringLiteral("items")).toArray().size(), 1);
    run_->service().request("DELETE", QStringLiteral("/api/shares"), QByteArray(), run_->admin(), QStringLiteral("name=team"));
}

} // namespace
