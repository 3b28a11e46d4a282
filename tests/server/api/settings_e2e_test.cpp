// The settings endpoint and the host folder picker against the real kova-service over
// loopback: merge rules, refused values, storage moves and folder changes. Their guards are
// in the administration route table (admin_route_cases.h).
#include "router_service_support.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QTcpServer>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "stream_e2e_support.h"
#include "support/lmsd_client.h"
#include "support/file_bytes.h"
#include "support/small_tmpfs.h"

using namespace servicetest;
using streamtest::jsonOf;
using streamtest::streamPost;

namespace {

// Checks how kova-service reads, merges, refuses and saves its settings, moves its storage tree
// and lets an administrator browse host folders. Each test owns a service with a private data
// directory: SetUp adds an ordinary account, the test lays out files, and start() launches the
// process and logs both accounts in. Changes go through patch(), and their effect is compared in
// three places: the reply, the view the endpoint gives afterwards, and lumo.json on disk. The
// later tests overlap a storage move with uploads, sync, WebDAV and trash, and so depend on the
// exact order of their steps.
const QString kUser = QStringLiteral("alice");
const QString kUserPassword = QStringLiteral("wonder-42");
const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("maple735");
// The wrapper script takes this number as both user and group id. It must agree with the literal
// owner given to chown in the same test, or the service could not write its own data directory.
constexpr uid_t kNobody = 65534;

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// A sync delta that makes its target `text`, all of it sent.
QByteArray literalDelta(const QByteArray& text)
{
    // The header announces the length of the target and a literal carries the same bytes, so the
    // two must agree: for "fresh" the header gets 5 and five bytes follow.
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    lmsdclient::LmsdWriter writer(&out);
    writer.header(text.size());
    writer.literal(text);
    return bytes;
}

// The service is not started by SetUp, so that a test can first place files or choose a
// configuration. Until start() has run, both tokens are empty and requests have no service to
// reach.
class SettingsE2ETest : public ::testing::Test {
protected:
    // The account has to be made now, since the store must not be used once the service runs.
    void SetUp() override { ASSERT_TRUE(service_.store().createUser(kUser, kUserPassword, QStringLiteral("kova_users"), -1)); }

    void start(const QJsonObject& config = QJsonObject())
    {
        // A failed assertion in a helper returns from the helper alone. The test records the
        // failure but goes on with its next statement.
        ASSERT_TRUE(service_.start(config)) << service_.output().toStdString();
        admin_ = service_.login(kAdmin, kAdminPassword);
        user_ = service_.login(kUser, kUserPassword);
        ASSERT_FALSE(admin_.isEmpty());
        ASSERT_FALSE(user_.isEmpty());
    }

    // The folder that holds the data directory. The default storage root and the targets of the
    // moves are its siblings, so everything a test creates stays in one private place.
    QString drive() const { return QFileInfo(service_.dataDir()).absolutePath(); }
    QString drivePath(const QString& name) const { return drive() + QLatin1Char('/') + name; }
    // The root in use while lumo.json names none, as the reading test confirms.
    QString defaultRoot() const { return drivePath(QStringLiteral("kova_storage")); }
    QString configFile() const { return service_.dataDir() + QStringLiteral("/lumo.json"); }
    // Parsed from disk each time. A file that is absent or no JSON object gives an empty object,
    // so comparing it with an earlier snapshot also notices a damaged file.
    QJsonObject storedConfig() const { return QJsonDocument::fromJson(readFileBytes(configFile())).object(); }

    // Sent as the administrator; reads in settings() use the ordinary account instead.
    Reply patch(const QJsonObject& body) { return service_.request("PATCH", QStringLiteral("/api/settings"), compact(body), admin_); }
    // A whole upload of `bytes` bytes, streamed to disk by the service.
    httptest::Reply streamedUpload(const QString& logicalPath, int bytes)
    {
        return streamPost(service_.port(), QStringLiteral("/api/files/upload"), logicalPath, admin_, QByteArray(bytes, 'n'));
    }
    QJsonObject settings() { return service_.get(QStringLiteral("/api/settings"), user_).json(); }
    // The view without the free space of the disk, which other programs change.
    QJsonObject steadySettings()
    {
        // The used space goes as well as the free space, because it is derived from it. The total
        // stays in the comparison.
        QJsonObject view = settings();
        QJsonObject storage = view.value(QStringLiteral("storage")).toObject();
        storage.remove(QStringLiteral("bytesFree"));
        storage.remove(QStringLiteral("bytesUsed"));
        // value() handed out a copy, so the trimmed section has to be put back for the removal to
        // show in the view.
        view.insert(QStringLiteral("storage"), storage);
        return view;
    }
    // request() parses the query in strict mode, so characters such as backslashes, spaces and
    // slashes are percent-encoded first.
    Reply browse(const QString& path) { return service_.get(QStringLiteral("/api/settings/browse"), admin_, QStringLiteral("path=") + QString::fromLatin1(QUrl::toPercentEncoding(path))); }
    Reply folderOp(const QJsonObject& body) { return service_.post(QStringLiteral("/api/settings/browse"), body, admin_); }

    // Each reload of the listeners marks the API as started once more; waits for the `count`th.
    bool waitForReloads(int count)
    {
        // Counts the line in the output gathered so far. The first start writes it once, so the
        // first reload after it is number 2.
        return QTest::qWaitFor([&] { return service_.output().count("Service api -> start") >= count; }, 15000);
    }

    ServiceRun service_;
    QString admin_;
    QString user_;
};

TEST_F(SettingsE2ETest, ReadingShowsTheSettingsButNeverTheDuckDnsToken)
{
    // The token is a recognisable word, so that it can be searched for in the raw reply.
    start({{QStringLiteral("serverName"), QStringLiteral("Attic")},
           {QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("domain"), QStringLiteral("home")},
                                                   {QStringLiteral("token"), QStringLiteral("secret-token")}}}});
    const Reply reply = service_.get(QStringLiteral("/api/settings"), user_);
    ASSERT_EQ(reply.status, 200);
    // Searches the whole body and not just the duckdns section, so a leak under some other key
    // fails too.
    EXPECT_FALSE(reply.body.contains("secret-token"));
    const QJsonObject view = reply.json();
    // The keys come back sorted, which makes this an exact list: a setting newly added to the view
    // has to be added here.
    EXPECT_EQ(view.keys(),
              (QStringList{"bindAddress", "certificate", "duckdns", "duckdnsStatus", "httpLanPort", "httpPort", "https",
                           "media", "ok", "security", "serverName", "smb", "storage", "sync", "tls", "updates", "webUrl",
                           "webdav"}));
    EXPECT_EQ(view.value(QStringLiteral("serverName")).toString(), QStringLiteral("Attic"));
    EXPECT_EQ(view.value(QStringLiteral("httpPort")).toInt(), service_.port());
    EXPECT_EQ(view.value(QStringLiteral("webUrl")).toString(),
              QStringLiteral("http://127.0.0.1:%1/web/dashboard/").arg(service_.port()));
    const QJsonObject duckdns = view.value(QStringLiteral("duckdns")).toObject();
    EXPECT_TRUE(duckdns.value(QStringLiteral("tokenConfigured")).toBool());
    EXPECT_EQ(duckdns.value(QStringLiteral("domain")).toString(), QStringLiteral("home"));
    const QJsonObject storage = view.value(QStringLiteral("storage")).toObject();
    EXPECT_EQ(storage.value(QStringLiteral("root")).toString(), defaultRoot());
    EXPECT_EQ(storage.value(QStringLiteral("defaultRoot")).toString(), defaultRoot());
    // The fallback text tells an absent key from an empty one: with no configuredRoot in the reply
    // the value would be "<other>" and the check would fail.
    EXPECT_EQ(storage.value(QStringLiteral("configuredRoot")).toString(QStringLiteral("<other>")), QString());
    EXPECT_GT(storage.value(QStringLiteral("bytesTotal")).toDouble(), 0);
}

