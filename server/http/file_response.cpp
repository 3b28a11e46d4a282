/*
 * Turns a file on disk into an HTTP answer. The file is opened first, its facts give the
 * validators, the request's conditions are weighed against them, and only then is a range
 * considered. The answer carries the open file with an offset and a length instead of the bytes,
 * so the sender reads from the same file the headers describe. The helpers for dates, ranges and
 * names serve that path and can be called on their own.
 */
#include "server/http/file_response.h"

#include "server/http/request_conditions.h"
#include "server/http/response_factories.h"
#include "server/storage/file_version.h"
#include "server/storage/opened_file.h"

#include "common/kept_bytes_text.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <sys/stat.h>

namespace {
const QLatin1String kBytesUnit("bytes=");

// The value is written even when the answer is false, so callers must not use it then. Digits too
// large for 64 bits fail as well.
bool parseNonNegative(const QString& text, qint64* value)
{
    bool ok = false;
    *value = text.trimmed().toLongLong(&ok, 10);
    return ok && *value >= 0;
}
} // namespace

// A path without a slash is taken whole, since lastIndexOf gives -1 and the name then starts at 0.
// The three parts are filled in by one arg call, so a "%1" inside a file name is not taken for a
// placeholder.
QString contentDisposition(const QString& kind, const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Browsers that read filename* take the name exactly; the quoted form is for the rest, in
    // ASCII, with '"' and '\\' escaped and anything else outside printable ASCII as '_'.
    QString fallback;
    // Walking code points rather than UTF-16 units turns a character outside the basic plane into
    // one '_' instead of two.
    for (const uint point : name.toUcs4()) {
        if (point < 0x20 || point >= 0x7f)
            fallback += QLatin1Char('_');
        else
            fallback += (point == '"' || point == '\\' ? QStringLiteral("\\") : QString()) + QChar(point);
    }
    // A byte of a name that is not UTF-8 (kept as U+DC80..U+DCFF) shows as U+FFFD.
    return QStringLiteral("%1; filename=\"%2\"; filename*=UTF-8''%3")
        .arg(kind, fallback, QString::fromLatin1(QUrl::toPercentEncoding(shownText(name))));
}

// Both ends are inclusive, and start and end are written only on success. For a file of 1000
// bytes, "bytes=200-299" gives 200 and 299, "bytes=900-" gives 900 and 999, and "bytes=-100" also
// gives 900 and 999.
bool parseRange(const QString& headerValue, qint64 fileSize, qint64* start, qint64* end)
{
    if (!headerValue.startsWith(kBytesUnit, Qt::CaseInsensitive) || !start || !end || fileSize <= 0)
        return false;
    // Of a list of ranges only the first is used; the rest are ignored.
    const QString first = headerValue.mid(kBytesUnit.size()).section(QLatin1Char(','), 0, 0).trimmed();
    const int dash = first.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return false;
    const QString from = first.left(dash).trimmed();
    const QString to = first.mid(dash + 1).trimmed();

    if (!from.isEmpty()) {
        qint64 firstByte = 0;
        // Stands when nothing follows the dash, which means up to the end of the file.
        qint64 lastByte = fileSize - 1;
        if (!parseNonNegative(from, &firstByte))
            return false;
        if (!to.isEmpty() && !parseNonNegative(to, &lastByte))
            return false;
        if (firstByte >= fileSize)
            return false;
        // An end past the file is cut back, so "bytes=0-5000" on 1000 bytes gives 0 to 999, while
        // a start past the file was refused above.
        if (lastByte >= fileSize)
            lastByte = fileSize - 1;
        if (lastByte < firstByte)
            return false;
        *start = firstByte;
        *end = lastByte;
        return true;
    }

    // Nothing before the dash: the number counts bytes from the end. A suffix longer than the file
    // means all of it, as 1000 - 5000 falls below 1 and start becomes 0. A lone "-" fails here
    // because the empty text is no number.
    qint64 suffix = 0;
    if (!parseNonNegative(to, &suffix) || suffix <= 0)
        return false;
    *start = fileSize - suffix < 1 ? 0 : fileSize - suffix;
    *end = fileSize - 1;
    return true;
}

