// The real kova-service with its data directory, storage and simulated machine on a small file
// system filled to its last block: sign-ins and changes of accounts, shares and settings must
// never leave a state file empty, unparseable or without its previous copy, every change that
// could not be saved says so with its cause, and once there is room the next change is saved.
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>

#include <gtest/gtest.h>

#include "server/api/router_service_support.h"
#include "support/small_tmpfs.h"

namespace {

using servicetest::Reply;
using servicetest::ServiceRun;

const QString kNoSpace = QStringLiteral("No space left on device");

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray compact(const QJsonObject& body) { return QJsonDocument(body).toJson(QJsonDocument::Compact); }

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole drive (data directory, storage root, machine.json) on one small file system.
        disk_ = std::make_unique<SmallTmpfs>(QFileInfo(run_.dataDir()).absolutePath(), QStringLiteral("16m"));
        ASSERT_TRUE(disk_->mounted());
        ASSERT_TRUE(QDir().mkpath(run_.dataDir()));
        ASSERT_TRUE(run_.start()) << run_.output().toStdString();
        admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        ASSERT_FALSE(admin_.isEmpty());
    }
    void TearDown() override
    {
        run_.stop();
        disk_.reset();
    }

    // Every state file and previous copy there is, by path.
    QMap<QString, QByteArray> stateFiles() const
    {
        QMap<QString, QByteArray> files;
        const QStringList names{QStringLiteral("users.json"), QStringLiteral("groups.json"), QStringLiteral("sessions.json"),
                                QStringLiteral("terminals.json"), QStringLiteral("lumo.json"), QStringLiteral("shares.json"),
                                QStringLiteral("runtime.json")};
        for (const QString& name : names) {
            for (const QString& path : {run_.dataDir() + QLatin1Char('/') + name, previousCopyPath(name)}) {
                if (QFileInfo::exists(path))
                    files.insert(path, bytesOf(path));
            }
        }
        files.insert(machineFile(), bytesOf(machineFile()));
        return files;
    }
    QString previousCopyPath(const QString& name) const { return run_.dataDir() + QLatin1Char('/') + name + QStringLiteral(".prev"); }
    QString machineFile() const
    {
        return QFileInfo(run_.dataDir()).absolutePath() + QStringLiteral("/Windows/machine.json");
    }

    // No state file is empty or unparseable, and none went missing since `before`.
    void expectWholeStateFiles(const QMap<QString, QByteArray>& before, const char* step) const
    {
        const QMap<QString, QByteArray> now = stateFiles();
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            // Sessions that cannot be saved leave the disk with their copy, so that none ended comes back.
            if (!QFileInfo(it.key()).fileName().startsWith(QLatin1String("sessions.json")))
                EXPECT_TRUE(now.contains(it.key())) << step << ": " << it.key().toStdString() << " is gone";
        }
        for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
            QJsonParseError error{};
            QJsonDocument::fromJson(it.value(), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << step << ": " << it.key().toStdString() << " holds '"
                                                             << it.value().left(80).toStdString() << "'";
        }
    }

    // Fills the disk, then gives back `bytes` of it.
    void fillLeaving(qint64 bytes)
    {
        ASSERT_TRUE(disk_->fill());
        QFile filler(disk_->fillerPath());
        ASSERT_TRUE(filler.resize(filler.size() - bytes));
    }

    // Waits until every sign-in so far is on disk, so that the writer takes no room later.
    void waitForSessionsOnDisk(const QStringList& tokens) const
    {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QByteArray stored = bytesOf(run_.dataDir() + QStringLiteral("/sessions.json"));
                return std::all_of(tokens.begin(), tokens.end(), [&](const QString& token) { return stored.contains(token.toUtf8()); });
            },
            20000));
    }

    int status(const QString& token) { return run_.get(QStringLiteral("/api/auth/me"), token).status; }

    QJsonObject terminalNamed(const QString& name)
    {
        const QJsonArray items = run_.get(QStringLiteral("/api/terminals"), admin_).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& item : items) {
            if (item.toObject().value(QStringLiteral("name")).toString() == name)
                return item.toObject();
        }
        return {};
    }

    QString groupOf(const QString& user)
    {
        const QJsonArray items = run_.get(QStringLiteral("/api/users"), admin_).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& item : items) {
            if (item.toObject().value(QStringLiteral("username")).toString() == user)
                return item.toObject().value(QStringLiteral("group")).toString();
        }
        return {};
    }

    Reply call(const QByteArray& method, const QString& path, const QJsonObject& body, const QString& token = QString())
    {
        return run_.request(method, path, compact(body), token.isEmpty() ? admin_ : token);
    }

    ServiceRun run_;
    std::unique_ptr<SmallTmpfs> disk_;
    QString admin_;
};

