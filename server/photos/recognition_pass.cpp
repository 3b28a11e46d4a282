/*
 * Builds the photo indexes of the backup folder, one per scope. runPass admits one pass at a time
 * and hands over to runPassBody, which prepares the models, collects the photos, carries over
 * results of unchanged ones and sends the rest through classifyPhoto. There a decoded picture gets
 * its scene, and its faces go through detection, embedding and person assignment. New indexes
 * gather in a local hash and replace indexes_ under mutex_ only once the pass has run to its end.
 * The stop and enable flags are polled along the way, so a pass can be cut short between photos.
 */
#include "server/photos/onnx_session.h"
#include "server/photos/photo_classifier.h"

#include "common/logger.h"
#include "common/paths.h"
#include "server/storage/picture_format.h"
#include "server/storage/thumbnail_image.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPainter>

#include <algorithm>

// The recognition pass: every backup photo gets a scene, its faces become people of its
// scope, and the result replaces the engine's indexes and their files.

namespace {
constexpr int kMaxClassifySide = 1280;
constexpr int kProgressEvery = 8;
constexpr int kSceneSide = 224;
// Two thresholds for two cases: this one decides when there is no scene result at all, the lower
// one below overrules a result the model did give.
constexpr float kNightBrightness = 0.14f;
constexpr float kDarkSceneBrightness = 0.12f;
constexpr int kScrfdSide = 640;
constexpr int kUltraWidth = 320;
constexpr int kUltraHeight = 240;
constexpr int kEmbedSide = 112;
// In pixels of the picture as classified, after it was scaled down. A face 30 pixels wide in a
// photo 4000 wide shrinks to 9.6 at 1280 and is left out.
constexpr float kMinEmbedSide = 12.0f;

QString physicalPhotoPath(const QString& logicalPath)
{
    const QString prefix = QStringLiteral("/backup/");
    return logicalPath.startsWith(prefix) ? QDir(backupDir()).filePath(logicalPath.mid(prefix.size())) : QString();
}

// Height comes before width here, while the tensor and letterbox helpers are called with width
// first. For the 320 by 240 detector the shape is {1, 3, 240, 320}.
std::vector<qint64> nchw(int height, int width) { return {1, 3, height, width}; }

// Holds the one decoder slot that the setter writes and loadImageForClassify reads. As a
// function-local static it is built on first use, whatever the order in which other globals start.
StillDecoder& stillDecoder()
{
    static StillDecoder decoder;
    return decoder;
}
} // namespace

void setStillDecoderForClassify(StillDecoder decoder) { stillDecoder() = std::move(decoder); }

