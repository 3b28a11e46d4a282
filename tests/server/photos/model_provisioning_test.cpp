// Downloads from a loopback source server, archive unpacking, and finding the runtime and
// the models on disk.
#include "photo_engine_support.h"
#include "recognition_support.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

#include "server/photos/photo_classifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <thread>

using namespace recogtest;

namespace {

// Answers each path as told: a body, an HTTP error, or nothing at all (a stall); a body may
// come in `pieces` parts, `gapMs` apart (a slow line).
class SourceServer : public QObject {
public:
    // An aggregate, so a test names just the leading fields: {404, "nope", false} leaves pieces at
    // 1 and gapMs at 0, which sends the whole answer in one write.
    struct Answer {
        int status = 200;
        QByteArray body;
        bool stall = false;
        int pieces = 1;
        int gapMs = 0;
    };
    SourceServer()
    {
        // Port 0 lets the system pick a free port, so base() holds the real address only after
        // this call.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The sockets live as children until the server object goes, so no pointer used as
                // a key in pending_ is reused by a later connection.
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
        // modelSources builds its addresses from this variable, so a test has to create the server
        // before it asks for the sources.
        qputenv("KOVA_MODEL_SOURCE_BASE", base().toUtf8());
    }
    // Points the base at loopback port 9 instead of unsetting it, because without a base
    // modelSources returns the public https addresses.
    ~SourceServer() override { qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9"); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    void answer(const QString& path, const Answer& a) { answers_[path] = a; }
    QStringList paths;
    QStringList agents;

private:
    // Runs on every readyRead and gathers bytes per socket, since a request may arrive in parts;
    // nothing is answered before the blank line that ends the headers.
    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = pending_[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> lines = buffer.split('\n');
        // The path is the second word of the request line: "GET /a/b HTTP/1.1" gives "/a/b", the
        // same form pathOf returns for answer().
        const QString path = QString::fromUtf8(lines.first().split(' ').value(1));
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("user-agent:"))
                agents << QString::fromUtf8(line.mid(11).trimmed());
        // Noted before the stall check, so a request that never gets an answer still counts in
        // paths.
        paths << path;
        // A path nobody registered gets a 404, so a test needs to set up only the sources that
        // should behave otherwise.
        const Answer a = answers_.value(path, Answer{404, "missing", false});
        // The connection stays open and silent, so the client has to give up by its own limit.
        if (a.stall)
            return;
        // The length is that of the whole body even when it is sent in pieces, so the client knows
        // how much is still to come.
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + (a.status == 200 ? " OK" : " Error") +
                                "\r\nContent-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n";
        if (a.pieces <= 1) {
            socket->write(head + a.body);
            socket->disconnectFromHost();
            return;
        }
        socket->write(head);
        auto* pace = new QTimer(socket);
        // Rounded up so that the last piece takes the rest: 400000 bytes in 40 pieces are 10000
        // each, while 10 bytes in 4 pieces go as 3, 3, 3 and 1.
        const int size = (a.body.size() + a.pieces - 1) / a.pieces;
        // The lambda owns a copy of the body and its own position, since the Answer is gone when
        // the timer fires. The socket is both parent and context, so the timer ends with it.
        QObject::connect(pace, &QTimer::timeout, socket, [socket, pace, body = a.body, size, sent = 0]() mutable {
            socket->write(body.mid(sent, size));
            sent += size;
            if (sent >= body.size()) {
                pace->stop();
                socket->disconnectFromHost();
            }
        });
        pace->start(a.gapMs);
    }
    QTcpServer server_;
    QHash<QString, Answer> answers_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

// Skips the scheme's "://" and cuts at the first slash after the host. A mirror address that
// carries a second full address in its path therefore keeps that part whole.
QString pathOf(const QString& source) { return source.mid(source.indexOf('/', source.indexOf("://") + 3)); }

// Writes a zip with /usr/bin/python3: entries "name=text", "@link=target" for a symlink,
// "#pad" for 8 MB of stored random bytes, "file:name=path" for a file's content.
bool makeZip(const QString& path, const QStringList& entries)
{
    // ZipInfo keeps names such as ../../x as given. The mode 0o120777 in the upper attribute bits,
    // with the Unix system number 3, marks an entry as a symlink whose content is its target.
    // Special forms are tested before the plain "name=text", and each split stops at the first
    // "=", so the text may contain more of them.
    const QString script = QStringLiteral(
        "import sys, zipfile, os\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "for e in sys.argv[2:]:\n"
        "    if e == '#pad':\n"
        "        z.writestr(zipfile.ZipInfo('pad.bin'), os.urandom(8100000))\n"
        "    elif e.startswith('@'):\n"
        "        name, target = e[1:].split('=', 1)\n"
        "        info = zipfile.ZipInfo(name); info.create_system = 3; info.external_attr = 0o120777 << 16\n"
        "        z.writestr(info, target)\n"
        "    elif e.startswith('file:'):\n"
        "        name, source = e[5:].split('=', 1)\n"
        "        z.write(source, name)\n"
        "    else:\n"
        "        name, text = e.split('=', 1)\n"
        "        z.writestr(zipfile.ZipInfo(name), text)\n"
        "z.close()\n");
    QProcess python;
    python.start("/usr/bin/python3", QStringList{"-c", script, path} + entries);
    // waitForFinished is also false when python3 cannot be started, so a missing interpreter fails
    // the caller's ASSERT.
    return python.waitForFinished(60000) && python.exitCode() == 0;
}

class Provisioning : public phototest::EngineFixture {
protected:
    void SetUp() override
    {
        // An isolated session knows no output names, so the log line listing the detector's nine
        // outputs needs the model loaded in this process.
        qputenv("LUMO_ONNX_INPROCESS", "1");
        // Short, so that a stalled source costs little, yet well above what a loaded machine
        // takes between a request and its first byte: the source server shares this thread.
        qputenv("KOVA_MODEL_DOWNLOAD_STALL_MS", "3000");
        EngineFixture::SetUp();
    }
    void TearDown() override
    {
        // The engine is taken down while the settings it ran under still hold; they are cleared
        // afterwards so that later tests do not inherit them.
        EngineFixture::TearDown();
        qunsetenv("LUMO_ONNX_INPROCESS");
        qunsetenv("KOVA_MODEL_DOWNLOAD_STALL_MS");
    }
    QString target() { return modelsDir() + "/squeezenet1.1-7.onnx"; }
    // Built anew from the environment at each call, so it belongs after the SourceServer in a
    // test.
    QStringList sceneSources() { return modelSources("squeezenet1.1-7.onnx"); }
};

TEST_F(Provisioning, SourcesKeepTheirPathsUnderTheTestBase)
{
    // An earlier SourceServer in this process leaves the base set, which would hide the real
    // addresses checked here.
    qunsetenv("KOVA_MODEL_SOURCE_BASE");
    for (const char* file : {"squeezenet1.1-7.onnx", "buffalo_s.zip", "version-RFB-320.onnx", "sface.onnx", "onnxruntime.nupkg"}) {
        const QStringList sources = modelSources(file);
        EXPECT_GE(sources.size(), 2) << file;
        for (const QString& s : sources)
            EXPECT_TRUE(s.startsWith("https://")) << qPrintable(s);
    }
    // A mirror takes the complete original address as its path, after its own host.
    EXPECT_TRUE(modelSources("buffalo_s.zip")[1].endsWith("/https://github.com/deepinsight/insightface/releases/download/v0.7/buffalo_s.zip"));
    SourceServer server;
    // With a base set, only the scheme and host are replaced; the rest of the address stays.
    EXPECT_EQ(modelSources("sface.onnx")[0], server.base() + "/opencv/sface/resolve/main/face_recognition_sface_2021dec.onnx");
}

// Three sources fail or succeed in turn: an HTTP error, a silent connection, then a full body. The
// later half turns all of them bad and checks that the file on disk survives.
TEST_F(Provisioning, FallsBackPastErrorsStallsAndShortBodies)
{
    SourceServer server;
    const QByteArray good(400000, 'm');
    server.answer(pathOf(sceneSources()[0]), {404, "nope", false});
    server.answer(pathOf(sceneSources()[1]), {200, QByteArray(), true});
    server.answer(pathOf(sceneSources()[2]), {200, good, false});
    // One byte below the 400000 asked for, so the file does not count as complete and is fetched
    // and replaced.
    writeFileBytes(target(), QByteArray(399999, 'o'));
    LogCapture log;
    QString error;
    ASSERT_TRUE(engine().downloadFirst(sceneSources(), target(), 400000, &error)) << qPrintable(error);
    EXPECT_EQ(readFileBytes(target()), good);
    // One request per source, the stalled one included, so none is tried twice.
    EXPECT_EQ(server.paths.size(), 3);
    EXPECT_EQ(server.agents, QStringList({"LUMO-Server/0.1", "LUMO-Server/0.1", "LUMO-Server/0.1"}));
    EXPECT_TRUE(log.hasLine("INFO", "Downloaded squeezenet1.1-7.onnx (400000 bytes)"));

    // Complete already: no request at all.
    EXPECT_TRUE(engine().downloadFirst(sceneSources(), target(), 400000, &error));
    EXPECT_EQ(server.paths.size(), 3);

    // Every body short: the old file stays and the error names the file.
    server.answer(pathOf(sceneSources()[1]), {200, QByteArray(399999, 's'), false});
    // The first source still answers 404 from above; with 399999 and 10 bytes from the other two,
    // no body reaches 400000.
    server.answer(pathOf(sceneSources()[2]), {200, QByteArray(10, 's'), false});
    // A different file, because target() is complete by now and would end the call before any
    // request.
    const QString other = modelsDir() + "/sub/scene.onnx";
    writeFileBytes(other, "old");
    EXPECT_FALSE(engine().downloadFirst(sceneSources(), other, 400000, &error));
    EXPECT_EQ(error, "download_failed: scene.onnx");
    EXPECT_EQ(readFileBytes(other), "old");
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("Model scene.onnx could not be downloaded (3 sources tried); put it at %1")
                                        .arg(QFileInfo(other).absoluteFilePath())))
        << qPrintable(log.text());
}

