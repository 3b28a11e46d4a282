// The real kova-service over loopback where the storage tree was touched behind its back or a
// change of it was cut short: a mark removed by hand, a root gone, a move killed between its
// copy and its switch, a replacing upload killed before its swap. What it serves and answers
// stays true, and the next start finishes or undoes what was cut short.
#include "router_service_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

#include "stream_e2e_support.h"
#include "support/file_bytes.h"

using namespace servicetest;

namespace {

const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("maple735");

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class StorageStateHealsE2ETest : public ::testing::Test {
protected:
    void start()
    {
        ASSERT_TRUE(service_.start()) << service_.output().toStdString();
        login();
    }
    void login()
    {
        admin_ = service_.login(kAdmin, kAdminPassword);
        ASSERT_FALSE(admin_.isEmpty());
    }

    QString drivePath(const QString& name) const
    {
        return QFileInfo(service_.dataDir()).absolutePath() + QLatin1Char('/') + name;
    }
    QString root() const { return drivePath(QStringLiteral("kova_storage")); }
    QJsonValue storedRoot() const
    {
        return QJsonDocument::fromJson(readFileBytes(service_.dataDir() + QStringLiteral("/lumo.json")))
            .object()
            .value(QStringLiteral("storageRoot"));
    }

    Reply list(const QString& folder) { return service_.get(QStringLiteral("/api/files/list"), admin_, QStringLiteral("path=") + encoded(folder)); }
    QStringList listed(const QString& folder)
    {
        QStringList names;
        for (const QJsonValue& item : list(folder).json().value(QStringLiteral("items")).toArray())
            names << item.toObject().value(QStringLiteral("name")).toString();
        names.sort();
        return names;
    }
    QByteArray raw(const QString& path)
    {
        return service_.get(QStringLiteral("/api/files/raw"), admin_, QStringLiteral("path=") + encoded(path)).body;
    }
    Reply moveRoot(const QString& to)
    {
        return service_.request("PATCH", QStringLiteral("/api/settings"),
                                compact({{QStringLiteral("storageRoot"), to}, {QStringLiteral("confirmStorageMigrate"), true}}),
                                admin_);
    }
    // The contents of the administrator's trash in `storage`, by the name each item had.
    QMultiMap<QString, QByteArray> trash(const QString& storage = QString())
    {
        QMultiMap<QString, QByteArray> items;
        for (const QJsonValue& value : service_.get(QStringLiteral("/api/trash"), admin_).json().value(QStringLiteral("items")).toArray()) {
            const QJsonObject item = value.toObject();
            items.insert(item.value(QStringLiteral("name")).toString(),
                         readFileBytes((storage.isEmpty() ? root() : storage) + QStringLiteral("/.trash/admin/")
                                       + item.value(QStringLiteral("id")).toString()));
        }
        return items;
    }

    ServiceRun service_;
    QString admin_;
};

// The mark removed by hand, or the whole trash with it: the tree is still the household's, so
// it is marked again at once with a WARN and never refused.
TEST_F(StorageStateHealsE2ETest, AMarkRemovedUnderTheRunningServiceIsMadeAgainAndFilesStayServed)
{
    start();
    ASSERT_TRUE(writeFileBytes(root() + QStringLiteral("/public/kept.txt"), "the household's"));
    const QString mark = root() + QStringLiteral("/.trash/.kova-storage");
    const struct {
        const char* name;
        std::function<bool()> remove;
    } cases[] = {
        {"the mark", [&] { return QFile::remove(mark); }},
        {"the trash folder", [&] { return QDir(root() + QStringLiteral("/.trash")).removeRecursively(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(list(QStringLiteral("/public")).status, 200);
        ASSERT_TRUE(c.remove());
        ASSERT_FALSE(QFileInfo::exists(mark));
        // Past the moment a mark once seen is trusted, and within a second.
        QTest::qWait(600);
        const Reply listing = list(QStringLiteral("/public"));
        EXPECT_EQ(listing.status, 200) << listing.body.toStdString();
        EXPECT_EQ(listed(QStringLiteral("/public")), QStringList{QStringLiteral("kept.txt")});
        EXPECT_TRUE(QFileInfo(mark).isFile());
        EXPECT_TRUE(service_.output().contains(QStringLiteral("[WARN] Storage root %1 lost its mark").arg(root()).toUtf8()));
        // Saving the same root again answers what holds: unchanged, and served.
        const Reply same = moveRoot(root());
        EXPECT_EQ(same.status, 200) << same.body.toStdString();
        EXPECT_FALSE(service_.get(QStringLiteral("/api/health")).json().contains(QStringLiteral("storage")));
    }
    EXPECT_FALSE(service_.output().contains("[ERROR] Storage root"));
    // Deleting works with the trash made anew.
    EXPECT_EQ(service_.post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), QStringLiteral("/public/kept.txt")}}, admin_).status,
              200);
}

