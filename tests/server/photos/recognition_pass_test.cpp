// The recognition pass over generated pictures with the real runtime and test models, in
// process and through the worker program.
#include "photo_engine_support.h"
#include "recognition_support.h"
#include "support/log_capture.h"

#include "server/photos/photo_classifier.h"

#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>

#include <functional>

using namespace recogtest;

namespace {

// Runs whole recognition passes over generated pictures and checks the stored indexes, status
// messages, avatars and log lines that result. RecognitionPass takes its mode from the test
// parameter and sets the environment before the engine fixture starts; the two fixtures built on
// it run in process only. Tests plant pictures and models, call runPass, then mostly read the
// index back from disk. Some act in the middle of a pass through statusChanged, which reaches them
// while runPass is still on the stack.
enum class Mode { InProcess, Isolated };

class RecognitionPass : public phototest::EngineFixture, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        // Cleared in both modes, so a value inherited from the shell cannot decide how inference
        // runs.
        qunsetenv("LUMO_ONNX_WORKER");
        if (GetParam() == Mode::InProcess) {
            qputenv("LUMO_ONNX_INPROCESS", "1");
        } else {
            qunsetenv("LUMO_ONNX_INPROCESS");
            qputenv("KOVA_ONNX_WORKER_PROGRAM", KOVA_BIN_DIR "/kova-service");
        }
        // No test reaches the internet: every source points at a closed loopback port.
        qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9");
        EngineFixture::SetUp();
    }
    void TearDown() override
    {
        // The base fixture is taken down while the mode variables still hold; they are removed
        // afterwards so that the next test does not inherit them.
        EngineFixture::TearDown();
        qunsetenv("LUMO_ONNX_INPROCESS");
        qunsetenv("KOVA_ONNX_WORKER_PROGRAM");
        qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9"); // never the internet
    }

    // Two people: red-checker and blue-checker faces; a food picture; a broken file.
    void plantLibrary()
    {
        const QString scope = scopeFolder();
        savePicture(facePicture({{80, 112, kRedLight, kRedDark}, {240, 112, kBlueLight, kBlueDark}}), scope + "/a.jpg");
        savePicture(facePicture({{80, 112, kRedLight, kRedDark}}), scope + "/b.jpg");
        savePicture(facePicture({}, QColor(230, 60, 60)), scope + "/c.jpg");
        // d.jpg cannot be decoded but still counts as a photo by its name, while notes.txt does
        // not, so the library holds 4 photos.
        writeFileBytes(scope + "/d.jpg", "not a picture");
        writeFileBytes(scope + "/notes.txt", "text");
    }

    // A failed read is recorded as a failure without stopping the test, so callers go on with
    // whatever index they get.
    UserDeviceIndex storedIndex(const QString& user = QStringLiteral("alice"), const QString& device = QStringLiteral("phone"))
    {
        UserDeviceIndex index;
        EXPECT_TRUE(readScopeIndex(photoIndexFile(user, device), &index));
        return index;
    }
    // The added slash makes the whole file name match: b.jpg does not find /ab.jpg. The result is
    // null if nothing matches. It points into index.photos, so the index must outlive it; with a
    // temporary index it is valid only until the end of that statement.
    static const PhotoIndexEntry* entry(const UserDeviceIndex& index, const QString& name)
    {
        for (const PhotoIndexEntry& e : index.photos)
            if (e.path.endsWith(QLatin1Char('/') + name))
                return &e;
        return nullptr;
    }
};

