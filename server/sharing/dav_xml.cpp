#include "server/sharing/dav_xml.h"

#include "server/http/file_response.h"
#include "server/storage/file_tree.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QMutex>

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

QByteArray element(const char* name, const QString& text)
{
    QByteArray out;
    out += "<D:";
    out += name;
    out += '>';
    out += text.toUtf8();
    out += "</D:";
    out += name;
    out += '>';
    return out;
}

QByteArray folderResponse(const QString& href, const QString& name)
{
    QByteArray out(kPropsStart);
    out += xmlEscape(href).toUtf8();
    out += kPropsOpen;
    out += element("displayname", xmlEscape(name));
    out += kFolderType;
    out += kPropsEnd;
    return out;
}

bool unreservedByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~' || c == '/';
}
} // namespace

bool readDavItemFacts(const QString& absolutePath, DavItemFacts* facts)
{
    struct statx info {};
    const QByteArray encoded = QFile::encodeName(absolutePath);
    if (::statx(AT_FDCWD, encoded.constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    const int slash = absolutePath.lastIndexOf(QLatin1Char('/'));
    facts->name = absolutePath.mid(slash + 1);
    facts->isFolder = S_ISDIR(info.stx_mode);
    facts->size = facts->isFolder ? 0 : qint64(info.stx_size);
    facts->modified = time_t(info.stx_mtime.tv_sec);
    facts->created = (info.stx_mask & STATX_BTIME) ? time_t(info.stx_btime.tv_sec) : facts->modified;
    facts->contentType = facts->isFolder ? QString() : davContentType(absolutePath);
    return true;
}

QString xmlEscape(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    out.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    return out;
}

QString davChildHref(const QString& parentHref, const QString& name, bool isFolder)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString href = parentHref.endsWith(QLatin1Char('/')) ? parentHref : parentHref + QLatin1Char('/');
    QByteArray encoded;
    for (const char c : name.toUtf8()) {
        if (unreservedByte(c)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[(uchar(c) >> 4) & 0xf];
            encoded += kHex[uchar(c) & 0xf];
        }
    }
    href += QString::fromLatin1(encoded);
    if (isFolder)
        href += QLatin1Char('/');
    return href;
}

QString davContentType(const QString& absolutePath)
{
    // A lookup in the MIME database costs tens of microseconds, too much for every entry of a
    // large folder. The answer for a suffix is kept once a neutral name with that suffix gives
    // the same single type, so names that only their content or a pattern of their own
    // decides are always looked up whole.
    static const QMimeDatabase database;
    static QMutex mutex;
    static QHash<QString, QString> bySuffix;
    constexpr int kMaxSuffixes = 4096;
    const QString name = absolutePath.mid(absolutePath.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot > 0 && dot < name.size() - 1 ? name.mid(dot + 1).toLower() : QString();
    if (!suffix.isEmpty()) {
        QMutexLocker lock(&mutex);
        const auto found = bySuffix.constFind(suffix);
        if (found != bySuffix.constEnd())
            return found.value();
    }
    const QMimeType type = database.mimeTypeForFile(absolutePath);
    const QString result = type.isValid() && !type.name().isEmpty() ? type.name() : kOctetStream;
    if (!suffix.isEmpty()) {
        const QList<QMimeType> neutral = database.mimeTypesForFileName(QStringLiteral("x.") + suffix);
        if (neutral.size() == 1 && neutral.first().name() == result) {
            QMutexLocker lock(&mutex);
            if (bySuffix.size() < kMaxSuffixes)
                bySuffix.insert(suffix, result);
        }
    }
    return result;
}

QByteArray davMultistatusHead() { return QByteArray(kHead); }
QByteArray davMultistatusTail() { return QByteArray(kTail); }
QByteArray davRootResponseXml() { return folderResponse(QStringLiteral("/dav/"), QStringLiteral("dav")); }

QByteArray shareResponseXml(const QString& shareName)
{
    return folderResponse(QStringLiteral("/dav/%1/").arg(shareName), shareName);
}

QByteArray itemResponseXml(const QString& href, const DavItemFacts& facts)
{
    QByteArray out(kPropsStart);
    out += xmlEscape(href).toUtf8();
    out += kPropsOpen;
    out += element("displayname", xmlEscape(facts.name.isEmpty() ? href : facts.name));
    out += element("getlastmodified", httpDate(QDateTime::fromSecsSinceEpoch(facts.modified, Qt::UTC)));
    if (facts.isFolder) {
        out += kFolderType;
    } else {
        out += kFileType;
        out += element("getcontentlength", QString::number(facts.size));
        out += element("getcontenttype", xmlEscape(facts.contentType));
    }
    out += element("creationdate", isoSecondsUtc(facts.created));
    out += kPropsEnd;
    return out;
}
