// The trash list against the trash folder on the real kova-service: a read while the storage
// disk is away forgets nothing, and a kill -9 inside a bulk restore or among deletes leaves a
// list that names exactly the items the folder holds, each restorable.
#include "stream_e2e_support.h"

#include <QJsonArray>
#include <QSet>

#include "support/file_bytes.h"

using servicetest::Reply;
using servicetest::ServiceRun;

namespace {

const QString kAdmin = QStringLiteral("admin");
const QString kPassword = QStringLiteral("maple735");

class TrashAgreesE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_.start()) << service_.output().toStdString();
        login();
    }
    void login()
    {
        token_ = service_.login(kAdmin, kPassword);
        ASSERT_FALSE(token_.isEmpty());
    }
    QString root() const { return streamtest::storageRootOf(service_); }
    QString home() const { return root() + QStringLiteral("/homes/admin"); }
    QString trashFolder() const { return root() + QStringLiteral("/.trash/admin"); }
    QString trashList() const { return service_.dataDir() + QStringLiteral("/trash/admin.json"); }

    Reply trash() { return service_.get(QStringLiteral("/api/trash"), token_); }
    // Ids by the logical path each entry names.
    QMap<QString, QString> listed()
    {
        QMap<QString, QString> ids;
        for (const QJsonValue& item : trash().json().value(QStringLiteral("items")).toArray())
            ids.insert(item.toObject().value(QStringLiteral("path")).toString(), item.toObject().value(QStringLiteral("id")).toString());
        return ids;
    }
    // Files named f<i>.txt in the home, each holding its own name.
    void putFiles(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(writeFileBytes(home() + QStringLiteral("/f%1.txt").arg(i), "file " + QByteArray::number(i)));
    }
    Reply remove(int i) { return service_.post(QStringLiteral("/api/files/delete"), {{"path", QStringLiteral("/home/f%1.txt").arg(i)}}, token_); }
    Reply restore(const QStringList& ids) { return service_.post(QStringLiteral("/api/trash/restore"), {{"ids", QJsonArray::fromStringList(ids)}}, token_); }

    // Every entry names an item in the trash folder, and every item there has one; no file both
    // lives and is listed.
    void expectListMatchesFolder()
    {
        const Reply reply = trash();
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        QSet<QString> ids;
        for (const QJsonValue& item : reply.json().value(QStringLiteral("items")).toArray()) {
            const QString id = item.toObject().value(QStringLiteral("id")).toString();
            const QString path = item.toObject().value(QStringLiteral("path")).toString();
            ids.insert(id);
            EXPECT_TRUE(QFileInfo::exists(trashFolder() + QLatin1Char('/') + id)) << "listed without its item: " << path.toStdString();
            EXPECT_FALSE(QFileInfo::exists(home() + path.mid(QStringLiteral("/home").size()))) << "live and listed: " << path.toStdString();
        }
        const QStringList bodies = QDir(trashFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(QSet<QString>(bodies.begin(), bodies.end()), ids);
    }

    // Restores whatever is listed; each file comes back with its own content.
    void restoreEverythingListed()
    {
        const QMap<QString, QString> ids = listed();
        const Reply restored = restore(ids.values());
        ASSERT_EQ(restored.status, 200) << restored.body.toStdString();
        EXPECT_TRUE(restored.json().value(QStringLiteral("failed")).toArray().isEmpty()) << restored.body.toStdString();
        for (const QString& path : ids.keys()) {
            const QString name = path.section(QLatin1Char('/'), -1);
            EXPECT_EQ(readFileOrMissing(home() + QLatin1Char('/') + name), "file " + name.mid(1).chopped(4).toUtf8()) << name.toStdString();
        }
        EXPECT_TRUE(listed().isEmpty());
    }

    // Runs `act` with the service set to die at `point`; then starts it again as it is.
    void dieAt(const QByteArray& point, const std::function<void()>& act)
    {
        qputenv("KOVA_CRASH_AT", point);
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        qunsetenv("KOVA_CRASH_AT");
        login();
        act();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.running(); }, 15000)) << "no death at " << point.constData();
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        login();
    }

    ServiceRun service_;
    QString token_;
};