// The limit is on silence, not on the whole transfer: a slow line that keeps sending is waited
// for well past it.
TEST_F(Provisioning, ASlowButLiveSourceIsDownloadedPastTheStallLimit)
{
    SourceServer server;
    const QByteArray good(400000, 'm');
    // 40 pieces of 10000 bytes, 100 ms apart, take about 4000 ms: past the 3000 ms limit in total,
    // while each silence is far below it.
    server.answer(pathOf(sceneSources()[0]), {200, good, false, 40, 100});
    QString error;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(engine().downloadFirst(sceneSources(), target(), 400000, &error)) << qPrintable(error);
    EXPECT_GT(clock.elapsed(), 3000) << "the whole transfer took longer than the limit";
    EXPECT_EQ(readFileBytes(target()), good);
    EXPECT_EQ(server.paths.size(), 1) << "no later source was tried";
}

TEST_F(Provisioning, AFailedRuntimeDownloadSaysWhereTheLibraryGoes)
{
    SourceServer server;
    LogCapture log;
    QString error;
    // No answer is registered, so every source gives 404. For the runtime package the warning
    // names the library and the application's folder instead of the package's own target.
    const QStringList sources = modelSources("onnxruntime.nupkg");
    EXPECT_FALSE(engine().downloadFirst(sources, runtimeDir() + "/onnxruntime.nupkg", 1000, &error));
    EXPECT_EQ(error, "download_failed: onnxruntime.nupkg");
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("ONNX Runtime could not be downloaded (%1 sources tried); put "
                                                   "libonnxruntime.so at %2/libonnxruntime.so")
                                        .arg(sources.size())
                                        .arg(QCoreApplication::applicationDirPath())))
        << qPrintable(log.text());
}

