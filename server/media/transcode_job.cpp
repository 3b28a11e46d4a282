/*
 * Names, measures and stores the output of one transcode job: quality names become profiles, a
 * source's identity becomes a folder name, and finished segments become an HLS playlist. Segments
 * travel from ffmpeg's part.m3u8 through mergePartPlaylist into a list, which writeSegmentsJson
 * keeps for a later resume and writeIndexPlaylist renders for players. The functions hold no state
 * between calls, so the list belongs to the caller, who must write it out again after merging or
 * pruning. segmentIndex decides throughout what counts as a segment name.
 */
#include "server/media/transcode_job.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "common/paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace {
const QString kSegmentsFile = QStringLiteral("segments.json");
const QString kIndexFile = QStringLiteral("index.m3u8");
const QString kPartFile = QStringLiteral("part.m3u8");
const QString kFirstSegment = QStringLiteral("seg00000.ts");

struct ProfileBox {
    const char* name;
    int width;
    int height;
};
// boxOf falls back to an entry by position, so a profile inserted before 1080p would change that
// fallback.
const ProfileBox kBoxes[] = {{"480p", 854, 480}, {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"4k", 3840, 2160}};

// A name that is not a profile, such as "auto" or "original", gets the 1920x1080 box, so callers
// always receive usable dimensions.
const ProfileBox& boxOf(const QString& profile)
{
    for (const ProfileBox& box : kBoxes) {
        if (profile == QLatin1String(box.name))
            return box;
    }
    return kBoxes[2];
}

const QRegularExpression& segmentPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^seg(\\d{5})\\.ts$"));
    return pattern;
}

bool fileIn(const QString& dir, const QString& name) { return QFileInfo::exists(dir + QLatin1Char('/') + name); }
} // namespace

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

const QStringList& transcodeProfiles()
{
    // The order runs from lowest to highest; sanitizeProfiles copies it and autoQuality depends on
    // it by taking the last entry.
    static const QStringList profiles{QStringLiteral("480p"), QStringLiteral("720p"), QStringLiteral("1080p"),
                                      QStringLiteral("4k")};
    return profiles;
}

// Case and surrounding spaces are ignored, so " UHD " gives "4k". Empty or unknown text gives
// "auto"; that and "original" are valid answers here but not transcode profiles, so
// isTranscodeProfile rejects both.
QString normalizeQuality(const QString& text)
{
    const QString q = text.trimmed().toLower();
    if (q == QLatin1String("4k") || q == QLatin1String("2160p") || q == QLatin1String("uhd"))
        return QStringLiteral("4k");
    if (q == QLatin1String("1080p") || q == QLatin1String("1080") || q == QLatin1String("hd") || q == QLatin1String("fhd"))
        return QStringLiteral("1080p");
    if (q == QLatin1String("720p") || q == QLatin1String("720"))
        return QStringLiteral("720p");
    if (q == QLatin1String("480p") || q == QLatin1String("480") || q == QLatin1String("sd"))
        return QStringLiteral("480p");
    if (q == QLatin1String("original") || q == QLatin1String("source") || q == QLatin1String("raw"))
        return QStringLiteral("original");
    return QStringLiteral("auto");
}

bool isTranscodeProfile(const QString& text) { return transcodeProfiles().contains(text); }
int profileWidth(const QString& profile) { return boxOf(profile).width; }
int profileHeight(const QString& profile) { return boxOf(profile).height; }

QJsonArray sanitizeProfiles(const QJsonArray& profiles)
{
    QStringList found;
    for (const QJsonValue& value : profiles)
        found << normalizeQuality(value.isString() ? value.toString() : QString());
    QJsonArray result;
    // Walking the canonical list rather than the input sorts the result, drops duplicates and
    // leaves out "auto" and "original": ["HD", "sd", "1080"] becomes ["480p", "1080p"].
    for (const QString& profile : transcodeProfiles()) {
        if (found.contains(profile))
            result.append(profile);
    }
    return result;
}

