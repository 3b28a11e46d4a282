/*
 * Runs one ONNX model either inside the calling process or in a worker process started for each
 * call. In isolated mode loadRuntime and loadModel only check and remember paths; runIsolated then
 * writes the input to a temporary file, starts the program with --onnx-worker and parses the
 * output file. The worker enters through onnxWorkerMain, which turns isolation off for itself and
 * goes through the same class in process: loadRuntime, loadModel, runInProcess. The two sides
 * share the command line options, the format of the output file and stderr, whose last line
 * carries the error.
 */
#include "server/photos/onnx_session.h"

#include "common/command_args.h"
#include "common/logger.h"

#include <onnxruntime_c_api.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtEndian>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr int kWorkerTimeoutMs = 120000;
constexpr int kWorkerPollMs = 25;
constexpr uint32_t kApiVersion = 17;
// What a Windows loader reports for a file that is no loadable library.
constexpr int kLoadFailedCode = 193;

// An unset, non-numeric, zero or negative value falls back to 120000 ms, so a wait always has a
// positive limit.
int workerTimeoutMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("KOVA_ONNX_WORKER_TIMEOUT_MS", &ok);
    return ok && value > 0 ? value : kWorkerTimeoutMs;
}

// Returns true for a null status; otherwise hands its message out and releases it.
bool statusOk(const OrtApi* api, OrtStatus* status, QString* error)
{
    if (!status)
        return true;
    if (error)
        *error = QString::fromUtf8(api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return false;
}

// Callers may pass a null error when they do not need the text.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Flushed at once, because the parent takes the last stderr line as the reason for a failed run.
void writeStderr(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void appendInt32(QByteArray& out, qint32 value)
{
    const qint32 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), 4);
}
} // namespace

// Any non-empty value switches isolation off, even "0"; a variable that is set but empty counts as
// unset.
bool isOnnxIsolated()
{
    return qEnvironmentVariableIsEmpty("LUMO_ONNX_INPROCESS") && qEnvironmentVariableIsEmpty("LUMO_ONNX_WORKER");
}

// The order matters: the session goes before the environment it was created in, and the library is
// closed last because api_ points to functions inside it.
OnnxSession::~OnnxSession()
{
    releaseSession();
    if (api_) {
        if (memoryInfo_)
            api_->ReleaseMemoryInfo(memoryInfo_);
        if (env_)
            api_->ReleaseEnv(env_);
    }
    if (library_)
        dlclose(library_);
}

// In isolated mode a remembered model path is enough, since session_ is only created in process.
bool OnnxSession::isReady() const { return isOnnxIsolated() ? !modelPath_.isEmpty() : session_ != nullptr; }

