// Times the per-photo work of a recognition pass (decode, scene, detect, embed, assign) in
// process over generated 1280 x 960 pictures with four faces each, one worker round trip in
// isolated mode, and the same work in ONNX Runtime's Node API.
#include "common/paths.h"
#include "server/photos/onnx_session.h"
#include "server/photos/photo_classifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>

#include <cstdio>

namespace {

// Runs the photo classifier over generated pictures, first with inference inside this process and
// then through a worker, and compares the speed with the same work in Node. main lays out a
// private data folder with generated models and the runtime library, then writes each picture as a
// JPEG for the classifier and as raw pixels for the peer. The pass closure builds an engine,
// classifies the pictures and returns the number of faces. The mode is chosen through environment
// variables, so they must be set before each pass creates its engine.
QString option(const QStringList& args, const QString& name, const QString& fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

// Waits as long as the program takes and passes its error output through. False means it did not
// start or gave a nonzero exit code; out is filled only on success.
bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

// Faces of 160 px at the places the detector's planted scores name.
QImage picture(int seed)
{
    QImage image(1280, 960, QImage::Format_RGB888);
    image.fill(QColor(60 + seed % 120, 110, 150));
    QPainter painter(&image);
    // These centres have to agree with the generated detector model. If they move apart, its
    // detections no longer fall on the drawn faces.
    const QPoint centres[4] = {{256, 256}, {896, 256}, {256, 704}, {896, 704}};
    for (int f = 0; f < 4; ++f) {
        // The hues within a picture are 90 degrees apart, and the seed shifts them all: seed 10,
        // face 1 gives (370 + 90) % 360 = 100. The faces thus differ from each other and between
        // most neighbouring pictures.
        const QColor light = QColor::fromHsv((seed * 37 + f * 90) % 360, 200, 250);
        // Ten by ten squares of 16 px make a checkerboard: at x 16, y 0 the sum gives 1, which is
        // odd and light, and at 16, 16 it gives 2, which is dark.
        for (int y = 0; y < 160; y += 16)
            for (int x = 0; x < 160; x += 16)
                painter.fillRect(centres[f].x() - 80 + x, centres[f].y() - 80 + y, 16, 16,
                                 ((x + y) / 16) % 2 ? light : QColor(20, 20, 20));
    }
    return image;
}

double msSince(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString here = QStringLiteral(KOVA_BENCH_SOURCE);
    const QString work = option(args, "--work", QDir::temp().filePath("kova-recognition-bench-work"));
    const int photos = option(args, "--photos", "200").toInt();
    const int isolatedPhotos = option(args, "--isolated", "20").toInt();
    const QString service = option(args, "--service", here + "/../../build/bin/kova-service");
    const QString nodeModules = option(args, "--node-modules", QString());

    // Only what an earlier run made here goes.
    for (const char* made : {"models", "data", "storage", "rgb"})
        QDir(work + "/" + made).removeRecursively();
    QDir().mkpath(work + "/models");
    initPaths(work + "/data", QString());
    setStorageRoot(work + "/storage");
    // Points the model source at the local machine, so the models have to be the generated ones
    // copied below and not downloads.
    qputenv("KOVA_MODEL_SOURCE_BASE", "http://127.0.0.1:9");
    if (!run("/usr/bin/python3", {here + "/make_bench_models.py", work + "/models"})) {
        std::fprintf(stderr, "model generation failed\n");
        return 1;
    }
    QDir().mkpath(modelsDir() + "/buffalo_s");
    // The generated models take the file names under which the classifier expects its own.
    // QFile::copy does not overwrite, so this relies on the data folder having been cleared above.
    QFile::copy(work + "/models/scene.onnx", modelsDir() + "/squeezenet1.1-7.onnx");
    QFile::copy(work + "/models/det.onnx", modelsDir() + "/buffalo_s/det_500m.onnx");
    QFile::copy(work + "/models/embed.onnx", modelsDir() + "/buffalo_s/w600k_mbf.onnx");
    // The runtime library is expected beside the service program, so --service also decides which
    // one is measured.
    const QString runtime = QFileInfo(service).absolutePath() + "/libonnxruntime.so";
    QDir().mkpath(runtimeDir() + "/runtimes/linux-x64/native");
    QFile::copy(runtime, runtimeDir() + "/runtimes/linux-x64/native/libonnxruntime.so");

    // The folder matches the user "u", the device "d" and the /backup/u/d paths that pass hands to
    // the classifier.
    const QString scope = backupDir() + "/u/d";
    QDir().mkpath(scope);
    QDir().mkpath(work + "/rgb");
    for (int i = 0; i < photos; ++i) {
        const QImage image = picture(i);
        image.save(scope + QStringLiteral("/p%1.jpg").arg(i), "JPEG", 90);
        // The peer reads what our decoder reads.
        const QImage decoded = QImage(scope + QStringLiteral("/p%1.jpg").arg(i)).convertToFormat(QImage::Format_RGB888);
        QFile raw(work + QStringLiteral("/rgb/p%1.rgb").arg(i));
        raw.open(QIODevice::WriteOnly);
        // Written row by row because QImage may pad its scan lines. The file holds only pixels:
        // 1280 * 3 = 3840 bytes a row and 3,686,400 for the picture.
        for (int y = 0; y < decoded.height(); ++y)
            raw.write(reinterpret_cast<const char*>(decoded.constScanLine(y)), decoded.width() * 3);
    }

    // Returns the faces found, or -1 if the runtime or the models are not ready. Loading them
    // happens before the clock starts. count must not exceed the number of pictures written.
    auto pass = [&](int count, double* ms) {
        PhotoClassifier engine;
        QString error;
        if (!engine.ensureOnnxRuntime(&error) || !engine.ensureModels(&error)) {
            std::fprintf(stderr, "models: %s\n", qPrintable(error));
            return -1;
        }
        // Starts empty in each pass and is handed from photo to photo, so later faces are assigned
        // against the people found so far.
        QVector<PersonCluster> people;
        int faces = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < count; ++i) {
            PhotoIndexEntry entry;
            entry.path = QStringLiteral("/backup/u/d/p%1.jpg").arg(i);
            engine.classifyPhoto(entry, people, "u", "d");
            faces += entry.faces.size();
        }
        *ms = msSince(clock);
        return faces;
    };

    // Set for the first pass only. It is removed before the second, which gets the service program
    // as its worker; the session further down runs under the same settings.
    qputenv("LUMO_ONNX_INPROCESS", "1");
    double inProcessMs = 0;
    const int faces = pass(photos, &inProcessMs);
    qunsetenv("LUMO_ONNX_INPROCESS");
    qputenv("KOVA_ONNX_WORKER_PROGRAM", QFileInfo(service).absoluteFilePath().toUtf8());
    double isolatedMs = 0;
    const int isolatedFaces = pass(isolatedPhotos, &isolatedMs);
    // Every picture has faces at the planted places: a pass that finds none measured nothing.
    if (faces <= 0 || isolatedFaces <= 0) {
        std::fprintf(stderr, "no faces found (in process %d, isolated %d)\n", faces, isolatedFaces);
        return 1;
    }

    // One worker round trip: the scene model once through a fresh worker.
    OnnxSession session;
    QString sessionError;
    if (!session.loadRuntime(runtime, &sessionError) || !session.loadModel(work + "/models/scene.onnx", &sessionError)) {
        std::fprintf(stderr, "worker session: %s\n", qPrintable(sessionError));
        return 1;
    }
    // One 224 x 224 input with three channels, 150,528 floats. The values do not matter, since
    // only the time is used.
    std::vector<float> input(3 * 224 * 224, 0.1f);
    QVector<QVector<float>> outputs;
    const int rounds = 10;
    QElapsedTimer clock;
    clock.start();
    // Loading was done before the clock started, and the result is the average of ten runs. An
    // error ends the benchmark, so a failed run never enters the average.
    for (int i = 0; i < rounds; ++i) {
        if (!session.run({1, 3, 224, 224}, input.data(), int(input.size()), &outputs, &sessionError)) {
            std::fprintf(stderr, "worker round trip: %s\n", qPrintable(sessionError));
            return 1;
        }
    }
    const double roundTripMs = msSince(clock) / rounds;

    std::printf("in process: %d photos, %d faces in %.0f ms: %.2f photos/s, %.2f faces/s\n", photos, faces, inProcessMs,
                photos * 1000.0 / inProcessMs, faces * 1000.0 / inProcessMs);
    std::printf("isolated:   %d photos, %d faces in %.0f ms: %.2f photos/s; one worker round trip %.1f ms\n",
                isolatedPhotos, isolatedFaces, isolatedMs, isolatedPhotos * 1000.0 / isolatedMs, roundTripMs);

    // The comparison with Node is optional: without --node-modules the run ends here as a success.
    if (nodeModules.isEmpty())
        return 0;
    // Child processes inherit this, so node finds its modules in the given folder.
    qputenv("NODE_PATH", nodeModules.toUtf8());
    QByteArray peerOut;
    if (!run("node", {here + "/peer.js", work + "/models", work + "/rgb", QString::number(photos)}, &peerOut)) {
        std::fprintf(stderr, "peer failed\n");
        return 1;
    }
    // The peer prints one JSON object with its face count and its own measured seconds, so the
    // start of node is not part of these rates.
    const QJsonObject peer = QJsonDocument::fromJson(peerOut).object();
    const double peerFacesPerS = peer.value("faces").toDouble() / peer.value("seconds").toDouble();
    const double peerPhotosPerS = photos / peer.value("seconds").toDouble();
    QElapsedTimer once;
    once.start();
    // Here the start of node is meant to count: five new processes each run the scene model once,
    // and the average stands against the worker round trip.
    for (int i = 0; i < 5; ++i) {
        if (!run("node", {here + "/peer.js", "--once", work + "/models/scene.onnx"})) {
            std::fprintf(stderr, "peer failed to run once\n");
            return 1;
        }
    }
    const double nodeOnceMs = msSince(once) / 5;
    const double ourFacesPerS = faces * 1000.0 / inProcessMs;
    std::printf("peer (onnxruntime-node): %.0f faces, %.2f photos/s, %.2f faces/s; fresh node run once %.1f ms\n",
                peer.value("faces").toDouble(), peerPhotosPerS, peerFacesPerS, nodeOnceMs);
    // The two ratios point in opposite directions: for faces per second more is better, for the
    // round trip less. 20 ms against 100 ms for node gives 0.20.
    std::printf("ratios: in process faces/s %.2fx the peer (target >= 1.0); worker round trip %.2fx a fresh node run (target <= 1.0)\n",
                ourFacesPerS / peerFacesPerS, roundTripMs / nodeOnceMs);
    return 0;
}
