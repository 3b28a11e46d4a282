// Name search against the real kova-service over HTTP: a search that left matches out (an area whose
// index stopped at its cap of entries, an answer cut at its own cap, an area not walked yet since
// the start) answers that it was not complete and why, instead of passing for "nothing more found".
#include "router_service_support.h"

#include "support/file_bytes.h"
#include "support/program_run.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using servicetest::Reply;
using servicetest::ServiceRun;

namespace {

constexpr int kIndexWaitMs = 20000;
const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("Alice-Pa55word");

// The cap of entries per area, lowered for the service started while this lives.
class LoweredIndexCap {
public:
    explicit LoweredIndexCap(const char* cap) { qputenv("KOVA_TEST_INDEX_SCOPE_CAP", cap); }
    ~LoweredIndexCap() { qunsetenv("KOVA_TEST_INDEX_SCOPE_CAP"); }
    LoweredIndexCap(const LoweredIndexCap&) = delete;
    LoweredIndexCap& operator=(const LoweredIndexCap&) = delete;
};

QJsonObject search(ServiceRun& service, const QString& token, const QString& text)
{
    const Reply reply = service.get(QStringLiteral("/api/files/search"), token, QStringLiteral("q=") + text);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return reply.json();
}

bool finds(const QJsonObject& answer, const QString& path)
{
    for (const QJsonValue& item : answer.value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("path")).toString() == path)
            return true;
    }
    return false;
}

TEST(FilesSearchE2E, AnAreaPastTheIndexCapMakesItsSearchesIncomplete)
{
    LoweredIndexCap cap("20");
    ServiceRun service;
    ASSERT_TRUE(service.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
    // 31 entries in alice's home (the folder and its 30 files), a few in admin's and in public.
    const QString many = homesDir() + QStringLiteral("/alice/many");
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(writeFileBytes(many + QStringLiteral("/zz-%1.txt").arg(i, 2, 10, QLatin1Char('0')), "z"));
    ASSERT_TRUE(writeFileBytes(publicDir() + QStringLiteral("/shared-note.txt"), "n"));
    ASSERT_TRUE(writeFileBytes(homesDir() + QStringLiteral("/admin/own-note.txt"), "n"));
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString alice = service.login(kAlice, kAlicePassword);
    const QString admin = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(alice.isEmpty());
    ASSERT_FALSE(admin.isEmpty());

    // Alice's home stopped at the cap: her searches say so, with every key they always had.
    QJsonObject answer;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer = search(service, alice, QStringLiteral("zz"));
            return answer.value(QStringLiteral("capped")).toBool();
        },
        kIndexWaitMs))
        << QJsonDocument(answer).toJson().toStdString();
    for (const char* key : {"ok", "items", "itemsTotal", "offset", "limit"})
        EXPECT_TRUE(answer.contains(QLatin1String(key))) << key;
    EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(answer.value(QStringLiteral("complete")), QJsonValue(false));
    EXPECT_LT(answer.value(QStringLiteral("itemsTotal")).toInt(), 30);
    // Also a search that finds nothing, and one page of a longer answer.
    EXPECT_EQ(search(service, alice, QStringLiteral("no-such-name")).value(QStringLiteral("complete")), QJsonValue(false));
    EXPECT_EQ(service.get(QStringLiteral("/api/files/search"), alice, QStringLiteral("q=zz&offset=2&limit=3"))
                  .json()
                  .value(QStringLiteral("complete")),
              QJsonValue(false));

    // The administrator's areas are whole: public, media, his home and backup.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finds(search(service, admin, QStringLiteral("note")), QStringLiteral("/home/own-note.txt")); },
                                kIndexWaitMs));
    answer = search(service, admin, QStringLiteral("note"));
    EXPECT_TRUE(finds(answer, QStringLiteral("/public/shared-note.txt")));
    EXPECT_EQ(answer.value(QStringLiteral("complete")), QJsonValue(true));

    // Once her home fits under the cap again (a change through the API has it walked again), her
    // searches are whole again.
    ASSERT_TRUE(QDir(many).removeRecursively());
    const Reply uploaded = service.request("POST", QStringLiteral("/api/files/upload"), "fresh", alice,
                                           QStringLiteral("path=/home/fresh.txt"));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            answer = search(service, alice, QStringLiteral("fresh"));
            return finds(answer, QStringLiteral("/home/fresh.txt"));
        },
        kIndexWaitMs));
    EXPECT_EQ(answer.value(QStringLiteral("complete")), QJsonValue(true)) << QJsonDocument(answer).toJson().toStdString();
}

