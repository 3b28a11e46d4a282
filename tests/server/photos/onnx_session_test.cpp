// The session over the real runtime, the worker program's exit codes, and the parent's side
// of the exchange against crafted workers.
#include "recognition_support.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

#include "server/photos/onnx_session.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <thread>

using namespace recogtest;

namespace {

// The real library from the build's binary folder, used wherever a test has to run a model.
const QString kRuntime = QStringLiteral(KOVA_BIN_DIR "/libonnxruntime.so");

// Writes each value as four little-endian bytes whatever the host's order: {1, -1} gives 01 00 00
// 00 FF FF FF FF.
QByteArray int32s(std::initializer_list<qint32> values)
{
    QByteArray out;
    for (qint32 v : values) {
        const qint32 le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), 4);
    }
    return out;
}

// Sets a variable for one scope. The end of the scope unsets it and does not bring back an earlier
// value. The name is kept as a pointer, so it has to outlive the guard, as a literal does.
class EnvGuard {
public:
    // A null value unsets the variable, while "" sets it to an empty value; the mode test relies
    // on that difference.
    EnvGuard(const char* name, const QByteArray& value) : name_(name) { value.isNull() ? qunsetenv(name) : qputenv(name, value); }
    ~EnvGuard() { qunsetenv(name_); }

private:
    const char* name_;
};

// The format is a count of outputs, then for each one a count of floats and the floats themselves.
// Only a file too short for the first count gets an error text; a cut further in just returns
// false and keeps the outputs read so far.
TEST(OnnxOutputs, CraftedFiles)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool ok;
        int outputs;
        QString error;
    };
    // The length is given because the bytes start with zeros, which would end a plain C string.
    // The literal stands for one output with one value.
    const QByteArray oneFloat = int32s({1, 1}) + QByteArray("\0\0\x80?", 4);
    const QVector<Case> cases = {
        {"no outputs", int32s({0}), true, 0, ""},
        {"three bytes", QByteArray(3, '\0'), false, 0, "onnx_worker_short"},
        {"empty", QByteArray(), false, 0, "onnx_worker_short"},
        {"one value", oneFloat, true, 1, ""},
        {"second record cut", int32s({2, 1}) + QByteArray("\0\0\x80?", 4) + int32s({3}) + QByteArray(5, '\0'), false, 1, ""},
        {"count past the end", int32s({1, -1}), false, 0, ""},
        {"record header missing", int32s({2, 0}), false, 1, ""},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so the size shows what this parse kept. In "second record cut" the
        // second record claims 3 floats, or 12 bytes, but has 5, so only the first remains.
        QVector<QVector<float>> outputs;
        QString error;
        EXPECT_EQ(parseOnnxOutputs(c.bytes, &outputs, &error), c.ok) << c.what;
        EXPECT_EQ(outputs.size(), c.outputs) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    QVector<QVector<float>> back;
    // The round trip includes an output without values, which must keep its place between the
    // others. A null error pointer is allowed.
    ASSERT_TRUE(parseOnnxOutputs(serializeOnnxOutputs({{1.5f, -2}, {}, {3}}), &back, nullptr));
    EXPECT_EQ(back, (QVector<QVector<float>>{{1.5f, -2}, {}, {3}}));
}

TEST(OnnxMode, FollowsTheEnvironmentAtEveryCall)
{
    qunsetenv("LUMO_ONNX_INPROCESS");
    qunsetenv("LUMO_ONNX_WORKER");
    EXPECT_TRUE(isOnnxIsolated());
    {
        // Any value that is not empty counts, so even "0" switches isolation off.
        EnvGuard in("LUMO_ONNX_INPROCESS", "0");
        EXPECT_FALSE(isOnnxIsolated());
    }
    {
        // An empty value counts as not set.
        EnvGuard empty("LUMO_ONNX_INPROCESS", "");
        EXPECT_TRUE(isOnnxIsolated());
        // A process marked as a worker runs the model itself instead of handing it to another
        // worker.
        EnvGuard worker("LUMO_ONNX_WORKER", "1");
        EXPECT_FALSE(isOnnxIsolated());
    }
}

