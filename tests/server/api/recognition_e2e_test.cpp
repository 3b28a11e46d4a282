// Recognition through the real kova-service: the pass at start with inference in worker
// processes, people in the photo status, avatars and renames over the API, and a stop while
// a model download hangs.
#include "stream_e2e_support.h"

#include "server/photos/recognition_support.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTcpServer>

using namespace streamtest;
using namespace recogtest;

namespace {

// Runs the service against small test models and drawn faces, and checks the people it finds,
// their avatars and names, and that a stop does not wait for a stuck download. Each test has its
// own service, with its own storage. Pictures, models and the model source variable have to be in
// place before start(), because the recognition pass begins at start. The tests then poll the
// photo status until the pass reaches the state they need.
class RecognitionE2ETest : public ::testing::Test {
protected:
    void SetUp() override { service_ = std::make_unique<servicetest::ServiceRun>(); }
    void TearDown() override
    {
        service_.reset();
        // The other test points this variable at its own local server, which is gone by now, so it
        // is set back to the closed port for whatever runs next.
        qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9"); // never the internet
    }
    QString backupFolder() { return storageRootOf(*service_) + QStringLiteral("/backup/admin/phone"); }
    void placeModels()
    {
        const QString models = service_->dataDir() + "/models";
        // QFile::copy() makes no folders and does not replace an existing file, so the folder
        // comes first and each target name has to be free.
        QDir().mkpath(models + "/buffalo_s");
        ASSERT_TRUE(QFile::copy(testModel("scene.onnx"), models + "/squeezenet1.1-7.onnx"));
        ASSERT_TRUE(QFile::copy(testModel("scrfd.onnx"), models + "/buffalo_s/det_500m.onnx"));
        ASSERT_TRUE(QFile::copy(testModel("arcface.onnx"), models + "/buffalo_s/w600k_mbf.onnx"));
    }
    QJsonObject status(const QString& token)
    {
        return service_->get(QStringLiteral("/api/photos"), token, QStringLiteral("device=phone")).json();
    }
    std::unique_ptr<servicetest::ServiceRun> service_;
};

TEST_F(RecognitionE2ETest, PeopleAvatarsAndRenamesFromTheWorkerPass)
{
    // Nothing may reach the internet: sources point at a closed loopback port.
    qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9");
    placeModels();
    // The red face is in both pictures and the blue one in a.jpg alone, so two people are
    // expected, with counts of 2 and 1. The count of 2 picks out the red one below.
    savePicture(facePicture({{80, 112, kRedLight, kRedDark}, {240, 112, kBlueLight, kBlueDark}}), backupFolder() + "/a.jpg");
    savePicture(facePicture({{80, 112, kRedLight, kRedDark}}), backupFolder() + "/b.jpg");
    ASSERT_TRUE(service_->start()) << service_->output().toStdString();
    const QString token = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token.isEmpty());

    QJsonObject answer;
    // Waits for both conditions, since a ready status with an empty list would not be enough for
    // the checks that follow.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        answer = status(token);
        return answer.value("indexStatus").toString() == "ready" && !answer.value("people").toArray().isEmpty();
    }, 60000)) << QJsonDocument(answer).toJson().toStdString() << service_->output().toStdString();
    const QJsonArray people = answer.value("people").toArray();
    ASSERT_EQ(people.size(), 2) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(answer.value("message").toString(), QStringLiteral("已归类备份图片 2 张"));
    QString id;
    for (const QJsonValue& p : people)
        if (p.toObject().value("count").toInt() == 2)
            id = p.toObject().value("id").toString();
    ASSERT_FALSE(id.isEmpty()) << QJsonDocument(answer).toJson().toStdString();

    const servicetest::Reply avatar = service_->get("/api/photos/avatar", token, "device=phone&id=" + id);
    ASSERT_EQ(avatar.status, 200);
    EXPECT_EQ(QImage::fromData(avatar.body, "JPEG").size(), QSize(256, 256));
    // The id decodes to ../x, which has to be answered as an unknown person and not used as a
    // path.
    EXPECT_EQ(service_->get("/api/photos/avatar", token, "device=phone&id=..%2Fx").status, 404);

    const servicetest::Reply renamed = service_->post("/api/photos/person", {{"id", id}, {"name", "Anna"}, {"device", "phone"}}, token);
    EXPECT_EQ(renamed.status, 200) << renamed.body.toStdString();
    EXPECT_EQ(service_->post("/api/photos/person", {{"id", "pnone"}, {"name", "X"}, {"device", "phone"}}, token).status, 404);

    // A restart finds the name in the stored index.
    service_->stop();
    ASSERT_TRUE(service_->start()) << service_->output().toStdString();
    const QString again = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        answer = status(again);
        // The person is looked up by the id from before the restart, so the id has to survive as
        // well as the name. Until it is listed the poll goes on.
        for (const QJsonValue& p : answer.value("people").toArray())
            if (p.toObject().value("id").toString() == id)
                return p.toObject().value("name").toString() == "Anna";
        return false;
    }, 30000)) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_TRUE(service_->output().contains("Photo classify done: 2 backup photos, 1 albums, 2 with people, 2 clusters, det=scrfd rec=arcface"));
}

TEST_F(RecognitionE2ETest, AStopEndsAHangingDownloadAtOnce)
{
    // A source that accepts and never answers; the download limit stays at its full length.
    QTcpServer stall;
    // Port 0 lets the system pick a free port, which is why the address is built after listen().
    ASSERT_TRUE(stall.listen(QHostAddress::LocalHost, 0));
    qputenv("KOVA_MODEL_SOURCE_BASE", QStringLiteral("http://127.0.0.1:%1").arg(stall.serverPort()).toUtf8());
    ASSERT_TRUE(service_->start()) << service_->output().toStdString();
    const QString token = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
    // No models were placed, so the service has to download them. A pending connection proves that
    // the download has begun before the stop is timed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stall.hasPendingConnections(); }, 30000));
    EXPECT_EQ(status(token).value("indexStatus").toString(), "preparing");
    QElapsedTimer clock;
    clock.start();
    service_->stop();
    EXPECT_LT(clock.elapsed(), 8000) << service_->output().toStdString();
}

} // namespace