// The disk gone: an empty folder in its place, or no folder at all. Neither saving the same
// root nor moving away answers as if anything was done; the configuration stays, no new root
// is made, and the tree is served again once it is back.
TEST_F(StorageStateHealsE2ETest, WhileTheRootIsMissingSavingItOrMovingAwayIsRefused)
{
    start();
    ASSERT_TRUE(writeFileBytes(root() + QStringLiteral("/public/kept.txt"), "the household's"));
    ASSERT_EQ(list(QStringLiteral("/public")).status, 200);
    const QString away = drivePath(QStringLiteral("unmounted"));
    const QString target = drivePath(QStringLiteral("nas"));
    for (const bool emptyFolder : {true, false}) {
        SCOPED_TRACE(emptyFolder ? "an empty folder in its place" : "nothing in its place");
        ASSERT_TRUE(QDir().rename(root(), away));
        if (emptyFolder) {
            ASSERT_TRUE(QDir().mkpath(root()));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return list(QStringLiteral("/public")).text("error") == QLatin1String("storage_missing"); },
                                    10000));
        for (const QString& requested : {root(), target}) {
            SCOPED_TRACE(requested.toStdString());
            const Reply reply = moveRoot(requested);
            EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
            EXPECT_EQ(reply.text("error"), QStringLiteral("storage_missing"));
            EXPECT_EQ(reply.json().value(QStringLiteral("storageMigrate")).toObject().value(QStringLiteral("status")).toString(),
                      QStringLiteral("failed"));
        }
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_EQ(storedRoot().toString(), QString()); // the default root, as before
        EXPECT_EQ(list(QStringLiteral("/public")).text("error"), QStringLiteral("storage_missing"));

        // The disk back (mounted over whatever requests made in the moment its mark was still
        // trusted).
        ASSERT_TRUE(QDir(root()).removeRecursively());
        ASSERT_TRUE(QDir().rename(away, root()));
        EXPECT_EQ(listed(QStringLiteral("/public")), QStringList{QStringLiteral("kept.txt")});
    }
    // With the root back a move copies it whole.
    const Reply moved = moveRoot(target);
    EXPECT_EQ(moved.status, 200) << moved.body.toStdString();
    EXPECT_EQ(raw(QStringLiteral("/public/kept.txt")), QByteArray("the household's"));
}