TEST(OnnxInProcess, LoadsRunsAndReportsErrors)
{
    EnvGuard in("LUMO_ONNX_INPROCESS", "1");
    QTemporaryDir dir;
    // Carries the right file name but no library content, so that it passes the existence check
    // and fails at loading.
    const QString notLibrary = dir.filePath("libonnxruntime.so");
    writeFileBytes(notLibrary, "not a library");
    {
        OnnxSession session;
        QString error;
        LogCapture log;
        EXPECT_FALSE(session.loadRuntime(dir.filePath("missing.so"), &error));
        EXPECT_EQ(error, "onnxruntime_missing");
        EXPECT_FALSE(session.loadRuntime(notLibrary, &error));
        EXPECT_EQ(error, "onnxruntime_load_failed (193)");
        EXPECT_TRUE(log.text().contains("[ERROR] LoadLibrary failed for " + notLibrary + ": ")) << qPrintable(log.text());
        // The path is recorded even though loading failed, but no runtime is bound, so the
        // environment and the model are refused.
        EXPECT_EQ(session.dllPath(), notLibrary);
        EXPECT_FALSE(session.ensureEnv(&error));
        EXPECT_EQ(error, "onnxruntime_not_loaded");
        EXPECT_FALSE(session.loadModel(testModel("scene.onnx"), &error));
        EXPECT_FALSE(session.isReady());
    }
    OnnxSession session;
    QString error;
    ASSERT_TRUE(session.loadRuntime(kRuntime, &error)) << qPrintable(error);
    EXPECT_TRUE(session.loadRuntime(notLibrary, &error)) << "a bound runtime stays";
    // dllPath reports the path last asked for, not the library that stays bound.
    EXPECT_EQ(session.dllPath(), notLibrary);
    std::vector<float> input(3 * 224 * 224, 0.5f);
    QVector<QVector<float>> outputs;
    // A runtime alone is not enough: run needs a loaded model first.
    EXPECT_FALSE(session.run({1, 3, 224, 224}, input.data(), int(input.size()), &outputs, &error));
    EXPECT_EQ(error, "onnx_session_missing");
    EXPECT_FALSE(session.loadModel(dir.filePath("none.onnx"), &error));
    EXPECT_FALSE(session.isReady());
    ASSERT_TRUE(session.loadModel(testModel("scene.onnx"), &error)) << qPrintable(error);
    EXPECT_EQ(session.inputName(), "data");
    EXPECT_EQ(session.outputNames(), QVector<QByteArray>{"prob"});
    ASSERT_TRUE(session.run({1, 3, 224, 224}, input.data(), int(input.size()), &outputs, &error));
    ASSERT_EQ(outputs.size(), 1);
    EXPECT_EQ(outputs[0].size(), 1000);
    // A wrong shape is the runtime's error; the session stays usable.
    EXPECT_FALSE(session.run({1, 3, 100, 100}, input.data(), 3 * 100 * 100, &outputs, &error));
    EXPECT_FALSE(error.isEmpty());
    // The failed run leaves the single output of the run before it in place.
    EXPECT_EQ(outputs.size(), 1);
    EXPECT_TRUE(session.run({1, 3, 224, 224}, input.data(), int(input.size()), &outputs, &error));
    // Nine outputs of the detector's sizes.
    ASSERT_TRUE(session.loadModel(testModel("scrfd.onnx"), &error)) << qPrintable(error);
    std::vector<float> canvas(3 * 640 * 640, 0.0f);
    ASSERT_TRUE(session.run({1, 3, 640, 640}, canvas.data(), int(canvas.size()), &outputs, &error)) << qPrintable(error);
    ASSERT_EQ(outputs.size(), 9);
    // Scores, boxes, then ten further values per anchor, at strides 8, 16 and 32. With two anchors
    // per cell, stride 8 has 80 * 80 * 2 = 12800 scores, 4 times as many box values (51200) and 10
    // times as many of the last kind (128000).
    const int sizes[9] = {12800, 3200, 800, 51200, 12800, 3200, 128000, 32000, 8000};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(outputs[i].size(), sizes[i]) << i;
}

// In isolation this process only checks that the files exist; the library and model are opened by
// the worker. A one-byte file therefore passes as either, and no output names are known.
TEST(OnnxIsolated, FileChecksOnlyInTheService)
{
    qunsetenv("LUMO_ONNX_INPROCESS");
    QTemporaryDir dir;
    writeFileBytes(dir.filePath("any.so"), "x");
    OnnxSession session;
    QString error;
    EXPECT_TRUE(session.loadRuntime(dir.filePath("any.so"), &error));
    EXPECT_FALSE(session.loadRuntime(dir.filePath("none.so"), &error));
    EXPECT_EQ(error, "onnxruntime_missing");
    EXPECT_FALSE(session.loadModel(dir.filePath("none.onnx"), &error));
    EXPECT_EQ(error, "onnx_model_missing");
    EXPECT_FALSE(session.isReady());
    EXPECT_TRUE(session.loadModel(dir.filePath("any.so"), &error));
    EXPECT_TRUE(session.isReady());
    EXPECT_TRUE(session.outputNames().isEmpty());
}

