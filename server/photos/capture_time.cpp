/*
 * Decides when a photo or video was taken by trying its sources in turn until one gives a
 * plausible time. readVideoMetadata drives this for images as well as videos, drawing on the file
 * name, the captures map and the file's own metadata. The name parsers and the Exif and XMP text
 * parsers turn fixed character positions into numbers, and 0 stands for failure throughout. Texts
 * without a zone are read in the machine's local time zone, so the same file can give different
 * times on differently configured machines.
 */
#include "server/photos/capture_time.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

namespace {
constexpr qint64 kPlausibleFromMs = 631152000000LL; // 1990-01-01T00:00:00Z
constexpr qint64 kFutureSlackMs = 172800000LL;      // 48 hours
// A TIFF or DNG is read no further than this, so a directory lying deeper in the file yields no
// date.
constexpr qint64 kTiffPrefixBytes = 4194304;
constexpr qint64 kNameWindowMs = 600000;            // 10 minutes
const char* const kNamePrefixes[] = {"Screenshot", "Record", "截屏", "截图", "MVIMG", "PANO", "IMG", "VID"};
const char* const kMp4Suffixes[] = {"mp4", "m4v", "mov", "3gp", "3g2"};

// Accepts ASCII digits alone, because digitsAt subtracts '0' from the code unit; QChar::isDigit
// would let through digits of other scripts and give wrong numbers.
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The decimal number of `length` ASCII digits at `at`, or -1.
int digitsAt(const QString& text, int at, int length)
{
    if (at < 0 || at + length > text.size())
        return -1;
    int value = 0;
    for (int i = at; i < at + length; ++i) {
        if (!isDigit(text.at(i)))
            return -1;
        value = value * 10 + (text.at(i).unicode() - '0');
    }
    return value;
}

// A file that cannot be opened gives an empty array, which exifTakenMs turns into 0 because it is
// too short.
QByteArray readPrefix(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(bytes);
}

QString lowerSuffixOf(const QString& path)
{
    // The path is cut after the last slash first, so a dot in a folder name is not mistaken for a
    // suffix: "/a.b/photo" gives an empty one.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

bool isMp4Family(const QString& name)
{
    const QString suffix = lowerSuffixOf(name);
    for (const char* candidate : kMp4Suffixes) {
        if (suffix == QLatin1String(candidate))
            return true;
    }
    return false;
}
} // namespace

bool isPlausibleTakenMs(qint64 ms)
{
    return ms >= kPlausibleFromMs && ms <= QDateTime::currentMSecsSinceEpoch() + kFutureSlackMs;
}

qint64 localDateTimeMs(int year, int month, int day, int hour, int minute, int second)
{
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second))
        return 0;
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
    return local.isValid() ? local.toMSecsSinceEpoch() : 0;
}

// Expects "2023:04:15 12:34:56" with an optional offset such as "+02:00"; characters after the
// nineteenth are ignored.
qint64 exifDateToMs(const QString& dateText, const QString& offsetText)
{
    const QString& t = dateText;
    if (t.size() < 19 || t.at(4) != QLatin1Char(':') || t.at(7) != QLatin1Char(':') || t.at(10) != QLatin1Char(' ')
        || t.at(13) != QLatin1Char(':') || t.at(16) != QLatin1Char(':'))
        return 0;
    const int year = digitsAt(t, 0, 4);
    const int month = digitsAt(t, 5, 2);
    const int day = digitsAt(t, 8, 2);
    const int hour = digitsAt(t, 11, 2);
    const int minute = digitsAt(t, 14, 2);
    const int second = digitsAt(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    // A blank date such as "0000:00:00 00:00:00" consists of proper digits and is turned away
    // here.
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second))
        return 0;
    const QString& o = offsetText;
    // A missing or malformed offset does not spoil the date; the text is then read as local time.
    const bool hasOffset = o.size() >= 6 && (o.at(0) == QLatin1Char('+') || o.at(0) == QLatin1Char('-'))
                           && o.at(3) == QLatin1Char(':') && digitsAt(o, 1, 2) >= 0 && digitsAt(o, 1, 2) <= 14
                           && digitsAt(o, 4, 2) >= 0 && digitsAt(o, 4, 2) <= 59;
    if (!hasOffset)
        return localDateTimeMs(year, month, day, hour, minute, second);
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds, so 12:34:56 becomes 18:04:56 UTC.
    const int seconds = (digitsAt(o, 1, 2) * 60 + digitsAt(o, 4, 2)) * 60 * (o.at(0) == QLatin1Char('-') ? -1 : 1);
    const QDateTime fixed(QDate(year, month, day), QTime(hour, minute, second), Qt::OffsetFromUTC, seconds);
    return fixed.isValid() ? fixed.toMSecsSinceEpoch() : 0;
}