// Killed while the new folder's own entries were set aside, or between the whole copy and the
// switch: the next start removes the partial copy and gives the new folder back what it held,
// with an INFO line, and the old root serves on.
TEST_F(StorageStateHealsE2ETest, AMoveKilledBeforeItsSwitchIsUndoneAtTheNextStart)
{
    const QString target = drivePath(QStringLiteral("nas"));
    ASSERT_TRUE(writeFileBytes(target + QStringLiteral("/public/was-here.txt"), "the new folder's own"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(writeFileBytes(root() + QStringLiteral("/public/docs/%1.txt").arg(i), QByteArray::number(i)));
    for (const char* point : {"storage-root-set-aside", "storage-root-copied"}) {
        SCOPED_TRACE(point);
        qputenv("KOVA_CRASH_AT", point);
        const bool started = service_.start();
        qunsetenv("KOVA_CRASH_AT");
        ASSERT_TRUE(started) << service_.output().toStdString();
        login();
        const Reply reply = moveRoot(target);
        EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.running(); }, 15000));

        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        login();
        EXPECT_TRUE(service_.output().contains(
            QStringLiteral("[INFO] Storage move from %1 to %2 was cut short; undone").arg(root(), target).toUtf8()))
            << service_.output().toStdString();
        EXPECT_EQ(entriesOf(target), QStringList{QStringLiteral("public")});
        EXPECT_EQ(entriesOf(target + QStringLiteral("/public")), QStringList{QStringLiteral("was-here.txt")});
        EXPECT_EQ(readFileBytes(target + QStringLiteral("/public/was-here.txt")), QByteArray("the new folder's own"));
        EXPECT_EQ(storedRoot().toString(), QString()); // the default root, as before
        EXPECT_EQ(listed(QStringLiteral("/public/docs")).size(), 20);
        EXPECT_FALSE(QFileInfo::exists(service_.dataDir() + QStringLiteral("/storage-move.json")));
        service_.stop();
    }
    // Done whole afterwards, the new folder's own set aside as before.
    ASSERT_TRUE(service_.restartAsIs());
    login();
    const Reply moved = moveRoot(target);
    EXPECT_EQ(moved.status, 200) << moved.body.toStdString();
    EXPECT_EQ(listed(QStringLiteral("/public/docs")).size(), 20);
}