// Isolated mode stops after the file check, so the runtime is not mapped into this process; the
// path is kept for the worker's --dll option. In process, the steps are dlopen, OrtGetApiBase and
// then the function table for the wanted API version. A second call returns early once api_ is
// set.
bool OnnxSession::loadRuntime(const QString& libraryPath, QString* error)
{
    dllPath_ = libraryPath;
    if (isOnnxIsolated()) {
        if (QFileInfo(libraryPath).isFile())
            return true;
        setError(error, QStringLiteral("onnxruntime_missing"));
        return false;
    }
    if (api_)
        return true;
    if (!QFileInfo(libraryPath).isFile()) {
        setError(error, QStringLiteral("onnxruntime_missing"));
        return false;
    }
    // Loaded by absolute path, so its own dependencies beside it are found through its RUNPATH.
    const QByteArray absolute = QFile::encodeName(QFileInfo(libraryPath).absoluteFilePath());
    // A handle from an earlier call that failed further down is used again. RTLD_NOW makes
    // unresolved symbols fail here and not in the middle of an inference; RTLD_LOCAL keeps the
    // library's symbols out of later lookups by other libraries.
    if (!library_)
        library_ = dlopen(absolute.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        // Fetched right after dlopen, because a later dl call would replace or clear the message.
        const char* reason = dlerror();
        setError(error, QStringLiteral("onnxruntime_load_failed (%1)").arg(kLoadFailedCode));
        logError(QStringLiteral("LoadLibrary failed for %1: %2")
                     .arg(libraryPath, reason ? QString::fromLocal8Bit(reason) : QString()));
        return false;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto getApiBase = reinterpret_cast<GetApiBase>(dlsym(library_, "OrtGetApiBase"));
    if (!getApiBase) {
        setError(error, QStringLiteral("onnxruntime_no_api"));
        return false;
    }
    const OrtApiBase* base = getApiBase();
    // GetApi gives null when the library does not support the requested API version, so a runtime
    // that is too old ends in onnxruntime_api_version.
    api_ = base ? base->GetApi(kApiVersion) : nullptr;
    if (!api_) {
        setError(error, QStringLiteral("onnxruntime_api_version"));
        return false;
    }
    logInfo(QStringLiteral("ONNX Runtime %1").arg(QString::fromUtf8(base->GetVersionString())));
    return true;
}

bool OnnxSession::ensureEnv(QString* error)
{
    // Ready only with both: a memory description that failed once is asked for again, so no
    // tensor is ever built without one.
    if (env_ && memoryInfo_)
        return true;
    if (!api_) {
        setError(error, QStringLiteral("onnxruntime_not_loaded"));
        return false;
    }
    // An environment that already exists is kept, so a retry after a failed memory description
    // only repeats the step below. Pointers are set back to null on failure, because the
    // destructor releases whatever is not null.
    if (!env_ && !statusOk(api_, api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "lumo-photos", &env_), error)) {
        env_ = nullptr;
        return false;
    }
    if (!statusOk(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memoryInfo_), error)) {
        memoryInfo_ = nullptr;
        return false;
    }
    return true;
}

// In isolated mode only the path is stored; session and names are left alone, because each worker
// loads the model itself. In process, the old session is dropped first, so a failed load leaves no
// earlier model in use.
bool OnnxSession::loadModel(const QString& modelPath, QString* error)
{
    if (isOnnxIsolated()) {
        if (QFileInfo(modelPath).isFile()) {
            modelPath_ = modelPath;
            return true;
        }
        modelPath_.clear();
        setError(error, QStringLiteral("onnx_model_missing"));
        return false;
    }
    releaseSession();
    // Set after releaseSession, which clears it.
    modelPath_ = modelPath;
    if (!ensureEnv(error))
        return false;
    OrtSessionOptions* options = nullptr;
    if (!statusOk(api_, api_->CreateSessionOptions(&options), error))
        return false;
    // Both settings are optional: a failure is ignored and the load goes on, but statusOk still
    // has to release the status.
    statusOk(api_, api_->SetIntraOpNumThreads(options, 2), nullptr);
    statusOk(api_, api_->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_BASIC), nullptr);
    const QByteArray path = QFile::encodeName(modelPath);
    OrtStatus* created = api_->CreateSession(env_, path.constData(), options, &session_);
    // Released before the status is looked at, so the options are freed on success and on failure
    // alike.
    api_->ReleaseSessionOptions(options);
    if (!statusOk(api_, created, error)) {
        session_ = nullptr;
        return false;
    }

    OrtAllocator* allocator = nullptr;
    bool ok = statusOk(api_, api_->GetAllocatorWithDefaultOptions(&allocator), error);
    char* name = nullptr;
    // Only the name of input 0 is read, which matches runInProcess passing exactly one input. The
    // runtime allocates the name, so it is copied and then given back to the same allocator.
    if (ok && (ok = statusOk(api_, api_->SessionGetInputName(session_, 0, allocator, &name), error))) {
        inputName_ = QByteArray(name);
        statusOk(api_, api_->AllocatorFree(allocator, name), nullptr);
    }
    // A count that cannot be read fails the load rather than leaving an unknown number.
    size_t outputCount = 0;
    if (ok)
        ok = statusOk(api_, api_->SessionGetOutputCount(session_, &outputCount), error);
    // The order of the names is the order of the results in runInProcess. The first name that
    // cannot be read ends the loop and fails the load.
    for (size_t i = 0; ok && i < outputCount; ++i) {
        name = nullptr;
        ok = statusOk(api_, api_->SessionGetOutputName(session_, i, allocator, &name), error);
        if (ok) {
            outputNames_.append(QByteArray(name));
            statusOk(api_, api_->AllocatorFree(allocator, name), nullptr);
        }
    }
    // Drops the half-loaded model, so isReady does not report a session whose names are
    // incomplete.
    if (!ok) {
        releaseSession();
        return false;
    }
    return true;
}

