// The trash and favorites endpoints through the router: which method and path does what, how
// ids and paths are collected, and which status a partly successful operation gets.
#include "storage_endpoint_fixture.h"

#include <QTest>

using namespace storagetest;

namespace {

// These tests send API requests as user_ and check the status, the JSON reply and, for a restore,
// the bytes on disk. The trash tests get their ids from trashedId, which creates a file, deletes
// it over the API and finds its entry through trashItems. The ids then go to restore or purge, and
// the reply shows what was done and what failed. The favorites test follows one file from being
// added to being removed, with refused requests in between.
class TrashEndpointsTest : public StorageEndpointFixture {
protected:
    // Deletes a new file of the user through the API and returns its trash id.
    QString trashedId(const QString& name)
    {
        // The content is the file's own name, so a restored file can be recognised by its bytes.
        // On disk it lies in userHome(), while the API calls the same place /home/.
        EXPECT_TRUE(writeFileBytes(userHome() + QLatin1Char('/') + name, name.toUtf8()));
        EXPECT_EQ(post(QStringLiteral("/api/files/delete"), {{"path", QStringLiteral("/home/") + name}}, user_).status, 200);
        for (const QJsonValue& item : trashItems()) {
            if (item.toObject().value(QStringLiteral("name")).toString() == name)
                return item.toObject().value(QStringLiteral("id")).toString();
        }
        // An empty id means that no entry has this name. The EXPECT checks above don't stop the
        // test, so callers must assert that the id isn't empty before using it.
        return QString();
    }
    QJsonArray trashItems()
    {
        // A reply without an items array reads as an empty list here.
        return bodyObject(get(QStringLiteral("/api/trash"), user_)).value(QStringLiteral("items")).toArray();
    }
};

TEST_F(TrashEndpointsTest, UnservedMethodsAndSubPathsAreNotFound)
{
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"GET", "/api/trash/restore"}, {"POST", "/api/trash"},         {"PUT", "/api/trash"},
        {"HEAD", "/api/trash"},        {"POST", "/api/trash/other"},   {"DELETE", "/api/trash/purge"},
        {"PUT", "/api/favorites"},     {"GET", "/api/favorites/remove"}, {"POST", "/api/favorites/other"},
        {"DELETE", "/api/favorites"},
    };
    // Each request carries an id, so a 404 comes from the method and path and not from a missing
    // id, which would give 400.
    for (const Case& c : cases) {
        const HttpResponse answer = run(QLatin1String(c.method), QLatin1String(c.path), "{\"id\":\"x\"}", user_);
        EXPECT_EQ(answer.status, 404) << c.method << ' ' << c.path;
        // The body is compared byte for byte; QJsonObject keeps its keys sorted, so error comes
        // before ok.
        EXPECT_EQ(answer.body, QByteArray("{\"error\":\"not_found\",\"ok\":false}")) << c.method << ' ' << c.path;
    }
    // GET is served on both paths, so an empty user in place of user_ gives 401, not 404.
    EXPECT_EQ(run(QStringLiteral("GET"), QStringLiteral("/api/trash"), QByteArray(), QString()).status, 401);
    EXPECT_EQ(run(QStringLiteral("GET"), QStringLiteral("/api/favorites"), QByteArray(), QString()).status, 401);
}

TEST_F(TrashEndpointsTest, RestoreTakesIdWhenTheIdListHoldsOnlyBlanksAndAnnouncesThePath)
{
    const QString id = trashedId(QStringLiteral("photo.jpg"));
    ASSERT_FALSE(id.isEmpty());
    // None of the three list entries counts as an id: one is empty, one is blank and one is a
    // number. The single id is used instead, and its leading blank is gone from the id in the
    // reply.
    const HttpResponse answer =
        post(QStringLiteral("/api/trash/restore"), {{"ids", QJsonArray{"", "   ", 7}}, {"id", QStringLiteral(" ") + id}}, user_);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyObject(answer).value(QStringLiteral("restored")), QJsonArray{id});
    EXPECT_EQ(bodyObject(answer).value(QStringLiteral("paths")), QJsonArray{"/home/photo.jpg"});
    EXPECT_EQ(readFileOrMissing(userHome() + QStringLiteral("/photo.jpg")), QByteArray("photo.jpg"));
    // The index hears of the file that came back.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] {
            // The search runs again on each poll, for up to ten seconds, because the index may
            // catch up only after the restore was answered.
            return !bodyObject(get(QStringLiteral("/api/files/search"), user_, query({{"q", "photo"}})))
                        .value(QStringLiteral("items"))
                        .toArray()
                        .isEmpty();
        },
        10000));
}