// A replacement arrives whole under a hidden name; the page then moves the present file into
// the trash and renames the new one. Killed before that swap, the next start finishes it; what
// the page finished, or an upload that named nothing to replace, is left as it is.
TEST_F(StorageStateHealsE2ETest, AReplacingUploadKilledBeforeItsSwapIsFinishedAtTheNextStart)
{
    start();
    const QString arriving = QStringLiteral("/home/.kova-replacing-k1");
    const auto uploadReplacing = [&](bool streamed, const QByteArray& bytes) {
        if (streamed) {
            const QString path = QStringLiteral("/api/files/upload?path=%1&replaces=%2")
                                     .arg(encoded(arriving), encoded(QStringLiteral("/home/report.txt")));
            return streamtest::streamPost(service_.port(), path, QString(), admin_, bytes).status;
        }
        return service_.request("POST", QStringLiteral("/api/files/upload"),
                                compact({{QStringLiteral("path"), arriving},
                                         {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}}),
                                admin_, QStringLiteral("replaces=") + encoded(QStringLiteral("/home/report.txt")))
            .status;
    };
    const auto put = [&](const QString& path, const QByteArray& bytes) {
        return service_.request("POST", QStringLiteral("/api/files/upload"),
                                compact({{QStringLiteral("path"), path},
                                         {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}}),
                                admin_)
            .status;
    };
    const auto deleteReport = [&] {
        return service_.post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), QStringLiteral("/home/report.txt")}}, admin_).status;
    };
    const struct {
        const char* name;
        bool streamed;
        bool deletedBefore; // the page moved the present file into the trash before the kill
    } cases[] = {
        {"streamed, killed before the delete", true, false},
        {"streamed, killed between the delete and the rename", true, true},
        {"buffered, killed before the delete", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(put(QStringLiteral("/home/report.txt"), "old report"), 200);
        ASSERT_EQ(uploadReplacing(c.streamed, "new report"), 200);
        if (c.deletedBefore) {
            ASSERT_EQ(deleteReport(), 200);
        }
        service_.kill();
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        login();
        EXPECT_EQ(listed(QStringLiteral("/home")), QStringList{QStringLiteral("report.txt")});
        EXPECT_EQ(raw(QStringLiteral("/home/report.txt")), QByteArray("new report"));
        EXPECT_EQ(trash().values(QStringLiteral("report.txt")), QList<QByteArray>{QByteArray("old report")});
        EXPECT_TRUE(service_.output().contains(
            QStringLiteral("[INFO] Finished replacing %1/homes/admin/report.txt").arg(root()).toUtf8()))
            << service_.output().toStdString();
        ASSERT_EQ(service_.post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), QStringLiteral("/home/report.txt")}}, admin_).status, 200);
        const QJsonArray items = service_.get(QStringLiteral("/api/trash"), admin_).json().value(QStringLiteral("items")).toArray();
        QJsonArray ids;
        for (const QJsonValue& item : items)
            ids.append(item.toObject().value(QStringLiteral("id")));
        ASSERT_EQ(service_.post(QStringLiteral("/api/trash/purge"), {{QStringLiteral("ids"), ids}}, admin_).status, 200);
    }

    // The page finished its swap: the start has nothing to do. A hidden file uploaded without
    // naming what it replaces is a member's own.
    ASSERT_EQ(put(QStringLiteral("/home/report.txt"), "old report"), 200);
    ASSERT_EQ(uploadReplacing(true, "new report"), 200);
    ASSERT_EQ(deleteReport(), 200);
    ASSERT_EQ(service_.post(QStringLiteral("/api/files/rename"),
                            {{QStringLiteral("from"), arriving}, {QStringLiteral("to"), QStringLiteral("/home/report.txt")}}, admin_)
                  .status,
              200);
    ASSERT_EQ(put(QStringLiteral("/home/.kova-replacing-mine"), "my own"), 200);
    service_.kill();
    ASSERT_TRUE(service_.restartAsIs());
    login();
    EXPECT_EQ(listed(QStringLiteral("/home")), (QStringList{QStringLiteral(".kova-replacing-mine"), QStringLiteral("report.txt")}));
    EXPECT_EQ(raw(QStringLiteral("/home/report.txt")), QByteArray("new report"));
    EXPECT_EQ(raw(QStringLiteral("/home/.kova-replacing-mine")), QByteArray("my own"));
    EXPECT_EQ(trash().values(QStringLiteral("report.txt")), QList<QByteArray>{QByteArray("old report")});
}

// A replacing upload left before its swap follows the tree when the root moves: the start finishes
// the swap in the root in use, and the hidden file never stays.
TEST_F(StorageStateHealsE2ETest, AReplacingUploadCutShortIsFinishedInTheRootItMovedTo)
{
    start();
    const QString target = drivePath(QStringLiteral("nas"));
    ASSERT_EQ(service_.request("POST", QStringLiteral("/api/files/upload"),
                               compact({{QStringLiteral("path"), QStringLiteral("/home/report.txt")},
                                        {QStringLiteral("contentBase64"), QString::fromLatin1(QByteArray("old").toBase64())}}),
                               admin_)
                  .status,
              200);
    const QString path = QStringLiteral("/api/files/upload?path=%1&replaces=%2")
                             .arg(encoded(QStringLiteral("/home/.kova-replacing-k1")), encoded(QStringLiteral("/home/report.txt")));
    ASSERT_EQ(streamtest::streamPost(service_.port(), path, QString(), admin_, "new").status, 200);
    const Reply moved = moveRoot(target);
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    service_.kill();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        login();
        EXPECT_EQ(listed(QStringLiteral("/home")), QStringList{QStringLiteral("report.txt")});
        EXPECT_EQ(raw(QStringLiteral("/home/report.txt")), QByteArray("new"));
        EXPECT_EQ(trash(target).values(QStringLiteral("report.txt")), QList<QByteArray>{QByteArray("old")});
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/homes/admin/.kova-replacing-k1")));
        service_.stop();
    }
}

