#pragma once
#include "server/photos/face_geometry.h"
#include "server/photos/photo_records.h"

#include <QAtomicInteger>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

class OnnxSession;

// The photo library's engine: per (user, device) scope the cached media list with capture
// times, versions and change log, the user-set capture times, and the classification indexes.
// It lives on a thread of its own (created by PhotoService); queries and file notifications
// come straight from callers' threads and synchronise on `mutex_`, which is not recursive:
// an operation holding it never calls one that takes it. Rescans run on a pool of two
// threads, list saves on a pool of one.
class PhotoClassifier : public QObject {
    Q_OBJECT
public:
    PhotoClassifier();
    ~PhotoClassifier() override;
    PhotoClassifier(const PhotoClassifier&) = delete;
    PhotoClassifier& operator=(const PhotoClassifier&) = delete;

    // Engine thread: the enable switch and the end of everything.
    void setEnabled(bool enabled);
    // Any thread: ends passes, rescans and metadata stages at their next check.
    void requestStop();

    // Timeline answers.
    // `version` above 0: the version the caller's earlier pages had; a list at another version
    // answers with the reset answer instead of a page.
    QJsonObject timeline(const QString& user, const QString& device, int offset, int limit, qint64 version = 0);
    QJsonObject timelineDelta(const QString& user, const QString& device, qint64 since, bool delta);
    QJsonObject backupItems(const QString& user, const QString& device);
    QStringList scopePaths(const QString& user, const QString& device);
    static QJsonObject timelineResetJson(qint64 version, int total, bool stale);
    static QJsonObject timelineUnchangedJson(qint64 version);

    // File notifications and capture-time edits.
    void onFileWritten(const QString& path, qint64 takenHint);
    void onFileRemoved(const QString& path);
    void onFileMoved(const QString& source, const QString& target);
    void refreshAllScopes();
    bool setCaptureTime(const QString& path, qint64 takenMs);

    // Overviews and item lists of the classification indexes.
    QJsonObject overview(const QString& user, const QString& device);
    QJsonObject sceneItems(const QString& kind, const QString& id, const QString& user, const QString& device);
    static void rebuildOverviews(UserDeviceIndex& index);

    // People found by the recognition pass: renames and cover crops.
    QJsonObject renamePerson(const QString& user, const QString& device, const QString& personId, const QString& name);
    QByteArray personAvatar(const QString& user, const QString& device, const QString& personId);

    // Publishes a classification index (its overviews rebuilt) as the recognition pass does.
    void publishIndex(UserDeviceIndex index);

    QString indexStatus();
    bool isEnabled() const { return enabled_.load(); }

    // For tests: the scope's list version (0 when not resident), and a wait for queued rescans and saves.
    qint64 scopeVersion(const QString& user, const QString& device);
    void waitForBackgroundWork();

    // Recognition (engine thread): runtime and models, faces, people, scenes, index files.
    bool ensureOnnxRuntime(QString* error);
    bool ensureModels(QString* error);
    bool downloadFirst(const QStringList& sources, const QString& target, qint64 minimumSize, QString* error);
    bool detectFaces(const QImage& image, QVector<FaceDetection>* faces);
    QVector<float> embedFace(const QImage& image, const FaceDetection& detection);
    QString assignPerson(const QVector<float>& embedding, const PhotoIndexEntry& entry, QVector<PersonCluster>& people);
    void classifyPhoto(PhotoIndexEntry& entry, QVector<PersonCluster>& people, const QString& user, const QString& device);
    QString classifyScene(const QImage& image, float brightness);
    void refreshPersonCovers(UserDeviceIndex& index);
    void collectBackupPhotos(QHash<QString, QVector<PhotoIndexEntry>>* out);
    void loadIndexes();
    void saveIndexes();
    QString statusMessage();
    bool faceRecognitionReady() const;

signals:
    void statusChanged();

public slots:
    void startWorker();
    void runPass();

private:
    friend class PhotoClassifierProbe; // tests reach the version and rescan steps directly

    // Versions, change records, saves and capture maps (caller holds mutex_ unless said).
    void readFileListVersions();
    void writeFileListVersions();
    qint64 bumpScopeVersion(const QString& key, const QByteArray& sig, qint64 candidate);
    void recordEntryChange(const QString& key, PhotoScopeList* list, const PhotoIndexEntry& entry, bool removed);
    void scheduleListSave();
    void saveListsAndCaptures(); // takes mutex_ itself
    CaptureMap& captureMapFor(const QString& key);
    void migrateLegacyCaptures();
    void moveCaptureTimes(const QString& from, const QString& to);
    const UserDeviceIndex* findScopeIndex(const QString& user, const QString& device) const;
    QVector<const UserDeviceIndex*> userScopeIndexes(const QString& user) const;