TEST_F(SettingsE2ETest, ChangesAreMergedByEachSectionsRules)
{
    start({{QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("token"), QStringLiteral("kept-token")}}}});
    // Taken before the change, so that the LAN port can be compared with what was really stored
    // rather than with an assumed default.
    const QJsonObject before = storedConfig();
    // One body mixes values to accept, to correct, to ignore and to treat as one-time commands.
    // The checks below take the sections one by one, and the answer is still a plain 200.
    const Reply reply = patch(QJsonDocument::fromJson(R"({
        "serverName": "Cellar",
        "httpLanPort": 7002,
        "updates": {"manifestUrl": "http://elsewhere.invalid/m.json", "channel": "beta", "checkIntervalHours": -5},
        "duckdns": {"token": "   ", "updateNow": true, "tokenConfigured": false, "domain": "cellar"},
        "media": {"processPriority": "realtime", "autoProfiles": ["4k", "8k", "480p"]},
        "tls": {"regenerate": true, "forceIssue": true, "validDays": 30},
        "security": {"sessionTtlHours": 12},
        "smb": {"workgroup": "HOME"}
    })").object());
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject answer = reply.json();
    EXPECT_EQ(answer.keys(), (QStringList{"certificate", "duckdnsStatus", "https", "ok", "restartingHttp", "storage",
                                          "storageMigrate", "webUrl"}));
    EXPECT_TRUE(answer.value(QStringLiteral("restartingHttp")).toBool());
    // The body names no storage root, so the migration report must be there but empty.
    EXPECT_EQ(answer.value(QStringLiteral("storageMigrate")).toObject(), QJsonObject());

    const QJsonObject stored = storedConfig();
    EXPECT_EQ(stored.value(QStringLiteral("serverName")).toString(), QStringLiteral("Cellar"));
    // The 7002 in the body has no effect: the stored LAN port is the one from before.
    EXPECT_EQ(stored.value(QStringLiteral("httpLanPort")), before.value(QStringLiteral("httpLanPort")));
    const QJsonObject updates = stored.value(QStringLiteral("updates")).toObject();
    // An unwanted value is replaced, not refused: "beta" becomes "stable", and an interval of -5
    // becomes 0. The fallback of -1 keeps an absent interval from passing as 0.
    EXPECT_EQ(updates.value(QStringLiteral("channel")).toString(), QStringLiteral("stable"));
    EXPECT_EQ(updates.value(QStringLiteral("checkIntervalHours")).toInt(-1), 0);
    // The stored (loopback) manifest URL stays; the body cannot change it.
    EXPECT_EQ(updates.value(QStringLiteral("manifestUrl")).toString(), QStringLiteral("https://127.0.0.1:9/manifest.json"));
    const QJsonObject duckdns = stored.value(QStringLiteral("duckdns")).toObject();
    // A token of nothing but blanks means "leave it as it is", so a client that never gets to see
    // the token can send the section back without erasing it.
    EXPECT_EQ(duckdns.value(QStringLiteral("token")).toString(), QStringLiteral("kept-token"));
    EXPECT_EQ(duckdns.value(QStringLiteral("domain")).toString(), QStringLiteral("cellar"));
    // updateNow is a command and tokenConfigured a derived display value; neither may end up in
    // the file.
    EXPECT_FALSE(duckdns.contains(QStringLiteral("updateNow")));
    EXPECT_FALSE(duckdns.contains(QStringLiteral("tokenConfigured")));
    const QJsonObject media = stored.value(QStringLiteral("media")).toObject();
    EXPECT_EQ(media.value(QStringLiteral("processPriority")).toString(), QStringLiteral("belowNormal"));
    // From 4k, 8k and 480p the unknown 8k is dropped, and the rest is stored as 480p, 4k, which is
    // not the order of the request.
    EXPECT_EQ(media.value(QStringLiteral("autoProfiles")).toArray(), (QJsonArray{"480p", "4k"}));
    EXPECT_EQ(media.value(QStringLiteral("preset")).toString(), QStringLiteral("veryfast")); // filled, kept
    const QJsonObject tls = stored.value(QStringLiteral("tls")).toObject();
    // Both flags ask for a single action. If they were saved, the action could be repeated by a
    // later load of the file.
    EXPECT_FALSE(tls.contains(QStringLiteral("regenerate")));
    EXPECT_FALSE(tls.contains(QStringLiteral("forceIssue")));
    EXPECT_EQ(tls.value(QStringLiteral("validDays")).toInt(), 30);
    EXPECT_EQ(stored.value(QStringLiteral("security")).toObject().value(QStringLiteral("sessionTtlHours")).toInt(), 12);
    EXPECT_EQ(stored.value(QStringLiteral("smb")).toObject().value(QStringLiteral("workgroup")).toString(), QStringLiteral("HOME"));
    // The listeners are reloaded 200 ms after the answer; nothing of theirs changed (TLS is off
    // in these runs), so they keep running.
    ASSERT_TRUE(waitForReloads(2));
    // One such line in the output means that the main listener was opened at the first start and
    // not again by the reload.
    EXPECT_EQ(service_.output().count("HTTP server listening on"), 1);
    EXPECT_FALSE(service_.output().contains("HTTP server stopped"));
    EXPECT_EQ(settings().value(QStringLiteral("serverName")).toString(), QStringLiteral("Cellar"));

    // A token with content replaces the stored one as sent.
    ASSERT_EQ(patch({{QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("token"), QStringLiteral(" new ")}}}}).status, 200);
    // Blanks decide just whether a token counts as given. One with content is stored with its
    // surrounding spaces, unlike the blank one above.
    EXPECT_EQ(storedConfig().value(QStringLiteral("duckdns")).toObject().value(QStringLiteral("token")).toString(),
              QStringLiteral(" new "));
}

