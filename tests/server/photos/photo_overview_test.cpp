// Overviews of classification indexes put into the engine as the recognition pass publishes
// them: scenes, people with names, covers and revisions, item lists, and the status answers.
#include "photo_engine_support.h"

using namespace phototest;

namespace {

// The path lies under alice/phone whatever index the photo is put into, the tablet's included.
// Size and time are the same for all photos, so tests tell them apart by name, scene and people.
PhotoIndexEntry photo(const QString& name, const QString& scene, const QStringList& people = {},
                      const QVector<FaceBox>& faces = {})
{
    PhotoIndexEntry e;
    e.path = QStringLiteral("/backup/alice/phone/") + name;
    e.size = 100;
    e.mtimeMs = 1700000000000LL;
    e.sceneId = scene;
    e.personIds = people;
    e.faces = faces;
    return e;
}

PersonCluster person(const QString& id, const QString& name, const QString& cover = QString(), float area = 0)
{
    PersonCluster p;
    p.id = id;
    p.name = name;
    p.coverPath = cover;
    p.coverArea = area;
    return p;
}

// Multiplies by 31 and adds each UTF-16 unit, wrapping at 32 bits: "ab" gives 31 * 97 + 98 = 3105,
// and an empty text gives 0. It is worked out here on its own so that the cover revisions are
// checked against a second calculation.
quint32 qtHash(const QString& text)
{
    quint32 h = 0;
    for (const QChar c : text)
        h = 31 * h + c.unicode();
    return h;
}

// When nothing matches, the result is an empty object whose values read as "" or 0, so a missing
// entry shows up as a failed comparison in the caller.
QJsonObject byId(const QJsonArray& list, const QString& id)
{
    for (const QJsonValue& value : list) {
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    }
    return QJsonObject();
}

class PhotoOverviewTest : public EngineFixture {};

TEST_F(PhotoOverviewTest, FaceKeysOnlyForBoxesOfSomeSize)
{
    // The width is exactly 0.02 and the height is large. One side at the limit is enough to leave
    // the face keys out.
    FaceBox box{QStringLiteral("p1"), 0.1f, 0.2f, 0.02f, 0.5f};
    EXPECT_FALSE(fileItemJsonWithFace(photo(QStringLiteral("a.jpg"), QString()), &box).contains(QStringLiteral("fx")));
    // Both sides are now just above the limit, so the keys appear.
    box.nw = 0.021f;
    box.nh = 0.021f;
    const QJsonObject item = fileItemJsonWithFace(photo(QStringLiteral("a.jpg"), QString()), &box);
    // The box holds floats and JSON holds doubles, so 0.1f doesn't come back as exactly 0.1 and
    // the comparison needs a tolerance.
    EXPECT_NEAR(item.value(QStringLiteral("fx")).toDouble(), 0.1, 1e-6);
    EXPECT_NEAR(item.value(QStringLiteral("fh")).toDouble(), 0.021, 1e-6);
    EXPECT_EQ(item.value(QStringLiteral("suffix")).toString(), QStringLiteral("jpg"));
}

TEST_F(PhotoOverviewTest, ScenesAndPeopleOfOneIndex)
{
    UserDeviceIndex index;
    index.user = QStringLiteral("alice");
    index.device = QStringLiteral("phone");
    QVector<PhotoIndexEntry> photos;
    for (int i = 0; i < 12; ++i)
        photos << photo(QStringLiteral("big%1.jpg").arg(i), QStringLiteral("beach"), {QStringLiteral("pBig")},
                        {FaceBox{QStringLiteral("pBig"), 0.1f, 0.1f, 0.3f, 0.3f}});
    // These five have no scene and are counted under "other" below.
    for (int i = 0; i < 5; ++i)
        photos << photo(QStringLiteral("small%1.jpg").arg(i), QString(), {QStringLiteral("pSmall")});
    for (int i = 0; i < 8; ++i)
        photos << photo(QStringLiteral("named%1.jpg").arg(i), QStringLiteral("food"), {QStringLiteral("pNamed")});
    index.photos = photos;
    // Each person covers one case: a cover among the person's own photos, a cover path that none
    // of them has, no cover at all, and a person no photo refers to. The areas 230.7, 0.5 and 1.0
    // lie above, below and exactly on the limit used for the revisions.
    index.people = {person(QStringLiteral("pBig"), QString(), QStringLiteral("/backup/alice/phone/big3.jpg"), 230.7f),
                    person(QStringLiteral("pNamed"), QStringLiteral("Grandma"), QStringLiteral("/elsewhere.jpg"), 0.5f),
                    person(QStringLiteral("pSmall"), QString(), QString(), 1.0f),
                    person(QStringLiteral("pNobody"), QStringLiteral("Unseen"))};
    engine().publishIndex(index);

    const QJsonObject status = engine().overview(QStringLiteral("alice"), QStringLiteral("phone"));
    // 12 on the beach, 5 without a scene and 8 of food make 25.
    EXPECT_EQ(status.value(QStringLiteral("photoCount")).toInt(), 25);
    EXPECT_EQ(status.value(QStringLiteral("indexStatus")).toString(), QStringLiteral("idle"));
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(), QStringLiteral("已归类备份图片 25 张"));
    EXPECT_EQ(status.value(QStringLiteral("device")).toString(), QStringLiteral("phone"));
    const QJsonArray scenes = status.value(QStringLiteral("scenes")).toArray();
    ASSERT_EQ(scenes.size(), 3);
    // Without a chosen cover, a scene shows its first photo, here big0.jpg.
    EXPECT_EQ(scenes.at(0).toObject(), (QJsonObject{{"id", "beach"}, {"name", "海滩"}, {"count", 12}, {"coverPath", "/backup/alice/phone/big0.jpg"}}));
    EXPECT_EQ(scenes.at(1).toObject().value(QStringLiteral("id")).toString(), QStringLiteral("food"));
    // Looked up by id, so this line doesn't fix where "other" stands in the list.
    EXPECT_EQ(byId(scenes, QStringLiteral("other")).value(QStringLiteral("name")).toString(), QStringLiteral("其他"));

