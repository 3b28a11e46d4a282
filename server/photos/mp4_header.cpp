/*
 * Finds a video's creation time and duration by stepping from box header to box header until it
 * meets mvhd, so media data is skipped and not read. Files and byte arrays both enter through
 * mp4InfoFromDevice, which starts the walk at depth 0; the walk passes up to 32 bytes of payload
 * to decodeMvhd. A malformed box ends the walk at its level, and without an mvhd the caller gets a
 * default MvhdInfo.
 */
#include "server/photos/capture_time.h"

#include "server/photos/byte_order.h"

#include <QBuffer>
#include <QFile>

#include <limits>

// The MP4/QuickTime movie header (mvhd): creation time and duration of a video.

namespace {
constexpr int kMaxBoxDepth = 6;
constexpr quint64 kMacEpochOffsetSeconds = 2082844800ULL; // 1904-01-01 to 1970-01-01

// Reads exactly `length` bytes at `offset`, all inside the device.
bool readAt(QIODevice& device, qint64 deviceSize, qint64 offset, qint64 length, QByteArray* out)
{
    if (offset < 0 || offset + length > deviceSize || !device.seek(offset))
        return false;
    *out = device.read(length);
    return out->size() == length;
}

bool walkMp4Boxes(QIODevice& device, qint64 fileSize, qint64 start, qint64 end, int depth, MvhdInfo* out)
{
    if (depth > kMaxBoxDepth)
        return false;
    const qint64 limit = qMin(end, fileSize);
    qint64 pos = start;
    for (;;) {
        if (pos + 8 > limit)
            return false;
        QByteArray header;
        if (!readAt(device, fileSize, pos, 8, &header))
            return false;
        quint64 size = readUInt32(reinterpret_cast<const uchar*>(header.constData()), true);
        const QByteArray type = header.mid(4, 4);
        qint64 headerLength = 8;
        if (size == 1) {
            QByteArray large;
            if (!readAt(device, fileSize, pos + 8, 8, &large))
                return false;
            size = readUInt64BigEndian(reinterpret_cast<const uchar*>(large.constData()));
            if (size < 16 || size > quint64(fileSize))
                return false;
            headerLength = 16;
        } else if (size == 0) {
            // Size 0 means the box runs to the end of the enclosing range.
            size = quint64(limit - pos);
        }
        // A size below the header length could leave pos standing still; every accepted box moves
        // it on by at least 8 bytes, so the loop ends.
        if (size < quint64(headerLength) || size > quint64(limit - pos))
            return false;
        if (type == "mvhd") {
            if (!device.seek(pos + headerLength))
                return false;
            *out = decodeMvhd(device.read(32));
            return true;
        }
        // A moov without a readable mvhd does not stop the search: the walk goes on with the box
        // after it.
        if (type == "moov" && walkMp4Boxes(device, fileSize, pos + headerLength, pos + qint64(size), depth + 1, out))
            return true;
        pos += qint64(size);
    }
}

MvhdInfo mp4InfoFromDevice(QIODevice& device, qint64 size)
{
    MvhdInfo info;
    if (size < 16)
        return info;
    walkMp4Boxes(device, size, 0, size, 0, &info);
    return info;
}
} // namespace

MvhdInfo decodeMvhd(const QByteArray& bytes)
{
    MvhdInfo info;
    if (bytes.size() < 20)
        return info;
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    quint64 created = 0;
    quint64 scale = 0;
    quint64 duration = 0;
    // Version 1 stores times and duration in 64 bits, which moves the scale to byte 20 and needs
    // all 32 bytes; the 32-bit layout ends at byte 20.
    if (b[0] == 1) {
        if (bytes.size() < 32)
            return info;
        created = readUInt64BigEndian(b + 4);
        scale = readUInt32(b + 20, true);
        duration = readUInt64BigEndian(b + 24);
    } else {
        created = readUInt32(b + 4, true);
        scale = readUInt32(b + 12, true);
        duration = readUInt32(b + 16, true);
    }
    constexpr quint64 kMaxMs = quint64(std::numeric_limits<qint64>::max());
    if (duration != 0 && scale != 0) {
        // The product can exceed 64 bits, hence the 128-bit step. A duration of 90000 at scale 600
        // gives 150000 ms.
        const unsigned __int128 ms = (unsigned __int128)duration * 1000 / scale;
        info.durationMs = ms > kMaxMs ? 0 : qint64(ms);
    }
    // Times at or before 1970 leave createdMs at its default; 2082844801 gives 1000 ms.
    if (created > kMacEpochOffsetSeconds) {
        const unsigned __int128 ms = (unsigned __int128)(created - kMacEpochOffsetSeconds) * 1000;
        info.createdMs = ms > kMaxMs ? 0 : qint64(ms);
    }
    return info;
}

MvhdInfo readMp4Info(const QString& absolutePath)
{
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly))
        return MvhdInfo();
    return mp4InfoFromDevice(file, file.size());
}

MvhdInfo mp4InfoFromBytes(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return mp4InfoFromDevice(buffer, copy.size());
}
