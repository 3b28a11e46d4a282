/*
 * Writes the XML of a PROPFIND answer and gathers the facts it shows. readDavItemFacts() and
 * readDavEntryFacts() fill a DavItemFacts from one statx call and a content type;
 * appendItemResponse() and appendChildResponse() turn it into a response element, while the DAV
 * root and shares get a shorter one without dates. Elements are appended as bytes to a buffer the
 * caller owns and belong between davMultistatusHead() and davMultistatusTail(). Hrefs are
 * percent-encoded first and XML-escaped after. The one state kept between calls is the content
 * type cache, which a mutex guards.
 */
#include "server/sharing/dav_xml.h"

#include "common/kept_bytes_text.h"
#include "common/utc_text.h"
#include "server/http/file_response.h"
#include "server/storage/file_tree.h"
#include "server/storage/file_version.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QMutex>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
const char kTail[] = "</D:multistatus>";
const char kPropsStart[] = "<D:response><D:href>";
const char kPropsOpen[] = "</D:href><D:propstat><D:prop>";
const char kPropsEnd[] = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
const char kFolderType[] = "<D:resourcetype><D:collection/></D:resourcetype>";
const char kFileType[] = "<D:resourcetype/>";
const QString kOctetStream = QStringLiteral("application/octet-stream");
// The creation time is asked for, but a file system may not supply it; fillFacts() checks the
// returned mask.
constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

// Takes the length from the array type, less the closing zero, so it works for literals and char
// arrays but not for a pointer.
template <int N>
void put(QByteArray& out, const char (&literal)[N])
{
    out.append(literal, N - 1);
}

// Appends UTF-8 text with the five XML escapes; they are all ASCII, so the bytes can be
// escaped as they are.
void putEscaped(QByteArray& out, const char* text, int length)
{
    // `from` marks the start of the text not yet written, so plain stretches go out in one piece:
    // "a&b" appends "a", then "&amp;", and the last append adds "b".
    int from = 0;
    for (int at = 0; at < length; ++at) {
        const char* entity = nullptr;
        int entityLength = 0;
        switch (text[at]) {
        case '&': entity = "&amp;"; entityLength = 5; break;
        case '<': entity = "&lt;"; entityLength = 4; break;
        case '>': entity = "&gt;"; entityLength = 4; break;
        case '"': entity = "&quot;"; entityLength = 6; break;
        case '\'': entity = "&apos;"; entityLength = 6; break;
        // This continues the for loop, so a plain byte skips the appends below.
        default: continue;
        }
        out.append(text + from, at - from);
        out.append(entity, entityLength);
        from = at + 1;
    }
    out.append(text + from, length - from);
}

void putEscaped(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    putEscaped(out, utf8.constData(), utf8.size());
}

void putNumber(QByteArray& out, qint64 value)
{
    char digits[24];
    // Digits are filled in from the end of the buffer: -42 puts down '2', '4' and then '-'. A
    // 64-bit value needs at most 19 digits and a sign, so 24 bytes are enough.
    int at = sizeof digits;
    const bool negative = value < 0;
    // Negated as unsigned, because the smallest qint64 has no positive counterpart.
    quint64 rest = negative ? 0 - quint64(value) : quint64(value);
    do {
        digits[--at] = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        digits[--at] = '-';
    out.append(digits + at, int(sizeof digits) - at);
}

bool unreservedByte(char c)
{
    // '/' passes unencoded so that a whole relative path can be encoded in one call.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~' || c == '/';
}

void putPercentEncoded(QByteArray& out, const QByteArray& utf8)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : utf8) {
        if (unreservedByte(c)) {
            out += c;
        } else {
            // Works byte by byte, so a character of several bytes gives several escapes: "é" is C3
            // A9 in UTF-8 and becomes "%C3%A9". The casts keep bytes from 0x80 up from being taken
            // as negative.
            const char escaped[3] = {'%', kHex[(uchar(c) >> 4) & 0xf], kHex[uchar(c) & 0xf]};
            out.append(escaped, 3);
        }
    }
}

void putHttpDate(QByteArray& out, time_t seconds)
{
    char text[kHttpDateLength];
    // A date that does not fill the fixed length is formatted through QDateTime instead.
    if (writeHttpDate(seconds, text) == kHttpDateLength)
        out.append(text, kHttpDateLength);
    else
        out += httpDate(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)).toUtf8();
}

void putIsoSeconds(QByteArray& out, time_t seconds)
{
    char text[kIsoSecondsLength];
    out.append(text, writeIsoSecondsUtc(seconds, text));
}