    const QJsonArray people = status.value(QStringLiteral("people")).toArray();
    ASSERT_EQ(people.size(), 3) << "a person no photo names is left out";
    // Unnamed people are numbered by count; the named one uses no number.
    EXPECT_EQ(byId(people, QStringLiteral("pBig")).value(QStringLiteral("name")).toString(), QStringLiteral("人物 1"));
    // pBig has 12 photos and pSmall has 5, so they get numbers 1 and 2. The named person with 8
    // lies between them and leaves no gap.
    EXPECT_EQ(byId(people, QStringLiteral("pSmall")).value(QStringLiteral("name")).toString(), QStringLiteral("人物 2"));
    EXPECT_EQ(byId(people, QStringLiteral("pNamed")).value(QStringLiteral("name")).toString(), QStringLiteral("Grandma"));
    // Covers: a cover found among the items comes first; one that is not falls back to the first item.
    EXPECT_EQ(byId(people, QStringLiteral("pBig")).value(QStringLiteral("coverPath")).toString(), QStringLiteral("/backup/alice/phone/big3.jpg"));
    EXPECT_EQ(byId(people, QStringLiteral("pNamed")).value(QStringLiteral("coverPath")).toString(), QStringLiteral("/backup/alice/phone/named0.jpg"));
    // Revisions: the path hash with the whole cover area above 1, else with 1.
    EXPECT_EQ(byId(people, QStringLiteral("pBig")).value(QStringLiteral("coverRev")).toInt(),
              int(qtHash(QStringLiteral("/backup/alice/phone/big3.jpg")) ^ 230u));
    // The revision is made from the stored cover path, not from named0.jpg, which is shown in its
    // place. The area 0.5 counts as 1. The cast to int matches the JSON side, where toInt() gives
    // 0 for a number outside the int range.
    EXPECT_EQ(byId(people, QStringLiteral("pNamed")).value(QStringLiteral("coverRev")).toInt(), int(qtHash(QStringLiteral("/elsewhere.jpg")) ^ 1u));
    // The empty path hashes to 0 and an area of 1.0 is not above 1, so the result is 0 ^ 1 = 1.
    EXPECT_EQ(byId(people, QStringLiteral("pSmall")).value(QStringLiteral("coverRev")).toInt(), 1);

    const QJsonArray bigItems = engine().sceneItems(QStringLiteral("person"), QStringLiteral("pBig"), QStringLiteral("alice"),
                                                    QStringLiteral("phone")).value(QStringLiteral("items")).toArray();
    ASSERT_EQ(bigItems.size(), 12);
    // The cover photo moves to the front of the person's items, ahead of big0.jpg.
    EXPECT_EQ(bigItems.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("big3.jpg"));
    // The box is 0.3 by 0.3, well over the size limit, so the item carries its face keys.
    EXPECT_TRUE(bigItems.at(0).toObject().contains(QStringLiteral("fw")));
    // An empty device asks for all of the user's devices. Here that is one index, with five photos
    // lacking a scene.
    EXPECT_EQ(engine().sceneItems(QStringLiteral("scene"), QStringLiteral("other"), QStringLiteral("alice"), QString())
                  .value(QStringLiteral("items")).toArray().size(), 5);
    // "Scene" is not "scene": it reads the person lists.
    EXPECT_EQ(engine().sceneItems(QStringLiteral("Scene"), QStringLiteral("pSmall"), QStringLiteral("alice"), QStringLiteral("phone"))
                  .value(QStringLiteral("items")).toArray().size(), 5);
    // A scene without photos is a normal answer with an empty list, not an error. Comparing the
    // whole object also rules out extra keys.
    EXPECT_EQ(engine().sceneItems(QStringLiteral("scene"), QStringLiteral("night"), QStringLiteral("alice"), QStringLiteral("phone")),
              (QJsonObject{{"ok", true}, {"items", QJsonArray()}}));
}