// A port out of range or an address that is none is refused before anything else of the body
// is looked at, the storage root included; so is every other failed change.
TEST_F(SettingsE2ETest, RefusedChangesLeaveTheConfigurationAsItWas)
{
    start();
    ASSERT_TRUE(writeFileBytes(defaultRoot() + QStringLiteral("/public/a.txt"), "a"));
    // Two snapshots, of the file and of the served view, because a refused change could leak into
    // one without the other.
    const QJsonObject stored = storedConfig();
    const QJsonObject view = steadySettings();
    // The storage row with 409 relies on the file written above: with data in the old root, a move
    // needs confirmation. The row that pairs port 0 with a confirmed move must fail on the port,
    // before the storage step.
    const struct {
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {R"({"httpPort": 0})", 400, "invalid_port"},
        {R"({"httpPort": 65536})", 400, "invalid_port"},
        {R"({"httpPort": -80})", 400, "invalid_port"},
        {R"({"httpPort": 1e12})", 400, "invalid_port"},
        {R"({"bindAddress": "my-nas.local"})", 400, "invalid_bind_address"},
        {R"({"bindAddress": "300.1.1.1"})", 400, "invalid_bind_address"},
        {R"({"httpPort": 0, "storageRoot": "/elsewhere", "confirmStorageMigrate": true})", 400, "invalid_port"},
        {R"({"storageRoot": "somewhere-new"})", 409, "needs_confirm"},
        // A list or a section of the wrong type would read as empty.
        {R"({"media": {"autoProfiles": "1080p"}})", 400, "invalid_json"},
        {R"({"media": {"autoProfiles": {"0": "1080p"}}})", 400, "invalid_json"},
        {R"({"media": ["1080p"]})", 400, "invalid_json"},
        {R"({"tls": "off"})", 400, "invalid_json"},
        {R"({"updates": 5})", 400, "invalid_json"},
    };
    for (const auto& c : cases) {
        QJsonObject body = QJsonDocument::fromJson(c.body).object();
        // Each refused body also carries two changes that are valid on their own. If the service
        // applied fields as it went along, the new name or the SMB flag would show up in the
        // snapshots.
        body.insert(QStringLiteral("serverName"), QStringLiteral("Changed"));
        body.insert(QStringLiteral("smb"), QJsonObject{{QStringLiteral("enabled"), true}});
        const Reply reply = patch(body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.text("error"), QLatin1String(c.error)) << c.body;
        EXPECT_EQ(steadySettings(), view) << c.body;
        EXPECT_EQ(storedConfig(), stored) << c.body;
    }
    // The confirmed move in the row with port 0 must not even have created its target folder.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/elsewhere")));

    // A configuration that cannot be written answers 500 and is not kept in memory either.
    ASSERT_TRUE(QFile::remove(configFile()));
    // A directory in the place of lumo.json makes the write fail even for root, whom file
    // permissions would not hold back.
    ASSERT_TRUE(QDir().mkpath(configFile()));
    const Reply failed = patch({{QStringLiteral("serverName"), QStringLiteral("Changed")}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.text("error"), QStringLiteral("save_failed"));
    // The view comes from the running service, so this shows that the new name was taken back in
    // memory as well.
    EXPECT_EQ(steadySettings(), view);

    // A certificate the change needs that cannot be made: nothing is saved, and the answer
    // carries openssl's own reason (an openssl that refuses to make certificates).
    ASSERT_TRUE(QDir(configFile()).removeRecursively());
    // Puts the snapshot back in the place of the directory, so that the next refusal has a regular
    // file to leave unchanged.
    ASSERT_TRUE(writeFileBytes(configFile(), QJsonDocument(stored).toJson()));
    const QString refusing = drivePath(QStringLiteral("Program Files/OpenSSL-Win64/bin/openssl"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(refusing).path()));
    // The script succeeds for the version query, so openssl counts as present, and fails for other
    // commands with a message on standard error.
    ASSERT_TRUE(writeFileBytes(refusing, "#!/bin/sh\n[ \"$1\" = version ] && exit 0\necho 'no entropy for a key' >&2\nexit 1\n"));
    ASSERT_TRUE(QFile::setPermissions(refusing, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const Reply refused = patch(QJsonDocument::fromJson(R"({"serverName": "Changed", "tls": {"regenerate": true}})").object());
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(refused.text("error").startsWith(QStringLiteral("openssl_failed: no entropy for a key"))) << refused.body.toStdString();
    EXPECT_EQ(storedConfig(), stored);
    EXPECT_EQ(steadySettings(), view);
    // Takes the failing program away again before the last request, which is expected to succeed.
    ASSERT_TRUE(QFile::remove(refusing));

    // A number that is no whole number keeps the current port; an empty address is allowed.
    const Reply kept = patch(QJsonDocument::fromJson(R"({"httpPort": 80.5, "bindAddress": ""})").object());
    // 80.5 is neither refused like 65536 nor rounded to 80: the answer is 200 and the port in use
    // stays.
    EXPECT_EQ(kept.status, 200) << kept.body.toStdString();
    EXPECT_EQ(storedConfig().value(QStringLiteral("httpPort")).toInt(), service_.port());
}

TEST_F(SettingsE2ETest, AConfirmedMoveCopiesTheWholeTreeAndSwitches)
{
    start();
    const QString oldRoot = defaultRoot();
    const QString outside = drivePath(QStringLiteral("outside"));
    // Lies beside the storage root and is reached just through a link in it, to show whether the
    // copy follows links out of the tree.
    ASSERT_TRUE(writeFileBytes(outside + QStringLiteral("/not-copied.txt"), "outside"));
    ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/public/report.txt"), "report"));
    ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/public/.dotfile"), "dot"));
    ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/homes/admin/.config/app.ini"), "ini"));
    // A relative link within the tree, to be compared with the absolute one on the next line that
    // leaves it.
    ASSERT_TRUE(QFile::link(QStringLiteral("report.txt"), oldRoot + QStringLiteral("/public/latest")));
    ASSERT_TRUE(QFile::link(outside, oldRoot + QStringLiteral("/public/outside-link")));

    // Another letter case is another folder here: a move that needs confirming, not "unchanged".
    const QString upper = drivePath(QStringLiteral("KOVA_STORAGE"));
    // The 409 shows that paths are compared with their letter case, so a different case is not
    // taken for the root in use.
    const Reply other = patch({{QStringLiteral("storageRoot"), upper}});
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.json().value(QStringLiteral("storageMigrate")).toObject().value(QStringLiteral("status")).toString(),
              QStringLiteral("needs_confirm"));

    const QString newRoot = drivePath(QStringLiteral("nas"));
    const Reply asked = patch({{QStringLiteral("storageRoot"), newRoot}});
    ASSERT_EQ(asked.status, 409) << asked.body.toStdString();
    // The refusal itself carries what a confirmation dialog needs: that there is data, and where
    // it is now.
    const QJsonObject askedReport = asked.json().value(QStringLiteral("storageMigrate")).toObject();
    EXPECT_TRUE(askedReport.value(QStringLiteral("hasData")).toBool());
    EXPECT_EQ(askedReport.value(QStringLiteral("oldRoot")).toString(), oldRoot);
    // Asking must have no side effect: the target folder appears with the confirmed move and not
    // before.
    EXPECT_FALSE(QFileInfo::exists(newRoot));

    // The target is sent with a trailing slash, while the report and the stored value below have
    // none.
    const Reply moved = patch({{QStringLiteral("storageRoot"), newRoot + QStringLiteral("/")},
                               {QStringLiteral("confirmStorageMigrate"), true},
                               {QStringLiteral("serverName"), QStringLiteral("Moved")}});
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    const QJsonObject report = moved.json().value(QStringLiteral("storageMigrate")).toObject();
    EXPECT_EQ(report.value(QStringLiteral("status")).toString(), QStringLiteral("migrated"));
    EXPECT_EQ(report.value(QStringLiteral("newRoot")).toString(), newRoot);
    // Links count as files: report.txt, .dotfile, app.ini, latest and outside-link make five. The
    // file behind outside-link is not counted.
    EXPECT_EQ(report.value(QStringLiteral("filesCopied")).toInt(), 5);
    EXPECT_EQ(moved.json().value(QStringLiteral("storage")).toObject().value(QStringLiteral("root")).toString(), newRoot);
    // A new name and a new root leave the listeners alone, so no restart is announced.
    EXPECT_FALSE(moved.json().value(QStringLiteral("restartingHttp")).toBool());

    EXPECT_EQ(readFileBytes(newRoot + QStringLiteral("/public/.dotfile")), QByteArray("dot"));
    EXPECT_EQ(readFileBytes(newRoot + QStringLiteral("/homes/admin/.config/app.ini")), QByteArray("ini"));
    // The copied relative link resolves inside the new tree. Had it been rewritten to an absolute
    // path in the old one, it would still point at the old report.txt.
    EXPECT_EQ(QFileInfo(newRoot + QStringLiteral("/public/latest")).symLinkTarget(), newRoot + QStringLiteral("/public/report.txt"));
    EXPECT_EQ(QFileInfo(newRoot + QStringLiteral("/public/outside-link")).symLinkTarget(), outside);
    EXPECT_FALSE(QFileInfo::exists(newRoot + QStringLiteral("/public/not-copied.txt")));
    // The move is a copy followed by a switch, so the old tree keeps its files.
    EXPECT_EQ(readFileBytes(oldRoot + QStringLiteral("/public/report.txt")), QByteArray("report"));

    const QJsonObject stored = storedConfig();
    EXPECT_EQ(stored.value(QStringLiteral("storageRoot")).toString(), newRoot);
    EXPECT_EQ(stored.value(QStringLiteral("serverName")).toString(), QStringLiteral("Moved"));
    EXPECT_EQ(settings().value(QStringLiteral("storage")).toObject().value(QStringLiteral("configuredRoot")).toString(), newRoot);
    // The file API now works on the new tree.
    ASSERT_TRUE(writeFileBytes(newRoot + QStringLiteral("/public/only-new.txt"), "new"));
    // The file is written straight to the new folder on disk, so it can be listed just if the API
    // has switched roots.
    const Reply listed = service_.get(QStringLiteral("/api/files/list"), admin_, QStringLiteral("path=/public"));
    EXPECT_TRUE(listed.body.contains("only-new.txt")) << listed.body.toStdString();
    // The log reaches us through a pipe, maybe after the answer.
    const QByteArray logLine = QStringLiteral("[INFO] Storage migrated 5 files: %1 -> %2").arg(oldRoot, newRoot).toUtf8();
    EXPECT_TRUE(QTest::qWaitFor([&] { return service_.output().contains(logLine); }, 15000));
}

TEST_F(SettingsE2ETest, AMoveOntoAFullDiskFailsAndKeepsTheOldRoot)
{
    start();
    // The 2 MiB file has to be larger than the small mount can take, so that the copy runs out of
    // room partway.
    ASSERT_TRUE(writeFileBytes(defaultRoot() + QStringLiteral("/public/big.bin"), QByteArray(2 * 1024 * 1024, 'b')));
    SmallTmpfs small(drivePath(QStringLiteral("small")));
    ASSERT_TRUE(small.mounted());
    const QJsonObject view = steadySettings();
    const Reply reply = patch({{QStringLiteral("storageRoot"), small.folder()},
                               {QStringLiteral("confirmStorageMigrate"), true},
                               {QStringLiteral("serverName"), QStringLiteral("Changed")}});
    EXPECT_EQ(reply.status, 400);
    // A full disk is a 400 with its own error name, while the nested report gives the status as
    // failed.
    EXPECT_EQ(reply.text("error"), QStringLiteral("new_root_full"));
    EXPECT_EQ(reply.json().value(QStringLiteral("storageMigrate")).toObject().value(QStringLiteral("status")).toString(),
              QStringLiteral("failed"));
    // The name sent with the move must not be kept either: a failed copy drops the whole change.
    EXPECT_EQ(steadySettings(), view);
    EXPECT_EQ(storedConfig().value(QStringLiteral("storageRoot")).toString(), QString());
}

// The service may run as a user that cannot read every file of the old tree.
TEST_F(SettingsE2ETest, AFileTheServiceCannotReadEndsTheMoveByName)
{
    // The drive belongs to the unprivileged user; one file in the tree stays root's alone.
    const QString locked = defaultRoot() + QStringLiteral("/public/locked.txt");
    ASSERT_TRUE(writeFileBytes(defaultRoot() + QStringLiteral("/public/open.txt"), "open"));
    ASSERT_TRUE(writeFileBytes(service_.dataDir() + QStringLiteral("/placeholder"), QByteArray()));
    // Needs root. The drive is handed over before locked.txt is written, since the recursive chown
    // would otherwise give that file away too.
    ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), drive()}), 0);
    ASSERT_TRUE(writeFileBytes(locked, "root only"));
    ASSERT_EQ(::chown(QFile::encodeName(locked).constData(), 0, 0), 0);
    // Mode 0600 with root as owner shuts the unprivileged service out, while the folder around the
    // file stays readable to it.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0600), 0);
    const QString wrapper = drivePath(QStringLiteral("as-nobody.sh"));
    // setpriv changes user and group and clears the supplementary groups. exec then replaces the
    // shell, so the process that is started and stopped is the service itself.
    ASSERT_TRUE(writeFileBytes(wrapper, QStringLiteral("#!/bin/sh\nexec setpriv --reuid=%1 --regid=%1 --clear-groups %2 \"$@\"\n")
                                            .arg(kNobody)
                                            .arg(QStringLiteral(KOVA_BIN_DIR "/kova-service"))
                                            .toUtf8()));
    ASSERT_EQ(::chmod(QFile::encodeName(wrapper).constData(), 0755), 0);

    // Runs over the fixture's data directory while service_ itself stays unstarted, so just one
    // process uses these files. The fixture's request helpers address service_ and cannot be used
    // in this test.
    ServiceProcess unprivileged(wrapper);
    ASSERT_TRUE(unprivileged.start(service_.dataDir())) << unprivileged.output().toStdString();
    const auto call = [&](const QByteArray& method, const QString& path, const QByteArray& body, const QString& token) {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(unprivileged.port()).arg(path)));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply* reply = network.sendCustomRequest(request, method, body);
        // qWaitFor keeps the event loop turning, which the reply needs to make progress. After a
        // timeout the abort leaves no status attribute, and the answer's status reads as 0.
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, kReplyWaitMs))
            reply->abort();
        Reply answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
        // Deleted by hand before the lambda ends, as the local network manager that made it goes
        // away there.
        delete reply;
        return answer;
    };
    const QString token = call("POST", QStringLiteral("/api/auth/login"),
                               compact({{QStringLiteral("username"), kAdmin}, {QStringLiteral("password"), kAdminPassword}}),
                               QString())
                              .text("token");
    ASSERT_FALSE(token.isEmpty()) << unprivileged.output().toStdString();
    const Reply reply = call("PATCH", QStringLiteral("/api/settings"),
                             compact({{QStringLiteral("storageRoot"), drivePath(QStringLiteral("nas"))},
                                      {QStringLiteral("confirmStorageMigrate"), true}}),
                             token);
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    // The error names the full path of the file that could not be read, so an administrator knows
    // which one stopped the move.
    EXPECT_EQ(reply.text("error"), QStringLiteral("读取失败: %1").arg(locked));
    EXPECT_EQ(storedConfig().value(QStringLiteral("storageRoot")).toString(), QString());
    const Reply view = call("GET", QStringLiteral("/api/settings"), QByteArray(), token);
    // Asked of the running service, which must still work on the old root after the failed copy.
    EXPECT_EQ(view.json().value(QStringLiteral("storage")).toObject().value(QStringLiteral("root")).toString(), defaultRoot());
}