TEST_P(RecognitionPass, ScenesPeopleCoversAndIndexFiles)
{
    installPreferredModels();
    plantLibrary();
    LogCapture log;
    engine().runPass();
    EXPECT_EQ(engine().indexStatus(), "ready");
    EXPECT_EQ(engine().statusMessage(), QStringLiteral("已归类备份图片 4 张"));

    const UserDeviceIndex index = storedIndex();
    ASSERT_EQ(index.photos.size(), 4);
    ASSERT_EQ(index.people.size(), 2);
    const PhotoIndexEntry* both = entry(index, "a.jpg");
    const PhotoIndexEntry* red = entry(index, "b.jpg");
    ASSERT_TRUE(both && red);
    EXPECT_EQ(both->faces.size(), 2);
    EXPECT_EQ(both->personIds.size(), 2);
    ASSERT_EQ(red->personIds.size(), 1);
    EXPECT_TRUE(both->personIds.contains(red->personIds.first())) << "the red face is one person in both photos";
    // The face is 80 pixels wide and centred on x 80 in a picture 320 wide, so its left edge is at
    // 40: nx is 40 / 320 = 0.125 and nw is 80 / 320 = 0.25. The tolerance of 0.03 is about 10
    // pixels.
    EXPECT_NEAR(red->faces.first().nx, 40.0 / 320, 0.03);
    EXPECT_NEAR(red->faces.first().nw, 80.0 / 320, 0.03);
    EXPECT_EQ(entry(index, "c.jpg")->sceneId, "food");
    EXPECT_EQ(entry(index, "c.jpg")->personIds.size(), 0);
    EXPECT_TRUE(entry(index, "c.jpg")->facesScanned);
    // An unreadable picture ends as other and is marked scanned, so it is not left waiting for a
    // face scan.
    EXPECT_EQ(entry(index, "d.jpg")->sceneId, "other");
    EXPECT_TRUE(entry(index, "d.jpg")->facesScanned);

    QStringList names;
    for (const PersonCluster& person : index.people) {
        names << person.name;
        const QImage cover = QImage::fromData(engine().personAvatar("alice", "phone", person.id), "JPEG");
        EXPECT_EQ(cover.size(), QSize(256, 256)) << qPrintable(person.id);
        EXPECT_TRUE(person.id.startsWith('p') && person.id.size() == 33);
    }
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("人物 1"), QStringLiteral("人物 2")}));
    EXPECT_TRUE(log.text().contains("SCRFD loaded"));
    EXPECT_TRUE(log.text().contains("ArcFace MobileFaceNet loaded"));
    EXPECT_TRUE(log.text().contains("Person models: det=scrfd rec=arcface"));
    // Only a.jpg and b.jpg show faces, hence 2 with people. Their 3 faces make 2 clusters, because
    // the red one appears twice.
    EXPECT_TRUE(log.text().contains("Photo classify done: 4 backup photos, 1 albums, 2 with people, 2 clusters, det=scrfd rec=arcface"));

    // A second pass keeps the same people and the covers.
    engine().runPass();
    // red still points into the first index, a separate copy that the second pass does not touch,
    // so the ids before and after can be compared.
    const UserDeviceIndex again = storedIndex();
    EXPECT_EQ(again.people.size(), 2);
    EXPECT_EQ(entry(again, "b.jpg")->personIds, red->personIds);
}

TEST_P(RecognitionPass, FallbackModelsFindTheFixedFace)
{
    installModel(QStringLiteral("scene.onnx"), QStringLiteral("squeezenet1.1-7.onnx"));
    // This model is installed under the detector's usual name but has 3 outputs, so in process the
    // SCRFD load fails and UltraFace takes over.
    installModel(QStringLiteral("three.onnx"), QStringLiteral("buffalo_s/det_500m.onnx"));
    installModel(QStringLiteral("ultraface.onnx"), QStringLiteral("version-RFB-320.onnx"));
    installModel(QStringLiteral("sface.onnx"), QStringLiteral("sface.onnx"));
    savePicture(facePicture({{80, 120, kRedLight, kRedDark}}), scopeFolder() + "/one.jpg");
    LogCapture log;
    engine().runPass();
    EXPECT_EQ(engine().indexStatus(), "ready");
    if (GetParam() == Mode::InProcess) {
        EXPECT_TRUE(log.text().contains("SCRFD load failed: outputs=3"));
        EXPECT_TRUE(log.text().contains("UltraFace fallback loaded"));
        EXPECT_TRUE(log.text().contains("det=ultraface rec=arcface") || log.text().contains("det=ultraface rec=sface"));
    } else {
        // Isolated, any det_500m.onnx is taken; its 3 outputs fail at the first inference.
        EXPECT_TRUE(log.text().contains("SCRFD loaded (isolated det_500m)"));
        EXPECT_TRUE(log.text().contains("SCRFD infer failed"));
    }
}