// Rewrites an ISO style date into the Exif layout and leaves the checks to exifDateToMs.
// "2023-04-15T12:34:56.789+02:00" becomes "2023:04:15 12:34:56" with the offset "+02:00". A date
// without a time stays shorter than 19 characters and ends as 0.
qint64 xmpDateToMs(const QString& input)
{
    QString text = input.trimmed();
    const int dot = text.indexOf(QLatin1Char('.'));
    // The fraction has to go before the offset is looked for, since that is expected exactly at
    // position 19.
    if (dot > 18) {
        int end = dot + 1;
        while (end < text.size() && isDigit(text.at(end)))
            ++end;
        text.remove(dot, end - dot);
    }
    if (text.size() >= 19 && text.at(10) == QLatin1Char('T'))
        text[10] = QLatin1Char(' ');
    if (text.size() >= 10 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')) {
        text[4] = QLatin1Char(':');
        text[7] = QLatin1Char(':');
    }
    QString offset;
    if (text.size() >= 20) {
        const QChar mark = text.at(19);
        // UTC must be spelled out, because an empty offset would mean local time.
        if (mark == QLatin1Char('Z'))
            offset = QStringLiteral("+00:00");
        else if (mark == QLatin1Char('+') || mark == QLatin1Char('-'))
            offset = text.mid(19);
        text.truncate(19);
    }
    return exifDateToMs(text, offset);
}

// The suffix alone picks the reader; other formats, such as webp, give 0 without the file being
// opened.
qint64 imageTakenMs(const QString& absolutePath)
{
    const QString suffix = lowerSuffixOf(absolutePath);
    if (suffix == QLatin1String("png"))
        return pngTakenMs(absolutePath);
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif"))
        return heifExifTakenMs(absolutePath);
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return jpegTakenMs(absolutePath);
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") || suffix == QLatin1String("dng"))
        return exifTakenMs(readPrefix(absolutePath, kTiffPrefixBytes));
    return 0;
}