namespace {
// Day and month names come from fixed tables because HTTP dates are in English whatever the
// locale. An invalid date gives an empty string.
QString formatImfDate(const QDateTime& instant)
{
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = instant.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    if (!date.isValid())
        return QString();
    char text[40];
    // dayOfWeek and month count from 1, with Monday as day 1, hence the minus 1 on both.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[date.dayOfWeek() - 1], date.day(),
                  kMonths[date.month() - 1], date.year(), time.hour(), time.minute(), time.second());
    return QString::fromLatin1(text);
}
} // namespace

QString httpDate(const QDateTime& instant)
{
    // Answers in a burst mostly carry the same few times; the last one is remembered per thread.
    thread_local qint64 lastSecs = std::numeric_limits<qint64>::min();
    thread_local QString lastText;
    // An invalid instant gets -1 and so takes the same path as a time before 1970: it is formatted
    // afresh and leaves the remembered pair alone.
    const qint64 ms = instant.isValid() ? instant.toMSecsSinceEpoch() : -1;
    const qint64 secs = ms >= 0 ? ms / 1000 : std::numeric_limits<qint64>::min(); // no memory before 1970
    // HTTP dates have whole seconds, so 1500 ms and 1999 ms share the text for second 1.
    if (ms >= 0 && secs == lastSecs)
        return lastText;
    QString text = formatImfDate(instant);
    if (ms >= 0) {
        lastSecs = secs;
        lastText = text;
    }
    return text;
}


// Follows symbolic links, so the facts are those of the target. On failure facts is left
// untouched.
bool readFileFacts(const QString& absolutePath, FileFacts* facts)
{
    struct stat info {};
    if (::stat(QFile::encodeName(absolutePath).constData(), &info) != 0)
        return false;
    *facts = fileFactsOf(info);
    return true;
}

FileFacts fileFactsOf(const struct stat& info)
{
    FileFacts facts;
    facts.regularFile = S_ISREG(info.st_mode);
    facts.size = info.st_size;
    facts.modifiedSecs = info.st_mtim.tv_sec;
    facts.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    facts.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
    facts.inode = info.st_ino;
    facts.device = info.st_dev;
    // Anything but a regular file keeps the default version.
    if (facts.regularFile)
        facts.version = fileVersionText(info);
    return facts;
}

ConditionSubject conditionSubjectOf(const FileFacts& facts)
{
    ConditionSubject subject;
    subject.exists = true;
    subject.modifiedSecs = facts.modifiedSecs;
    subject.entityTag = entityTagOf(facts.version);
    // Division rounds toward zero, so half a second before 1970 would come out as 0, a valid time;
    // negative values are therefore mapped to -1 first.
    subject.changedSecs = facts.changedNs >= 0 ? facts.changedNs / 1000000000LL : -1;
    return subject;
}