TEST_F(SettingsE2ETest, ANewPortMovesTheListenerShortlyAfterTheAnswer)
{
    start();
    // Picked just before use, so the new port differs from the one the service is already
    // listening on.
    const quint16 newPort = freeTcpPort();
    const Reply reply = patch({{QStringLiteral("httpPort"), int(newPort)}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_TRUE(reply.json().value(QStringLiteral("restartingHttp")).toBool());
    // The answer still goes out over the old port and the listener moves afterwards, so the new
    // port is polled instead of being tried once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answersHttp(newPort, 1000); }, 15000)) << service_.output().toStdString();
    EXPECT_EQ(storedConfig().value(QStringLiteral("httpPort")).toInt(), newPort);
    // runtime.json has to follow to the new port as well. A read that catches the file absent or
    // incomplete parses to 0, and the polling simply goes on.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QJsonDocument::fromJson(readFileBytes(service_.dataDir() + QStringLiteral("/runtime.json")))
                       .object()
                       .value(QStringLiteral("port"))
                       .toInt()
                   == newPort;
        },
        15000));
}

TEST_F(SettingsE2ETest, APortAnotherListenerHoldsIsRefusedAndEveryListenerStays)
{
    start();
    QTcpServer foreign;
    // Port 0 lets the system choose a port. The socket stays open to the end of the test, so that
    // port remains taken throughout.
    ASSERT_TRUE(foreign.listen(QHostAddress::Any, 0));
    const int apiPort = service_.port();
    const int davPort = settings().value(QStringLiteral("webdav")).toObject().value(QStringLiteral("port")).toInt();
    ASSERT_GT(davPort, 0);
    const int foreignPort = foreign.serverPort();
    const QJsonObject stored = storedConfig();
    const QJsonObject view = steadySettings();
    // The first rows aim at the service's own listeners and at another program, in both
    // directions. The last one gives WebDAV port 445, which is refused as SMB's.
    const struct {
        const char* what;
        QJsonObject body;
    } cases[] = {
        {"main port onto WebDAV's", {{QStringLiteral("httpPort"), davPort}}},
        {"main port onto a foreign program's", {{QStringLiteral("httpPort"), foreignPort}}},
        {"WebDAV onto the main port", {{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), apiPort}}}}},
        {"WebDAV onto a foreign program's", {{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), foreignPort}}}}},
        {"WebDAV onto SMB's", {{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), 445}}}}},
    };
    for (const auto& c : cases) {
        QJsonObject body = c.body;
        // A valid change travels with each bad port, so that a partial save would show in the file
        // or the view.
        body.insert(QStringLiteral("serverName"), QStringLiteral("Changed"));
        const Reply reply = patch(body);
        EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("port_in_use")) << c.what;
        EXPECT_EQ(storedConfig(), stored) << c.what;
        EXPECT_EQ(steadySettings(), view) << c.what;
    }
    // Past the moment a reload would have come, both still serve where they were.
    QTest::qWait(1000);
    EXPECT_TRUE(answersHttp(quint16(apiPort), 5000));
    // WebDAV is checked through the service list: its entry must be running and still name the old
    // port.
    const QJsonArray services = service_.get(QStringLiteral("/api/services"), admin_).json().value(QStringLiteral("items")).toArray();
    bool davRuns = false;
    for (const QJsonValue& item : services) {
        const QJsonObject entry = item.toObject();
        if (entry.value(QStringLiteral("id")).toString() == QLatin1String("webdav"))
            davRuns = entry.value(QStringLiteral("running")).toBool() && entry.value(QStringLiteral("port")).toInt() == davPort;
    }
    EXPECT_TRUE(davRuns) << QJsonDocument(services).toJson().toStdString();

    // The same port again, or a free one, is fine.
    const int freePort = freeTcpPort();
    const Reply moved = patch({{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), freePort}}},
                               {QStringLiteral("httpPort"), apiPort}});
    // The main port is sent with its current value and must not be reported as in use, although
    // the service's own listener holds it.
    EXPECT_EQ(moved.status, 200) << moved.body.toStdString();
    EXPECT_EQ(storedConfig().value(QStringLiteral("webdav")).toObject().value(QStringLiteral("port")).toInt(), freePort);
}