// kova-service --onnx-worker with good and bad options.
TEST(OnnxWorkerProgram, ExitCodesAndErrors)
{
    QTemporaryDir dir;
    // 150528 floats, or 602112 bytes; short.bin lacks just the last byte.
    const int count = 3 * 224 * 224;
    QByteArray tensor(count * 4, '\0');
    writeFileBytes(dir.filePath("in.bin"), tensor);
    writeFileBytes(dir.filePath("short.bin"), tensor.left(count * 4 - 1));
    writeFileBytes(dir.filePath("fake.so"), "not a library");
    const QString out = dir.filePath("out.bin");
    struct Case {
        const char* what;
        QStringList args;
        int code;
        QString error; // empty: any text
    };
    const QString model = testModel("scene.onnx");
    const QString n = QString::number(count);
    const QString in = dir.filePath("in.bin");
    // Takes every option by value so that each case below changes a single one from the good call.
    auto options = [&](const QString& dll, const QString& m, const QString& input, const QString& output, const QString& c,
                       const QString& shape) {
        return QStringList{"--onnx-worker", "--dll", dll, "--model", m, "--in", input, "--out", output, "--count", c, "--shape", shape};
    };
    // The code tells the stage that failed: 2 for loading the library or model, 3 for the count or
    // input file, 4 for too little input, 5 for the run, 6 for writing. "good" also shows that an
    // empty part in the shape is skipped. The wrong shape 1,3,112,448 still makes 150528 values,
    // so it passes the size check and is refused by the runtime.
    const QVector<Case> cases = {
        {"good", options(kRuntime, model, in, out, n, "1,,3,224,224"), 0, ""},
        {"joined options", {"--onnx-worker", "--dll=" + kRuntime, "--model=" + model, "--in=" + in, "--out=" + out, "--count=" + n, "--shape=1,3,224,224"}, 0, ""},
        {"no library", options(dir.filePath("none.so"), model, in, out, n, "1,3,224,224"), 2, "onnxruntime_missing"},
        {"not a library", options(dir.filePath("fake.so"), model, in, out, n, "1,3,224,224"), 2, "onnxruntime_load_failed (193)"},
        {"no model", options(kRuntime, dir.filePath("none.onnx"), in, out, n, "1,3,224,224"), 2, ""},
        {"count 0", options(kRuntime, model, in, out, "0", "1,3,224,224"), 3, "onnx_worker_input"},
        {"count not a number", options(kRuntime, model, in, out, "many", "1,3,224,224"), 3, "onnx_worker_input"},
        {"no input file", options(kRuntime, model, dir.filePath("none.bin"), out, n, "1,3,224,224"), 3, "onnx_worker_input"},
        {"short input", options(kRuntime, model, dir.filePath("short.bin"), out, n, "1,3,224,224"), 4, "onnx_worker_short_input"},
        {"wrong shape", options(kRuntime, model, in, out, n, "1,3,112,448"), 5, ""},
        {"unwritable output", options(kRuntime, model, in, dir.filePath("no/such/out.bin"), n, "1,3,224,224"), 6, "onnx_worker_out"},
    };
    for (const Case& c : cases) {
        // Removed before each start, so a good case cannot pass on the output of the one before.
        QFile::remove(out);
        QProcess worker;
        worker.start(KOVA_BIN_DIR "/kova-service", c.args);
        ASSERT_TRUE(worker.waitForFinished(60000)) << c.what;
        EXPECT_EQ(worker.exitCode(), c.code) << c.what;
        const QString err = QString::fromUtf8(worker.readAllStandardError()).trimmed();
        if (c.code == 0) {
            QVector<QVector<float>> outputs;
            ASSERT_TRUE(parseOnnxOutputs(readFileBytes(out), &outputs, nullptr)) << c.what;
            ASSERT_EQ(outputs.size(), 1);
            EXPECT_EQ(outputs[0].size(), 1000);
            EXPECT_TRUE(worker.readAllStandardOutput().isEmpty());
        } else if (!c.error.isEmpty()) {
            // Only the last line has to match, since the runtime may print its own messages ahead
            // of it.
            EXPECT_EQ(err.split('\n').last(), c.error) << c.what;
        } else {
            EXPECT_FALSE(err.isEmpty()) << c.what;
        }
    }
}