QString autoQuality()
{
    const QJsonArray profiles =
        sanitizeProfiles(Config::mediaSection(Config::current()).value(QStringLiteral("autoProfiles")).toArray());
    return profiles.isEmpty() ? QStringLiteral("720p") : profiles.last().toString();
}

// The source's modification time and size are part of the key, so an edited file gets a new id and
// never picks up segments made from its earlier content. The same four inputs give the same id
// again. The shape, 16 hex digits, an underscore and the profile, has to stay in step with
// isJobDirName.
QString transcodeJobId(const QString& path, qint64 mtimeMs, qint64 size, const QString& quality)
{
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(path).arg(mtimeMs).arg(size).arg(quality);
    const QByteArray hex = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QString::fromLatin1(hex.left(16)) + QLatin1Char('_') + quality;
}

// Returns 42 for "seg00042.ts" and -1 for a name that does not fit, which callers use as the test
// for a valid segment name.
int segmentIndex(const QString& name)
{
    const QRegularExpressionMatch match = segmentPattern().match(name);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

bool isJobDirName(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{16}_(480p|720p|1080p|4k)$"));
    return pattern.match(text).hasMatch();
}

// The working files part.m3u8 and segments.json do not pass, although they sit in the same folder.
bool isHlsFileName(const QString& text) { return text == kIndexFile || segmentIndex(text) >= 0; }

// Changes the record alone: the files, the status and the error are left to the caller. A
// failedAtSec of -1 means no failure position, since 0 would be a real one.
void forgetOutput(TranscodeJob& job)
{
    job.playable = false;
    job.autoResume = false;
    job.progress = 0;
    job.doneSec = 0;
    job.failedAtSec = -1;
    job.updatedAt = nowMs();
}

QString jobDirFor(const QString& id) { return transcodeCacheDir() + QLatin1Char('/') + id; }

double totalDuration(const QList<HlsSegment>& segments)
{
    double sum = 0;
    for (const HlsSegment& segment : segments)
        sum += segment.durationSec;
    return sum;
}

// A missing or damaged file gives an empty list, the same as a job with no output yet.
QList<HlsSegment> readSegmentsJson(const QString& dir)
{
    QList<HlsSegment> segments;
    QFile file(dir + QLatin1Char('/') + kSegmentsFile);
    if (!file.open(QIODevice::ReadOnly))
        return segments;
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("segments")).toArray();
    for (const QJsonValue& value : array) {
        const QJsonObject item = value.toObject();
        HlsSegment segment;
        segment.name = item.value(QStringLiteral("n")).toString();
        segment.durationSec = item.value(QStringLiteral("d")).toDouble(0);
        segment.discontinuity = item.value(QStringLiteral("disc")).toBool(false);
        // Entries with a foreign name or no positive duration are skipped, so later code can join
        // the name to the folder and sum the durations without checking again.
        if (segmentIndex(segment.name) >= 0 && segment.durationSec > 0)
            segments.append(segment);
    }
    return segments;
}

void writeSegmentsJson(const QString& dir, const QList<HlsSegment>& segments)
{
    QJsonArray array;
    for (const HlsSegment& segment : segments)
        array.append(QJsonObject{{QStringLiteral("n"), segment.name},
                                 {QStringLiteral("d"), segment.durationSec},
                                 {QStringLiteral("disc"), segment.discontinuity}});
    writeFileAtomic(dir + QLatin1Char('/') + kSegmentsFile,
                    QJsonDocument(QJsonObject{{QStringLiteral("segments"), array}}).toJson(QJsonDocument::Compact));
}