TEST_F(TrashEndpointsTest, PartlyDoneIsOkAndNothingDoneIsBadRequest)
{
    const QString first = trashedId(QStringLiteral("one.txt"));
    const QString second = trashedId(QStringLiteral("two.txt"));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());

    const HttpResponse partly = post(QStringLiteral("/api/trash/restore"), {{"ids", QJsonArray{first, "no-such-id"}}}, user_);
    // One of two ids was restored, which is enough for 200, but ok is false because the other one
    // failed. Callers have to read ok or failed, not just the status.
    EXPECT_EQ(partly.status, 200);
    EXPECT_EQ(bodyObject(partly).value(QStringLiteral("ok")), false);
    EXPECT_EQ(bodyObject(partly).value(QStringLiteral("restored")).toArray().size(), 1);
    EXPECT_EQ(bodyObject(partly).value(QStringLiteral("failed")).toArray().size(), 1);

    const HttpResponse purged = post(QStringLiteral("/api/trash/purge"), {{"ids", QJsonArray{second}}}, user_);
    EXPECT_EQ(purged.status, 200);
    EXPECT_EQ(bodyObject(purged).value(QStringLiteral("purged")), QJsonArray{second});
    // Two entries went in, one left by the restore and one by the purge, so none remain.
    EXPECT_TRUE(trashItems().isEmpty());

    // The same id is now unknown. With nothing purged and one failure the status becomes 400, and
    // the failed list is still filled in.
    const HttpResponse again = post(QStringLiteral("/api/trash/purge"), {{"id", second}}, user_);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(bodyObject(again).value(QStringLiteral("ok")), false);
    EXPECT_EQ(bodyObject(again).value(QStringLiteral("failed")).toArray().size(), 1);

    // Blanks in both fields leave no id to try, so the answer is ids_required, unlike the unknown
    // id above.
    for (const char* path : {"/api/trash/restore", "/api/trash/purge"}) {
        const HttpResponse missing = post(QLatin1String(path), {{"ids", QJsonArray{" "}}, {"id", "  "}}, user_);
        EXPECT_EQ(missing.status, 400) << path;
        EXPECT_EQ(missing.body, QByteArray("{\"error\":\"ids_required\",\"ok\":false}")) << path;
    }
}

TEST_F(TrashEndpointsTest, FavoritesAddListAndRemove)
{
    ASSERT_TRUE(writeFileBytes(userHome() + QStringLiteral("/fav.txt"), "f"));
    const HttpResponse blank = post(QStringLiteral("/api/favorites"), {{"path", "   "}}, user_);
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(bodyObject(blank).value(QStringLiteral("error")), QStringLiteral("path_required"));

    // A path that doesn't exist gives 400 with not_found in the body, not a 404 status.
    const HttpResponse missing = post(QStringLiteral("/api/favorites"), {{"path", "/home/none.txt"}}, user_);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(bodyObject(missing).value(QStringLiteral("error")), QStringLiteral("not_found"));

    // Checked trimmed, passed on as sent: the file service reads the leading blank its own way.
    const HttpResponse added = post(QStringLiteral("/api/favorites"), {{"path", " /home/fav.txt"}}, user_);
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(bodyObject(added).value(QStringLiteral("item")).toObject().value(QStringLiteral("name")),
              QStringLiteral("fav.txt"));
    // The two refused requests added nothing, so only fav.txt is listed.
    EXPECT_EQ(bodyObject(get(QStringLiteral("/api/favorites"), user_)).value(QStringLiteral("items")).toArray().size(), 1);

    // A number and a blank are both dropped, so a list of two entries counts as no path at all.
    const HttpResponse none = post(QStringLiteral("/api/favorites/remove"), {{"paths", QJsonArray{1, " "}}}, user_);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(bodyObject(none).value(QStringLiteral("error")), QStringLiteral("path_required"));

    // The number is skipped and the padded path still matches the favorite, so removed is 1
    // although two entries were sent.
    const HttpResponse removed =
        post(QStringLiteral("/api/favorites/remove"), {{"paths", QJsonArray{2, " /home/fav.txt "}}}, user_);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(bodyObject(removed).value(QStringLiteral("removed")), 1);
    EXPECT_TRUE(bodyObject(get(QStringLiteral("/api/favorites"), user_)).value(QStringLiteral("items")).toArray().isEmpty());
}

} // namespace