TEST_F(Provisioning, AStopAbortsTheRunningDownload)
{
    SourceServer server;
    // Raised far above the 20000 ms bound below, so that only the stop, not the stall limit, can
    // end the download in time.
    qputenv("KOVA_MODEL_DOWNLOAD_STALL_MS", "60000");
    server.answer(pathOf(sceneSources()[0]), {200, QByteArray(), true});
    // downloadFirst blocks this thread, so the stop has to come from another one. It is joined
    // before the test ends because it uses the fixture's engine.
    std::thread stopper([this] {
        QThread::msleep(200);
        engine().requestStop();
    });
    QString error;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(engine().downloadFirst(sceneSources(), target(), 400000, &error));
    stopper.join();
    EXPECT_LT(clock.elapsed(), 20000);
    // A stop leaves the error empty, which sets it apart from a failed download.
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(server.paths.size(), 1) << "no later source was tried";
}

TEST_F(Provisioning, ModelsComeFromTheSourcesAndThePackUnpacks)
{
    SourceServer server;
    const QString pack = QDir::temp().filePath("kova-test-buffalo.zip");
    // The pad is 8100000 random bytes stored without compression, so the pack is at least that
    // large however small the test models are.
    ASSERT_TRUE(makeZip(pack, {"file:det_500m.onnx=" + testModel("scrfd.onnx"), "file:w600k_mbf.onnx=" + testModel("arcface.onnx"), "../../x=escape", "#pad"}));
    server.answer(pathOf(sceneSources()[0]), {200, readFileBytes(testModel("scene.onnx")), false});
    // Only the third source has the pack; the first two answer 404 and are passed over.
    server.answer(pathOf(modelSources("buffalo_s.zip")[2]), {200, readFileBytes(pack), false});
    QFile::remove(pack);
    LogCapture log;
    QString error;
    // The runtime comes first, since a session in this process cannot load a model without it.
    ASSERT_TRUE(engine().ensureOnnxRuntime(&error)) << qPrintable(error);
    ASSERT_TRUE(engine().ensureModels(&error)) << qPrintable(error);
    EXPECT_TRUE(QFileInfo::exists(modelsDir() + "/buffalo_s/det_500m.onnx"));
    // The pack unpacks into modelsDir()/buffalo_s, so ../../x would land one level above
    // modelsDir(). The refused entry does not stop the models beside it from being used.
    EXPECT_FALSE(QFileInfo::exists(modelsDir() + "/../x")) << "the pack's ../../x entry stays unwritten";
    EXPECT_FALSE(QFileInfo::exists(modelsDir() + "/x"));
    EXPECT_TRUE(log.text().contains("SCRFD loaded (9 outputs): score_8,score_16,score_32,bbox_8"));
    EXPECT_TRUE(log.hasLine("INFO", "Person models: det=scrfd rec=arcface"));
    EXPECT_TRUE(engine().faceRecognitionReady());
    // Everything present and loaded: a second round asks nothing.
    const int requests = server.paths.size();
    ASSERT_TRUE(engine().ensureModels(&error));
    EXPECT_EQ(server.paths.size(), requests);
}