// Can be called repeatedly. The runtime, environment and memory description stay, so the next
// loadModel can reuse them.
void OnnxSession::releaseSession()
{
    if (api_ && session_)
        api_->ReleaseSession(session_);
    session_ = nullptr;
    inputName_.clear();
    outputNames_.clear();
    modelPath_.clear();
}

// The mode is looked up again on each call, so a model loaded in one mode may be run in the other;
// the chosen method then checks for itself that it has what it needs.
bool OnnxSession::run(const std::vector<qint64>& shape, const float* values, qint32 count,
                      QVector<QVector<float>>* outputs, QString* error)
{
    return isOnnxIsolated() ? runIsolated(shape, values, count, outputs, error)
                            : runInProcess(shape, values, count, outputs, error);
}

// The worker calls this directly. On success, outputs holds one vector per output name in the same
// order; on failure it is left untouched.
bool OnnxSession::runInProcess(const std::vector<qint64>& shape, const float* values, qint32 count,
                               QVector<QVector<float>>* outputs, QString* error)
{
    if (!session_ || !api_ || !memoryInfo_ || inputName_.isEmpty() || outputNames_.isEmpty() || !values || count < 1) {
        setError(error, QStringLiteral("onnx_session_missing"));
        return false;
    }
    OrtValue* input = nullptr;
    std::vector<int64_t> dims(shape.begin(), shape.end());
    // The tensor uses the caller's buffer without copying it, so values must stay alive until Run
    // returns. The length is in bytes: 150528 floats make 602112.
    if (!statusOk(api_,
                  api_->CreateTensorWithDataAsOrtValue(memoryInfo_, const_cast<float*>(values), size_t(count) * 4,
                                                       dims.data(), dims.size(),
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input),
                  error))
        return false;
    const char* inputName = inputName_.constData();
    // These pointers lead into outputNames_, which must not change before Run is done.
    std::vector<const char*> names;
    for (const QByteArray& n : outputNames_)
        names.push_back(n.constData());
    // Null slots ask the runtime to allocate the outputs, and each one it fills must be released
    // here.
    std::vector<OrtValue*> outSlots(names.size(), nullptr);
    OrtStatus* status = api_->Run(session_, nullptr, &inputName, &input, 1, names.data(), names.size(), outSlots.data());
    api_->ReleaseValue(input);
    if (!statusOk(api_, status, error)) {
        // A failed run may still have filled some slots.
        for (OrtValue* slot : outSlots)
            if (slot)
                api_->ReleaseValue(slot);
        return false;
    }
    outputs->clear();
    for (OrtValue* slot : outSlots) {
        // An output that cannot be read stays an empty vector and is still appended, so positions
        // keep matching outputNames_.
        QVector<float> values;
        if (slot) {
            OrtTensorTypeAndShapeInfo* info = nullptr;
            size_t elements = 0;
            void* data = nullptr;
            if (statusOk(api_, api_->GetTensorTypeAndShape(slot, &info), nullptr) && info) {
                if (!statusOk(api_, api_->GetTensorShapeElementCount(info, &elements), nullptr))
                    elements = 0;
                api_->ReleaseTensorTypeAndShapeInfo(info);
            }
            if (elements > 0 && statusOk(api_, api_->GetTensorMutableData(slot, &data), nullptr) && data) {
                values.resize(int(elements));
                std::memcpy(values.data(), data, elements * sizeof(float));
            }
            api_->ReleaseValue(slot);
        }
        outputs->append(values);
    }
    return true;
}