// Everything of an item's response after its href.
void putProperties(QByteArray& out, const DavItemFacts& facts, const QByteArray& displayName)
{
    // This first piece closes the href, so the caller must have written kPropsStart and the
    // escaped href just before.
    put(out, kPropsOpen);
    put(out, "<D:displayname>");
    putEscaped(out, displayName.constData(), displayName.size());
    put(out, "</D:displayname><D:getlastmodified>");
    putHttpDate(out, facts.modified);
    put(out, "</D:getlastmodified>");
    if (facts.isFolder) {
        put(out, kFolderType);
    } else {
        put(out, kFileType);
        put(out, "<D:getcontentlength>");
        putNumber(out, facts.size);
        put(out, "</D:getcontentlength><D:getcontenttype>");
        putEscaped(out, facts.contentType);
        put(out, "</D:getcontenttype>");
        // The tag its GET answers carry, so a client can tell a changed file without reading it.
        if (!facts.version.isEmpty()) {
            put(out, "<D:getetag>\"");
            putEscaped(out, facts.version);
            put(out, "\"</D:getetag>");
        }
    }
    put(out, "<D:creationdate>");
    putIsoSeconds(out, facts.created);
    put(out, "</D:creationdate>");
    put(out, kPropsEnd);
}

QByteArray folderResponse(const QString& href, const QString& name)
{
    QByteArray out(kPropsStart);
    putEscaped(out, href);
    put(out, kPropsOpen);
    put(out, "<D:displayname>");
    // A share stored with a control or noncharacter in its name before such names were refused.
    putEscaped(out, shownXmlText(name));
    put(out, "</D:displayname>");
    put(out, kFolderType);
    put(out, kPropsEnd);
    return out;
}

void fillFacts(const struct statx& info, DavItemFacts* facts)
{
    facts->isFolder = S_ISDIR(info.stx_mode);
    facts->size = facts->isFolder ? 0 : qint64(info.stx_size);
    facts->modified = time_t(info.stx_mtime.tv_sec);
    // Without a birth time the modification time stands in, so creationdate always has a value.
    facts->created = (info.stx_mask & STATX_BTIME) ? time_t(info.stx_btime.tv_sec) : facts->modified;
    const auto nanoseconds = [](const struct statx_timestamp& time) {
        return quint64(time.tv_sec) * 1000000000ULL + time.tv_nsec;
    };
    // Only a regular file gets a version, and so an etag. The change time goes in too, because
    // setting a file's modification time back still moves it.
    facts->version = S_ISREG(info.stx_mode) ? fileVersionText(info.stx_ino, info.stx_size, nanoseconds(info.stx_mtime),
                                                               nanoseconds(info.stx_ctime))
                                            : QString();
}
} // namespace

bool readDavItemFacts(const QString& absolutePath, DavItemFacts* facts)
{
    struct statx info {};
    const QByteArray encoded = QFile::encodeName(absolutePath);
    // Flags of 0 follow links: a link to a folder is described as a folder, and one that leads
    // nowhere fails here.
    if (::statx(AT_FDCWD, encoded.constData(), 0, kStatMask, &info) != 0)
        return false;
    // A path without a slash gives -1 here, and the whole path becomes the name.
    const int slash = absolutePath.lastIndexOf(QLatin1Char('/'));
    facts->name = absolutePath.mid(slash + 1);
    fillFacts(info, facts);
    facts->contentType = facts->isFolder ? QString() : davContentType(absolutePath);
    return true;
}

bool readDavEntryFacts(int folderFd, const QString& folder, const QString& name, const QByteArray& encodedName,
                       DavItemFacts* facts)
{
    struct statx info {};
    // Looked up relative to the open folder, so the entry is still found if the folder is renamed
    // during a listing. `encodedName` must be the bare name in its on-disk bytes.
    if (::statx(folderFd, encodedName.constData(), 0, kStatMask, &info) != 0)
        return false;
    facts->name = name;
    fillFacts(info, facts);
    facts->contentType = facts->isFolder ? QString() : davContentType(folder, name);
    return true;
}

QString xmlEscape(const QString& text)
{
    QByteArray out;
    putEscaped(out, text);
    return QString::fromUtf8(out);
}

QString davEncodedPath(const QString& path)
{
    QByteArray encoded;
    putPercentEncoded(encoded, keptBytesOf(path));
    return QString::fromLatin1(encoded);
}

