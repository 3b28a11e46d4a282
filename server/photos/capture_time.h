#pragma once
#include "server/photos/photo_records.h"

#include <QByteArray>
#include <QString>

// When a photo or video was taken, from what phones leave behind: camera-style file names,
// Exif (JPEG, TIFF, DNG, HEIC/HEIF), PNG eXIf and XMP chunks, and the MP4/QuickTime movie
// header. Every reader touches only what it needs and answers 0 on anything it cannot read.
// Times are ms since 1970 UTC; 0 means none. Free functions, safe on any thread.

struct MvhdInfo {
    qint64 durationMs = 0;
    qint64 createdMs = 0;
};

// Fills `takenMs` (and for videos `durationMs`) of a list item and sets `metadataRead`.
void readVideoMetadata(PhotoIndexEntry& entry, const QString& absolutePath, bool isImage, const CaptureMap& captures);

// From 1990-01-01 UTC to 48 hours from now, both ends included.
bool isPlausibleTakenMs(qint64 ms);

qint64 imageTakenMs(const QString& absolutePath);
QByteArray jpegExifSegment(const QByteArray& prefix);
// Reads only as far into the JPEG as its Exif segment lies.
qint64 jpegTakenMs(const QString& absolutePath);
qint64 exifTakenMs(const QByteArray& block);
qint64 exifDateToMs(const QString& dateText, const QString& offsetText);
qint64 xmpDateToMs(const QString& text);
qint64 pngTakenMs(const QString& absolutePath);
qint64 heifExifTakenMs(const QString& absolutePath);
MvhdInfo readMp4Info(const QString& absolutePath);
MvhdInfo decodeMvhd(const QByteArray& bytes);

// The date a camera-style name carries ("IMG_20230415_123456.jpg", "Screenshot_2023-04-15-12-34-56.png").
qint64 fileNameDate(const QString& fileName);
// A valid local date and time as ms since the epoch, else 0.
qint64 localDateTimeMs(int year, int month, int day, int hour, int minute, int second);

// The walks over raw bytes, for fuzzing: the PNG chunk walk and the MP4 box walk over a buffer.
qint64 pngTakenMsFromBytes(const QByteArray& bytes);
MvhdInfo mp4InfoFromBytes(const QByteArray& bytes);