TEST_F(SettingsE2ETest, WhileAMoveCopiesOthersAreAnsweredAndAnUploadFinishingMeanwhileIsRefused)
{
    start();
    // Enough small files that the copy takes a while on any disk.
    const QString bulk = defaultRoot() + QStringLiteral("/public/bulk");
    // 12000 files of 4096 bytes are 49,152,000 bytes. The number of files matters more than their
    // size: it stretches the copy and lets the test follow its progress by counting.
    constexpr int kFiles = 12000;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(writeFileBytes(bulk + QStringLiteral("/%1.bin").arg(i), QByteArray(4096, char('a' + i % 26))));
    // The target of the sync delta below. Its old content shows afterwards whether the delta was
    // applied.
    ASSERT_TRUE(writeFileBytes(defaultRoot() + QStringLiteral("/homes/admin/doc.txt"), "old"));

    // patch() would wait for the reply, so the move goes through a manager of its own and runs
    // while the loop below sends other requests.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/settings").arg(service_.port())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + admin_.toUtf8());
    const QString newRoot = drivePath(QStringLiteral("nas"));
    QNetworkReply* move = network.sendCustomRequest(
        request, "PATCH",
        compact({{QStringLiteral("storageRoot"), newRoot}, {QStringLiteral("confirmStorageMigrate"), true}}));
    // An answer that comes while the new tree holds part of the files came during the copy.
    const auto copiedSoFar = [&] { return QDir(newRoot + QStringLiteral("/public/bulk")).entryList(QDir::Files).size(); };
    // Counts health answers that fell within the copy. A single one proves that the service was
    // not blocked by it.
    int answeredMidCopy = 0;
    httptest::Reply upload;
    httptest::Reply delta;
    // -1 means that the transfers have not been sent; any other value also keeps the loop from
    // sending them twice.
    int copiedAfterUpload = -1;
    QElapsedTimer waited;
    waited.start();
    // Each get() inside runs an event loop, which is also what lets the reply to the move arrive.
    // The limit of 300 seconds ends the loop if it never does.
    while (!move->isFinished() && waited.elapsed() < 300000) {
        const Reply health = service_.get(QStringLiteral("/api/health"));
        const int copied = copiedSoFar();
        // With no files copied the copy may not have begun, and with 12000 it may be over, so just
        // the counts between them are taken as mid-copy.
        if (health.status == 200 && copied > 0 && copied < kFiles)
            ++answeredMidCopy;
        // An upload or a sync delta into the old tree that ends now would be missing from the copy.
        if (copiedAfterUpload < 0 && copied > 0 && copied < kFiles) {
            upload = streamedUpload(QStringLiteral("/home/during.bin"), 1024 * 1024);
            delta = streamPost(service_.port(), QStringLiteral("/api/sync/delta"), QStringLiteral("/home/doc.txt"), admin_,
                               literalDelta("fresh"));
            // Counted after both transfers have answered. A value below 12000 shows that both
            // answers came while the copy was still running.
            copiedAfterUpload = copiedSoFar();
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return move->isFinished(); }, 60000));
    const QJsonObject answer = QJsonDocument::fromJson(move->readAll()).object();
    EXPECT_EQ(move->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    delete move;
    EXPECT_GT(answeredMidCopy, 0);
    // Tells apart two ways of missing the window: transfers that were never sent, and transfers
    // that were answered too late to prove anything.
    ASSERT_GE(copiedAfterUpload, 0);
    ASSERT_LT(copiedAfterUpload, kFiles) << "the copy ended before the transfers were answered";
    for (const httptest::Reply& refused : {upload, delta}) {
        EXPECT_EQ(refused.status, 409) << refused.body.toStdString();
        EXPECT_EQ(jsonOf(refused).value(QStringLiteral("error")).toString(), QStringLiteral("storage_root_changed"));
    }
    // The refused delta must leave the old content in both trees, and the refused upload must
    // appear in neither.
    EXPECT_EQ(readFileBytes(defaultRoot() + QStringLiteral("/homes/admin/doc.txt")), QByteArray("old"));
    EXPECT_EQ(readFileBytes(newRoot + QStringLiteral("/homes/admin/doc.txt")), QByteArray("old"));
    EXPECT_FALSE(QFileInfo::exists(defaultRoot() + QStringLiteral("/homes/admin/during.bin")));
    EXPECT_FALSE(QFileInfo::exists(newRoot + QStringLiteral("/homes/admin/during.bin")));
    const QJsonObject report = answer.value(QStringLiteral("storageMigrate")).toObject();
    EXPECT_EQ(report.value(QStringLiteral("status")).toString(), QStringLiteral("migrated"));
    EXPECT_EQ(report.value(QStringLiteral("filesCopied")).toInt(), kFiles + 1); // and doc.txt
    // The answer says what the copy cost the other doors.
    EXPECT_TRUE(report.value(QStringLiteral("warning")).toString().contains(QStringLiteral("SMB"))) << QJsonDocument(answer).toJson().toStdString();
    // The first file is filled with 'a' + 0 % 26, that is with the letter a, so its content is
    // checked along with its presence.
    EXPECT_EQ(readFileBytes(newRoot + QStringLiteral("/public/bulk/0.bin")), QByteArray(4096, 'a'));

    // The request to confirm a move says so before it starts.
    const Reply asked = patch({{QStringLiteral("storageRoot"), drivePath(QStringLiteral("elsewhere"))}});
    // This root was never confirmed, so the request just asks, and the warning must already be
    // part of the question.
    EXPECT_EQ(asked.status, 409);
    EXPECT_TRUE(asked.json().value(QStringLiteral("storageMigrate")).toObject().value(QStringLiteral("warning")).toString().contains(QStringLiteral("SMB")));
}