// Read as thumbnails are: the format the name gives, its decoder alone, at most the classify size.
QImage loadImageForClassify(const QString& path)
{
    if (path.isEmpty())
        return QImage();
    const PictureFormat format = pictureFormatOfName(path);
    QImage image;
    if (format == PictureFormat::Heif || format == PictureFormat::Dng) {
        // With no decoder installed the image stays null, and the photo ends up like one that
        // cannot be read.
        if (stillDecoder())
            image = stillDecoder()(path, kMaxClassifySide);
    } else {
        image = decodePicture(path, kMaxClassifySide, nullptr);
    }
    if (image.isNull())
        return QImage();
    image = image.convertToFormat(QImage::Format_RGB888);
    // Holds the size limit whatever size the decoder returned: 4000 by 3000 becomes 1280 by 960.
    if (image.width() > kMaxClassifySide || image.height() > kMaxClassifySide)
        image = image.scaled(kMaxClassifySide, kMaxClassifySide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

FaceBox faceBoxFor(const QString& personId, const FaceDetection& d, int width, int height)
{
    const float w = float(std::max(width, 1));
    const float h = float(std::max(height, 1));
    FaceBox box;
    box.id = personId;
    box.nx = std::clamp(d.x1 / w, 0.0f, 1.0f);
    box.ny = std::clamp(d.y1 / h, 0.0f, 1.0f);
    box.nw = std::clamp((d.x2 - d.x1) / w, 0.0f, 1.0f - box.nx);
    box.nh = std::clamp((d.y2 - d.y1) / h, 0.0f, 1.0f - box.ny);
    return box;
}

bool PhotoClassifier::faceRecognitionReady() const
{
    return faceDetectorSession_->isReady() && faceEmbedderSession_->isReady();
}

QString PhotoClassifier::statusMessage()
{
    QMutexLocker lock(&mutex_);
    return statusMessage_;
}

// One flag serves both detectors and the embedder, so the first failure of one also mutes the
// messages of the others. Without it a broken model would log a line for each photo or face.
void PhotoClassifier::warnInferenceOnce(const QString& line)
{
    if (faceInferFailureLogged_)
        return;
    faceInferFailureLogged_ = true;
    logWarn(line);
}

// Lower-cased for findOutputByName, whose words must therefore be lower case too. An index beyond
// the names the session reports gives an empty string, which matches none of them.
QString PhotoClassifier::outputNameAt(int index) const
{
    const QVector<QByteArray> names = faceDetectorSession_->outputNames();
    return index >= 0 && index < names.size() ? QString::fromLatin1(names[index]).toLower() : QString();
}

// Outputs are tried in order and the first whose name contains one of the words wins; the order of
// the words does not matter. -1 means no match.
int PhotoClassifier::findOutputByName(int outputCount, const QStringList& words) const
{
    for (int i = 0; i < outputCount; ++i) {
        const QString name = outputNameAt(i);
        for (const QString& word : words)
            if (name.contains(word))
                return i;
    }
    return -1;
}

// False means detection could not be carried out; true with an empty list means it ran and found
// no face. classifyPhoto depends on the difference to decide whether the photo counts as scanned.
bool PhotoClassifier::detectFaces(const QImage& image, QVector<FaceDetection>* faces)
{
    faces->clear();
    if (!faceDetectorSession_ || !faceDetectorSession_->isReady())
        return false;
    QVector<FaceDetection> candidates;
    // Either detector must deliver boxes in pixels of the given image, since the filter and
    // embedFace work on that image.
    if (!(detectorIsScrfd_ ? detectScrfd(image, &candidates) : detectUltraFace(image, &candidates)))
        return false;
    *faces = filterFaceCandidates(image, candidates);
    return true;
}

bool PhotoClassifier::detectScrfd(const QImage& image, QVector<FaceDetection>* faces)
{
    faces->clear();
    // The longer side is brought to 640 and the other follows. A 1280 by 960 picture has ratio
    // 0.75 and becomes 640 by 480; max(…, 1) keeps a very narrow picture from shrinking to
    // nothing.
    const float ratio = float(image.height()) / float(std::max(image.width(), 1));
    int scaledWidth = kScrfdSide;
    int scaledHeight = kScrfdSide;
    if (ratio > 1)
        scaledWidth = std::max(int(kScrfdSide / ratio), 1);
    else
        scaledHeight = std::max(int(ratio * kScrfdSide), 1);
    // The picture sits in the top left corner and the rest stays black, so boxes map back with a
    // scale alone and no offset.
    QImage canvas(kScrfdSide, kScrfdSide, QImage::Format_RGB888);
    canvas.fill(Qt::black);
    {
        // The inner block ends the painter before the canvas is read.
        QPainter painter(&canvas);
        painter.drawImage(0, 0, image.scaled(scaledWidth, scaledHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    const QVector<float> input = imageToPlanarTensor(canvas, kScrfdSide, kScrfdSide, false, 127.5f, 1.0f / 128);
    QVector<QVector<float>> outputs;
    QString error;
    // Decoding needs at least six outputs. A run that succeeds with fewer may leave no error text,
    // hence "no_output" in the log line.
    if (!faceDetectorSession_->run(nchw(kScrfdSide, kScrfdSide), input.constData(), input.size(), &outputs, &error) ||
        outputs.size() <= 5) {
        warnInferenceOnce(QStringLiteral("SCRFD infer failed: %1").arg(error.isEmpty() ? QStringLiteral("no_output") : error));
        return false;
    }
    // Model pixels per picture pixel: for 1280 by 960 it is 480 / 960 = 0.5. Both axes share it
    // because the aspect ratio was kept up to rounding.
    const float scale = float(scaledHeight) / float(std::max(image.height(), 1));
    *faces = decodeScrfd(outputs, scale);
    return true;
}

bool PhotoClassifier::detectUltraFace(const QImage& image, QVector<FaceDetection>* faces)
{
    faces->clear();
    // A prior takes four values, so fewer than eight means there are not even two to decode
    // against.
    if (ultraFacePriors_.size() < 8)
        return false;
    // letterboxImage reports here where the picture lies inside the canvas; the mapping at the end
    // needs it to take the borders off again.
    QRect placed;
    const QImage canvas = letterboxImage(image, kUltraWidth, kUltraHeight, &placed);
    const QVector<float> input = imageToPlanarTensor(canvas, kUltraWidth, kUltraHeight, false, 127.0f, 1.0f / 128);
    QVector<QVector<float>> outputs;
    QString error;
    if (!faceDetectorSession_->run(nchw(kUltraHeight, kUltraWidth), input.constData(), input.size(), &outputs, &error) ||
        outputs.size() < 2) {
        warnInferenceOnce(QStringLiteral("UltraFace infer failed: %1").arg(error.isEmpty() ? QStringLiteral("no_output") : error));
        return false;
    }
    int scores = findOutputByName(outputs.size(), {QStringLiteral("score"), QStringLiteral("conf")});
    int boxes = findOutputByName(outputs.size(), {QStringLiteral("box"), QStringLiteral("loc")});
    // When the names do not tell the two outputs apart, size does: the smallest is taken as scores
    // and the largest as boxes. Sizes 200 and 400 give scores = 0 and boxes = 1. With equal sizes
    // both indexes stay 0, and detection gives up.
    if (scores < 0 || boxes < 0 || scores == boxes) {
        scores = 0;
        boxes = 0;
        for (int i = 1; i < outputs.size(); ++i) {
            if (outputs[i].size() < outputs[scores].size())
                scores = i;
            if (outputs[i].size() > outputs[boxes].size())
                boxes = i;
        }
        if (scores == boxes)
            return false;
    }
    const int priors = ultraFacePriors_.size() / 4;
    QVector<FaceDetection> candidates;
    if (!decodeUltraFace(outputs[scores], outputs[boxes], ultraFacePriors_, &candidates)) {
        warnInferenceOnce(QStringLiteral("UltraFace output mismatch: scores=%1 boxes=%2 priors=%3 names=%4/%5")
                              .arg(outputs[scores].size())
                              .arg(outputs[boxes].size())
                              .arg(priors)
                              .arg(outputNameAt(scores), outputNameAt(boxes)));
        return false;
    }
    // Boxes arrive as fractions of the whole canvas. Scaling to canvas pixels, taking off the
    // border and dividing by the placed size gives fractions of the picture. If a picture 720 high
    // lies at top 30 with height 180, y = 0.5 becomes 120, then 90, then 0.5, and so pixel 360.
    const float pw = float(std::max(placed.width(), 1));
    const float ph = float(std::max(placed.height(), 1));
    for (FaceDetection& d : candidates) {
        d.x1 = image.width() * ((d.x1 * kUltraWidth - placed.left()) / pw);
        d.x2 = image.width() * ((d.x2 * kUltraWidth - placed.left()) / pw);
        d.y1 = image.height() * ((d.y1 * kUltraHeight - placed.top()) / ph);
        d.y2 = image.height() * ((d.y2 * kUltraHeight - placed.top()) / ph);
    }
    *faces = candidates;
    return true;
}

// An empty vector stands for every reason a face cannot be used: no ready session, a side under
// the minimum, a failed alignment or a failed run. The caller then skips the face.
QVector<float> PhotoClassifier::embedFace(const QImage& image, const FaceDetection& detection)
{
    if (!faceEmbedderSession_ || !faceEmbedderSession_->isReady() || detection.x2 - detection.x1 < kMinEmbedSide ||
        detection.y2 - detection.y1 < kMinEmbedSide)
        return {};
    const QImage aligned = alignFace(image, detection);
    if (aligned.isNull())
        return {};
    // The factor has to match the loaded embedder, as the two kinds expect slightly different
    // input ranges.
    const float scale = embedderIsArcFace_ ? 1.0f / 127.5f : 1.0f / 128;
    const QVector<float> input = imageToPlanarTensor(aligned, kEmbedSide, kEmbedSide, false, 127.5f, scale);
    QVector<QVector<float>> outputs;
    QString error;
    if (!faceEmbedderSession_->run(nchw(kEmbedSide, kEmbedSide), input.constData(), input.size(), &outputs, &error) ||
        outputs.isEmpty()) {
        warnInferenceOnce(QStringLiteral("Face embed infer failed: %1").arg(error.isEmpty() ? QStringLiteral("no_output") : error));
        return {};
    }
    QVector<float> embedding = outputs.first();
    // Brought to unit length so that embeddings differ by direction and not by magnitude when
    // assignPerson gets them.
    l2Normalize(embedding);
    return embedding;
}

// Brightness alone settles the scene when the model cannot: at 0.13 the fallback is "night". With
// a model, 0.13 keeps the model's answer, while 0.10 turns it into "night" unless it is "food" or
// "indoor", which are often dark by nature.
QString PhotoClassifier::classifyScene(const QImage& image, float brightness)
{
    const QString fallback = brightness < kNightBrightness ? QStringLiteral("night") : QStringLiteral("other");
    if (!sceneSession_ || !sceneSession_->isReady())
        return fallback;
    // The largest centred square is cut out first, so scaling does not distort the picture. For
    // 1280 by 960 the side is 960 and the cut starts at x = 160, y = 0.
    const int side = std::min(image.width(), image.height());
    const QImage square = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side)
                              .scaled(kSceneSide, kSceneSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QVector<float> input = imageToPlanarTensor(square, kSceneSide, kSceneSide, true, 104.0f, 1.0f);
    QVector<QVector<float>> outputs;
    if (!sceneSession_->run(nchw(kSceneSide, kSceneSide), input.constData(), input.size(), &outputs, nullptr) ||
        outputs.isEmpty())
        return fallback;
    const QString scene = imageNetToScene(topClass(outputs.first()));
    if (brightness < kDarkSceneBrightness && scene != QLatin1String("food") && scene != QLatin1String("indoor"))
        return QStringLiteral("night");
    return scene;
}

// Fills the scene, people and faces of the entry and may extend the people of its scope. What
// facesScanned holds on return decides whether the next pass takes the entry over or comes back to
// it.
void PhotoClassifier::classifyPhoto(PhotoIndexEntry& entry, QVector<PersonCluster>& people, const QString& user,
                                    const QString& device)
{
    const QImage image = loadImageForClassify(physicalPhotoPath(entry.path));
    entry.personIds.clear();
    entry.faces.clear();
    entry.facesScanned = false;
    if (image.isNull()) {
        entry.sceneId = QStringLiteral("other");
        // Counts as scanned, so an unreadable picture is not decoded again on each pass while its
        // size and time stay the same.
        entry.facesScanned = true;
        return;
    }
    entry.sceneId = classifyScene(image, imageBrightness(image));
    // facesScanned stays false on this return and the next, so the scene is kept but the photo is
    // classified again once a pass has the face models.
    if (!faceRecognitionReady())
        return;
    QVector<FaceDetection> detections;
    if (!detectFaces(image, &detections))
        return;
    int embedded = 0;
    for (const FaceDetection& d : qAsConst(detections)) {
        const QVector<float> embedding = embedFace(image, d);
        if (embedding.isEmpty())
            continue;
        ++embedded;
        const QString id = assignPerson(embedding, entry, people);
        if (id.isEmpty())
            continue;
        // Two faces assigned to one person list the id once but keep a box each.
        if (!entry.personIds.contains(id))
            entry.personIds.append(id);
        entry.faces.append(faceBoxFor(id, d, image.width(), image.height()));
        for (PersonCluster& person : people)
            if (person.id == id) {
                saveFaceCrop(user, device, &person, image, d, entry);
                break;
            }
    }
    // Faces found but none embedded leaves the photo open for another try: three detections with
    // no embedding give false, with one embedding true. A photo without faces is finished.
    entry.facesScanned = detections.isEmpty() || embedded > 0;
}

void PhotoClassifier::collectBackupPhotos(QHash<QString, QVector<PhotoIndexEntry>>* out)
{
    const QString root = backupDir();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return;
    const QDir rootDir(root);
    // Links are left out: one in a member's backup may lead into another's.
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    // A stop leaves the list incomplete. That does no harm, as runPassBody tests the same flag
    // before it uses or publishes anything.
    while (it.hasNext() && !stopRequested_.load()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (!isClassifiablePhotoSuffix(info.fileName()))
            continue;
        const QString logical = QStringLiteral("/backup/") + rootDir.relativeFilePath(path);
        QString user;
        QString device;
        // A file whose path yields no user and device belongs to no scope and is left out.
        if (!parseBackupPath(logical, &user, &device))
            continue;
        PhotoIndexEntry entry;
        entry.path = logical;
        entry.owner = user;
        // Size and modification time are the fingerprint by which runPassBody tells an unchanged
        // photo.
        entry.size = info.size();
        entry.mtimeMs = info.lastModified().toMSecsSinceEpoch();
        (*out)[scopeKey(user, device)].append(entry);
    }
}

// Guards against re-entry: a call that arrives during a pass only leaves a mark, so several of
// them lead to one further pass.
void PhotoClassifier::runPass()
{
    if (shuttingDown_.load())
        return;
    // Downloads wait in a local event loop, where the timer or a reindex may call again.
    if (passRunning_) {
        passPending_ = true;
        return;
    }
    passRunning_ = true;
    runPassBody();
    passRunning_ = false;
    if (passPending_ && !shuttingDown_.load()) {
        passPending_ = false;
        // Queued, so the next pass starts from the event loop after this call has returned and not
        // nested inside it.
        QMetaObject::invokeMethod(this, &PhotoClassifier::runPass, Qt::QueuedConnection);
    }
}

void PhotoClassifier::runPassBody()
{
    if (!enabled_.load()) {
        setStatus(QStringLiteral("stopped"), QStringLiteral("图片智能归类已停止"));
        return;
    }
    // Cleared here, or a stop meant for an earlier pass would end this one at once.
    stopRequested_.store(false);
    // The stored indexes must be in place before the snapshot is taken; without them no photo
    // could be reused and names of people would be lost.
    if (!indexesLoaded_)
        loadIndexes();
    setStatus(QStringLiteral("preparing"), QStringLiteral("准备开源模型…"));
    QString error;
    if (!ensureOnnxRuntime(&error) || !ensureModels(&error)) {
        // A stop can make the preparation fail as well; it is then reported as stopped and not as
        // missing models.
        if (stopRequested_.load() || !enabled_.load()) {
            setStatus(QStringLiteral("stopped"), QStringLiteral("图片智能归类已停止"));
            return;
        }
        setStatus(QStringLiteral("need_models"), QStringLiteral("无法加载模型: %1").arg(error));
        return;
    }
    QHash<QString, QVector<PhotoIndexEntry>> photosByScope;
    collectBackupPhotos(&photosByScope);
    int total = 0;
    for (const auto& photos : qAsConst(photosByScope))
        total += photos.size();
    QHash<QString, UserDeviceIndex> snapshot;
    {
        // The pass works from this copy without holding mutex_. The copy serves twice: for results
        // to reuse, and later as the state against which renames are detected.
        QMutexLocker lock(&mutex_);
        snapshot = indexes_;
        indexStatus_ = QStringLiteral("indexing");
        statusMessage_ = QStringLiteral("正在归类备份图片 %1 张").arg(total);
    }
    emit statusChanged();

    // Read once for the pass, so the reuse test and the cover step judge all scopes alike.
    const bool faces = faceRecognitionReady();
    QHash<QString, UserDeviceIndex> fresh;
    int handled = 0;
    auto running = [this] { return !stopRequested_.load() && enabled_.load(); };
    for (auto scope = photosByScope.cbegin(); scope != photosByScope.cend() && running(); ++scope) {
        UserDeviceIndex index;
        // A scope comes into being with its first photo, so first() exists, and its path has
        // already been parsed once while collecting.
        parseBackupPath(scope->first().path, &index.user, &index.device);
        const UserDeviceIndex old = snapshot.value(scope.key());
        QHash<QString, PhotoIndexEntry> oldEntries;
        bool anyScanned = false;
        for (const PhotoIndexEntry& entry : old.photos) {
            oldEntries.insert(entry.path, entry);
            anyScanned = anyScanned || entry.facesScanned;
        }
        // When no old photo was scanned for faces, the old people rest on nothing this pass can
        // carry over, and clustering starts empty.
        QVector<PersonCluster> people = anyScanned ? old.people : QVector<PersonCluster>();
        for (PhotoIndexEntry entry : *scope) {
            if (!running())
                break;
            const PhotoIndexEntry previous = oldEntries.value(entry.path);
            // Reuse needs the same size and time, a scene, and a face scan unless the face models
            // are missing now. Photos that name people but hold no face boxes are done again to
            // obtain them. A path not seen before yields a default entry, whose empty path fails
            // the first test.
            const bool reuse = !previous.path.isEmpty() && previous.size == entry.size &&
                               previous.mtimeMs == entry.mtimeMs && !previous.sceneId.isEmpty() &&
                               (previous.facesScanned || !faces) &&
                               (previous.personIds.isEmpty() || !previous.faces.isEmpty());
            if (reuse) {
                entry.sceneId = previous.sceneId;
                entry.personIds = previous.personIds;
                entry.faces = previous.faces;
                entry.facesScanned = previous.facesScanned;
            } else {
                classifyPhoto(entry, people, index.user, index.device);
            }
            index.photos.append(entry);
            // Counts reused photos as well, so the figure reaches the total; listeners hear of it
            // at 8, 16, 24 and so on.
            if (++handled % kProgressEvery == 0) {
                {
                    QMutexLocker lock(&mutex_);
                    statusMessage_ = QStringLiteral("正在归类 %1 / %2").arg(handled).arg(total);
                }
                emit statusChanged();
            }
        }
        // Leaves before the insert, so a half-finished scope never enters the result.
        if (!running())
            break;
        index.people = people;
        if (faces) {
            // Earlier areas are cleared before the covers are refreshed. Without face models the
            // step is skipped and the covers carried over stay.
            for (PersonCluster& person : index.people)
                person.coverArea = 0;
            refreshPersonCovers(index);
        }
        rebuildOverviews(index);
        cleanupFaceCrops(index);
        fresh.insert(scope.key(), index);
    }
    // A pass cut short keeps what is published and stored: a partial result would drop the
    // scopes it did not reach, with their people and names.
    if (!running()) {
        setStatus(QStringLiteral("stopped"), QStringLiteral("图片智能归类已停止"));
        return;
    }
    int withPeople = 0;
    int clusters = 0;
    for (const UserDeviceIndex& index : qAsConst(fresh)) {
        clusters += index.people.size();
        for (const PhotoIndexEntry& entry : index.photos)
            withPeople += entry.personIds.isEmpty() ? 0 : 1;
    }
    {
        // Held from the comparison of names to the replacement of indexes_, so a rename made under
        // the same lock cannot slip in between and be lost.
        QMutexLocker lock(&mutex_);
        // Renames made while the pass ran are carried over onto its result.
        for (auto it = fresh.begin(); it != fresh.end(); ++it) {
            const auto current = indexes_.constFind(it.key());
            const auto before = snapshot.constFind(it.key());
            if (current == indexes_.cend() || before == snapshot.cend())
                continue;
            bool renamed = false;
            for (PersonCluster& person : it->people) {
                for (int i = 0; i < current->people.size(); ++i) {
                    const PersonCluster& now = current->people[i];
                    if (now.id != person.id)
                        continue;
                    // Compares the name now with the one at the start of the pass. "A" in the
                    // snapshot and "Anna" now means a rename, and the new index takes "Anna";
                    // equal names leave the result as it is.
                    const auto was = std::find_if(before->people.cbegin(), before->people.cend(),
                                                  [&now](const PersonCluster& p) { return p.id == now.id; });
                    if (was != before->people.cend() && was->name != now.name) {
                        person.name = now.name;
                        renamed = true;
                    }
                    break;
                }
            }
            // The overviews were built with the old names, so they are made again.
            if (renamed)
                rebuildOverviews(*it);
        }
        indexes_ = fresh;
        indexStatus_ = QStringLiteral("ready");
        statusMessage_ = QStringLiteral("已归类备份图片 %1 张").arg(handled);
    }
    saveIndexes();
    logInfo(QStringLiteral("Photo classify done: %1 backup photos, %2 albums, %3 with people, %4 clusters, det=%5 rec=%6")
                .arg(handled)
                .arg(fresh.size())
                .arg(withPeople)
                .arg(clusters)
                .arg(detectorWord(), embedderWord()));
    emit statusChanged();
}