TEST_F(FullDisk, NothingIsLostAndEveryFailedChangeSaysWhy)
{
    ASSERT_EQ(call("POST", QStringLiteral("/api/users"),
                   {{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("password"), QStringLiteral("alice-pw-1")}})
                  .status,
              200);
    ASSERT_EQ(call("PATCH", QStringLiteral("/api/settings"), {{QStringLiteral("serverName"), QStringLiteral("Cellar")}}).status, 200);
    ASSERT_EQ(call("POST", QStringLiteral("/api/groups"), {{QStringLiteral("id"), QStringLiteral("cellar")}}).status, 200);
    ASSERT_TRUE(QDir().mkpath(storageRoot() + QStringLiteral("/docs")));
    const Reply shared = call("POST", QStringLiteral("/api/shares"),
                              {{QStringLiteral("name"), QStringLiteral("docs")}, {QStringLiteral("storagePath"), QStringLiteral("docs")}});
    ASSERT_EQ(shared.status, 200) << shared.body.toStdString();
    const QString alice = run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QStringLiteral("phone"));
    ASSERT_FALSE(alice.isEmpty());
    // Whatever the writer still holds is on disk before the disk fills.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bytesOf(run_.dataDir() + QStringLiteral("/sessions.json")).contains(alice.toUtf8()); }, 20000));
    const QMap<QString, QByteArray> before = stateFiles();
    for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json", "lumo.json"})
        ASSERT_TRUE(before.contains(previousCopyPath(QLatin1String(name)))) << name;
    ASSERT_TRUE(disk_->fill());

    // Signing in works from memory, twice, while its files cannot be written.
    QStringList signedIn;
    for (const char* device : {"laptop", "tablet"}) {
        signedIn << run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QLatin1String(device));
        EXPECT_FALSE(signedIn.last().isEmpty()) << device;
        expectWholeStateFiles(before, device);
    }
    // A sign-in ends nothing: once the writer has tried, the sessions file and its copy are as
    // they were, and nobody is signed out by a restart.
    QTest::qWait(2500);
    for (const QString& path : {run_.dataDir() + QStringLiteral("/sessions.json"), previousCopyPath(QStringLiteral("sessions.json"))})
        EXPECT_EQ(bytesOf(path), before.value(path)) << path.toStdString();

    const struct {
        const char* step;
        QByteArray method;
        QString path;
        QJsonObject body;
        int status;
    } changes[] = {
        {"new user", "POST", QStringLiteral("/api/users"),
         {{QStringLiteral("username"), QStringLiteral("bob")}, {QStringLiteral("password"), QStringLiteral("bob-pw-1")}}, 500},
        {"new password", "PATCH", QStringLiteral("/api/users"),
         {{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("password"), QStringLiteral("alice-pw-2")}}, 500},
        {"user deleted", "DELETE", QStringLiteral("/api/users"), {{QStringLiteral("username"), QStringLiteral("alice")}}, 500},
        {"new group", "POST", QStringLiteral("/api/groups"), {{QStringLiteral("id"), QStringLiteral("attic")}}, 500},
        {"share changed", "PATCH", QStringLiteral("/api/shares"),
         {{QStringLiteral("name"), QStringLiteral("docs")}, {QStringLiteral("allowGuest"), true}}, 500},
        {"share deleted", "DELETE", QStringLiteral("/api/shares"), {{QStringLiteral("name"), QStringLiteral("docs")}}, 500},
        {"settings", "PATCH", QStringLiteral("/api/settings"), {{QStringLiteral("serverName"), QStringLiteral("Full-Disk")}}, 500},
        {"autostart", "POST", QStringLiteral("/api/services"), {{QStringLiteral("id"), QStringLiteral("sync")}, {QStringLiteral("autostart"), false}}, 500},
    };
    for (const auto& c : changes) {
        const Reply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.step << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("save_failed")) << c.step << ": " << reply.body.toStdString();
        EXPECT_TRUE(reply.text("message").endsWith(QStringLiteral(": ") + kNoSpace)) << c.step << ": " << reply.body.toStdString();
        expectWholeStateFiles(before, c.step);
    }
    // A block write finds the disk full as every other write does.
    const Reply block = call("POST", QStringLiteral("/api/sync/block"),
                             {{QStringLiteral("path"), QStringLiteral("/home/full.bin")}, {QStringLiteral("offset"), 0.0},
                              {QStringLiteral("finalize"), true}, {QStringLiteral("totalSize"), 65536.0},
                              {QStringLiteral("dataBase64"), QString::fromLatin1(QByteArray(65536, 'b').toBase64())}});
    EXPECT_EQ(block.status, 400) << block.body.toStdString();
    EXPECT_EQ(block.text("error"), QStringLiteral("write_incomplete")) << block.body.toStdString();
    // A site list that cannot be saved is a failed save like the others, and still shows the
    // sites in force.
    const Reply sites = run_.request("PUT", QStringLiteral("/api/http-sites"),
                                     compact({{QStringLiteral("items"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("blog")},
                                                                                               {QStringLiteral("port"), int(freeTcpPort())},
                                                                                               {QStringLiteral("root"), QStringLiteral("www/blog")}}}}}),
                                     admin_);
    EXPECT_EQ(sites.status, 500) << sites.body.toStdString();
    EXPECT_EQ(sites.text("error"), QStringLiteral("save_failed")) << sites.body.toStdString();
    EXPECT_TRUE(sites.text("message").endsWith(kNoSpace)) << sites.body.toStdString();
    EXPECT_TRUE(sites.json().value(QStringLiteral("items")).isArray()) << sites.body.toStdString();

    // Nothing failed looks done: not in force, not on disk, no copy changed.
    EXPECT_TRUE(run_.login(QStringLiteral("bob"), QStringLiteral("bob-pw-1")).isEmpty());
    EXPECT_FALSE(run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QStringLiteral("laptop")).isEmpty());
    const QJsonArray shares = run_.get(QStringLiteral("/api/shares"), admin_).json().value(QStringLiteral("items")).toArray();
    EXPECT_TRUE(std::any_of(shares.begin(), shares.end(), [](const QJsonValue& share) {
        return share.toObject().value(QStringLiteral("name")).toString() == QLatin1String("docs")
            && !share.toObject().value(QStringLiteral("allowGuest")).toBool();
    }));
    EXPECT_NE(run_.get(QStringLiteral("/api/settings"), admin_).json().value(QStringLiteral("serverName")).toString(),
              QStringLiteral("Full-Disk"));
    const QJsonArray services = run_.get(QStringLiteral("/api/services"), admin_).json().value(QStringLiteral("items")).toArray();
    EXPECT_TRUE(std::any_of(services.begin(), services.end(), [](const QJsonValue& item) {
        return item.toObject().value(QStringLiteral("id")).toString() == QLatin1String("sync")
            && item.toObject().value(QStringLiteral("autostart")).toBool();
    })) << "a switch that could not be saved is not in force";
    // Some time for the writer's retries, then every file and copy is as it was; the sessions
    // may be gone from the disk instead, should a change have ended some (no ended session may
    // stay there), and the room that gave back may have let the device records through.
    QTest::qWait(2500);
    const QMap<QString, QByteArray> during = stateFiles();
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        if (QFileInfo(it.key()).fileName().startsWith(QLatin1String("sessions.json"))
            || QFileInfo(it.key()).fileName().startsWith(QLatin1String("terminals.json")))
            continue;
        EXPECT_EQ(during.value(it.key()), it.value()) << it.key().toStdString();
    }
    // The log file has no room: what failed is on standard error.
    EXPECT_TRUE(run_.output().contains(QStringLiteral("Cannot write %1/users.json: %2").arg(run_.dataDir(), kNoSpace).toUtf8()))
        << run_.output().right(3000).toStdString();

    // Room again: the sign-ins made meanwhile are written by themselves, the next change is saved.
    ASSERT_TRUE(disk_->release());
    const QString sessions = run_.dataDir() + QStringLiteral("/sessions.json");
    EXPECT_TRUE(QTest::qWaitFor([&] { return bytesOf(sessions).contains(signedIn.last().toUtf8()); }, 30000));
    for (const auto& c : changes) {
        if (c.method == "DELETE")
            continue;
        const Reply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 200) << c.step << ": " << reply.body.toStdString();
    }
    EXPECT_FALSE(run_.login(QStringLiteral("bob"), QStringLiteral("bob-pw-1")).isEmpty());
    EXPECT_FALSE(run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-2")).isEmpty());
    for (const char* name : {"users.json", "groups.json", "lumo.json"}) {
        const QString file = run_.dataDir() + QLatin1Char('/') + QLatin1String(name);
        EXPECT_EQ(bytesOf(previousCopyPath(QLatin1String(name))), bytesOf(file)) << name;
    }
    EXPECT_TRUE(bytesOf(run_.dataDir() + QStringLiteral("/users.json")).contains("\"bob\""));
    EXPECT_TRUE(bytesOf(run_.dataDir() + QStringLiteral("/groups.json")).contains("kova_attic"));
    EXPECT_TRUE(bytesOf(run_.dataDir() + QStringLiteral("/lumo.json")).contains("Full-Disk"));
    EXPECT_FALSE(QJsonDocument::fromJson(bytesOf(run_.dataDir() + QStringLiteral("/lumo.json")))
                     .object().value(QStringLiteral("autostart")).toObject().value(QStringLiteral("sync")).toBool(true));
    EXPECT_TRUE(bytesOf(run_.dataDir() + QStringLiteral("/shares.json")).contains("\"allowGuest\": true"));
    expectWholeStateFiles(before, "after");
}