TEST_F(SettingsE2ETest, AnUploadInFlightDuringAMoveIsAnsweredAsFailedAndNothingOfItIsCopied)
{
    start();
    const QString home = defaultRoot() + QStringLiteral("/homes/admin");
    constexpr int kMiB = 1024 * 1024;
    // A raw connection is used because the body has to stop partway, which a complete request
    // helper could not do.
    httptest::Client upload;
    ASSERT_TRUE(upload.connectTo(service_.port()));
    // Announces 4 MiB but sends 1 MiB, so the upload stays open until the test sends the remaining
    // 3 MiB.
    upload.send("POST /api/files/upload?path=/home/x.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer " + admin_.toUtf8()
                + "\r\nContent-Length: " + QByteArray::number(4 * kMiB) + "\r\n\r\n" + QByteArray(kMiB, 'u'));
    // An unfinished upload is kept under a name with a leading dot, so QDir::Hidden is needed to
    // list it.
    const auto temporaries = [](const QString& folder) {
        return QDir(folder).entryList({QStringLiteral(".x.bin.*.upload")}, QDir::Files | QDir::Hidden);
    };
    // The move may start once the partial file exists. Before that, nothing would prove that an
    // upload was in flight.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !temporaries(home).isEmpty(); }, 15000));

    const QString newRoot = drivePath(QStringLiteral("nas"));
    const Reply moved = patch({{QStringLiteral("storageRoot"), newRoot}, {QStringLiteral("confirmStorageMigrate"), true}});
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    // The move succeeds without waiting for the upload, and its partial file is left out of the
    // copy.
    EXPECT_TRUE(temporaries(newRoot + QStringLiteral("/homes/admin")).isEmpty());

    // The rest of the body arrives after the switch: the upload is refused, not landed in the old root.
    upload.send(QByteArray(3 * kMiB, 'u'));
    httptest::Reply answer;
    ASSERT_TRUE(upload.read(&answer)) << upload.received().left(200).toStdString();
    // The upload began under the old root and ends after the switch, which is a conflict even
    // though its body is now complete.
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error")).toString(),
              QStringLiteral("storage_root_changed"));
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/x.bin")));
    EXPECT_FALSE(QFileInfo::exists(newRoot + QStringLiteral("/homes/admin/x.bin")));
    // The partial file in the old tree has to go as well. It is polled for, since the removal may
    // follow the answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return temporaries(home).isEmpty(); }, 15000));

    // A new upload goes to the new root.
    const httptest::Reply done = streamedUpload(QStringLiteral("/home/y.bin"), 2 * kMiB);
    EXPECT_EQ(done.status, 200) << done.body.toStdString();
    // The size is checked in the new tree, which shows both where the upload landed and that it is
    // whole.
    EXPECT_EQ(QFileInfo(newRoot + QStringLiteral("/homes/admin/y.bin")).size(), 2 * kMiB);
}