TEST_F(PhotoOverviewTest, DevicesOfOneUserAddUp)
{
    UserDeviceIndex phone;
    // Published as "Alice" and asked for as "alice" below, so the lookup must ignore letter case.
    phone.user = QStringLiteral("Alice");
    phone.device = QStringLiteral("phone");
    phone.photos = {photo(QStringLiteral("a.jpg"), QStringLiteral("pet"), {QStringLiteral("p1")}),
                    photo(QStringLiteral("b.jpg"), QStringLiteral("pet"))};
    // The copy keeps the user; the device and photos are then replaced. Neither index lists any
    // people, so p1 is known only from the photos that name it.
    UserDeviceIndex tablet = phone;
    tablet.device = QStringLiteral("tablet");
    tablet.photos = {photo(QStringLiteral("c.jpg"), QStringLiteral("pet"), {QStringLiteral("p1")})};
    engine().publishIndex(phone);
    engine().publishIndex(tablet);

    const QJsonObject both = engine().overview(QStringLiteral("alice"), QString());
    EXPECT_EQ(both.value(QStringLiteral("photoCount")).toInt(), 3);
    EXPECT_EQ(both.value(QStringLiteral("total")).toInt(), 3);
    EXPECT_EQ(both.value(QStringLiteral("message")).toString(), QStringLiteral("已归类备份图片 3 张"));
    const QJsonArray scenes = both.value(QStringLiteral("scenes")).toArray();
    ASSERT_EQ(scenes.size(), 1);
    EXPECT_EQ(scenes.at(0).toObject().value(QStringLiteral("count")).toInt(), 3);
    // Both devices use the id p1, yet it counts once for each of them.
    EXPECT_EQ(both.value(QStringLiteral("people")).toArray().size(), 2) << "people are not merged across devices";
    EXPECT_FALSE(both.contains(QStringLiteral("device")));
    EXPECT_EQ(engine().sceneItems(QStringLiteral("scene"), QStringLiteral("pet"), QStringLiteral("alice"), QString())
                  .value(QStringLiteral("items")).toArray().size(), 3);

    // No index for the device, or for the user.
    const QJsonObject none = engine().overview(QStringLiteral("bob"), QStringLiteral("phone"));
    // The whole object is compared, so an unknown scope must give zero counts and empty arrays,
    // and no device key. The status is still "idle" because no pass has run so far in this test.
    EXPECT_EQ(none, (QJsonObject{{"ok", true}, {"photoCount", 0}, {"indexedCount", 0}, {"total", 0}, {"scenes", QJsonArray()},
                                 {"people", QJsonArray()}, {"indexStatus", "idle"}, {"message", "已归类备份图片 0 张"}}));
    // Switched off: the pass reports "stopped" with its own line.
    engine().setEnabled(false);
    // The test runs the pass itself, so the new status is in place when the overview is asked for.
    // The status belongs to the engine, so it shows up in the answer for alice/phone though that
    // index was not touched.
    engine().runPass();
    const QJsonObject stopped = engine().overview(QStringLiteral("alice"), QStringLiteral("phone"));
    EXPECT_EQ(stopped.value(QStringLiteral("indexStatus")).toString(), QStringLiteral("stopped"));
    EXPECT_EQ(stopped.value(QStringLiteral("message")).toString(), QStringLiteral("图片智能归类已停止"));
    // Switched on without models: the pass reports them missing.
    engine().setEnabled(true);
    engine().runPass();
    EXPECT_EQ(engine().indexStatus(), QStringLiteral("need_models"));
    // The status line now takes the place of the photo count. The expected text names a failed
    // download, so this check needs a run in which that model can't be fetched.
    EXPECT_EQ(engine().overview(QStringLiteral("alice"), QStringLiteral("tablet")).value(QStringLiteral("message")).toString(),
              QStringLiteral("无法加载模型: download_failed: squeezenet1.1-7.onnx"));
}

} // namespace
