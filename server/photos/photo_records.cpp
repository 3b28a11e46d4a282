/*
 * Cleans backup names, classifies media files by name and translates logical /backup paths to disk
 * paths and to the spelling used in the lists. backupPhysicalPath and indexedBackupPath both parse
 * the path, ask backupScopeFolder for the folder on disk and append the rest unchanged. The only
 * state kept is the replaceable video test; folder lookups read the disk on each call, so their
 * results follow renames at once.
 */
#include "server/photos/photo_records.h"

#include "common/paths.h"
#include "server/storage/resolved_path.h"
#include "server/storage/picture_format.h"

#include <QDir>
#include <QFileInfo>

namespace {
constexpr int kMaxBackupNameLength = 80;
const QString kForbiddenNameChars = QStringLiteral("\\/:*?\"<>|");

// Lower case and without the dot, because isPhotoVideoFile looks up the lowered suffix.
const QStringList kVideoSuffixes = {
    QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("webm"),
    QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("3gp"), QStringLiteral("ts"),
    QStringLiteral("m2ts"), QStringLiteral("mts"), QStringLiteral("wmv"), QStringLiteral("flv"),
    QStringLiteral("mpeg"), QStringLiteral("mpg"), QStringLiteral("vob")};

std::function<bool(const QString&)>& videoFileTest()
{
    // Created on first use, so a test can be installed even during static initialisation.
    static std::function<bool(const QString&)> test;
    return test;
}

struct SceneName {
    const char* id;
    const char* name;
};

const SceneName kSceneNames[] = {
    {"indoor", "室内"},   {"outdoor", "户外"}, {"nature", "自然风景"}, {"beach", "海滩"},
    {"city", "城市街道"}, {"food", "美食"},    {"pet", "宠物"},        {"document", "文档"},
    {"night", "夜景"},    {"sports", "运动"},  {"other", "其他"},
};
} // namespace

QString sanitizeBackupName(const QString& name, const QString& fallback)
{
    QString text = name.trimmed();
    // Replacing separators keeps the name a single path component, and stripping the edges
    // afterwards turns ".." into the fallback. For example, " a/b. " becomes "a_b".
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || kForbiddenNameChars.contains(c))
            c = QLatin1Char('_');
    }
    const auto strippable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); };
    int start = 0;
    while (start < text.size() && strippable(text.at(start)))
        ++start;
    int end = text.size();
    while (end > start && strippable(text.at(end - 1)))
        --end;
    text = text.mid(start, end - start);
    if (text.isEmpty())
        text = fallback;
    return text.left(kMaxBackupNameLength);
}

QString scopeKey(const QString& user, const QString& device)
{
    // Neither half can contain a slash, so the key splits in one way only: "Family" and "Tablet"
    // give family/tablet.
    return sanitizeBackupName(user, QStringLiteral("user")).toLower() + QLatin1Char('/')
           + sanitizeBackupName(device, QStringLiteral("Android")).toLower();
}

bool parseBackupPath(const QString& path, QString* user, QString* device)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The scope folder alone is enough: /backup/family/tablet passes, /backup/family does not. The
    // names are returned as written, not sanitised.
    if (parts.size() < 3 || parts.at(0).compare(QLatin1String("backup"), Qt::CaseInsensitive) != 0)
        return false;
    if (user)
        *user = parts.at(1);
    if (device)
        *device = parts.at(2);
    return true;
}

QString findFolderIgnoringCase(const QString& parent, const QString& name)
{
    const QString exact = parent + QLatin1Char('/') + name;
    if (QFileInfo(exact).isDir())
        return exact;
    // QDir::Name sorts by byte order of the names here (no locale awareness requested).
    const QStringList folders =
        QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& folder : folders) {
        if (folder.compare(name, Qt::CaseInsensitive) == 0)
            return parent + QLatin1Char('/') + folder;
    }
    return exact;
}

QString backupScopeFolder(const QString& user, const QString& device)
{
    const QString userFolder =
        findFolderIgnoringCase(QDir::cleanPath(backupDir()), sanitizeBackupName(user, QStringLiteral("user")));
    const QString folder = findFolderIgnoringCase(userFolder, sanitizeBackupName(device, QStringLiteral("Android")));
    // A device or member folder that is a link (to another member's backup, or out of the storage
    // root), or lies behind one, is no scope of his: nothing is listed or read through it.
    if (entryExists(folder) && !liesWhereNamedUnder(folder, storageRoot()))
        return QString();
    return folder;
}

QString backupPhysicalPath(const QString& logicalPath)
{
    QString user;
    QString device;
    if (!parseBackupPath(logicalPath, &user, &device))
        return QString();
    const QStringList rest = logicalPath.split(QLatin1Char('/'), Qt::SkipEmptyParts).mid(3);
    const QString base = backupScopeFolder(user, device);
    // Without this stop an empty base would turn the rest into a path from the file system root.
    if (base.isEmpty())
        return QString();
    return rest.isEmpty() ? base : base + QLatin1Char('/') + rest.join(QLatin1Char('/'));
}

QString indexedBackupPath(const QString& normalisedPath)
{
    QString user;
    QString device;
    if (!parseBackupPath(normalisedPath, &user, &device))
        return normalisedPath;
    const QString root = QDir::cleanPath(backupDir()) + QLatin1Char('/');
    const QString scope = backupScopeFolder(user, device);
    // An empty scope fails this test too, so a linked folder leaves the path as given. The slash
    // ending root rules out a sibling folder whose name merely starts alike.
    if (!scope.startsWith(root))
        return normalisedPath;
    const QStringList rest = normalisedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts).mid(3);
    // With Family/Tablet found on disk, /backup/family/tablet/a.jpg becomes
    // /backup/Family/Tablet/a.jpg.
    QString path = QStringLiteral("/backup/") + scope.mid(root.size());
    if (!rest.isEmpty())
        path += QLatin1Char('/') + rest.join(QLatin1Char('/'));
    return path;
}

QString normalisePhotoPath(const QString& path)
{
    QString text = path.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // One pass only halves a run, "////" to "//", so it repeats until none is left. Backslashes
    // are converted before this, so doubled ones collapse as well.
    while (text.contains(QLatin1String("//")))
        text.replace(QLatin1String("//"), QLatin1String("/"));
    if (!text.startsWith(QLatin1Char('/')))
        text.prepend(QLatin1Char('/'));
    // A lone "/" is kept; empty input also ends up as "/".
    if (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString sceneDisplayName(const QString& sceneId)
{
    for (const SceneName& scene : kSceneNames) {
        if (sceneId == QLatin1String(scene.id))
            return QString::fromUtf8(scene.name);
    }
    // Unknown ids share the name of "other".
    return QStringLiteral("其他");
}

// The pictures thumbnails are made of, and no others.
bool isTimelineImage(const QString& fileName) { return pictureFormatOfName(fileName) != PictureFormat::None; }

bool isPhotoVideoFile(const QString& fileName)
{
    // An installed test decides alone and receives the argument uncut.
    if (videoFileTest())
        return videoFileTest()(fileName);
    // Cut to the last component so that a dot in a folder name does not count: "a.mp4/readme" has
    // no suffix and is no video.
    const QString name = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && kVideoSuffixes.contains(name.mid(dot + 1).toLower());
}

// Passing an empty function brings the suffix rule back.
void setPhotoVideoFileTest(std::function<bool(const QString&)> test) { videoFileTest() = std::move(test); }