TEST_F(SettingsE2ETest, ACustomSharesTrashFollowsTheStorageRootMovedEitherWay)
{
    start();
    const quint16 davPort = quint16(settings().value(QStringLiteral("webdav")).toObject().value(QStringLiteral("port")).toInt());
    // The WebDAV listener is separate from the main port that start() waits for, so the test waits
    // for it before deleting through it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answersHttp(davPort, 1000); }, 20000));
    ASSERT_TRUE(QDir().mkpath(defaultRoot() + QStringLiteral("/team")));
    // The share names its folder relative to the storage root, which is what lets it follow the
    // root when that moves.
    const Reply team = service_.post(QStringLiteral("/api/shares"),
                                     {{QStringLiteral("name"), QStringLiteral("team")},
                                      {QStringLiteral("storagePath"), QStringLiteral("team")},
                                      {QStringLiteral("protocols"), QStringLiteral("webdav")}},
                                     admin_);
    ASSERT_EQ(team.status, 200) << team.body.toStdString();
    // Returns the HTTP status, or 0 when no connection could be made, so a dead listener fails the
    // comparison with 204.
    const auto davDelete = [&](const QByteArray& name) {
        httptest::Client dav;
        if (!dav.connectTo(davPort))
            return 0;
        return dav.request("DELETE /dav/team/" + name + " HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic "
                           + (kAdmin + QLatin1Char(':') + kAdminPassword).toUtf8().toBase64() + "\r\nContent-Length: 0\r\n\r\n")
            .status;
    };
    // Looks the item up by its file name. If there is none, the id is empty and the restore that
    // follows fails its own check.
    const auto trashIdOf = [&](const QString& name) {
        for (const QJsonValue& item : service_.get(QStringLiteral("/api/trash"), admin_).json().value(QStringLiteral("items")).toArray()) {
            if (item.toObject().value(QStringLiteral("name")).toString() == name)
                return item.toObject().value(QStringLiteral("id")).toString();
        }
        return QString();
    };
    const auto restore = [&](const QString& id) {
        return service_.post(QStringLiteral("/api/trash/restore"), {{QStringLiteral("ids"), QJsonArray{id}}}, admin_);
    };
    // Both files go to the trash under the original root. One is restored after each kind of move,
    // so each restore starts from an item older than the current root.
    for (const char* name : {"one.txt", "two.txt"}) {
        ASSERT_TRUE(writeFileBytes(defaultRoot() + QStringLiteral("/team/") + QLatin1String(name), name));
        ASSERT_EQ(davDelete(name), 204) << name;
    }

    // Moved through the settings: the first one comes back into the new root.
    const QString moved = drivePath(QStringLiteral("nas"));
    ASSERT_EQ(patch({{QStringLiteral("storageRoot"), moved}, {QStringLiteral("confirmStorageMigrate"), true}}).status, 200);
    const Reply first = restore(trashIdOf(QStringLiteral("one.txt")));
    EXPECT_EQ(first.status, 200) << first.body.toStdString();
    // The file must return under the new root and not to the place where it was deleted. Its
    // content is its own name, which shows that the right item came back.
    EXPECT_EQ(readFileBytes(moved + QStringLiteral("/team/one.txt")), QByteArray("one.txt"));

    // The tree put back in yet another place by hand, with the configuration naming it.
    service_.stop();
    const QString restored = drivePath(QStringLiteral("restored"));
    // The service has been stopped first, so nothing writes to the tree or to lumo.json while both
    // are changed by hand.
    ASSERT_TRUE(QDir().rename(moved, restored));
    QJsonObject config = storedConfig();
    config.insert(QStringLiteral("storageRoot"), restored);
    ASSERT_TRUE(writeFileBytes(configFile(), QJsonDocument(config).toJson()));
    // restartAsIs() leaves lumo.json untouched, so the service reads the root that was just
    // written there.
    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    // Takes a fresh token from the restarted process for the restore below.
    admin_ = service_.login(kAdmin, kAdminPassword);
    const Reply second = restore(trashIdOf(QStringLiteral("two.txt")));
    EXPECT_EQ(second.status, 200) << second.body.toStdString();
    EXPECT_EQ(readFileBytes(restored + QStringLiteral("/team/two.txt")), QByteArray("two.txt"));
}