// The answer holds at most 200 matches. Whatever it holds, it is complete only when it holds every
// match: right after the start (the first walk of a large home still under way) and when cut at
// its cap it says it is not, and why.
TEST(FilesSearchE2E, ASearchIsCompleteOnlyWhenItHoldsEveryMatch)
{
    ServiceRun service;
    ASSERT_TRUE(service.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
    const QString home = homesDir() + QStringLiteral("/alice");
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(writeFileBytes(home + QStringLiteral("/match-%1.txt").arg(i), "m"));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(writeFileBytes(home + QStringLiteral("/few-%1.txt").arg(i), "f"));
    // Enough other entries that the first walk takes a while after the start.
    QDir().mkpath(home + QStringLiteral("/bulk"));
    for (int i = 0; i < 10000; ++i)
        QFile(home + QStringLiteral("/bulk/other-%1").arg(i)).open(QIODevice::WriteOnly);
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString alice = service.login(kAlice, kAlicePassword);
    ASSERT_FALSE(alice.isEmpty());

    // From the first search on: an answer without all five says it is not complete.
    QJsonObject few;
    bool sawIndexing = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            few = search(service, alice, QStringLiteral("few-"));
            const int found = few.value(QStringLiteral("itemsTotal")).toInt();
            const bool complete = few.value(QStringLiteral("complete")).toBool();
            EXPECT_TRUE(!complete || found == 5) << QJsonDocument(few).toJson().toStdString();
            EXPECT_EQ(few.value(QStringLiteral("indexing")).toBool(), !complete) << QJsonDocument(few).toJson().toStdString();
            sawIndexing = sawIndexing || few.value(QStringLiteral("indexing")).toBool();
            return complete;
        },
        kIndexWaitMs))
        << QJsonDocument(few).toJson().toStdString();
    EXPECT_EQ(few.value(QStringLiteral("itemsTotal")).toInt(), 5);
    if (!sawIndexing)
        std::printf("note: the first walk ended before the first search\n");

    const QJsonObject cut = search(service, alice, QStringLiteral("match"));
    EXPECT_EQ(cut.value(QStringLiteral("itemsTotal")).toInt(), 200);
    EXPECT_EQ(cut.value(QStringLiteral("complete")), QJsonValue(false));
    EXPECT_TRUE(cut.value(QStringLiteral("moreMatch")).toBool());
    EXPECT_FALSE(cut.contains(QStringLiteral("indexing")));
    EXPECT_FALSE(cut.contains(QStringLiteral("capped")));
}

// What WebDAV makes, copies and removes is found (or gone) within seconds, as the file API's writes
// are, never only at the next full pass; and a member who never stops writing keeps nobody's new
// file unfound.
TEST(FilesSearchE2E, WebDavWritesAndABusyWriterNeverHideANewFile)
{
    ServiceRun service;
    ASSERT_TRUE(service.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString admin = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    const QString alice = service.login(kAlice, kAlicePassword);
    ASSERT_FALSE(admin.isEmpty());
    ASSERT_FALSE(alice.isEmpty());
    const quint16 davPort = service.webdavPort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answersHttp(davPort, 1000); }, kIndexWaitMs));
    // The first walk is over before the writes begin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return search(service, admin, QStringLiteral("x")).value(QStringLiteral("complete")).toBool(); },
                                kIndexWaitMs));

    // Alice uploads twice a second for as long as this test runs (curl, the real HTTP client).
    QProcess writer;
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("i=0; while :; do i=$((i+1)); curl -s -o /dev/null -X POST -H 'Authorization: Bearer %1' "
                                 "--data-binary x \"http://127.0.0.1:%2/api/files/upload?path=/home/steady-$i.txt\"; sleep 0.5; done")
                      .arg(alice)
                      .arg(service.port())});
    ASSERT_TRUE(writer.waitForStarted());
    QTest::qWait(1500);

    const QString dav = QStringLiteral("http://127.0.0.1:%1/dav/public/").arg(davPort);
    QTemporaryDir local;
    const QString body = local.path() + QStringLiteral("/body.txt");
    ASSERT_TRUE(writeFileBytes(body, "over dav"));
    const auto davCall = [&](const QStringList& arguments) {
        return runProgram(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-u"),
                                                              QStringLiteral("admin:maple735")} + arguments)
            .exitCode;
    };
    const struct {
        const char* what;
        QStringList curl;
        const char* name;
        bool found;
    } cases[] = {
        {"a new file over the API", {}, "fresh-one", true},
        {"a PUT", {QStringLiteral("-T"), body, dav + QStringLiteral("dav-put.txt")}, "dav-put", true},
        {"a MKCOL", {QStringLiteral("-X"), QStringLiteral("MKCOL"), dav + QStringLiteral("dav-folder")}, "dav-folder", true},
        {"a COPY", {QStringLiteral("-X"), QStringLiteral("COPY"), QStringLiteral("-H"), QStringLiteral("Destination: /dav/public/dav-copied.txt"),
                    dav + QStringLiteral("dav-put.txt")}, "dav-copied", true},
        {"a DELETE", {QStringLiteral("-X"), QStringLiteral("DELETE"), dav + QStringLiteral("dav-copied.txt")}, "dav-copied", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.curl.isEmpty()) {
            ASSERT_EQ(service.request("POST", QStringLiteral("/api/files/upload"), "new", admin, QStringLiteral("path=/public/fresh-one.txt"))
                          .status,
                      200);
        } else {
            ASSERT_EQ(davCall(c.curl), 0);
        }
        QJsonObject answer;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                answer = search(service, admin, QLatin1String(c.name));
                return (answer.value(QStringLiteral("itemsTotal")).toInt() > 0) == c.found;
            },
            10000))
            << QJsonDocument(answer).toJson().toStdString();
        EXPECT_TRUE(answer.value(QStringLiteral("complete")).toBool());
    }
    EXPECT_EQ(writer.state(), QProcess::Running) << "the writer kept writing throughout";
    writer.kill();
    writer.waitForFinished();
}

} // namespace