// The undo of a move killed after its copy is itself killed after it removed the copy and after
// each entry it gave back: every later start goes on from there, and no entry the new folder
// held is ever taken for the copy.
TEST_F(StorageStateHealsE2ETest, AnUndoCutShortAfterEachGiveBackLosesNothingTheNewFolderHeld)
{
    const QString target = drivePath(QStringLiteral("nas"));
    // Names the old root holds too: a second removal of the copy would take them.
    const QMap<QString, QByteArray> own{{QStringLiteral("media/film.txt"), "the new folder's film"},
                                        {QStringLiteral("public/was-here.txt"), "the new folder's own"},
                                        {QStringLiteral("homes/admin/kept.txt"), "kept"}};
    for (auto it = own.begin(); it != own.end(); ++it)
        ASSERT_TRUE(writeFileBytes(target + QLatin1Char('/') + it.key(), it.value()));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(writeFileBytes(root() + QStringLiteral("/public/docs/%1.txt").arg(i), QByteArray::number(i)));
    qputenv("KOVA_CRASH_AT", "storage-root-copied");
    const bool started = service_.start();
    ASSERT_TRUE(started) << service_.output().toStdString();
    login();
    EXPECT_EQ(moveRoot(target).status, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service_.running(); }, 15000));

    // What the new folder held is somewhere: back in place or still set aside, whole.
    const auto ownEntriesKept = [&] {
        for (auto it = own.begin(); it != own.end(); ++it) {
            QStringList places{target + QLatin1Char('/') + it.key()};
            for (const QString& aside : QDir(target).entryList({QStringLiteral(".kova-before-move-*")}, QDir::Dirs | QDir::Hidden))
                places << target + QLatin1Char('/') + aside + QLatin1Char('/') + it.key();
            bool found = false;
            for (const QString& place : places)
                found = found || readFileBytes(place) == it.value();
            EXPECT_TRUE(found) << it.key().toStdString();
        }
    };
    int kills = 0;
    for (const char* point : {"storage-root-copy-removed", "storage-root-given-back"}) {
        qputenv("KOVA_CRASH_AT", point);
        while (kills < 10 && !service_.restartAsIs()) {
            ++kills;
            ownEntriesKept();
            if (QByteArray(point) == "storage-root-copy-removed")
                break;
        }
    }
    qunsetenv("KOVA_CRASH_AT");
    EXPECT_EQ(kills, 4); // the copy removed, then each of three entries given back
    if (!service_.running()) {
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    }
    login();
    EXPECT_EQ(entriesOf(target), (QStringList{QStringLiteral("homes"), QStringLiteral("media"), QStringLiteral("public")}));
    for (auto it = own.begin(); it != own.end(); ++it)
        EXPECT_EQ(readFileBytes(target + QLatin1Char('/') + it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(entriesOf(target + QStringLiteral("/public")), QStringList{QStringLiteral("was-here.txt")});
    EXPECT_EQ(listed(QStringLiteral("/public/docs")).size(), 5);
    EXPECT_FALSE(QFileInfo::exists(service_.dataDir() + QStringLiteral("/storage-move.json")));
}

// Records the start replays that name what the service could never have recorded there: each
// is kept aside with a WARN, nothing it names changes, and the service starts.
TEST_F(StorageStateHealsE2ETest, RecordsNamingWhatTheyCouldNeverHaveRecordedAreKeptAside)
{
    start();
    ASSERT_EQ(service_.request("POST", QStringLiteral("/api/users"),
                               compact({{QStringLiteral("username"), QStringLiteral("bob")},
                                        {QStringLiteral("password"), QStringLiteral("bobs-pass-1")}}),
                               admin_)
                  .status,
              200);
    service_.stop();
    const QString data = service_.dataDir();
    const QString outside = drivePath(QStringLiteral("outside"));
    const QString bobs = root() + QStringLiteral("/homes/bob");
    const QString hexId = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Everything a hostile record could reach, with its bytes as they must stay.
    const QMap<QString, QByteArray> kept{
        {bobs + QStringLiteral("/letter.txt"), "bob's letter"},
        {bobs + QStringLiteral("/.kova-replacing-x"), "bob's hidden file"},
        {root() + QStringLiteral("/homes/admin/report.txt"), "admin's report"},
        {root() + QStringLiteral("/public/notice.txt"), "a public notice"},
        {outside + QStringLiteral("/.kova-replacing-y"), "an outside file"},
        {outside + QStringLiteral("/homes/note.txt"), "an outside folder's file"},
        {outside + QStringLiteral("/.x.") + hexId + QStringLiteral(".upload"), "outside, named like a temporary"},
        {data + QStringLiteral("/.users.json.") + hexId + QStringLiteral(".upload"), "the data directory's"},
    };
    for (auto it = kept.begin(); it != kept.end(); ++it)
        ASSERT_TRUE(writeFileBytes(it.key(), it.value()));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/homes/note.txt"), root() + QStringLiteral("/public/.kova-replacing-link")));
    const QByteArray users = readFileBytes(data + QStringLiteral("/users.json"));
    ASSERT_FALSE(users.isEmpty());

    const auto sha1 = [](const QString& text) {
        return QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(text), QCryptographicHash::Sha1).toHex());
    };
    const auto replacing = [&](const QString& path, const QString& target, const QString& user) {
        return std::make_pair(data + QStringLiteral("/temporaries/replacing/") + sha1(path),
                              compact({{QStringLiteral("path"), path}, {QStringLiteral("target"), target}, {QStringLiteral("user"), user}}));
    };
    const auto temporary = [&](const QString& path) {
        return std::make_pair(data + QStringLiteral("/temporaries/") + sha1(path), QFile::encodeName(path));
    };
    const auto move = [&](const QString& newRoot, const QString& setAside, const QStringList& entries) {
        return std::make_pair(data + QStringLiteral("/storage-move.json"),
                              compact({{QStringLiteral("oldRoot"), root()},
                                       {QStringLiteral("newRoot"), newRoot},
                                       {QStringLiteral("madeFolder"), QString()},
                                       {QStringLiteral("setAside"), setAside},
                                       {QStringLiteral("copying"), true},
                                       {QStringLiteral("entries"), QJsonArray::fromStringList(entries)}}));
    };
    const struct {
        const char* name;
        std::pair<QString, QByteArray> record;
    } cases[] = {
        {"a replacing note in another member's home",
         replacing(QStringLiteral("homes/bob/.kova-replacing-x"), QStringLiteral("homes/bob/letter.txt"), kAdmin)},
        {"a replacing note through ..",
         replacing(QStringLiteral("homes/admin/../bob/.kova-replacing-x"), QStringLiteral("homes/admin/../bob/letter.txt"),
                   kAdmin)},
        {"a replacing note from outside the root",
         replacing(outside + QStringLiteral("/.kova-replacing-y"), QStringLiteral("homes/admin/report.txt"), kAdmin)},
        {"a replacing note onto the data directory",
         replacing(outside + QStringLiteral("/.kova-replacing-y"), data + QStringLiteral("/users.json"), kAdmin)},
        {"a replacing note whose upload is a link",
         replacing(QStringLiteral("public/.kova-replacing-link"), QStringLiteral("public/notice.txt"), kAdmin)},
        {"a replacing note of no replacing upload",
         replacing(QStringLiteral("homes/admin/report.txt"), QStringLiteral("homes/admin/other.txt"), kAdmin)},
        {"a temporary outside the root", temporary(outside + QStringLiteral("/.x.") + hexId + QStringLiteral(".upload"))},
        {"a temporary in the data directory",
         temporary(data + QStringLiteral("/.users.json.") + hexId + QStringLiteral(".upload"))},
        {"a temporary through ..",
         temporary(root() + QStringLiteral("/homes/../../outside/.x.") + hexId + QStringLiteral(".upload"))},
        {"a move into another member's home", move(bobs, QString(), {QStringLiteral("letter.txt")})},
        {"a move into the data directory", move(data, QString(), {QStringLiteral("users.json")})},
        {"a move through ..", move(outside + QStringLiteral("/../outside"), QString(), {QStringLiteral("homes")})},
        {"a move giving back from outside its new root", move(drivePath(QStringLiteral("nas")), outside, {})},
        {"a move listing a path as an entry", move(outside, QString(), {QStringLiteral("../kova_storage/homes")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileBytes(c.record.first, c.record.second));
        ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            EXPECT_EQ(readFileBytes(it.key()), it.value()) << it.key().toStdString();
        EXPECT_EQ(readFileBytes(data + QStringLiteral("/users.json")), users);
        EXPECT_FALSE(QFileInfo::exists(c.record.first));
        EXPECT_TRUE(service_.output().contains(QStringLiteral("[WARN] Not acting on %1").arg(c.record.first).toUtf8()))
            << service_.output().toStdString();
        login();
        EXPECT_EQ(listed(QStringLiteral("/home")), QStringList{QStringLiteral("report.txt")});
        service_.stop();
    }
    EXPECT_EQ(QDir(data + QStringLiteral("/kept-aside")).entryList(QDir::Files).size(), int(std::size(cases)));
}

// A move record that passes for one of ours undoes only what its copy could have made: the
// names the old root holds, never another the record lists.
TEST_F(StorageStateHealsE2ETest, AnUndoRemovesOnlyWhatTheOldRootHolds)
{
    start();
    service_.stop();
    const QString newRoot = drivePath(QStringLiteral("outside"));
    ASSERT_TRUE(writeFileBytes(newRoot + QStringLiteral("/secret.txt"), "not ours"));
    ASSERT_TRUE(writeFileBytes(newRoot + QStringLiteral("/homes/admin/copied.txt"), "a partial copy"));
    const QString record = service_.dataDir() + QStringLiteral("/storage-move.json");
    ASSERT_TRUE(writeFileBytes(record, compact({{QStringLiteral("oldRoot"), root()},
                                                {QStringLiteral("newRoot"), newRoot},
                                                {QStringLiteral("madeFolder"), QString()},
                                                {QStringLiteral("setAside"), QString()},
                                                {QStringLiteral("copying"), true},
                                                {QStringLiteral("entries"), QJsonArray{"secret.txt", "homes"}}})));
    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    EXPECT_EQ(readFileOrMissing(newRoot + QStringLiteral("/secret.txt")), QByteArray("not ours"));
    EXPECT_FALSE(QFileInfo::exists(newRoot + QStringLiteral("/homes")));
    EXPECT_FALSE(QFileInfo::exists(record));
}

// A replacing upload must stand beside the file it names, which is a file or nothing.
TEST_F(StorageStateHealsE2ETest, AReplacingUploadNamesAFileInItsOwnFolder)
{
    start();
    ASSERT_EQ(service_.post(QStringLiteral("/api/files/mkdir"), {{QStringLiteral("path"), QStringLiteral("/home/folder")}}, admin_).status, 200);
    for (const QString& replaces : {QStringLiteral("/public/report.txt"), QStringLiteral("/home/folder")}) {
        SCOPED_TRACE(replaces.toStdString());
        const QString path = QStringLiteral("/api/files/upload?path=%1&replaces=%2")
                                 .arg(encoded(QStringLiteral("/home/.kova-replacing-x")), encoded(replaces));
        const httptest::Reply reply = streamtest::streamPost(service_.port(), path, QString(), admin_, "new");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(streamtest::jsonOf(reply).value(QStringLiteral("error")).toString(), QStringLiteral("invalid_path"));
    }
    EXPECT_EQ(listed(QStringLiteral("/home")), QStringList{QStringLiteral("folder")});
}

} // namespace