// The parent against workers that misbehave: a shell script plays the worker.
class CraftedWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        qunsetenv("LUMO_ONNX_INPROCESS");
        script_ = dir_.filePath("worker.sh");
        // Finds the path after --out, notes its start in the log and then acts by mode. "hang"
        // uses exec so that the sleep takes over the script's process and dies with it when
        // killed. "empty" writes four zero bytes, a valid file with no outputs.
        writeFileBytes(script_,
                       "#!/bin/sh\n"
                       "while [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=\"$2\"; shift; done\n"
                       "echo started >> \"$FAKE_WORKER_LOG\"\n"
                       "case \"$FAKE_WORKER_MODE\" in\n"
                       "  exit3) echo onnx_worker_input >&2; exit 3 ;;\n"
                       "  crash) kill -SEGV $$ ;;\n"
                       "  hang) exec sleep 30 ;;\n"
                       "  empty) printf '\\000\\000\\000\\000' > \"$out\"; exit 0 ;;\n"
                       "  nooutput) exit 0 ;;\n"
                       "  noisy) echo 'some runtime warning' >&2; echo 'onnx_worker_short_input' >&2; exit 4 ;;\n"
                       "esac\n");
        // The script is started directly as a program, so it needs the execute bit.
        QFile::setPermissions(script_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("KOVA_ONNX_WORKER_PROGRAM", script_.toUtf8());
        qputenv("FAKE_WORKER_LOG", dir_.filePath("log").toUtf8());
        writeFileBytes(dir_.filePath("model.onnx"), "m");
        // Any existing file will do as runtime and model here, because the isolated session checks
        // nothing more.
        ASSERT_TRUE(session_.loadRuntime(script_, nullptr));
        ASSERT_TRUE(session_.loadModel(dir_.filePath("model.onnx"), nullptr));
    }
    void TearDown() override
    {
        qunsetenv("KOVA_ONNX_WORKER_PROGRAM");
        qunsetenv("FAKE_WORKER_MODE");
        qunsetenv("KOVA_ONNX_WORKER_TIMEOUT_MS");
    }
    // The shape stays {1, 4} while count can differ, which lets a test pass a bad count. Callers
    // that do not look at the outputs get a throwaway vector.
    bool run(const char* mode, QString* error, QVector<QVector<float>>* outputs = nullptr, int count = 4)
    {
        qputenv("FAKE_WORKER_MODE", mode);
        QVector<QVector<float>> local{{9}};
        const float values[4] = {1, 2, 3, 4};
        return session_.run({1, 4}, values, count, outputs ? outputs : &local, error);
    }
    // The script adds one line per start, so this counts workers; without a log it is 0.
    int starts() { return readFileBytes(dir_.filePath("log")).count("started"); }

    QTemporaryDir dir_;
    QString script_;
    OnnxSession session_;
};

TEST_F(CraftedWorker, ExitCodesCrashesAndOutputs)
{
    struct Case {
        const char* mode;
        bool ok;
        QString error;
    };
    // "crash" leaves no text and gets the general error, "nooutput" fails despite exit code 0, and
    // "noisy" must report its last line, not the warning before it.
    const QVector<Case> cases = {
        {"exit3", false, "onnx_worker_input"},
        {"crash", false, "onnx_worker_failed"},
        {"nooutput", false, "onnx_worker_no_output"},
        {"noisy", false, "onnx_worker_short_input"},
        {"empty", true, ""},
    };
    for (const Case& c : cases) {
        QString error;
        // Filled beforehand, so that an empty result shows that the successful run replaced it.
        QVector<QVector<float>> outputs{{7}};
        EXPECT_EQ(run(c.mode, &error, &outputs), c.ok) << c.mode;
        EXPECT_EQ(error, c.error) << c.mode;
        if (c.ok) {
            EXPECT_TRUE(outputs.isEmpty()) << c.mode;
        }
    }
    // One start per case: a failed worker is not tried again.
    EXPECT_EQ(starts(), cases.size());
}

TEST_F(CraftedWorker, BadArgumentsStartNoWorker)
{
    QString error;
    // A count of 0 is refused before any process is started, so the mode never matters.
    EXPECT_FALSE(run("empty", &error, nullptr, 0));
    EXPECT_EQ(error, "onnx_isolated_args");
    EXPECT_EQ(starts(), 0);
}

TEST_F(CraftedWorker, AWorkerThatNeverEndsIsKilled)
{
    qputenv("KOVA_ONNX_WORKER_TIMEOUT_MS", "300");
    QString error;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(run("hang", &error));
    EXPECT_EQ(error, "onnx_worker_timeout");
    // The script would sleep for 30 seconds, so ending within 20 means that it was killed and not
    // waited out.
    EXPECT_LT(clock.elapsed(), 20000);
}

TEST_F(CraftedWorker, AStopEndsTheRunningWorker)
{
    std::atomic<bool> stop{false};
    // The session reads the flag through this pointer while run blocks, so the flag has to live at
    // least until run returns.
    session_.setStopFlag(&stop);
    std::thread stopper([&stop] {
        QThread::msleep(200);
        stop.store(true);
    });
    QString error;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(run("hang", &error));
    stopper.join();
    // A stop has its own error, different from the timeout's, though both end the worker early.
    EXPECT_EQ(error, "onnx_worker_stopped");
    EXPECT_LT(clock.elapsed(), 20000);
}

} // namespace