namespace {
// Reads "2023-04-15-12-34-56" at p, with its dashes at the five fixed places.
qint64 dashedNameDate(const QString& name, int p)
{
    if (p + 19 > name.size())
        return 0;
    for (int dash : {4, 7, 10, 13, 16}) {
        if (name.at(p + dash) != QLatin1Char('-'))
            return 0;
    }
    const int year = digitsAt(name, p, 4);
    const int month = digitsAt(name, p + 5, 2);
    const int day = digitsAt(name, p + 8, 2);
    const int hour = digitsAt(name, p + 11, 2);
    const int minute = digitsAt(name, p + 14, 2);
    const int second = digitsAt(name, p + 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    const auto endsOrSeparates = [&name](int at) {
        return at == name.size() || name.at(at) == QLatin1Char('_') || name.at(at) == QLatin1Char('.');
    };
    // The seconds may be followed by a dash and one to three digits, which are checked but not
    // used. After that the name must end or go on with '_' or '.', so "-1234" is refused.
    const int after = p + 19;
    if (!endsOrSeparates(after)) {
        if (name.at(after) != QLatin1Char('-'))
            return 0;
        int digits = 0;
        while (after + 1 + digits < name.size() && isDigit(name.at(after + 1 + digits)))
            ++digits;
        if (digits < 1 || digits > 3 || !endsOrSeparates(after + 1 + digits))
            return 0;
    }
    return localDateTimeMs(year, month, day, hour, minute, second);
}

// Reads "20230415_123456" or the same without the underscore. In "IMG_20230415_123456.jpg" p is 4
// and the time starts at 13.
qint64 compactNameDate(const QString& name, int p)
{
    const int year = digitsAt(name, p, 4);
    const int month = digitsAt(name, p + 4, 2);
    const int day = digitsAt(name, p + 6, 2);
    const int timeAt = (p + 8 < name.size() && name.at(p + 8) == QLatin1Char('_')) ? p + 9 : p + 8;
    const int hour = digitsAt(name, timeAt, 2);
    const int minute = digitsAt(name, timeAt + 2, 2);
    const int second = digitsAt(name, timeAt + 4, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    // Up to three more digits are tolerated and dropped; a longer run means the number is not a
    // date and time of this form.
    int extra = 0;
    while (timeAt + 6 + extra < name.size() && isDigit(name.at(timeAt + 6 + extra)))
        ++extra;
    if (extra > 3)
        return 0;
    return localDateTimeMs(year, month, day, hour, minute, second);
}
} // namespace

qint64 fileNameDate(const QString& fileName)
{
    static const QStringList prefixes = [] {
        QStringList list;
        for (const char* prefix : kNamePrefixes)
            list << QString::fromUtf8(prefix);
        return list;
    }();
    for (const QString& prefix : prefixes) {
        int from = 0;
        while (from < fileName.size()) {
            const int at = fileName.indexOf(prefix, from, Qt::CaseInsensitive);
            if (at < 0)
                break;
            // The prefix must start the name or follow something other than a letter or digit, so
            // "MYIMG_" does not count and the search moves on behind it.
            if (at == 0 || !fileName.at(at - 1).isLetterOrNumber()) {
                int p = at + prefix.size();
                if (p < fileName.size() && fileName.at(p) == QLatin1Char('_'))
                    ++p;
                qint64 ms = dashedNameDate(fileName, p);
                if (ms <= 0)
                    ms = compactNameDate(fileName, p);
                if (isPlausibleTakenMs(ms))
                    return ms;
                // Once a prefix stood in a proper place without a plausible date, its later
                // occurrences are not tried; the next prefix gets its turn.
                break;
            }
            from = at + prefix.size();
        }
    }
    return 0;
}

void readVideoMetadata(PhotoIndexEntry& entry, const QString& absolutePath, bool isImage, const CaptureMap& captures)
{
    const QString name = absolutePath.mid(absolutePath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString key = normalisePhotoPath(entry.path);
    if (isImage) {
        entry.takenMs = fileNameDate(name);
        // The image file itself is opened last, after the name and the captures map have failed,
        // which spares reading it for camera-style names.
        if (!isPlausibleTakenMs(entry.takenMs))
            entry.takenMs = captures.value(key, 0);
        if (!isPlausibleTakenMs(entry.takenMs))
            entry.takenMs = imageTakenMs(absolutePath);
    } else {
        const MvhdInfo info = isMp4Family(name) ? readMp4Info(absolutePath) : MvhdInfo();
        entry.durationMs = info.durationMs;
        const qint64 nameMs = fileNameDate(name);
        if (isPlausibleTakenMs(info.createdMs)) {
            entry.takenMs = info.createdMs;
            if (nameMs > 0) {
                const qint64 offsetSeconds = QDateTime::fromMSecsSinceEpoch(info.createdMs, Qt::LocalTime).offsetFromUtc();
                // Detects a header that holds local time where UTC belongs, by taking the zone
                // offset off and comparing with the name. At UTC+2, a name saying 12:00:00 and a
                // header saying 12:00:30 UTC differ by 30 s, so the name wins; a correct header of
                // 10:00:30 UTC gives -7170 s and is kept. The video's duration widens the window
                // for headers stamped when recording ended.
                const qint64 diff = info.createdMs - offsetSeconds * 1000 - nameMs;
                if (offsetSeconds != 0 && diff >= -kNameWindowMs
                    && diff <= qMax<qint64>(info.durationMs, 0) + kNameWindowMs)
                    entry.takenMs = nameMs;
            }
        } else {
            entry.takenMs = nameMs;
        }
    }
    // For a video this is the first look at the captures map; an image has already been through
    // it.
    if (!isPlausibleTakenMs(entry.takenMs))
        entry.takenMs = captures.value(key, 0);
    // Set even when no date was found, so that 0 can be told apart from an item not yet looked at.
    entry.metadataRead = true;
}