    // Rescans (each takes mutex_ itself).
    bool ensureScopeLoaded(const QString& user, const QString& device);
    void scheduleScopeRescan(const QString& user, const QString& device);
    void rescanJobBody(const QString& user, const QString& device);
    void rescanScope(const QString& user, const QString& device, bool force);
    void scanFileEntry(const QString& user, const QString& device, QVector<PhotoIndexEntry>* images,
                       QVector<PhotoIndexEntry>* videos, const PhotoItems* previous, bool deferMetadata);
    void resolveEntryMetadata(const QString& user, const QString& device);
    void applyMetadataBatch(QVector<PhotoIndexEntry>& batch, const QString& key);
    void markScopeStale(const QString& logicalPath);

    // Timeline helpers (caller holds mutex_).
    void buildOrder(PhotoScopeList& list);
    QJsonObject deltaAnswer(const QString& key, const PhotoScopeList& list, qint64 since, bool stale) const;
    QJsonObject quickBuild(const QString& user, const QString& device, qint64 since);

    // Overview helpers (caller holds mutex_).
    QJsonObject indexOverviewJson(const UserDeviceIndex& index) const;
    QJsonObject emptyOverviewJson() const;
    void setStatus(const QString& status, const QString& message);

    bool detectScrfd(const QImage& image, QVector<FaceDetection>* faces);
    bool detectUltraFace(const QImage& image, QVector<FaceDetection>* faces);
    int findOutputByName(int outputCount, const QStringList& words) const;
    QString outputNameAt(int index) const;
    void warnInferenceOnce(const QString& line);
    float personScore(const QVector<float>& embedding, const PersonCluster& person) const;
    void runPassBody();
    QString detectorWord() const;
    QString embedderWord() const;

    QMutex mutex_;
    std::unique_ptr<OnnxSession> sceneSession_;
    std::unique_ptr<OnnxSession> faceDetectorSession_;
    std::unique_ptr<OnnxSession> faceEmbedderSession_;
    bool detectorIsScrfd_ = false;
    bool embedderIsArcFace_ = false;
    bool faceInferFailureLogged_ = false;
    QVector<float> ultraFacePriors_;
    bool passRunning_ = false;
    bool passPending_ = false;
    QHash<QString, CaptureMap> captureMaps_;
    bool legacyCapturesMigrated_ = false;
    bool legacyCaptureFilePending_ = false;
    QSet<QString> dirtyCaptureScopes_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> enabled_{true};
    QString indexStatus_ = QStringLiteral("idle");
    QString statusMessage_;
    QHash<QString, UserDeviceIndex> indexes_;
    QHash<QString, PhotoScopeList> scopeLists_;
    QHash<QString, QList<ScopeChange>> changeLogs_;
    QSet<QString> rescanRunning_;
    QSet<QString> rescanPending_;
    QHash<QString, FileListVersion> fileListVersions_;
    bool fileListVersionsLoaded_ = false;
    bool fileListVersionsDirty_ = false;
    bool listSaveScheduled_ = false;
    QThreadPool rescanPool_;
    QThreadPool savePool_;
    std::atomic<bool> shuttingDown_{false};
    bool indexesLoaded_ = false;
};

// Recognition helpers without engine state.
bool unzipArchive(const QString& archive, const QString& destination, QString* error);
QString findModelFile(const QString& name);
QString findOnnxRuntimeDll(const QString& folder);
// A model's download sources; KOVA_MODEL_SOURCE_BASE replaces their scheme and host.
QStringList modelSources(const QString& fileName);
void writeScopeIndex(const UserDeviceIndex& index);
bool readScopeIndex(const QString& path, UserDeviceIndex* out);
QJsonObject entryToJson(const PhotoIndexEntry& entry);
PhotoIndexEntry entryFromJson(const QJsonObject& object);
QJsonObject personToJson(const PersonCluster& person);
PersonCluster personFromJson(const QJsonObject& object);
bool saveFaceCrop(const QString& user, const QString& device, PersonCluster* person, const QImage& image,
                  const FaceDetection& detection, const PhotoIndexEntry& photo);
void cleanupFaceCrops(const UserDeviceIndex& index);
// A backup photo for recognition, at most 1280 pixels a side; null when it cannot be read.
QImage loadImageForClassify(const QString& path);
// How HEIC and DNG photos are read for recognition (the media subsystem's still decoder, set by
// the application); without one they are not read.
using StillDecoder = std::function<QImage(const QString& path, int edge)>;
void setStillDecoderForClassify(StillDecoder decoder);
// The box of a detection in fractions of a W x H image.
FaceBox faceBoxFor(const QString& personId, const FaceDetection& detection, int width, int height);

// Walk helpers, no lock.
DirStamps directoryStamps(const QString& root);
void mergeConcurrentEdits(const PhotoItems& snapshot, const PhotoItems& current, PhotoItems& fresh);
// The logical path of a file under the storage roots, with its owner; false when under none.
bool photoLogicalPath(const QString& absolutePath, QString* logicalPath, QString* owner);
QString mapUnderRoot(const QString& cleanedPath, const QString& root, const QString& prefix);

// The file item of every timeline answer.
QJsonObject fileItemJson(const PhotoIndexEntry& entry);
QJsonObject fileItemJsonWithFace(const PhotoIndexEntry& entry, const FaceBox* face);
QJsonObject mediaListJson(const QVector<PhotoIndexEntry>& photos, const QVector<PhotoIndexEntry>& videos);