QByteArray indexPlaylistText(const QList<HlsSegment>& segments, bool final)
{
    double longest = 0;
    for (const HlsSegment& segment : segments)
        longest = std::max(longest, segment.durationSec);
    // HLS wants a whole number that no segment exceeds, so the longest is rounded up: 6.006
    // seconds gives 7. An empty list gives 1.
    const int target = std::max(1, int(std::ceil(longest)));
    QString text = QStringLiteral("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n");
    text += QStringLiteral("#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:0\n").arg(target);
    for (const HlsSegment& segment : segments) {
        // The tag must stand before the segment it concerns; it tells the player that timestamps
        // or encoding may break there, as after a resumed run.
        if (segment.discontinuity)
            text += QStringLiteral("#EXT-X-DISCONTINUITY\n");
        text += QStringLiteral("#EXTINF:%1,\n%2\n").arg(segment.durationSec, 0, 'f', 6).arg(segment.name);
    }
    // Without the end tag a player treats the stream as still growing and keeps reloading the
    // playlist, so it is added only when no more segments will come.
    if (final)
        text += QStringLiteral("#EXT-X-ENDLIST\n");
    return text.toUtf8();
}

void writeIndexPlaylist(const QString& dir, const QList<HlsSegment>& segments, bool final)
{
    writeFileAtomic(dir + QLatin1Char('/') + kIndexFile, indexPlaylistText(segments, final));
}

// The part playlist is read from the top on each call, and names already in the list are skipped,
// so repeated merges during a run add each segment once. False also covers a part file that cannot
// be opened.
bool mergePartPlaylist(const QString& dir, QList<HlsSegment>& segments, int resumeStart)
{
    QFile file(dir + QLatin1Char('/') + kPartFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QSet<QString> known;
    for (const HlsSegment& segment : segments)
        known.insert(segment.name);
    bool added = false;
    double pending = -1;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("#EXTINF:"))) {
            bool ok = false;
            const double value = line.mid(8).section(QLatin1Char(','), 0, 0).toDouble(&ok);
            // An unreadable duration becomes 0, which makes the check below drop the segment that
            // follows.
            pending = ok ? value : 0;
            continue;
        }
        if (line.startsWith(QLatin1Char('#')))
            continue;
        const double duration = pending;
        // A duration serves one name only; a second name without its own EXTINF line is then left
        // out.
        pending = -1;
        const int index = segmentIndex(line);
        if (index < 0 || duration <= 0 || known.contains(line) || !fileIn(dir, line))
            continue;
        // The first segment of a resumed run carries the discontinuity mark: with resumeStart 12
        // that is seg00012.ts. A run from the beginning has resumeStart 0 and marks nothing.
        segments.append(HlsSegment{line, duration, resumeStart >= 1 && index == resumeStart});
        known.insert(line);
        added = true;
    }
    return added;
}

void pruneMissingSegments(const QString& dir, QList<HlsSegment>& segments)
{
    for (int i = 0; i < segments.size(); ++i) {
        if (!fileIn(dir, segments.at(i).name)) {
            // Everything after the first gap goes too, even if those files exist, because playback
            // and resuming need an unbroken run: with the third of five missing, two remain. Only
            // the list changes; deleteSegmentsFrom removes files.
            segments.erase(segments.begin() + i, segments.end());
            return;
        }
    }
}

void deleteSegmentsFrom(const QString& dir, int n)
{
    const QStringList names = QDir(dir).entryList({QStringLiteral("seg*.ts")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        // Files that match the wildcard but not the segment pattern have index -1 and stay for any
        // n from 0 up.
        if (segmentIndex(name) >= n)
            QFile::remove(dir + QLatin1Char('/') + name);
    }
}

// Removes segments, all playlists and the stored segment list, but leaves the folder itself and
// any other file in it.
void purgeTranscodeOutput(const QString& dir)
{
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("seg*.ts"), QStringLiteral("*.m3u8")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names)
        QFile::remove(dir + QLatin1Char('/') + name);
    QFile::remove(dir + QLatin1Char('/') + kSegmentsFile);
}

void updatePlayable(TranscodeJob& job)
{
    const QString dir = jobDirFor(job.id);
    // A finished job needs only its playlist here. An unfinished one must also have its first
    // segment, since a playlist can be written before there is anything to play.
    if (job.status == QLatin1String("ready"))
        job.playable = fileIn(dir, kIndexFile);
    else
        job.playable = fileIn(dir, kIndexFile) && fileIn(dir, kFirstSegment);
}
