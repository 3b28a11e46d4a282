/*
 * Runs ffmpeg on a source file and reads the stream facts out of the text it prints on standard
 * error. PendingProbe starts the child in its constructor; result() waits for it and hands the
 * text to parseProbeReport(), and a failed start or a timeout gives a default ProbeInfo, whose ok
 * is false. FfmpegProcess sets up the child from values that prepare() and setDataLimit() must
 * store before start(). sourceCompatible() judges from such a result whether a file fits a
 * profile.
 */
#include "server/media/probe.h"

#include "common/config.h"
#include "server/media/ffmpeg_input.h"
#include "server/media/transcode_job.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QRegularExpression>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>

namespace {
constexpr int kStartWaitMs = 4000;
constexpr int kRunWaitMs = 20000;
constexpr int kReapWaitMs = 2000;
constexpr int kBoxSlack = 8;
} // namespace

// "01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5 seconds. Fewer than three parts give 0, and a part
// that is no number counts as 0.
double parseHmsSeconds(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 3)
        return 0;
    return parts.at(0).toDouble() * 3600 + parts.at(1).toDouble() * 60 + parts.at(2).toDouble();
}

ProbeInfo parseProbeReport(const QString& report)
{
    static const QRegularExpression duration(QStringLiteral("Duration:\\s*(\\d+:\\d+:\\d+\\.\\d+)"));
    static const QRegularExpression video(QStringLiteral("Stream #\\d+:\\d+[^\\n]*?Video:\\s*([^,\\s(]+)[^\\n]*"),
                                          QRegularExpression::CaseInsensitiveOption);
    // Two digits at least before the x keep a codec tag such as "0x31637661" from being read as a
    // size.
    static const QRegularExpression size(QStringLiteral("(\\d{2,5})x(\\d{2,5})"));
    static const QRegularExpression profile(QStringLiteral("Video:\\s*[^,\\s(]+\\s*\\(([^)]*)\\)"));
    static const QRegularExpression streamIndex(QStringLiteral("^Stream #\\d+:(\\d+)"));
    // The word before the frame size: "..., yuv420p10le(tv, progressive), 8192x4608".
    static const QRegularExpression pixelFormat(QStringLiteral(",\\s*([0-9a-z_]+)(?:\\([^)]*\\))?,\\s*\\d{2,5}x\\d{2,5}"));
    static const QRegularExpression audio(QStringLiteral("Stream #\\d+:\\d+[^:]*: Audio:\\s*([^,\\s(]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    ProbeInfo info;
    const QRegularExpressionMatch d = duration.match(report);
    if (d.hasMatch())
        info.durationSec = parseHmsSeconds(d.captured(1));
    const QRegularExpressionMatch v = video.match(report);
    if (v.hasMatch()) {
        info.hasVideo = true;
        info.videoCodec = v.captured(1);
        // The patterns below search this one line, so that another stream's numbers are not taken
        // for the video's. It begins at "Stream", which the anchor in streamIndex needs.
        const QString line = v.captured(0);
        const QRegularExpressionMatch index = streamIndex.match(line);
        if (index.hasMatch())
            info.videoStream = index.captured(1).toInt();
        const QRegularExpressionMatch named = profile.match(line);
        if (named.hasMatch())
            info.videoProfile = named.captured(1);
        const QRegularExpressionMatch format = pixelFormat.match(line);
        if (format.hasMatch())
            info.pixelFormat = format.captured(1);
        const QRegularExpressionMatch s = size.match(line);
        if (s.hasMatch()) {
            info.width = s.captured(1).toInt();
            info.height = s.captured(2).toInt();
        }
        info.fullRange = info.videoCodec.compare(QLatin1String("mjpeg"), Qt::CaseInsensitive) == 0
                         || (line.contains(QLatin1String("yuvj"), Qt::CaseInsensitive)
                             && line.contains(QLatin1String("(pc"), Qt::CaseInsensitive));
    }
    const QRegularExpressionMatch a = audio.match(report);
    if (a.hasMatch()) {
        info.hasAudio = true;
        info.audioCodec = a.captured(1);
    }
    // A file with sound alone is not ok, though its duration and audio codec are filled in.
    info.ok = info.hasVideo;
    return info;
}

PendingProbe::PendingProbe(const QString& absPath, bool decodeNothing)
{
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty() || absPath.isEmpty())
        return;
    process_.prepare();
    process_.setProgram(ffmpeg);
    QStringList arguments{QStringLiteral("-hide_banner")};
    if (decodeNothing) {
        // ffmpeg applies input options to the file named after them, so these must come before
        // ffmpegInputArgs().
        arguments << QStringLiteral("-threads") << QStringLiteral("1") << QStringLiteral("-skip_frame")
                  << QStringLiteral("all");
        process_.setDataLimit(kNoDecodeProbeDataBytes);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Further malloc arenas of glibc, made for threads, would count towards the data limit.
        environment.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));
        process_.setProcessEnvironment(environment);
    }
    process_.setArguments(arguments + ffmpegInputArgs(absPath));
    process_.start(QIODevice::ReadWrite);
    started_ = true;
}

