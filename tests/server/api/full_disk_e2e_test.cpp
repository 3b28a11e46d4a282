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
        for (auto it = before.constBegin(); it != before.constEnd(); ++it)
            EXPECT_TRUE(now.contains(it.key())) << step << ": " << it.key().toStdString() << " is gone";
        for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
            QJsonParseError error{};
            QJsonDocument::fromJson(it.value(), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << step << ": " << it.key().toStdString() << " holds '"
                                                             << it.value().left(80).toStdString() << "'";
        }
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
    // Some time for the writer's retries, then every file and copy is as it was.
    QTest::qWait(2500);
    const QMap<QString, QByteArray> during = stateFiles();
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        EXPECT_EQ(during.value(it.key()), it.value()) << it.key().toStdString();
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

} // namespace
