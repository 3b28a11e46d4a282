#pragma once
#include <QJsonArray>
#include <QList>
#include <QString>

// One request to turn a video of the media share into HLS for one profile.
struct TranscodeJob {
    QString id;
    QString path;    // logical path as the client named it
    QString absPath; // the source file on disk
    QString quality;
    QString owner; // the member who asked for it last; empty for the library scan
    QString status;
    QString error;
    double progress = 0;
    double durationSec = 0;
    double doneSec = 0;
    double failedAtSec = -1;
    qint32 sourceWidth = 0;
    qint32 sourceHeight = 0;
    qint64 sourceSize = 0;
    qint64 sourceMtimeMs = 0;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    bool playable = false;
    bool autoResume = false;
    bool restart = false;
    bool rangeTv = false;
    qint32 rangeRev = 0;
};

// One finished segment of a job's output.
struct HlsSegment {
    QString name; // "seg00042.ts"
    double durationSec = 0;
    bool discontinuity = false;
};

// The profile names in canonical order: 480p, 720p, 1080p, 4k.
const QStringList& transcodeProfiles();
QString normalizeQuality(const QString& text);
bool isTranscodeProfile(const QString& text);
int profileWidth(const QString& profile);
int profileHeight(const QString& profile);
QJsonArray sanitizeProfiles(const QJsonArray& profiles);
// The highest automatic profile of the media settings; "720p" when none.
QString autoQuality();

QString transcodeJobId(const QString& path, qint64 mtimeMs, qint64 size, const QString& quality);
int segmentIndex(const QString& name);
bool isJobDirName(const QString& text);
bool isHlsFileName(const QString& text);

// The job's directory under the transcode cache.
QString jobDirFor(const QString& id);

// The files of one job directory. Every write goes through a temporary file and a rename.
QList<HlsSegment> readSegmentsJson(const QString& dir);
void writeSegmentsJson(const QString& dir, const QList<HlsSegment>& segments);
QByteArray indexPlaylistText(const QList<HlsSegment>& segments, bool final);
void writeIndexPlaylist(const QString& dir, const QList<HlsSegment>& segments, bool final);
// Appends what ffmpeg finished since the last merge; true when anything was added.
bool mergePartPlaylist(const QString& dir, QList<HlsSegment>& segments, int resumeStart);
void pruneMissingSegments(const QString& dir, QList<HlsSegment>& segments);
void deleteSegmentsFrom(const QString& dir, int n);
void purgeTranscodeOutput(const QString& dir);
void updatePlayable(TranscodeJob& job);
// The job keeps no output any more (cancelled, or its output evicted): nothing to play or resume.
void forgetOutput(TranscodeJob& job);
double totalDuration(const QList<HlsSegment>& segments);

qint64 nowMs();
