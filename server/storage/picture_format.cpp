/*
 * Tells a picture's format in two independent ways, from the suffix of its name and from the bytes
 * it starts with. A caller can take the format from pictureFormatOfName and test it with beginsAs
 * against what leadingBytes read. beginsAs confirms or denies one given format; it does not search
 * for the right one.
 */
#include "server/storage/picture_format.h"

#include "server/storage/file_tree.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>

namespace {
const int kHeadBytes = 32; // to the end of an extended WebP's canvas

// An ISO base media file whose major brand names a HEIF picture, or whose compatible brands
// (as far as `head` reaches) name an HEVC-coded one.
bool isHeifHead(const QByteArray& head)
{
    // Twelve bytes cover the box size, "ftyp" and the major brand.
    if (head.size() < 12 || head.mid(4, 4) != "ftyp")
        return false;
    const QByteArray major = head.mid(8, 4);
    for (const char* known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
        if (major == known)
            return true;
    }
    // The box's own size, its first four bytes, ends the search, so data after the box is not read
    // as brands. With a size of 24, only the brands at 16 and 20 are tested; bytes 12 to 15 hold
    // the minor version.
    const qint64 boxEnd = std::min<qint64>(head.size(), qFromBigEndian<quint32>(head.constData()));
    for (qint64 at = 16; at + 4 <= boxEnd; at += 4) {
        const QByteArray brand = head.mid(int(at), 4);
        if (brand == "heic" || brand == "heix")
            return true;
    }
    return false;
}

bool isTiffHead(const QByteArray& head)
{
    // The explicit length keeps the NUL in each signature; without it "MM\0*" would shrink to
    // "MM".
    return head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4));
}
} // namespace

PictureFormat pictureFormatOfName(const QString& path)
{
    const QString suffix = lowerSuffix(path.section(QLatin1Char('/'), -1));
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return PictureFormat::Jpeg;
    if (suffix == QLatin1String("png"))
        return PictureFormat::Png;
    if (suffix == QLatin1String("webp"))
        return PictureFormat::Webp;
    if (suffix == QLatin1String("bmp"))
        return PictureFormat::Bmp;
    if (suffix == QLatin1String("gif"))
        return PictureFormat::Gif;
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return PictureFormat::Tiff;
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif"))
        return PictureFormat::Heif;
    if (suffix == QLatin1String("dng"))
        return PictureFormat::Dng;
    return PictureFormat::None;
}

bool beginsAs(PictureFormat format, const QByteArray& head)
{
    switch (format) {
    case PictureFormat::Jpeg:
        return head.startsWith("\xFF\xD8\xFF");
    case PictureFormat::Png:
        return head.startsWith("\x89PNG\r\n\x1A\n");
    case PictureFormat::Webp:
        return head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP";
    case PictureFormat::Bmp:
        return head.startsWith("BM");
    case PictureFormat::Gif:
        return head.startsWith("GIF87a") || head.startsWith("GIF89a");
    case PictureFormat::Tiff:
    case PictureFormat::Dng:
        // A DNG is built on TIFF and starts the same way, so only the name tells the two apart.
        return isTiffHead(head);
    case PictureFormat::Heif:
        return isHeifHead(head);
    case PictureFormat::None:
        break;
    }
    return false;
}

QByteArray leadingBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // A shorter file yields fewer bytes, and one that cannot be opened yields none, which beginsAs
    // matches to no format.
    return file.read(kHeadBytes);
}