TEST_F(Provisioning, MissingFaceModelsSwitchGroupingOff)
{
    SourceServer server;
    // Only the scene model can be had. ensureModels still succeeds, and each missing face model
    // costs a warning instead of the whole pass.
    server.answer(pathOf(sceneSources()[0]), {200, readFileBytes(testModel("scene.onnx")), false});
    LogCapture log;
    QString error;
    ASSERT_TRUE(engine().ensureOnnxRuntime(&error));
    ASSERT_TRUE(engine().ensureModels(&error));
    EXPECT_TRUE(log.hasLine("WARN", "buffalo_s download skipped: download_failed: buffalo_s.zip"));
    EXPECT_TRUE(log.hasLine("WARN", "UltraFace download skipped: download_failed: version-RFB-320.onnx"));
    EXPECT_TRUE(log.hasLine("WARN", "SFace download skipped: download_failed: sface.onnx"));
    EXPECT_TRUE(log.hasLine("INFO", "Person models: det=off rec=off"));
    EXPECT_TRUE(log.hasLine("WARN", "Person grouping disabled (faceDet=off faceEmb=off)"));
}

TEST(Unzip, UnsafeEntriesAreNeverWritten)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath("bad.zip");
    ASSERT_TRUE(makeZip(zip, {"good/a.txt=A", "../../x=escape", "/abs.txt=abs", "sub/../../y=up", "@link=/etc/passwd", "b.txt=B"}));
    // Two levels below the temporary folder, so that an escaping ../../x would land inside it,
    // where the checks below can see it.
    const QString out = dir.filePath("deep/out");
    QString error;
    // One refused entry makes the call return false, yet the good entries before and after it are
    // written. The error lists the refused names in archive order.
    EXPECT_FALSE(unzipArchive(zip, out, &error));
    EXPECT_EQ(error, "unzip_failed: ../../x, /abs.txt, sub/../../y, link");
    EXPECT_EQ(readFileBytes(out + "/good/a.txt"), "A");
    EXPECT_EQ(readFileBytes(out + "/b.txt"), "B");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("x")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("deep/x")));
    EXPECT_FALSE(QFileInfo::exists(out + "/link"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("y")));

    writeFileBytes(dir.filePath("not.zip"), "plain text");
    EXPECT_FALSE(unzipArchive(dir.filePath("not.zip"), out, &error));
    EXPECT_TRUE(error.startsWith("unzip_failed: ")) << qPrintable(error);
}

