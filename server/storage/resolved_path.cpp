#include "server/storage/resolved_path.h"

#include "server/storage/path_text.h"
#include "common/kept_bytes_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int kMaxLinkHops = 32;

// realpath(3) itself: Qt's canonical path falls back to the path for a link loop.
QString realPath(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return QString();
    return QFile::decodeName(buffer);
}

QString readLinkText(const QString& path)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return QString();
    return QFile::decodeName(QByteArray(buffer, int(length)));
}

// A path that opens is one realpath(3) resolves: both follow every link and fail on the same
// loops and missing parts, but opening walks the path once instead of reading every part as a link.
bool opensAsPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QString resolve(const QString& input, int hops)
{
    if (hops > kMaxLinkHops)
        return QString();
    QString existing = cleanAbsolutePath(QDir(input).absolutePath());
    QStringList missing;
    QString canonical;
    for (;;) {
        if (entryExists(existing)) {
            canonical = realPath(existing);
            if (!canonical.isEmpty() || isSymLinkEntry(existing))
                break;
            // Gone or replaced between the look and the resolve (a file replaced through the
            // trash, a folder moved): it is missing now, never an escape.
        }
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || existing == QLatin1String("/"))
            return QString();
        missing.prepend(existing.mid(slash + 1));
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
    if (canonical.isEmpty()) {
        // Present but unresolvable: a dangling link (follow its text) or a loop.
        if (!isSymLinkEntry(existing))
            return QString();
        QString target = readLinkText(existing);
        if (target.isEmpty())
            return QString();
        if (QDir::isRelativePath(target))
            target = QFileInfo(existing).absolutePath() + QLatin1Char('/') + target;
        canonical = resolve(target, hops + 1);
        if (canonical.isEmpty())
            return QString();
    }
    if (missing.isEmpty())
        return canonical;
    return cleanAbsolutePath(canonical + QLatin1Char('/') + missing.join(QLatin1Char('/')));
}
} // namespace

bool entryExists(const QString& path)
{
    struct stat info;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isSymLinkEntry(const QString& path)
{
    struct stat info;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

QString resolvedPathOf(const QString& path)
{
    if (path.isEmpty())
        return QString();
    return resolve(path, 0);
}

bool staysInside(const QString& target, const QString& base)
{
    // The base itself, as every listing of a root asks: it stays inside once it resolves.
    if (target == base)
        return opensAsPath(base) || !resolvedPathOf(base).isEmpty();
    return staysInsideResolved(target, resolvedPathOf(base));
}

bool staysInsideResolved(const QString& target, const QString& resolvedBase)
{
    if (resolvedBase.isEmpty())
        return false;
    const QString resolvedTarget = resolvedPathOf(target);
    return !resolvedTarget.isEmpty() && isSameOrUnder(resolvedTarget, resolvedBase);
}

bool liesWhereNamedUnder(const QString& folder, const QString& root)
{
    QString relative;
    if (!relativePathUnder(root, folder, &relative))
        return false;
    const QString resolvedRoot = resolvedPathOf(cleanAbsolutePath(root));
    if (resolvedRoot.isEmpty())
        return false;
    const QString expected = relative.isEmpty() ? resolvedRoot : cleanAbsolutePath(resolvedRoot + QLatin1Char('/') + relative);
    return resolvedPathOf(cleanAbsolutePath(folder)) == expected;
}

bool makesNoUnwritableName(const QString& base, const QString& relative)
{
    if (!holdsControlOrNoncharacter(relative))
        return true;
    QString path = base;
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (holdsControlOrNoncharacter(part) && !entryExists(path))
            return false;
    }
    return true;
}