// Needs the paths stored by loadRuntime and loadModel. The temporary directory with both files is
// removed on every return, and since it is declared before the process object, it outlives it.
bool OnnxSession::runIsolated(const std::vector<qint64>& shape, const float* values, qint32 count,
                              QVector<QVector<float>>* outputs, QString* error)
{
    if (dllPath_.isEmpty() || modelPath_.isEmpty() || !values || count < 1) {
        setError(error, QStringLiteral("onnx_isolated_args"));
        return false;
    }
    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/kova-onnx-XXXXXX"));
    if (!temp.isValid()) {
        setError(error, QStringLiteral("onnx_temp"));
        return false;
    }
    const QString inPath = temp.filePath(QStringLiteral("in.bin"));
    const QString outPath = temp.filePath(QStringLiteral("out.bin"));
    {
        // The inner block closes the file, so all data is flushed before the worker opens it.
        QFile in(inPath);
        if (!in.open(QIODevice::WriteOnly)) {
            setError(error, QStringLiteral("onnx_temp_write"));
            return false;
        }
        in.write(reinterpret_cast<const char*>(values), qint64(count) * 4);
    }
    QStringList shapeText;
    for (qint64 d : shape)
        shapeText << QString::number(d);
    QProcess worker;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes isOnnxIsolated false in the child, so it runs the model itself and starts no further
    // worker.
    environment.insert(QStringLiteral("LUMO_ONNX_WORKER"), QStringLiteral("1"));
    worker.setProcessEnvironment(environment);
    worker.setProcessChannelMode(QProcess::SeparateChannels);
    worker.setStandardOutputFile(QProcess::nullDevice());
    // Tests may name another program to play the worker.
    QString program = qEnvironmentVariable("KOVA_ONNX_WORKER_PROGRAM");
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    worker.start(program,
                 {QStringLiteral("--onnx-worker"), QStringLiteral("--dll"), dllPath_, QStringLiteral("--model"),
                  modelPath_, QStringLiteral("--in"), inPath, QStringLiteral("--out"), outPath,
                  QStringLiteral("--count"), QString::number(count), QStringLiteral("--shape"),
                  shapeText.join(QLatin1Char(','))});
    // Waited for in short steps, so a stop of the engine ends the worker at once.
    QElapsedTimer clock;
    clock.start();
    const int limit = workerTimeoutMs();
    // A worker that could not be started is already NotRunning, so the loop is skipped and the
    // check below it reports the failure.
    bool finished = worker.waitForStarted(limit) && worker.state() == QProcess::NotRunning;
    while (!finished && worker.state() != QProcess::NotRunning) {
        if (stop_ && stop_->load()) {
            worker.kill();
            worker.waitForFinished(5000);
            setError(error, QStringLiteral("onnx_worker_stopped"));
            return false;
        }
        // The clock started before the wait for the process start, so start and inference share
        // one limit.
        if (clock.elapsed() >= limit) {
            worker.kill();
            worker.waitForFinished(5000);
            setError(error, QStringLiteral("onnx_worker_timeout"));
            return false;
        }
        // Returns after at most 25 ms, which is about how long a stop request can go unnoticed
        // here.
        finished = worker.waitForFinished(kWorkerPollMs);
    }
    // FailedToStart is tested by name because exit status and code look like success for a process
    // that never ran. Other error values must not count: a poll that ran out of time sets Timedout
    // even when the worker later ends well.
    if (worker.exitStatus() != QProcess::NormalExit || worker.exitCode() != 0 || worker.error() == QProcess::FailedToStart) {
        // The worker's last line is its error; log lines of the runtime binding may precede it.
        const QStringList lines = QString::fromUtf8(worker.readAllStandardError()).trimmed().split(QLatin1Char('\n'));
        const QString text = lines.last().trimmed();
        setError(error, text.isEmpty() ? QStringLiteral("onnx_worker_failed") : text);
        return false;
    }
    QFile out(outPath);
    if (!out.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("onnx_worker_no_output"));
        return false;
    }
    return parseOnnxOutputs(out.readAll(), outputs, error);
}