QString davChildHref(const QString& parentHref, const QString& name, bool isFolder)
{
    // `parentHref` must be percent-encoded already; only the name is encoded here. "/dav/a" and
    // the folder "b c" give "/dav/a/b%20c/". The result is not yet XML-escaped.
    QString href = parentHref.endsWith(QLatin1Char('/')) ? parentHref : parentHref + QLatin1Char('/');
    href += davEncodedPath(name);
    if (isFolder)
        href += QLatin1Char('/');
    return href;
}

namespace {
// A lookup in the MIME database costs tens of microseconds, too much for every entry of a
// large folder. The answer for a suffix is kept once a neutral name with that suffix gives
// the same single type, so names that only their content or a pattern of their own decides
// are always looked up whole.
template <typename PathOf>
QString cachedContentType(const QString& name, PathOf pathOf)
{
    static const QMimeDatabase database;
    // Guards `bySuffix` alone. The slow lookup runs outside the lock, so two threads may both look
    // up a new suffix.
    static QMutex mutex;
    static QHash<QString, QString> bySuffix;
    constexpr int kMaxSuffixes = 4096;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". ".profile" and "name." give no suffix and
    // are looked up each time.
    const QString suffix = dot > 0 && dot < name.size() - 1 ? name.mid(dot + 1).toLower() : QString();
    if (!suffix.isEmpty()) {
        QMutexLocker lock(&mutex);
        const auto found = bySuffix.constFind(suffix);
        if (found != bySuffix.constEnd())
            return found.value();
    }
    // The path is built only here, so a cache hit does not pay for joining folder and name.
    const QMimeType type = database.mimeTypeForFile(pathOf());
    const QString result = type.isValid() && !type.name().isEmpty() ? type.name() : kOctetStream;
    if (!suffix.isEmpty()) {
        const QList<QMimeType> neutral = database.mimeTypesForFileName(QStringLiteral("x.") + suffix);
        if (neutral.size() == 1 && neutral.first().name() == result) {
            QMutexLocker lock(&mutex);
            // Names can carry any suffix, so the cache stops growing at 4096; later suffixes still
            // get their answer, only uncached.
            if (bySuffix.size() < kMaxSuffixes)
                bySuffix.insert(suffix, result);
        }
    }
    return result;
}
} // namespace

QString davContentType(const QString& absolutePath)
{
    const QString name = absolutePath.mid(absolutePath.lastIndexOf(QLatin1Char('/')) + 1);
    return cachedContentType(name, [&absolutePath] { return absolutePath; });
}

QString davContentType(const QString& folder, const QString& name)
{
    return cachedContentType(name, [&] { return folder + QLatin1Char('/') + name; });
}

QByteArray davMultistatusHead() { return QByteArray(kHead); }
QByteArray davMultistatusTail() { return QByteArray(kTail); }
QByteArray davRootResponseXml() { return folderResponse(QStringLiteral("/dav/"), QStringLiteral("dav")); }

QByteArray shareResponseXml(const QString& shareName)
{
    return folderResponse(QStringLiteral("/dav/") + davEncodedPath(shareName) + QLatin1Char('/'), shareName);
}

QByteArray itemResponseXml(const QString& href, const DavItemFacts& facts)
{
    QByteArray out;
    appendItemResponse(out, href, facts);
    return out;
}

void appendItemResponse(QByteArray& out, const QString& href, const DavItemFacts& facts)
{
    put(out, kPropsStart);
    putEscaped(out, href);
    // An item without a name, as from a path ending in a slash, shows its href instead.
    putProperties(out, facts, shownXmlText(facts.name.isEmpty() ? href : facts.name).toUtf8());
}

QByteArray davEscapedFolderHref(const QString& folderHref)
{
    QByteArray out;
    putEscaped(out, folderHref);
    // The children's names are joined straight onto this, so it must end in a slash.
    if (!out.endsWith('/'))
        out += '/';
    return out;
}

void appendChildResponse(QByteArray& out, const QByteArray& escapedFolderHref, const DavItemFacts& facts)
{
    put(out, kPropsStart);
    // Appended as it is, since it went through davEscapedFolderHref(): escaping it again would
    // turn "&amp;" into "&amp;amp;".
    out += escapedFolderHref;
    // The encoded name holds only letters, digits, "-._~/" and "%": nothing to escape. It keeps
    // the bytes of a name that is not UTF-8, which the shown name cannot.
    putPercentEncoded(out, keptBytesOf(facts.name));
    if (facts.isFolder)
        out += '/';
    putProperties(out, facts, shownXmlText(facts.name).toUtf8());
}
