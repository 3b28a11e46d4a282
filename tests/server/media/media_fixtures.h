#pragma once
// Real inputs for the media tests: short clips made by ffmpeg from its test sources, a stand-in
// ffmpeg that logs its arguments and replays what it is told to, and the media settings.
#include "common/config.h"
#include "common/paths.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace mediatest {

// Makes a clip with ffmpeg's generated picture (and sound when `audio` names an encoder).
// `video` is the list of output options for the picture, e.g. {"-c:v", "libx264"}.
inline bool makeClip(const QString& path, const QString& size, double seconds, const QStringList& video,
                     const QString& audio = QString(), const QString& pixelSource = QStringLiteral("testsrc2"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("%1=size=%2:rate=25:duration=%3").arg(pixelSource, size).arg(seconds)};
    if (!audio.isEmpty())
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds);
    args << video;
    if (!audio.isEmpty())
        args << QStringLiteral("-c:a") << audio;
    args << QStringLiteral("-t") << QString::number(seconds) << path;
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline QStringList h264() { return {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}; }
inline QStringList hevc() { return {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-x265-params"), QStringLiteral("log-level=none")}; }
inline QStringList mpeg4() { return {QStringLiteral("-c:v"), QStringLiteral("mpeg4")}; }
inline QStringList mjpeg() { return {QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-pix_fmt"), QStringLiteral("yuvj420p")}; }

// Media settings for a test: no automatic scan, short segments.
inline void setMediaSettings(const QJsonObject& extra = QJsonObject())
{
    QJsonObject media{{QStringLiteral("autoScan"), false},
                      {QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("720p")}},
                      {QStringLiteral("preset"), QStringLiteral("ultrafast")},
                      {QStringLiteral("segmentSeconds"), 2},
                      {QStringLiteral("processPriority"), QStringLiteral("belowNormal")}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        media.insert(it.key(), it.value());
    Config::root().insert(QStringLiteral("media"), media);
    Config::root(); // publishes the change to the engine's thread at once
}

inline void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A stand-in ffmpeg in the runtime folder, found before the real one once the location is
// looked up anew. Each run appends its arguments as one line to "<folder>/argv.log".
// A probe (no "part.m3u8" among the arguments) prints "<folder>/probe.txt" to standard error.
// A run writes "<folder>/segments" segments of 2 s from its -start_number on (each padded with
// "<folder>/segbytes" bytes when set), prints progress lines (out_time stays 0 while
// "<folder>/stilltime" exists) and its pid into "<folder>/pid", waits while "<folder>/hang"
// exists, then prints "<folder>/stderr.txt" to standard error and exits with the code in
// "<folder>/exit" (0 when missing).
class FakeFfmpeg {
public:
    FakeFfmpeg()
    {
        folder_ = runtimeDir() + QStringLiteral("/ffmpeg");
        QDir().mkpath(folder_);
        const QString script = folder_ + QStringLiteral("/ffmpeg");
        writeText(script, QByteArray(R"SH(#!/bin/bash
dir="$(dirname "$0")"
echo "$*" >> "$dir/argv.log"
case " $* " in
  *" part.m3u8 "*) ;;
  *) [ -f "$dir/probe.txt" ] && cat "$dir/probe.txt" >&2; exit 1 ;;
esac
start=0
prev=""
for a in "$@"; do
  [ "$prev" = "-start_number" ] && start="$a"
  prev="$a"
done
count=$(cat "$dir/segments" 2>/dev/null || echo 0)
pad=$(cat "$dir/segbytes" 2>/dev/null || echo 0)
echo "#EXTM3U" > part.m3u8
for ((i = 0; i < count; i++)); do
  n=$((start + i))
  name=$(printf 'seg%05d.ts' "$n")
  printf 'segment %s' "$n" > "$name"
  [ "$pad" -gt 0 ] && head -c "$pad" /dev/zero >> "$name"
  printf '#EXTINF:2.000000,\n%s\n' "$name" >> part.m3u8
  t=$(((i + 1) * 2))
  [ -f "$dir/stilltime" ] && t=0
  printf 'out_time=00:00:%02d.000000\nprogress=continue\n' "$t"
done
echo $$ > "$dir/pid"
while [ -f "$dir/hang" ]; do sleep 0.05; done
[ -f "$dir/stderr.txt" ] && cat "$dir/stderr.txt" >&2
exit "$(cat "$dir/exit" 2>/dev/null || echo 0)"
)SH"));
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        resetFfmpegLocationForTests();
    }
    ~FakeFfmpeg() { resetFfmpegLocationForTests(); }

    QString path() const { return folder_ + QStringLiteral("/ffmpeg"); }
    void setProbeReport(const QByteArray& report) { writeText(folder_ + QStringLiteral("/probe.txt"), report); }
    void setSegments(int count) { writeText(folder_ + QStringLiteral("/segments"), QByteArray::number(count)); }
    void setSegmentBytes(int bytes) { writeText(folder_ + QStringLiteral("/segbytes"), QByteArray::number(bytes)); }
    // ffmpeg's clock standing at 0 while segments come (a source with long gaps between frames).
    void setClockStill(bool still)
    {
        if (still)
            writeText(folder_ + QStringLiteral("/stilltime"), "1");
        else
            QFile::remove(folder_ + QStringLiteral("/stilltime"));
    }
    void setExit(int code, const QByteArray& stderrText = QByteArray())
    {
        writeText(folder_ + QStringLiteral("/exit"), QByteArray::number(code));
        writeText(folder_ + QStringLiteral("/stderr.txt"), stderrText);
    }
    void setHang(bool hang)
    {
        if (hang)
            writeText(folder_ + QStringLiteral("/hang"), "1");
        else
            QFile::remove(folder_ + QStringLiteral("/hang"));
    }
    qint64 pid() const { return readAll(folder_ + QStringLiteral("/pid")).trimmed().toLongLong(); }
    QStringList runs() const
    {
        return QString::fromUtf8(readAll(folder_ + QStringLiteral("/argv.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString folder_;
};

// An ffmpeg input description as ffmpeg prints it.
inline QByteArray probeReport(const char* videoLine, const char* audioLine = nullptr, const char* duration = "00:02:00.00")
{
    QByteArray text = "Input #0, matroska,webm, from 'x.mkv':\n  Duration: ";
    text += duration;
    text += ", start: 0.000000, bitrate: 1000 kb/s\n";
    if (videoLine)
        text += QByteArray("  Stream #0:0: Video: ") + videoLine + "\n";
    if (audioLine)
        text += QByteArray("  Stream #0:1(eng): Audio: ") + audioLine + "\n";
    text += "At least one output file must be specified\n";
    return text;
}

} // namespace mediatest