// Reads what serializeOnnxOutputs writes. Two outputs of 3 and 1 floats take 4 + (4 + 12) + (4 +
// 4) = 28 bytes. Input under 4 bytes leaves outputs as it was.
bool parseOnnxOutputs(const QByteArray& bytes, QVector<QVector<float>>* outputs, QString* error)
{
    if (bytes.size() < 4) {
        setError(error, QStringLiteral("onnx_worker_short"));
        return false;
    }
    outputs->clear();
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const quint64 size = quint64(bytes.size());
    const quint32 records = qFromLittleEndian<quint32>(data);
    quint64 at = 4;
    for (quint32 r = 0; r < records; ++r) {
        if (at + 4 > size)
            return false;
        const quint32 n = qFromLittleEndian<quint32>(data + at);
        at += 4;
        // Computed in 64 bits, so a huge n from the file cannot wrap around and pass the check;
        // the vector is allocated only after it.
        if (at + quint64(n) * 4 > size)
            return false;
        QVector<float> values(static_cast<int>(n));
        std::memcpy(values.data(), data + at, size_t(n) * 4);
        at += quint64(n) * 4;
        outputs->append(values);
    }
    return true;
}

QByteArray serializeOnnxOutputs(const QVector<QVector<float>>& outputs)
{
    QByteArray out;
    appendInt32(out, outputs.size());
    for (const QVector<float>& values : outputs) {
        appendInt32(out, values.size());
        out.append(reinterpret_cast<const char*>(values.constData()), values.size() * 4);
    }
    return out;
}

// Exit codes tell the stage: 2 runtime or model, 3 count or opening the input, 4 input too short,
// 5 inference, 6 opening the output. Each of them comes with an error line on stderr.
int onnxWorkerMain(int argc, char** argv)
{
    // Must come before the session is used: in isolated mode loadModel would only store the path,
    // and runInProcess would find no session.
    qputenv("LUMO_ONNX_WORKER", "1");
    // Standard output stays empty: the runtime binding's log lines would land there.
    if (!std::freopen("/dev/null", "w", stdout))
        std::fclose(stdout);
    QCoreApplication app(argc, argv);
    const QString dll = entry::argValue(argc, argv, QStringLiteral("--dll"));
    const QString model = entry::argValue(argc, argv, QStringLiteral("--model"));
    const QString inPath = entry::argValue(argc, argv, QStringLiteral("--in"));
    const QString outPath = entry::argValue(argc, argv, QStringLiteral("--out"));
    bool ok = false;
    int count = entry::argValue(argc, argv, QStringLiteral("--count")).toInt(&ok);
    // An unreadable count becomes 0 and is turned down below with exit code 3.
    if (!ok)
        count = 0;
    std::vector<qint64> shape;
    for (const QString& part : entry::argValue(argc, argv, QStringLiteral("--shape")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qint64 d = part.toLongLong(&ok);
        // A part that is not a number becomes dimension 0 and is not dropped, so the number of
        // dimensions stays: "1,x,112" gives 1, 0, 112.
        shape.push_back(ok ? d : 0);
    }

    OnnxSession session;
    QString error;
    if (!session.loadRuntime(dll, &error) || !session.loadModel(model, &error)) {
        writeStderr(error);
        return 2;
    }
    QFile in(inPath);
    if (count < 1 || !in.open(QIODevice::ReadOnly)) {
        writeStderr(QStringLiteral("onnx_worker_input"));
        return 3;
    }
    std::vector<float> buffer(size_t(count), 0.0f);
    const qint64 wanted = qint64(count) * 4;
    if (in.read(reinterpret_cast<char*>(buffer.data()), wanted) != wanted) {
        writeStderr(QStringLiteral("onnx_worker_short_input"));
        return 4;
    }
    QVector<QVector<float>> outputs;
    if (!session.runInProcess(shape, buffer.data(), count, &outputs, &error)) {
        writeStderr(error);
        return 5;
    }
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        writeStderr(QStringLiteral("onnx_worker_out"));
        return 6;
    }
    out.write(serializeOnnxOutputs(outputs));
    return 0;
}
