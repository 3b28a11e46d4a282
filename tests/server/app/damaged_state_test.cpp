// State files of the right type but the wrong shape, account files lost beside the rest of an
// earlier life, and the account mirror's leftovers and loss, as a start of the core meets them.
#include "server/app/application.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "common/machine_log.h"
#include "platform/machine_state.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>

#include "support/app_test_support.h"

namespace {

const QString kAdmin = QStringLiteral("admin");

QString machineFile() { return QString::fromStdString(platform::MachineState::filePath()); }

// What an earlier run of the household left: alice with a session and a revoked lost phone, the
// club group, a custom share, a server name, an item in alice's trash, her Windows account.
struct EarlierLife {
    QString token;
    QString lostPhone;
};

// Without a certificate to make or a WebDAV port to take, a start is quick.
void configureQuickStarts(const DataDirFixture& data)
{
    ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("lumo.json")),
                               R"({"tls": {"enabled": false}, "autostart": {"webdav": false, "smb": false}})"));
}

void liveAnEarlierLife(const DataDirFixture& data, EarlierLife* life)
{
    configureQuickStarts(data);
    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    AuthService& accounts = app.accounts();
    ASSERT_TRUE(accounts.setPassword(kAdmin, QStringLiteral("house-pw")));
    ASSERT_TRUE(accounts.createUser(QStringLiteral("alice"), QStringLiteral("alice-pw"), QStringLiteral("kova_users"), -1));
    ASSERT_TRUE(accounts.createGroup(QStringLiteral("club"), QString()));
    life->token = accounts
                      .login(QStringLiteral("alice"), QStringLiteral("alice-pw"), QStringLiteral("laptop"), QString(),
                             QString(), true)
                      .value(QStringLiteral("token"))
                      .toString();
    life->lostPhone = accounts
                          .login(QStringLiteral("alice"), QStringLiteral("alice-pw"), QStringLiteral("phone"), QString(),
                                 QString(), true)
                          .value(QStringLiteral("terminalId"))
                          .toString();
    ASSERT_TRUE(accounts.revokeTerminal(life->lostPhone));
    accounts.waitForWrites();
    ASSERT_TRUE(ensureWindowsUser(QStringLiteral("alice"), QStringLiteral("alice-pw"), QStringLiteral("kova_users")));

    const QString clubFolder = makeDirs(storageRoot() + QStringLiteral("/club"));
    ASSERT_TRUE(ShareStore::upsert(app.shares(),
                                   ShareStore::makeShare(QStringLiteral("club"), clubFolder, QStringLiteral("smb"),
                                                         QStringLiteral("family-rw"))));
    Config::root().insert(QStringLiteral("serverName"), QStringLiteral("Our-NAS"));
    ASSERT_TRUE(Config::save(Config::root()));

    ASSERT_TRUE(writeFileBytes(homesDir() + QStringLiteral("/alice/note.txt"), "kept"));
    QString error;
    ASSERT_TRUE(app.files().deleteToTrash(QStringLiteral("alice"), QStringLiteral("/home/note.txt"), &error))
        << error.toStdString();
}

class DamagedState : public ::testing::Test {
protected:
    DamagedState() { routeMachineErrorsIntoLog(); }
    ~DamagedState() override { platform::MachineState::setErrorReporter(nullptr); }
};

} // namespace

