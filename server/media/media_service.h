#pragma once
#include "server/media/transcode_engine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

class QThread;

// The way the rest of the core reaches the transcoding engine. Until the worker is started
// it answers with fixed fallbacks; afterwards it forwards to the engine on its own thread.
class MediaService : public QObject {
    Q_OBJECT
public:
    explicit MediaService(QObject* parent = nullptr);
    ~MediaService() override;

    // Creates the cache folder, logs where ffmpeg is, and on the first call starts the engine.
    void startTranscodeWorker();

    // `owner`: the member asking (members take turns at the transcoder).
    QJsonObject enqueue(const QString& path, const QString& absPath, const QString& quality,
                        const QString& owner = QString());
    bool pauseJob(const QString& id);
    bool resumeJob(const QString& id);
    bool cancelJob(const QString& id);
    bool deleteJob(const QString& id);
    QJsonArray jobs(const JobFilter& visible = JobFilter()) const;
    QJsonObject status(const JobFilter& visible = JobFilter()) const;
    QJsonObject playInfo(const QString& path, const QString& absPath, const QString& quality);
    QString hlsFilePath(const QString& jobId, const QString& name) const;
    QString jobPath(const QString& jobId) const;
    // The source file of a job, for deciding who may see it.
    QString jobAbsPath(const QString& jobId) const;

    // Handed to the engine's thread; nothing happens before the engine exists.
    void applyPriority();
    void scanLibrary();
    void setEnabled(bool on);

    // The engine itself, for tests; null before the worker starts.
    TranscodeEngine* engine() const { return engine_; }

private:
    TranscodeEngine* engine_ = nullptr;
    QThread* thread_ = nullptr;
};
