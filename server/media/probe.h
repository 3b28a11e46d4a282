#pragma once
#include <QProcess>
#include <QString>

#include <sys/types.h>

// What ffmpeg says about a source file.
struct ProbeInfo {
    bool ok = false;
    double durationSec = 0;
    qint32 width = 0;
    qint32 height = 0;
    QString videoCodec;
    // The described video stream: its index in the file (-1 when not stated) and pixel format
    // ("yuv420p10le"; empty when not stated).
    int videoStream = -1;
    QString pixelFormat;
    QString videoProfile; // "High 10", "Main"; empty when not stated
    QString audioCodec;
    bool hasAudio = false;
    bool hasVideo = false;
    bool fullRange = false;
};

struct ProbeCacheEntry {
    ProbeInfo info;
    qint64 mtimeMs = 0;
    qint64 size = 0;
    qint64 probedAtMs = 0;
};

// Runs "ffmpeg -hide_banner -i <path>" and reads the input description. No lock, no cache.
ProbeInfo probeFile(const QString& absPath);
// The frame size, codec and duration as the container states them, without decoding a frame,
// by an ffmpeg that the kernel refuses more private writable memory than `kNoDecodeProbeDataBytes`
// (RLIMIT_DATA): what a thumbnail's decode budget charges it, beside its program.
constexpr qint64 kNoDecodeProbeDataBytes = qint64(48) << 20;
ProbeInfo probeWithoutDecoding(const QString& absPath);
// The description ffmpeg prints on standard error, read into a result.
ProbeInfo parseProbeReport(const QString& report);
double parseHmsSeconds(const QString& text);

// The nice value of a priority word: idle 19, normal 0, anything else (below normal) 10.
int niceValueFor(const QString& priority);
// The configured priority word of the media settings ("belowNormal" when unset).
QString configuredPriority();

// An ffmpeg child: it takes the configured priority in the child itself, before ffmpeg runs,
// and never reads a terminal.
class FfmpegProcess : public QProcess {
public:
    explicit FfmpegProcess(QObject* parent = nullptr);
    // Reads the setting anew; call before each start.
    void prepare();
    // The private writable memory the child may hold (RLIMIT_DATA); none when 0.
    void setDataLimit(qint64 bytes) { dataBytes_ = bytes; }

protected:
    void setupChildProcess() override;

private:
    int nice_ = 10;
    pid_t parentPid_ = 0;
    qint64 dataBytes_ = 0;
};

// A probe started at construction and read by result(), so that other work can overlap it.
class PendingProbe {
public:
    // `decodeNothing`: the container's description alone, no frame decoded (a probe otherwise
    // decodes a frame to learn its pixel format: an 8K film's probe holds as much as its grab).
    explicit PendingProbe(const QString& absPath, bool decodeNothing = false);
    PendingProbe(const PendingProbe&) = delete;
    PendingProbe& operator=(const PendingProbe&) = delete;
    // Waits for ffmpeg (as probeFile does) and reads its report.
    ProbeInfo result();

private:
    FfmpegProcess process_;
    bool started_ = false;
};

// Gives a running process the nice value of the priority word.
bool applyNiceValue(qint64 pid, const QString& priority);

// The source passes as it is for a profile box: h264 video no larger than the box (8 pixels
// of slack), and AAC or no sound.
bool sourceCompatible(const ProbeInfo& probe, const QString& profile);
