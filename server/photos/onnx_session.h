#pragma once
#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <vector>

struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtMemoryInfo;

// Isolated mode (the default): inference runs in a short worker process of our own program,
// so a crash or hang of the runtime or a model costs one call. LUMO_ONNX_INPROCESS or
// LUMO_ONNX_WORKER (set inside the worker) switch inference into the calling process.
// Read from the environment at every use.
bool isOnnxIsolated();

// One model bound to ONNX Runtime (loaded at run time through OrtGetApiBase, API 17).
// Not locked: used by one thread at a time.
class OnnxSession {
public:
    OnnxSession() = default;
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    bool isReady() const;
    bool loadRuntime(const QString& libraryPath, QString* error);
    bool ensureEnv(QString* error);
    bool loadModel(const QString& modelPath, QString* error);
    void releaseSession();
    bool run(const std::vector<qint64>& shape, const float* values, qint32 count,
             QVector<QVector<float>>* outputs, QString* error);
    bool runInProcess(const std::vector<qint64>& shape, const float* values, qint32 count,
                      QVector<QVector<float>>* outputs, QString* error);
    bool runIsolated(const std::vector<qint64>& shape, const float* values, qint32 count,
                     QVector<QVector<float>>* outputs, QString* error);

    QByteArray inputName() const { return inputName_; }
    QVector<QByteArray> outputNames() const { return outputNames_; }
    QString modelPath() const { return modelPath_; }
    QString dllPath() const { return dllPath_; }

    // A worker still running when this flag turns true is killed at once.
    void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

private:
    const OrtApi* api_ = nullptr;
    OrtEnv* env_ = nullptr;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memoryInfo_ = nullptr;
    QByteArray inputName_;
    QVector<QByteArray> outputNames_;
    void* library_ = nullptr;
    QString dllPath_;
    QString modelPath_;
    const std::atomic<bool>* stop_ = nullptr;
};

// out.bin: int32 N, then N records of int32 n and n float32 values, little-endian. False on
// a record that runs past the end (the records before it stay in `outputs`) or a file under
// 4 bytes (error "onnx_worker_short").
bool parseOnnxOutputs(const QByteArray& bytes, QVector<QVector<float>>* outputs, QString* error);
QByteArray serializeOnnxOutputs(const QVector<QVector<float>>& outputs);

// The worker process: one inference with the options of the command line; returns its exit code.
int onnxWorkerMain(int argc, char** argv);