TEST_P(RecognitionPass, MissingModelsReportNeedModelsAndKeepIndexes)
{
    plantLibrary();
    UserDeviceIndex kept;
    // The tablet scope has an index file but no pictures on disk. A completed pass would remove
    // such a file, so its survival shows that missing models end the pass before the sweep.
    kept.user = "alice";
    kept.device = "tablet";
    PhotoIndexEntry photo;
    photo.path = "/backup/alice/tablet/x.jpg";
    photo.sceneId = "pet";
    kept.photos << photo;
    writeScopeIndex(kept);
    QStringList states;
    QObject::connect(&engine(), &PhotoClassifier::statusChanged, [&] { states << engine().indexStatus(); });
    engine().runPass();
    EXPECT_EQ(states.first(), "preparing");
    EXPECT_EQ(engine().indexStatus(), "need_models");
    EXPECT_EQ(engine().statusMessage(), QStringLiteral("无法加载模型: download_failed: squeezenet1.1-7.onnx"));
    EXPECT_EQ(engine().overview("alice", "tablet").value("photoCount").toInt(), 1);
    EXPECT_TRUE(QFileInfo::exists(photoIndexFile("alice", "tablet")));
}

// People changes, stops and overlapping passes, in process.
class RecognitionPeople : public RecognitionPass {
protected:
    void SetUp() override
    {
        RecognitionPass::SetUp();
        installPreferredModels();
        plantLibrary();
        engine().runPass();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // two stored people.
        ASSERT_EQ(storedIndex().people.size(), 2);
    }
    QString redPerson() { return entry(storedIndex(), "b.jpg")->personIds.value(0); }
    // The action runs inside the emitting call, which lets a test interfere in the middle of
    // runPass. With the engine as context object, the connection ends when the engine is
    // destroyed.
    void onStatus(std::function<void(const QString&)> action)
    {
        QObject::connect(&engine(), &PhotoClassifier::statusChanged, &engine(),
                         [this, action] { action(engine().statusMessage()); });
    }
};

