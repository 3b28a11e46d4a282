#pragma once
#include <QString>
#include <QStringList>

// The input options of every ffmpeg run on a library or backup file. ffmpeg reads the file
// itself and nothing it names: only local files, and only demuxers that read one file (a
// playlist or a list of files saved under a video's name is refused, whatever its name says).
QStringList ffmpegInputArgs(const QString& absPath);

// ffmpeg's messages with the source's absolute path replaced by the name the member knows.
QString withLogicalSource(const QString& text, const QString& absPath, const QString& logicalPath);