// A sign-out or a revoke answered ok holds for good: on a full disk either it reaches the disk
// before the answer or the answer says it failed, and after a restart, full or not, no ended
// session and no revoked device works again.
TEST_F(FullDisk, EndedSessionsAndRevokedDevicesNeverComeBack)
{
    ASSERT_EQ(call("POST", QStringLiteral("/api/users"),
                   {{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("password"), QStringLiteral("alice-pw-1")}})
                  .status,
              200);
    const QString laptop = run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QStringLiteral("laptop"));
    QString phone = run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QStringLiteral("lost-phone"));
    ASSERT_FALSE(laptop.isEmpty());
    ASSERT_FALSE(phone.isEmpty());
    const QString phoneId = terminalNamed(QStringLiteral("lost-phone")).value(QStringLiteral("id")).toString();
    ASSERT_FALSE(phoneId.isEmpty());
    waitForSessionsOnDisk({admin_, laptop, phone});

    ASSERT_TRUE(disk_->fill());
    const Reply out = run_.post(QStringLiteral("/api/auth/logout"), QJsonObject(), laptop);
    EXPECT_EQ(out.status, 200) << out.body.toStdString();
    EXPECT_EQ(status(laptop), 401);

    // The sign-out may have given some room back: take it again, and start anew while full.
    // Sessions that could not be saved may all be gone then (never one that ended): sign in again.
    ASSERT_TRUE(disk_->fill());
    ASSERT_TRUE(run_.restartAsIsOnAFullDisk()) << run_.output().right(3000).toStdString();
    EXPECT_EQ(status(laptop), 401) << "a sign-out came back with a restart";
    admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    phone = run_.login(QStringLiteral("alice"), QStringLiteral("alice-pw-1"), QStringLiteral("lost-phone"));
    ASSERT_FALSE(phone.isEmpty());

    const QString revoke = QStringLiteral("/api/terminals/") + phoneId;
    const Reply refused = call("POST", revoke, {{QStringLiteral("action"), QStringLiteral("revoke")}});
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    EXPECT_EQ(refused.text("error"), QStringLiteral("save_failed"));
    EXPECT_TRUE(refused.text("message").endsWith(kNoSpace)) << refused.body.toStdString();
    EXPECT_EQ(status(phone), 200) << "a revoke answered as failed changed nothing";
    EXPECT_EQ(terminalNamed(QStringLiteral("lost-phone")).value(QStringLiteral("trust")).toString(), QStringLiteral("pending"));

    ASSERT_TRUE(disk_->release());
    const Reply revoked = call("POST", revoke, {{QStringLiteral("action"), QStringLiteral("revoke")}});
    EXPECT_EQ(revoked.status, 200) << revoked.body.toStdString();
    EXPECT_EQ(status(phone), 401);

    // Stopped and started while full, then again with room: nothing ended comes back.
    ASSERT_TRUE(disk_->fill());
    for (const bool full : {true, false}) {
        if (!full)
            ASSERT_TRUE(disk_->release());
        ASSERT_TRUE(full ? run_.restartAsIsOnAFullDisk() : run_.restartAsIs()) << run_.output().right(3000).toStdString();
        EXPECT_EQ(status(laptop), 401) << (full ? "full" : "room");
        EXPECT_EQ(status(phone), 401) << (full ? "full" : "room");
        EXPECT_EQ(terminalNamed(QStringLiteral("lost-phone")).value(QStringLiteral("trust")).toString(), QStringLiteral("revoked"));
        const Reply again = run_.post(QStringLiteral("/api/auth/login"),
                                      {{QStringLiteral("username"), QStringLiteral("alice")},
                                       {QStringLiteral("password"), QStringLiteral("alice-pw-1")},
                                       {QStringLiteral("terminalName"), QStringLiteral("lost-phone")}});
        EXPECT_EQ(again.text("error"), QStringLiteral("terminal_revoked")) << again.body.toStdString();
    }
}