// A record that is not what the file holds is damage: the file comes back from its previous copy
// with an ERROR line (the trash list, which has none, from the trash folder), and that copy is
// never overwritten with what a loader made up in its place.
TEST_F(DamagedState, WrongShapedStateFilesAreTakenAsDamaged)
{
    struct Case {
        const char* file; // in the data directory; "machine.json" is the account mirror
        const char* content;
        std::function<bool(Application&, const EarlierLife&)> holds;
        const char* inCopy; // what the previous copy still holds afterwards
    };
    const auto householdAccounts = [](Application& app, const EarlierLife&) {
        return app.accounts().verifyPassword(kAdmin, QStringLiteral("house-pw"))
            && app.accounts().verifyPassword(QStringLiteral("alice"), QStringLiteral("alice-pw"));
    };
    const auto aliceMirrored = [](Application&, const EarlierLife&) { return isKovaOwnedWindowsUser(QStringLiteral("alice")); };
    const Case cases[] = {
        {"users.json", "[1,2,3]", householdAccounts, "alice"},
        {"users.json", "[]", householdAccounts, "alice"},
        {"users.json", R"([{"username": "admin", "enabled": "yes"}])", householdAccounts, "alice"},
        // Nobody signs in with a record without its password hash and salt.
        {"users.json", R"([{"username": "admin"}])", householdAccounts, "alice"},
        {"groups.json", R"(["club", "family"])", [](Application& app, const EarlierLife&) { return app.accounts().hasGroup(QStringLiteral("club")); },
         "kova_club"},
        {"groups.json", "[]", [](Application& app, const EarlierLife&) { return app.accounts().hasGroup(QStringLiteral("club")); },
         "kova_club"},
        {"terminals.json", "[1,2,3]",
         [](Application& app, const EarlierLife& life) {
             TerminalRecord phone;
             return app.accounts().findTerminal(life.lostPhone, &phone) && phone.trust == TrustRevoked;
         },
         "revoked"},
        {"sessions.json", R"([{"token": 7, "username": "alice"}])",
         [](Application& app, const EarlierLife& life) { return app.accounts().authenticate(life.token); }, "alice"},
        {"shares.json", "[1,2,3]",
         [](Application& app, const EarlierLife&) { return !ShareStore::find(app.shares(), QStringLiteral("club")).isEmpty(); },
         "club"},
        {"shares.json", R"([{"name": "club", "path": "/x", "acl": [1]}])",
         [](Application& app, const EarlierLife&) { return !ShareStore::find(app.shares(), QStringLiteral("club")).path.isEmpty()
                                                            && ShareStore::find(app.shares(), QStringLiteral("club")).path != QLatin1String("/x"); },
         "family"},
        {"lumo.json", R"(["Our-NAS"])",
         [](Application&, const EarlierLife&) { return Config::serverName(Config::root()) == QLatin1String("Our-NAS"); }, "Our-NAS"},
        {"trash/alice.json", R"({"items": [1,2,3]})",
         [](Application& app, const EarlierLife&) {
             return app.files().listTrash(QStringLiteral("alice")).value(QStringLiteral("items")).toArray().size() == 1;
         },
         nullptr},
        {"machine.json", R"({"users": [1,2,3]})", aliceMirrored, "alice"},
        {"machine.json", R"({"users": {"alice": {}}})", aliceMirrored, "alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " = " + c.content);
        DataDirFixture data;
        EarlierLife life;
        liveAnEarlierLife(data, &life);
        const QString path = QLatin1String(c.file) == QLatin1String("machine.json") ? machineFile() : data.path(QLatin1String(c.file));
        ASSERT_TRUE(QFileInfo::exists(path));
        ASSERT_TRUE(writeFileBytes(path, c.content));

        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
        EXPECT_TRUE(c.holds(app, life));
        EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Cannot read %1 (").arg(path))) << data.log().toStdString();
        if (c.inCopy)
            EXPECT_TRUE(readFileBytes(previousCopyPath(path)).contains(c.inCopy)) << readFileBytes(previousCopyPath(path)).toStdString();
    }
}

// Users lost with their copy while the data directory holds what only a running service writes:
// the start stops with an ERROR saying what to do rather than making a fresh administrator with
// the published password, whichever of that state is left and whatever the machine holds.
TEST_F(DamagedState, AccountFilesLostBesideAnEarlierLifeStopTheStart)
{
    struct Case {
        const char* kept; // the one trace of the earlier run left in the data directory
        const char* named; // what the ERROR line names
    };
    const Case cases[] = {
        {"logs", "the log of an earlier run"},
        {"groups.json", "groups.json"},
        {"sessions.json", "sessions.json"},
        {"terminals.json", "terminals.json"},
        {"trash", "trash/"},
        {"certs", "certs/"},
        {"sync-meta", "sync-meta/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        DataDirFixture data;
        EarlierLife life;
        liveAnEarlierLife(data, &life);
        ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("certs/ca.crt")), "-----BEGIN CERTIFICATE-----"));
        ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("sync-meta/sig/0a/1b.sig")), "signature"));
        ASSERT_TRUE(QFileInfo::exists(data.path(QStringLiteral("trash/alice.json"))));
        for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json"}) {
            if (QLatin1String(name) != QLatin1String(c.kept))
                QFile::remove(data.path(QLatin1String(name)));
            QFile::remove(previousCopyPath(data.path(QLatin1String(name))));
        }
        for (const char* folder : {"trash", "certs", "sync-meta"}) {
            if (QLatin1String(folder) != QLatin1String(c.kept))
                ASSERT_TRUE(QDir(data.path(QLatin1String(folder))).removeRecursively());
        }
        if (QLatin1String(c.kept) != QLatin1String("logs"))
            ASSERT_TRUE(QFile::resize(logFilePath(), 0));
        const int earlier = data.log().size();

        Application app;
        EXPECT_FALSE(app.initialize(data.dir(), QString()));
        const QString log = data.log().mid(earlier);
        EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] %1 and its previous copy %1.prev are missing while %2 of this "
                                                "data directory is there: its accounts were lost. Restore %1 from a backup; "
                                                "or, for a fresh start, move the data directory %3 away")
                                     .arg(usersFilePath(), QLatin1String(c.named), data.dir())))
            << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(usersFilePath()));
        EXPECT_FALSE(log.contains(QStringLiteral("Created default admin")));
    }
}