TEST_P(RecognitionPeople, RenameAnswersAndIsStored)
{
    const QString id = redPerson();
    struct Case {
        QString device, id, name;
        QJsonObject answer;
    };
    const QJsonObject invalid{{"ok", false}, {"error", "invalid_name"}};
    const QJsonObject notFound{{"ok", false}, {"error", "not_found"}};
    // Ids and names are trimmed, and a blank one of either kind gives invalid_name. Ids are
    // case-sensitive and belong to a device, yet an empty device still finds the person. The order
    // matters: the sixth case stores Anna and the last replaces it with Oma, the name expected
    // after the restart.
    const QVector<Case> cases = {
        {"phone", id, "   ", invalid},
        {"phone", "  ", "Anna", invalid},
        {"phone", "pmissing", "Anna", notFound},
        {"tablet", id, "Anna", notFound},
        {"phone", id.toUpper(), "Anna", notFound},
        {"phone", " " + id + " ", " Anna ", QJsonObject{{"ok", true}, {"id", id}, {"name", "Anna"}}},
        {"", id, "Oma", QJsonObject{{"ok", true}, {"id", id}, {"name", "Oma"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine().renamePerson("alice", c.device, c.id, c.name), c.answer) << qPrintable(c.id + "|" + c.name);
    restart();
    engine().runPass();
    for (const PersonCluster& person : storedIndex().people) {
        if (person.id == id) {
            EXPECT_EQ(person.name, "Oma");
        }
    }
}

TEST_P(RecognitionPeople, AvatarRefusesMalformedIds)
{
    // An id with a slash or a dot could name some other file, so the answer is empty, as it is for
    // a null id and one of 49 characters.
    for (const QString& bad : {QString(49, 'a'), QStringLiteral("../x"), QStringLiteral("p.jpg"), QStringLiteral("a/b"), QString()})
        EXPECT_TRUE(engine().personAvatar("alice", "phone", bad).isEmpty()) << qPrintable(bad);
    EXPECT_FALSE(engine().personAvatar("alice", "phone", " " + redPerson() + " ").isEmpty());
    EXPECT_TRUE(engine().personAvatar("alice", "tablet", redPerson()).isEmpty());
}

TEST_P(RecognitionPeople, RenameDuringAPassSurvivesIt)
{
    const QString id = redPerson();
    // This text opens the classifying stage; progress lines such as 正在归类 8 / 20 do not share the
    // prefix. The rename therefore lands after the pass has begun, and would be lost if the pass
    // wrote back an older list of people.
    onStatus([&](const QString& message) {
        if (message.startsWith(QStringLiteral("正在归类备份图片")))
            engine().renamePerson("alice", "phone", id, "Anna");
    });
    savePicture(facePicture({{240, 112, kRedLight, kRedDark}}), scopeFolder() + "/new.jpg");
    engine().runPass();
    EXPECT_EQ(engine().indexStatus(), "ready");
    // Without this flag the loop would check nothing, and still succeed, if the person had
    // vanished.
    bool found = false;
    for (const PersonCluster& person : storedIndex().people)
        if (person.id == id) {
            found = true;
            EXPECT_EQ(person.name, "Anna");
        }
    EXPECT_TRUE(found);
}

TEST_P(RecognitionPeople, AStoppedPassPublishesAndSavesNothing)
{
    // A full pass would store this new scope, so the absence of its file shows that the stopped
    // pass saved nothing.
    savePicture(facePicture({}), scopeFolder("bob", "cam") + "/x.jpg");
    const QByteArray before = readFileBytes(photoIndexFile("alice", "phone"));
    onStatus([&](const QString& message) {
        if (message.startsWith(QStringLiteral("正在归类备份图片")))
            engine().setEnabled(false);
    });
    engine().runPass();
    EXPECT_EQ(engine().indexStatus(), "stopped");
    EXPECT_EQ(readFileBytes(photoIndexFile("alice", "phone")), before);
    EXPECT_FALSE(QFileInfo::exists(photoIndexFile("bob", "cam")));
    EXPECT_EQ(engine().overview("alice", "phone").value("photoCount").toInt(), 4);
}

TEST_P(RecognitionPeople, APassAskedForDuringAPassRunsOnceAfterIt)
{
    int passes = 0;
    int nested = 0;
    onStatus([&](const QString& message) {
        if (message.startsWith(QStringLiteral("正在归类备份图片"))) {
            // The second pass emits the same message. Returning here keeps it from asking for a
            // third, which would break the final count of 2.
            if (++passes > 1)
                return;
            engine().runPass();
            engine().runPass();
            // The status must still be indexing after both calls, so neither may have disturbed
            // the running pass.
            nested += engine().indexStatus() == "indexing" ? 0 : 1;
        }
    });
    engine().runPass();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(nested, 0) << "a pass began inside the running one";
    // The postponed pass starts from the event loop, so it needs processEvents. Both requests
    // merge into one: the count goes from 1 to 2 and stays there on the next round.
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, 2);
}

TEST_P(RecognitionPeople, AScopeWithoutPhotosLosesItsFileButNotOtherCaches)
{
    writeFileBytes(photoIndexDir() + "/file-list-versions.json", "{}");
    writeFileBytes(photoIndexDir() + "/capture.json", "{}");
    const QString faces = QFileInfo(faceThumbFile("alice", "phone", redPerson())).absolutePath();
    ASSERT_EQ(QDir(faces).entryList({"*.jpg"}, QDir::Files).size(), 2);
    // alice/phone loses all its photos, while bob/cam gives the same pass a scope it must store.
    QDir(scopeFolder()).removeRecursively();
    savePicture(facePicture({}), scopeFolder("bob", "cam") + "/x.jpg");
    engine().runPass();
    EXPECT_FALSE(QFileInfo::exists(photoIndexFile("alice", "phone")));
    EXPECT_TRUE(QFileInfo::exists(photoIndexFile("bob", "cam")));
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/file-list-versions.json"));
    EXPECT_TRUE(QFileInfo::exists(photoIndexDir() + "/capture.json"));
}

INSTANTIATE_TEST_SUITE_P(InProcess, RecognitionPeople, ::testing::Values(Mode::InProcess));

// Scenes and progress with the scene model alone (face models cannot be fetched).
class SceneOnly : public RecognitionPass {};

TEST_P(SceneOnly, NightRulesAndProgress)
{
    QImage green(64, 64, QImage::Format_RGB888);
    green.fill(QColor(40, 220, 40));
    QImage red(64, 64, QImage::Format_RGB888);
    red.fill(QColor(230, 40, 40));
    // Without a scene model only the brightness counts.
    EXPECT_EQ(engine().classifyScene(green, 0.13f), "night");
    EXPECT_EQ(engine().classifyScene(green, 0.14f), "other");

    installModel(QStringLiteral("scene.onnx"), QStringLiteral("squeezenet1.1-7.onnx"));
    for (int i = 0; i < 20; ++i)
        savePicture(facePicture({}, QColor(40, 200, 40)), scopeFolder() + QStringLiteral("/g%1.png").arg(i));
    QStringList messages;
    QObject::connect(&engine(), &PhotoClassifier::statusChanged, [&] { messages << engine().statusMessage(); });
    LogCapture log;
    engine().runPass();
    EXPECT_TRUE(messages.contains(QStringLiteral("正在归类备份图片 20 张")));
    // The trailing space in the filter leaves out the opening message. Progress appears after each
    // 8 photos, so 20 photos give 8 and 16, and the closing message covers the rest.
    EXPECT_EQ(messages.filter(QStringLiteral("正在归类 ")),
              QStringList({QStringLiteral("正在归类 8 / 20"), QStringLiteral("正在归类 16 / 20")}));
    EXPECT_EQ(messages.last(), QStringLiteral("已归类备份图片 20 张"));
    EXPECT_TRUE(log.hasLine("WARN", "Person grouping disabled (faceDet=off faceEmb=off)"));
    EXPECT_EQ(entry(storedIndex(), "g3.png")->sceneId, "nature");
    EXPECT_FALSE(entry(storedIndex(), "g3.png")->facesScanned);

    // These calls use the scene model loaded by the pass above. With it, the green picture turns
    // to night between 0.12 and 0.11; without it, the limit lay between 0.14 and 0.13.
    EXPECT_EQ(engine().classifyScene(red, 0.5f), "food");
    EXPECT_EQ(engine().classifyScene(red, 0.11f), "food") << "food stays food in the dark";
    EXPECT_EQ(engine().classifyScene(green, 0.11f), "night");
    EXPECT_EQ(engine().classifyScene(green, 0.12f), "nature");
}

TEST_P(SceneOnly, StoredPeopleStayWhileFaceModelsAreMissing)
{
    installPreferredModels();
    plantLibrary();
    engine().runPass();
    const QStringList before = entry(storedIndex(), "a.jpg")->personIds;
    ASSERT_EQ(before.size(), 2);
    QDir(modelsDir() + "/buffalo_s").removeRecursively();
    // The face models are removed before the restart, so the new engine cannot find them; the old
    // one may still have held them in memory.
    restart();
    QFile::remove(scopeFolder() + "/b.jpg");
    // The new background makes b.jpg a changed photo that is classified afresh, while a.jpg keeps
    // its stored result. The red person then remains only through a.jpg.
    savePicture(facePicture({{80, 112, kRedLight, kRedDark}}, QColor(140, 140, 140)), scopeFolder() + "/b.jpg");
    engine().runPass();
    const UserDeviceIndex index = storedIndex();
    EXPECT_EQ(entry(index, "a.jpg")->personIds, before) << "unchanged photos keep their people";
    EXPECT_TRUE(entry(index, "b.jpg")->personIds.isEmpty());
    EXPECT_FALSE(entry(index, "b.jpg")->facesScanned);
    EXPECT_EQ(index.people.size(), 2);
}

TEST_P(SceneOnly, CollectionFindsPhotosByScope)
{
    // One byte per file is enough, as collection goes by name and place without decoding.
    // Upper-case endings and subfolders count; videos, text, hidden files and a picture directly
    // in the backup root do not.
    for (const char* file : {"alice/phone/IMG_1.HEIC", "alice/phone/sub/b.png", "alice/phone/clip.mp4", "alice/phone/notes.txt",
                             "alice/phone/.hidden.jpg", "alice/loose.jpg", "root.jpg"})
        writeFileBytes(backupDir() + "/" + file, "x");
    QHash<QString, QVector<PhotoIndexEntry>> found;
    engine().collectBackupPhotos(&found);
    QStringList paths;
    for (const auto& scope : qAsConst(found))
        for (const PhotoIndexEntry& e : scope)
            paths << e.path;
    paths.sort();
    EXPECT_EQ(paths, QStringList({"/backup/alice/loose.jpg", "/backup/alice/phone/IMG_1.HEIC", "/backup/alice/phone/sub/b.png"}));
    EXPECT_EQ(found.value(scopeKey("alice", "loose.jpg")).size(), 1) << "a file in a user folder is a scope of its own";
    EXPECT_EQ(found.value(scopeKey("alice", "phone")).first().owner, "alice");
}

INSTANTIATE_TEST_SUITE_P(InProcess, SceneOnly, ::testing::Values(Mode::InProcess));

// Only the base suite runs in both modes. The function puts the mode's name into each test name in
// place of a bare parameter index.
INSTANTIATE_TEST_SUITE_P(Modes, RecognitionPass, ::testing::Values(Mode::InProcess, Mode::Isolated),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::InProcess ? "InProcess" : "Isolated";
                         });

} // namespace