// Returns the open file, or null with failure filled in; failure is not touched on success.
std::shared_ptr<const OpenedFile> openForAnswer(const QString& absolutePath, HttpResponse* failure)
{
    int error = 0;
    auto file = std::make_shared<OpenedFile>(OpenedFile::open(absolutePath, &error));
    if (file->isOpen())
        return file;
    // Errors that mean the path leads to no file answer 404, as does a failed open that left no
    // error number. Others, such as EACCES, answer 500.
    if (error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
        *failure = notFoundResponse();
    else
        *failure = textResponse(500, QStringLiteral("Read failed"), QStringLiteral("text/plain; charset=utf-8"));
    return nullptr;
}

// Opens the file and leaves the rest to the overload below, which callers with a file already open
// can use directly.
HttpResponse fileResponse(const HttpRequest& request, const QString& absolutePath, const QString& contentType,
                          bool asAttachment)
{
    HttpResponse failure;
    const std::shared_ptr<const OpenedFile> file = openForAnswer(absolutePath, &failure);
    if (!file)
        return failure;
    return fileResponse(request, absolutePath, contentType, asAttachment, file);
}

HttpResponse fileResponse(const HttpRequest& request, const QString& absolutePath, const QString& contentType,
                          bool asAttachment, const std::shared_ptr<const OpenedFile>& file)
{
    if (!file || !file->isOpen())
        return notFoundResponse();
    // Taken from the opened file rather than from a new look at the path, so a file renamed over
    // the path in the meantime cannot lend its size or tag to these bytes.
    const FileFacts facts = fileFactsOf(file->info());

    const QString lastModified = httpDate(QDateTime::fromSecsSinceEpoch(facts.modifiedSecs, Qt::UTC));
    const ConditionSubject subject = conditionSubjectOf(facts);
    // Conditions come before the range: a failed precondition or an unchanged file ends the
    // matter, whatever range was asked for.
    switch (weighConditions(request, subject)) {
    case ConditionOutcome::PreconditionFailed:
        return textResponse(412, QStringLiteral("Precondition Failed"), QStringLiteral("text/plain; charset=utf-8"));
    case ConditionOutcome::NotModified: {
        HttpResponse unchanged = rawResponse(304, QByteArray(), contentType);
        // The validators go out with the 304 too, so the client can refresh what it has stored.
        unchanged.headers.insert(QStringLiteral("ETag"), subject.entityTag);
        unchanged.headers.insert(QStringLiteral("Last-Modified"), lastModified);
        return unchanged;
    }
    case ConditionOutcome::Proceed:
        break;
    }

    const qint64 size = facts.size;
    const bool head = request.method == QLatin1String("HEAD");
    // A range of another version than the one the client holds the rest of would splice the two.
    const QString range = rangeConditionHolds(request, subject) ? request.header(QStringLiteral("range")) : QString();
    qint64 start = 0;
    // An empty file has no last byte; end stays 0 and is not used, as count is 0 and ranges are
    // refused below.
    qint64 end = size > 0 ? size - 1 : 0;
    int status = 200;
    qint64 count = size;

    if (!range.isEmpty()) {
        if (size == 0 || !parseRange(range, size, &start, &end)) {
            HttpResponse refused = rawResponse(416, QByteArray(), contentType);
            refused.headers.insert(QStringLiteral("Accept-Ranges"), QStringLiteral("bytes"));
            refused.headers.insert(QStringLiteral("Content-Range"), QStringLiteral("bytes */%1").arg(size));
            return refused;
        }
        status = 206;
        // Both ends are included, so 200 to 299 is 100 bytes.
        count = end - start + 1;
    }

    HttpResponse response = rawResponse(status, QByteArray(), contentType);
    response.headers.insert(QStringLiteral("Accept-Ranges"), QStringLiteral("bytes"));
    // Set here for HEAD as well, whose answer has no body from which a length could be worked out.
    response.headers.insert(QStringLiteral("Content-Length"), QString::number(count));
    response.headers.insert(QStringLiteral("ETag"), subject.entityTag);
    response.headers.insert(QStringLiteral("Last-Modified"), lastModified);
    response.headers.insert(QStringLiteral("Content-Disposition"),
                            contentDisposition(asAttachment ? QStringLiteral("attachment") : QStringLiteral("inline"),
                                               absolutePath));
    if (status == 206)
        response.headers.insert(QStringLiteral("Content-Range"),
                                QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(size));
    // HEAD requests and empty files get the headers alone. Otherwise the shared pointer keeps the
    // file open for as long as the response holds it.
    if (!head && count > 0) {
        response.filePath = absolutePath;
        response.openedFile = file;
        response.fileOffset = start;
        response.fileLength = count;
    }
    return response;
}