TEST_F(TrashAgreesE2ETest, ATrashReadWhileTheDiskIsAwayForgetsNothing)
{
    putFiles(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(remove(i).status, 200);
    // Deleted long ago, as far as the list tells.
    QByteArray stored = readFileBytes(trashList());
    ASSERT_TRUE(stored.contains("deletedAt"));
    stored.replace(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd")).toLatin1(), "2020-01-01");
    ASSERT_TRUE(writeFileBytes(trashList(), stored));
    ASSERT_EQ(listed().size(), 3);

    // The storage disk goes away: the read says so and changes nothing.
    const QString away = root() + QStringLiteral(".away");
    ASSERT_TRUE(QDir().rename(root(), away));
    ASSERT_TRUE(QTest::qWaitFor([&] { return trash().status != 200; }, 10000)) << trash().body.toStdString();
    const Reply missing = trash();
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.text("error"), QStringLiteral("storage_missing")) << missing.body.toStdString();
    EXPECT_EQ(readFileBytes(trashList()), stored);

    // Back: every item listed and restored.
    ASSERT_TRUE(QDir().rename(away, root()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return trash().status == 200; }, 10000));
    EXPECT_EQ(listed().size(), 3);
    restoreEverythingListed();
}

// Every road that changes the trash says the disk is away and changes nothing, as the read does.
TEST_F(TrashAgreesE2ETest, PurgesRestoresAndDeletesWhileTheDiskIsAwayChangeNothing)
{
    putFiles(3);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(remove(i).status, 200);
    const QMap<QString, QString> ids = listed();
    ASSERT_EQ(ids.size(), 2);
    const QByteArray stored = readFileBytes(trashList());

    const QString away = root() + QStringLiteral(".away");
    ASSERT_TRUE(QDir().rename(root(), away));
    ASSERT_TRUE(QTest::qWaitFor([&] { return trash().status != 200; }, 10000)) << trash().body.toStdString();
    const QString id = ids.value(QStringLiteral("/home/f0.txt"));
    struct Road {
        const char* name;
        std::function<Reply()> call;
    } roads[] = {
        {"purge", [&] { return service_.post(QStringLiteral("/api/trash/purge"), {{"ids", QJsonArray{id}}}, token_); }},
        {"restore", [&] { return restore({id}); }},
        {"delete", [&] { return remove(2); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const Reply reply = road.call();
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("storage_missing")) << reply.body.toStdString();
        EXPECT_EQ(readFileBytes(trashList()), stored);
    }

    // Back: both items listed, each still there to purge or restore.
    ASSERT_TRUE(QDir().rename(away, root()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return trash().status == 200; }, 10000));
    EXPECT_EQ(listed(), ids);
    const Reply purged = service_.post(QStringLiteral("/api/trash/purge"), {{"ids", QJsonArray{id}}}, token_);
    EXPECT_EQ(purged.status, 200) << purged.body.toStdString();
    EXPECT_FALSE(QFileInfo::exists(trashFolder() + QLatin1Char('/') + id));
    restoreEverythingListed();
    EXPECT_TRUE(QFileInfo::exists(home() + QStringLiteral("/f2.txt")));

    // Across a restart the list stays true too.
    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    login();
    EXPECT_TRUE(listed().isEmpty());
}

TEST_F(TrashAgreesE2ETest, AKillInsideABulkRestoreLeavesTheListTrue)
{
    constexpr int kItems = 250;
    putFiles(kItems);
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(remove(i).status, 200) << i;
    dieAt("trash-item-restored@100", [&] { EXPECT_EQ(restore(listed().values()).status, 0); });

    expectListMatchesFolder();
    const int back = int(QDir(home()).entryList({QStringLiteral("f*.txt")}, QDir::Files).size());
    EXPECT_GE(back, 100);
    EXPECT_EQ(listed().size(), kItems - back);
    restoreEverythingListed();
    EXPECT_EQ(QDir(home()).entryList({QStringLiteral("f*.txt")}, QDir::Files).size(), kItems);
}

TEST_F(TrashAgreesE2ETest, AKillAmongDeletesLeavesTheListTrue)
{
    constexpr int kItems = 40;
    putFiles(kItems);
    // The kill comes after an entry is saved and before its file moves into the trash.
    int answered = 0;
    dieAt("trash-entry-saved@25", [&] {
        for (int i = 0; i < kItems && remove(i).status == 200; ++i)
            ++answered;
    });
    EXPECT_EQ(answered, 24);

    expectListMatchesFolder();
    EXPECT_EQ(listed().size(), answered);
    EXPECT_TRUE(QFileInfo::exists(home() + QStringLiteral("/f24.txt")));
    restoreEverythingListed();
    EXPECT_EQ(QDir(home()).entryList({QStringLiteral("f*.txt")}, QDir::Files).size(), kItems);
}

} // namespace
