// Index files: round trips, old versions, missing keys, damaged files and the sweep.
#include "photo_engine_support.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

#include "server/photos/photo_classifier.h"

#include <QJsonDocument>

namespace {

// Checks how photo index files are written, read, loaded together and swept. Handmade JSON lets a
// test leave out a key, claim an earlier clustering version or cut a file short. Three tests call
// the reader or writer directly; the last drives the engine, where loadIndexes must run before
// saveIndexes, because the sweep judges files on disk by the scopes the engine holds. The tests
// rely on one layout: a folder per user with a JSON file per device.
class IndexFiles : public phototest::EngineFixture {
protected:
    static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
    // An empty personIds list leaves the key out altogether, while faces is written even when
    // empty. One helper can so build a record with ids but no boxes, or boxes but no ids.
    static QJsonObject photo(const QString& path, const QJsonArray& personIds, const QJsonArray& faces, bool scanned = true)
    {
        QJsonObject o{{"path", path}, {"sceneId", "pet"}, {"faces", faces}, {"facesScanned", scanned}, {"size", 5}};
        if (!personIds.isEmpty())
            o.insert("personIds", personIds);
        return o;
    }
    static QJsonObject face(const QString& id, double nw) { return {{"id", id}, {"nx", 0.1}, {"ny", 0.1}, {"nw", nw}, {"nh", 0.3}}; }
};

TEST_F(IndexFiles, RoundTripKeepsEveryStoredField)
{
    UserDeviceIndex index;
    index.user = "Alice";
    index.device = "Phone";
    PhotoIndexEntry e;
    e.path = "/backup/Alice/Phone/a.jpg";
    e.owner = "Alice";
    // This size and the modification time do not fit in 32 bits, so any narrowing would show. Both
    // stay below 2^53, up to which a double keeps whole numbers exact.
    e.size = 1234567890123;
    e.mtimeMs = 1700000000123;
    e.takenMs = 99;
    e.sceneId = "beach";
    e.personIds = QStringList{"p1"};
    e.faces = {FaceBox{"p1", 0.25f, 0.5f, 0.125f, 0.25f}};
    e.facesScanned = true;
    index.photos << e;
    PersonCluster p;
    p.id = "p1";
    p.name = "人物 1";
    p.coverPath = e.path;
    p.coverArea = 42.5f;
    p.count = 3;
    p.centroid = {0.6f, 0.8f};
    p.exemplars = {{1, 0}};
    index.people << p;
    writeScopeIndex(index);
    const QByteArray bytes = readFileBytes(photoIndexFile("Alice", "Phone"));
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_EQ(QJsonDocument::fromJson(bytes).object().value("personClusterVersion").toInt(), 6);

    UserDeviceIndex back;
    ASSERT_TRUE(readScopeIndex(photoIndexFile("Alice", "Phone"), &back));
    ASSERT_EQ(back.photos.size(), 1);
    const PhotoIndexEntry& b = back.photos[0];
    EXPECT_EQ(b.path, e.path);
    EXPECT_EQ(b.size, e.size);
    EXPECT_EQ(b.mtimeMs, e.mtimeMs);
    EXPECT_EQ(b.takenMs, 0) << "capture times are not stored here";
    EXPECT_EQ(b.personIds, e.personIds);
    EXPECT_FLOAT_EQ(b.faces[0].nw, 0.125f);
    EXPECT_TRUE(b.facesScanned);
    ASSERT_EQ(back.people.size(), 1);
    EXPECT_EQ(back.people[0].name, p.name);
    EXPECT_EQ(back.people[0].count, 3);
    EXPECT_EQ(back.people[0].centroid, p.centroid);
    EXPECT_EQ(back.people[0].exemplars, p.exemplars);
    EXPECT_FALSE(back.scenes.isEmpty()) << "overviews are rebuilt on load";

    // Without a device name no file may be written, so the user's folder must still hold
    // Phone.json alone.
    UserDeviceIndex nameless;
    nameless.user = "Alice";
    writeScopeIndex(nameless);
    EXPECT_EQ(QDir(photoIndexDir() + "/Alice").entryList(QDir::Files), QStringList{"Phone.json"});
}

TEST_F(IndexFiles, MissingKeysAndDroppedRecords)
{
    // The JSON has no user or device key, so both must come from the path: folder anna, and file
    // name Pixel 7 without its ending.
    const QString path = photoIndexDir() + "/anna/Pixel 7.json";
    writeFileBytes(path, json({{"personClusterVersion", 6},
                               {"photos", QJsonArray{photo("/backup/anna/Pixel 7/a.jpg", {"p1"}, {}),
                                                     photo("/backup/anna/Pixel 7/b.jpg", {}, {face("p1", 0.2), face("p2", 0)}),
                                                     photo("", {}, {})}},
                               {"people", QJsonArray{QJsonObject{{"id", "p1"}, {"count", 2.5}, {"exemplars", QJsonArray{QJsonArray{}, QJsonArray{1}}}},
                                                     QJsonObject{{"name", "no id"}}}}}));
    UserDeviceIndex index;
    ASSERT_TRUE(readScopeIndex(path, &index));
    EXPECT_EQ(index.user, "anna");
    EXPECT_EQ(index.device, "Pixel 7");
    ASSERT_EQ(index.photos.size(), 2);
    EXPECT_FALSE(index.photos[0].facesScanned) << "person ids without faces are recognised again";
    // This record has no personIds key, so its ids are gathered from its boxes. The p2 box has
    // width 0 and is dropped, which leaves p1.
    EXPECT_EQ(index.photos[1].personIds, QStringList{"p1"});
    EXPECT_EQ(index.photos[1].faces.size(), 1);
    ASSERT_EQ(index.people.size(), 1);
    // 2.5 is not a whole number, so QJsonValue::toInt gives its default of 0 instead of rounding.
    EXPECT_EQ(index.people[0].count, 0);
    EXPECT_EQ(index.people[0].exemplars.size(), 1);

    writeFileBytes(photoIndexDir() + "/anna/list.json", "[1, 2]");
    EXPECT_FALSE(readScopeIndex(photoIndexDir() + "/anna/list.json", &index));
    EXPECT_FALSE(readScopeIndex(photoIndexDir() + "/anna/none.json", &index));
}

TEST_F(IndexFiles, OlderClusteringLosesPeopleAndCrops)
{
    const QString crop = faceThumbFile("bob", "cam", "p1");
    writeFileBytes(crop, "jpeg");
    writeFileBytes(photoIndexDir() + "/bob/cam/faces/keep.png", "png");
    // The null value stands for a file with no version key, which must be treated like version 5.
    for (const QJsonValue& version : {QJsonValue(5), QJsonValue()}) {
        QJsonObject root{{"user", "bob"}, {"device", "cam"},
                         {"photos", QJsonArray{photo("/backup/bob/cam/a.jpg", {"p1"}, {face("p1", 0.2)})}},
                         {"people", QJsonArray{QJsonObject{{"id", "p1"}}}}};
        if (!version.isNull())
            root.insert("personClusterVersion", version);
        writeFileBytes(photoIndexFile("bob", "cam"), json(root));
        UserDeviceIndex index;
        ASSERT_TRUE(readScopeIndex(photoIndexFile("bob", "cam"), &index));
        // The photo and its scene survive, and only the results of face grouping are cleared.
        // facesScanned turns false although the file says true, so the photo is open to a new face
        // scan.
        ASSERT_EQ(index.photos.size(), 1);
        EXPECT_EQ(index.photos[0].sceneId, "pet");
        EXPECT_TRUE(index.photos[0].personIds.isEmpty());
        EXPECT_TRUE(index.photos[0].faces.isEmpty());
        EXPECT_FALSE(index.photos[0].facesScanned);
        EXPECT_TRUE(index.people.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(crop));
    }
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/bob/cam/faces/keep.png"));
}

TEST_F(IndexFiles, LoadSkipsOtherCachesAndKeepsDamagedFilesAside)
{
    // The content is a valid index for eve/pad, so only the file's name or place can be the reason
    // to skip it. If it were loaded, the pad overview below would count 1 photo.
    const QByteArray scopeShaped = json({{"user", "eve"}, {"device", "pad"}, {"personClusterVersion", 6},
                                         {"photos", QJsonArray{photo("/backup/eve/pad/a.jpg", {}, {})}}});
    writeFileBytes(photoIndexDir() + "/capture.json", scopeShaped);
    writeFileBytes(photoIndexDir() + "/file-list-versions.json", "{}");
    writeFileBytes(photoIndexDir() + "/eve/broken.json", "{\"user\": ");
    UserDeviceIndex good;
    good.user = "eve";
    good.device = "phone";
    PhotoIndexEntry e;
    e.path = "/backup/eve/phone/a.jpg";
    e.sceneId = "food";
    good.photos << e;
    writeScopeIndex(good);

    LogCapture log;
    engine().loadIndexes();
    EXPECT_EQ(engine().indexStatus(), "ready");
    EXPECT_EQ(engine().overview("eve", "phone").value("photoCount").toInt(), 1);
    EXPECT_EQ(engine().overview("eve", "pad").value("photoCount").toInt(), 0) << "capture.json is no index";
    EXPECT_FALSE(QFileInfo::exists(photoIndexDir() + "/eve/broken.json"));
    const QStringList aside = QDir(photoIndexDir() + "/eve").entryList({"broken.json.bad-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(log.text().contains("[ERROR] Cannot read " + photoIndexDir() + "/eve/broken.json"));

    // The sweep removes index files of scopes no longer held, and nothing else.
    writeFileBytes(photoIndexDir() + "/gone/old.json", json({{"user", "gone"}, {"device", "old"}}));
    // gone/old.json was written after the load, so the engine holds no such scope and its file
    // counts as left over. eve/phone was loaded and keeps its file.
    engine().saveIndexes();
    EXPECT_FALSE(QFileInfo::exists(photoIndexDir() + "/gone/old.json"));
    EXPECT_TRUE(QFileInfo::exists(photoIndexFile("eve", "phone")));
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/capture.json"));
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/file-list-versions.json"));
    // The set-aside copy must outlive the sweep, or the damaged data would be lost at the next
    // save.
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/eve/" + aside.first()));
}

} // namespace