// A second data directory on the same machine (a test install beside the household's, or one
// made afresh after the old one was moved away) starts: the accounts the machine mirrors for the
// other one and the homes of its members are reported and offered for deletion, nothing more.
TEST_F(DamagedState, AFreshDataDirectoryBesideAnotherOnTheMachineStarts)
{
    DataDirFixture data;
    EarlierLife life;
    liveAnEarlierLife(data, &life);
    ASSERT_TRUE(isKovaOwnedWindowsUser(QStringLiteral("alice")));

    const QString second = data.drive() + QStringLiteral("/second-data");
    ASSERT_TRUE(writeFileBytes(second + QStringLiteral("/lumo.json"),
                               R"({"tls": {"enabled": false}, "autostart": {"webdav": false, "smb": false}})"));
    Application app;
    ASSERT_TRUE(app.initialize(second, QString()));
    const QString log = QString::fromUtf8(readFileBytes(second + QStringLiteral("/logs/lumo.log")));
    EXPECT_FALSE(log.contains(QStringLiteral("[ERROR]"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[WARN] Found leftover LUMO Windows accounts not in this NAS: 1 user(s)")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[WARN] Found home folders of members not in this NAS in %1: alice").arg(homesDir())))
        << log.toStdString();
    EXPECT_TRUE(app.accounts().verifyPassword(kAdmin, QStringLiteral("maple735")));
    QStringList names;
    for (const UserRecord& user : app.accounts().users())
        names << user.username;
    const QJsonArray offered = windowsAccountsJson(names, {}).value(QStringLiteral("users")).toArray();
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered.first().toObject().value(QStringLiteral("username")).toString(), QStringLiteral("alice"));
    // The other data directory's files are untouched.
    EXPECT_TRUE(readFileBytes(data.path(QStringLiteral("users.json"))).contains("alice"));
}

// A killed writer's temporaries beside the mirror go at the next start, and nothing else there.
TEST_F(DamagedState, MirrorTemporariesOfAKilledRunAreSwept)
{
    DataDirFixture data;
    configureQuickStarts(data);
    {
        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
    }
    const QString folder = QFileInfo(machineFile()).absolutePath();
    const QStringList leftovers = {QStringLiteral("machine.json.tmp.4242"), QStringLiteral("machine.json.prev.tmp.77")};
    const QStringList others = {QStringLiteral("machine.json.tmp.notes"), QStringLiteral("other.json.tmp.4242")};
    for (const QString& name : leftovers + others)
        ASSERT_TRUE(writeFileBytes(folder + QLatin1Char('/') + name, "{\"users\": []}"));

    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    for (const QString& name : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(folder + QLatin1Char('/') + name)) << name.toStdString();
        EXPECT_TRUE(data.log().contains(QStringLiteral("[INFO] Removed %1/%2, left by an earlier run").arg(folder, name)));
    }
    for (const QString& name : others)
        EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + name)) << name.toStdString();
}

// The mirror holds what the data directory cannot give back (each account's SMB password): lost
// with its copy while the accounts are there, the start says so.
TEST_F(DamagedState, MirrorLostWithItsCopyIsAnError)
{
    DataDirFixture data;
    configureQuickStarts(data);
    {
        Application app;
        ASSERT_TRUE(app.initialize(data.dir(), QString()));
        ASSERT_TRUE(app.accounts().createUser(QStringLiteral("alice"), QStringLiteral("pw"), QString(), -1));
        ASSERT_TRUE(ensureWindowsUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("kova_users")));
    }
    ASSERT_TRUE(QFile::remove(machineFile()));
    QFile::remove(previousCopyPath(machineFile()));

    Application app;
    ASSERT_TRUE(app.initialize(data.dir(), QString()));
    EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] The account mirror %1 and its previous copy are missing").arg(machineFile())))
        << data.log().toStdString();
    EXPECT_FALSE(smbAccountReady(QStringLiteral("alice")));
}