// A change answered ok survives a restore from the previous copy: the copy follows every save,
// or the save fails. Users are added until the next one makes users.json need a second page,
// then the disk is left two pages: room for the grown file, not for its copy as well.
TEST_F(FullDisk, AChangeAnsweredOkSurvivesARestoreFromThePreviousCopy)
{
    const QString users = run_.dataDir() + QStringLiteral("/users.json");
    const auto addUser = [&](int n) {
        return call("POST", QStringLiteral("/api/users"),
                    {{QStringLiteral("username"), QStringLiteral("user%1").arg(n, 2, 10, QLatin1Char('0'))},
                     {QStringLiteral("password"), QStringLiteral("pw-%1-long").arg(n)}})
            .status;
    };
    const qint64 first = QFileInfo(users).size();
    ASSERT_EQ(addUser(0), 200);
    const qint64 growth = QFileInfo(users).size() - first;
    for (int added = 1; added < 60 && QFileInfo(users).size() + growth <= 4096; ++added)
        ASSERT_EQ(addUser(added), 200);
    ASSERT_LE(QFileInfo(users).size(), 4096);
    ASSERT_GT(QFileInfo(users).size() + growth, 4096);
    waitForSessionsOnDisk({admin_});
    fillLeaving(8192);
    const Reply last = call("POST", QStringLiteral("/api/users"),
                            {{QStringLiteral("username"), QStringLiteral("lastone")}, {QStringLiteral("password"), QStringLiteral("pw-last-1")}});
    ASSERT_TRUE(last.status == 200 || last.status == 500) << last.body.toStdString();
    if (last.status == 500)
        EXPECT_EQ(last.text("error"), QStringLiteral("save_failed"));
    // Whatever was answered, the copy is never behind the file it belongs to.
    EXPECT_EQ(bytesOf(previousCopyPath(QStringLiteral("users.json"))), bytesOf(users));

    ASSERT_TRUE(disk_->release());
    run_.stop();
    QFile emptied(users);
    ASSERT_TRUE(emptied.open(QIODevice::WriteOnly | QIODevice::Truncate));
    emptied.close();
    ASSERT_TRUE(run_.restartAsIs()) << run_.output().right(3000).toStdString();
    EXPECT_EQ(run_.login(QStringLiteral("lastone"), QStringLiteral("pw-last-1")).isEmpty(), last.status != 200)
        << "answered " << last.status;
    EXPECT_FALSE(run_.login(QStringLiteral("user00"), QStringLiteral("pw-0-long")).isEmpty());
}