TEST_F(SettingsE2ETest, TheFolderPickerListsCreatesAndRenamesHostFolders)
{
    start();
    // An empty path asks for the top of the folder picker, which here is the single entry "/" with
    // no parent.
    const Reply drives = browse(QString());
    ASSERT_EQ(drives.status, 200);
    EXPECT_EQ(drives.json(), QJsonDocument::fromJson(R"({"items":[{"name":"/","path":"/"}],"ok":true,"parent":"","path":""})").object());

    const QString top = drive();
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/b-folder")));
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/A-folder")));
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/.hidden")));
    ASSERT_TRUE(writeFileBytes(top + QStringLiteral("/a-file"), "x"));
    const Reply listed = browse(top + QStringLiteral("/"));
    ASSERT_EQ(listed.status, 200);
    // The names are chosen to reveal the sort order: one that minds case would put Windows before
    // b-folder. The folders data and Windows are on the drive already.
    QStringList names;
    for (const QJsonValue& item : listed.json().value(QStringLiteral("items")).toArray()) {
        names << item.toObject().value(QStringLiteral("name")).toString();
        EXPECT_EQ(item.toObject().value(QStringLiteral("path")).toString(), top + QLatin1Char('/') + names.last());
    }
    // Sorted ignoring case, hidden folders in, files and the storage root out.
    EXPECT_EQ(names, (QStringList{".hidden", "A-folder", "b-folder", "data", "Windows"}));
    // The folder was asked for with a trailing slash, and the answer names it without one.
    EXPECT_EQ(listed.json().value(QStringLiteral("path")).toString(), top);
    EXPECT_EQ(listed.json().value(QStringLiteral("parent")).toString(), QFileInfo(top).absolutePath());

    // Two Windows device paths and a relative path are invalid as such, while a path that names a
    // file is reported as a folder that does not exist.
    const struct {
        QString path;
        const char* error;
    } refused[] = {{QStringLiteral("\\\\?\\C:\\"), "路径无效"},
                   {QStringLiteral("\\\\.\\pipe"), "路径无效"},
                   {QStringLiteral("relative/folder"), "路径无效"},
                   {top + QStringLiteral("/a-file"), "目录不存在"}};
    for (const auto& c : refused) {
        const Reply reply = browse(c.path);
        EXPECT_EQ(reply.status, 400) << c.path.toStdString();
        EXPECT_EQ(reply.text("error"), QString::fromUtf8(c.error)) << c.path.toStdString();
    }

    // With no name given, the service chooses a default one and returns it with the full path.
    const QJsonObject first = folderOp({{QStringLiteral("op"), QStringLiteral("mkdir")}, {QStringLiteral("path"), top}}).json();
    EXPECT_EQ(first, (QJsonObject{{"created", top + QStringLiteral("/新建文件夹")}, {"name", "新建文件夹"}, {"ok", true}, {"path", top}}));
    // The same request again must not fail on the folder just made: the second one gets " (2)"
    // added to its name.
    const QJsonObject second = folderOp({{QStringLiteral("op"), QStringLiteral("mkdir")}, {QStringLiteral("path"), top}}).json();
    EXPECT_EQ(second.value(QStringLiteral("name")).toString(), QStringLiteral("新建文件夹 (2)"));

    const auto rename = [&](const QString& from, const QString& name) {
        return folderOp({{QStringLiteral("op"), QStringLiteral("rename")},
                         {QStringLiteral("path"), top},
                         {QStringLiteral("from"), from},
                         {QStringLiteral("name"), name}});
    };
    // The rows depend on their order: b-folder first becomes B-FOLDER, and that is why A-folder
    // cannot take the name in the next row. Names that Windows does not allow are refused here
    // too, such as a reserved device name, a trailing dot or a bar.
    const struct {
        const char* from;
        const char* name;
        const char* error;
    } refusedRenames[] = {
        {"kova_storage", "old_storage", "不能重命名当前存储根目录"},
        {"data", "old_data", "不能重命名当前存储根目录"},
        {"新建文件夹", "Con.txt", "名称无效"},
        {"新建文件夹", "ends-with.", "名称无效"},
        {"新建文件夹", "a|b", "名称无效"},
        {"新建文件夹 (2)", "新建文件夹", "文件夹已存在"},
        {"b-folder", "B-FOLDER", nullptr}, // a case-only change, with nothing in the way
        {"A-folder", "B-FOLDER", "文件夹已存在"},
        {"no-such", "other", "目录不存在"},
    };
    for (const auto& c : refusedRenames) {
        const Reply reply = rename(QString::fromUtf8(c.from), QString::fromUtf8(c.name));
        if (c.error) {
            EXPECT_EQ(reply.status, 400) << c.from;
            EXPECT_EQ(reply.text("error"), QString::fromUtf8(c.error)) << c.from;
        } else {
            EXPECT_EQ(reply.status, 200) << c.from << ' ' << reply.body.toStdString();
        }
    }
    // The old name is sent with blanks around it, and the rename still finds the folder. It is
    // still there because the table's attempt to rename it was refused.
    const Reply renamed = rename(QStringLiteral(" 新建文件夹 (2) "), QStringLiteral("Projects"));
    EXPECT_EQ(renamed.json(), (QJsonObject{{"created", top + QStringLiteral("/Projects")}, {"name", "Projects"}, {"ok", true}, {"path", top}}));
    EXPECT_TRUE(QFileInfo(top + QStringLiteral("/Projects")).isDir());
    // The storage root must have survived the refused rename in the table.
    EXPECT_TRUE(QFileInfo(defaultRoot()).isDir());
    // The endpoint offers no removal, so this op is answered as an unknown action.
    EXPECT_EQ(folderOp({{QStringLiteral("op"), QStringLiteral("remove")}, {QStringLiteral("path"), top}}).text("error"),
              QStringLiteral("unknown_action"));
}

} // namespace

TEST_F(SettingsE2ETest, DuckDnsAndCertificateStepsReportThroughTheStatus)
{
    // Written before the start and kept out of the configuration, so a token reported as
    // configured must come from this file.
    ASSERT_TRUE(writeFileBytes(service_.dataDir() + QStringLiteral("/duckdns.token"), "file-token\n"));
    start({{QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("enabled"), true}, {QStringLiteral("domain"), QStringLiteral("home")}}}});
    const QJsonObject view = settings();
    EXPECT_TRUE(view.value(QStringLiteral("duckdns")).toObject().value(QStringLiteral("tokenConfigured")).toBool());
    const QJsonObject status = view.value(QStringLiteral("duckdnsStatus")).toObject();
    EXPECT_TRUE(status.value(QStringLiteral("tokenConfigured")).toBool());
    // The exact key list has no entry for the token itself, just for whether there is one.
    EXPECT_EQ(status.keys(), (QStringList{"domain", "enabled", "lastCertMessage", "lastDdnsMessage", "lastPublicIp",
                                          "tokenConfigured", "updateIntervalMinutes"}));
    EXPECT_TRUE(view.value(QStringLiteral("certificate")).toObject().contains(QStringLiteral("ready")));

    // No usable name: the update says so and nothing leaves the machine; the forced Let's Encrypt
    // check reaches the service, which finds TLS off in these runs.
    const Reply reply = patch(QJsonObject{{QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("updateNow"), true}}},
                                          {QStringLiteral("tls"), QJsonObject{{QStringLiteral("provider"), QStringLiteral("letsencrypt")},
                                                                              {QStringLiteral("forceIssue"), true}}}});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // Declared outside the lambda, so that a timeout prints the last status seen.
    QJsonObject latest;
    // The two steps run after the answer and report separately, so the wait ends when both
    // messages are there, in whichever order they come.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            latest = settings().value(QStringLiteral("duckdnsStatus")).toObject();
            return latest.value(QStringLiteral("lastCertMessage")).toString() == QLatin1String("tls_disabled")
                   && !latest.value(QStringLiteral("lastDdnsMessage")).toString().isEmpty();
        },
        20000))
        << QJsonDocument(latest).toJson().toStdString();
    EXPECT_EQ(latest.value(QStringLiteral("lastDdnsMessage")).toString(),
              QStringLiteral("missing domain or token (set duckdns.token or data/duckdns.token)"));
    // updateNow was acted on, as the message above shows, but must not be saved with the section.
    EXPECT_FALSE(storedConfig().value(QStringLiteral("duckdns")).toObject().contains(QStringLiteral("updateNow")));
}