ProbeInfo PendingProbe::result()
{
    if (!started_ || !process_.waitForStarted(kStartWaitMs))
        return ProbeInfo();
    if (!process_.waitForFinished(kRunWaitMs)) {
        process_.kill();
        process_.waitForFinished(kReapWaitMs);
        return ProbeInfo();
    }
    // The exit code is not looked at: ffmpeg given no output file ends with an error even after
    // describing its input.
    return parseProbeReport(QString::fromUtf8(process_.readAllStandardError()));
}

ProbeInfo probeFile(const QString& absPath) { return PendingProbe(absPath).result(); }

ProbeInfo probeWithoutDecoding(const QString& absPath) { return PendingProbe(absPath, true).result(); }

int niceValueFor(const QString& priority)
{
    const QString word = priority.trimmed().toLower();
    if (word == QLatin1String("idle") || word == QLatin1String("low"))
        return 19;
    if (word == QLatin1String("normal"))
        return 0;
    return 10;
}

QString configuredPriority()
{
    const QJsonValue value = Config::mediaSection(Config::current()).value(QStringLiteral("processPriority"));
    return value.isString() ? value.toString() : QStringLiteral("belowNormal");
}

FfmpegProcess::FfmpegProcess(QObject* parent) : QProcess(parent) {}

void FfmpegProcess::prepare()
{
    nice_ = niceValueFor(configuredPriority());
    parentPid_ = getpid();
}

void FfmpegProcess::setupChildProcess()
{
    // In the child, between fork and exec: ffmpeg starts at its priority, and ends with the
    // service, so that a killed service leaves no ffmpeg writing into a job it will resume.
    setpriority(PRIO_PROCESS, 0, nice_);
    if (dataBytes_ > 0) {
        // Soft and hard limit are equal, so an unprivileged child cannot raise its own again.
        const rlimit data{rlim_t(dataBytes_), rlim_t(dataBytes_)};
        setrlimit(RLIMIT_DATA, &data);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl(), the signal will not come; the changed parent pid shows
    // this and the child ends itself.
    if (getppid() != parentPid_)
        _exit(127);
}

bool applyNiceValue(qint64 pid, const QString& priority)
{
    // setpriority() takes pid 0 as the calling process, which would change the service's own
    // priority.
    if (pid <= 0)
        return false;
    return setpriority(PRIO_PROCESS, id_t(pid), niceValueFor(priority)) == 0;
}

bool sourceCompatible(const ProbeInfo& probe, const QString& profile)
{
    // Longer sides are compared, so upright video fits too: with a 1280x720 box, 720x1280 passes,
    // and a longer side of 1288 passes while 1289 does not. A size the report did not state stays
    // 0 and is refused.
    const int larger = std::max(probe.width, probe.height);
    const int box = std::max(profileWidth(profile), profileHeight(profile));
    if (!probe.hasVideo || larger <= 0 || larger > box + kBoxSlack)
        return false;
    const QString videoCodec = probe.videoCodec.toLower();
    if (!videoCodec.contains(QLatin1String("h264")) && !videoCodec.contains(QLatin1String("avc")))
        return false;
    return !probe.hasAudio || probe.audioCodec.toLower().contains(QLatin1String("aac"));
}