// A rename touches groups.json, users.json, the shares' access lists and the account mirror:
// saved whole or not at all, and answered as it went, also with room for one file but not all.
TEST_F(FullDisk, AGroupRenameIsSavedWholeOrNotAtAll)
{
    ASSERT_EQ(call("POST", QStringLiteral("/api/groups"), {{QStringLiteral("id"), QStringLiteral("club")}}).status, 200);
    // Enough members that users.json needs more room than groups.json.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(call("POST", QStringLiteral("/api/users"),
                       {{QStringLiteral("username"), QStringLiteral("carol%1").arg(i)},
                        {QStringLiteral("password"), QStringLiteral("carol-pw-%1").arg(i)},
                        {QStringLiteral("group"), QStringLiteral("kova_club")}})
                      .status,
                  200);
    }
    ASSERT_TRUE(QDir().mkpath(storageRoot() + QStringLiteral("/club")));
    const Reply shared = call("POST", QStringLiteral("/api/shares"),
                              {{QStringLiteral("name"), QStringLiteral("club")},
                               {QStringLiteral("storagePath"), QStringLiteral("club")},
                               {QStringLiteral("acl"), QJsonArray{QJsonObject{{QStringLiteral("principal"), QStringLiteral("kova_club")},
                                                                              {QStringLiteral("type"), QStringLiteral("group")},
                                                                              {QStringLiteral("access"), QStringLiteral("rw")}}}}});
    ASSERT_EQ(shared.status, 200) << shared.body.toStdString();
    ASSERT_GT(QFileInfo(run_.dataDir() + QStringLiteral("/users.json")).size(), 4096);
    waitForSessionsOnDisk({admin_});
    const QMap<QString, QByteArray> before = stateFiles();

    const QJsonObject rename{{QStringLiteral("id"), QStringLiteral("club")}, {QStringLiteral("newId"), QStringLiteral("club2")}};
    // With one page free groups.json alone would fit.
    fillLeaving(4096);
    const Reply failed = call("PATCH", QStringLiteral("/api/groups"), rename);
    ASSERT_TRUE(disk_->release());
    const bool done = failed.status == 200;
    if (!done) {
        EXPECT_EQ(failed.status, 500) << failed.body.toStdString();
        EXPECT_EQ(failed.text("error"), QStringLiteral("save_failed")) << failed.body.toStdString();
    }
    const QString expected = done ? QStringLiteral("kova_club2") : QStringLiteral("kova_club");
    ASSERT_TRUE(run_.restartAsIs()) << run_.output().right(3000).toStdString();
    admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    EXPECT_EQ(groupOf(QStringLiteral("carol7")), expected) << "answered " << failed.status;
    const QByteArray groups = bytesOf(run_.dataDir() + QStringLiteral("/groups.json"));
    EXPECT_EQ(groups.contains("\"kova_club2\""), done) << groups.toStdString();
    EXPECT_EQ(bytesOf(run_.dataDir() + QStringLiteral("/shares.json")).contains("\"kova_club2\""), done);
    if (!done) {
        for (const char* name : {"users.json", "groups.json", "shares.json"}) {
            const QString file = run_.dataDir() + QLatin1Char('/') + QLatin1String(name);
            EXPECT_EQ(bytesOf(file), before.value(file)) << name;
        }
    }

    // With room, the rename holds everywhere.
    const Reply renamed = call("PATCH", QStringLiteral("/api/groups"), rename);
    if (!done) {
        EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
        EXPECT_EQ(renamed.text("id"), QStringLiteral("kova_club2"));
    }
    ASSERT_TRUE(run_.restartAsIs()) << run_.output().right(3000).toStdString();
    admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    EXPECT_EQ(groupOf(QStringLiteral("carol7")), QStringLiteral("kova_club2"));
    EXPECT_TRUE(bytesOf(run_.dataDir() + QStringLiteral("/shares.json")).contains("\"kova_club2\""));
    EXPECT_FALSE(bytesOf(run_.dataDir() + QStringLiteral("/users.json")).contains("\"kova_club\""));
    EXPECT_TRUE(bytesOf(machineFile()).contains("kova_club2"));
}

} // namespace