// Each case lays out files in its own folder. In "x64 wins" the path naming linux-x64 beats
// a/libonnxruntime.so; in "any other" the unmarked library is taken because arm64 is not eligible.
TEST(RuntimeLookup, PrefersLinuxX64AndNeverArm64)
{
    struct Case {
        const char* what;
        QStringList files;
        QString expected; // relative, empty for none
    };
    const QVector<Case> cases = {
        {"nothing", {}, ""},
        {"arm64 only", {"pkg/runtimes/linux-arm64/native/libonnxruntime.so"}, ""},
        {"x86 only", {"pkg/runtimes/linux-x86/native/libonnxruntime.so"}, ""},
        {"x64 wins", {"a/libonnxruntime.so", "pkg/runtimes/linux-x64/native/libonnxruntime.so"}, "pkg/runtimes/linux-x64/native/libonnxruntime.so"},
        {"any other", {"a/libonnxruntime.so", "pkg/runtimes/linux-arm64/native/libonnxruntime.so"}, "a/libonnxruntime.so"},
        {"fixed place", {"runtimes/linux-x64/native/libonnxruntime.so"}, "runtimes/linux-x64/native/libonnxruntime.so"},
        {"unpacked package", {"onnxruntime/runtimes/linux-x64/native/libonnxruntime.so"}, "onnxruntime/runtimes/linux-x64/native/libonnxruntime.so"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        for (const QString& f : c.files)
            writeFileBytes(dir.filePath(f), "so");
        // No match is an empty string; a match is an absolute path, so the relative expectation is
        // resolved against the case's folder first.
        EXPECT_EQ(findOnnxRuntimeDll(dir.path()), c.expected.isEmpty() ? QString() : QFileInfo(dir.filePath(c.expected)).absoluteFilePath()) << c.what;
    }
}

TEST_F(Provisioning, ModelFilesAreFoundAnywhereUnderTheFolder)
{
    EXPECT_TRUE(findModelFile("det_500m.onnx").isEmpty());
    writeFileBytes(modelsDir() + "/a/b/det_500m.onnx", "d");
    EXPECT_EQ(findModelFile("det_500m.onnx"), QFileInfo(modelsDir() + "/a/b/det_500m.onnx").absoluteFilePath());
    // A copy directly in the models folder wins over the nested one, which is still there.
    writeFileBytes(modelsDir() + "/det_500m.onnx", "d");
    EXPECT_EQ(findModelFile("det_500m.onnx"), QFileInfo(modelsDir() + "/det_500m.onnx").absoluteFilePath());
}

} // namespace
