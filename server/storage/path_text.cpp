/*
 * Cleans and compares path text without looking at the disk. Input is first brought to one form,
 * by cleanAbsolutePath or normalizeLogicalPath, because the comparisons work on plain text. Among
 * these, relativePathUnder cleans both its arguments itself, while isSameOrUnder, sameLogicalPath
 * and logicalPathUnder take them as given. Logical paths are split into root name and rest so that
 * each half gets its own case rule, whereas drive and network forms are compared whole and
 * exactly.
 */
#include "server/storage/path_text.h"

#include "server/accounts/user_names.h"
#include "common/kept_bytes_text.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

namespace {

// Splits "/root/rest" into the root name and "/rest" (empty for the root itself).
void splitRoot(const QString& path, QString* root, QString* rest)
{
    // "/Photos/a/b" gives "Photos" and "/a/b"; "/Photos" gives "Photos" and an empty rest. The
    // rest keeps its "/", which the prefix tests in logicalPathUnder rely on.
    const int start = path.startsWith(QLatin1Char('/')) ? 1 : 0;
    const int slash = path.indexOf(QLatin1Char('/'), start);
    if (slash < 0) {
        *root = path.mid(start);
        rest->clear();
    } else {
        *root = path.mid(start, slash - start);
        *rest = path.mid(slash);
    }
}

bool isDriveOrNetworkPath(const QString& text)
{
    return (text.size() > 1 && text.at(1) == QLatin1Char(':')) || text.startsWith(QStringLiteral("//"));
}
} // namespace

QString cleanAbsolutePath(const QString& path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(path);
}

QString withoutLeadingBlanks(const QString& text)
{
    int start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

QString normalizeLogicalPath(const QString& input)
{
    QString text = withoutLeadingBlanks(input);
    // trimmed() only decides whether the text is blank; blanks at the end of a real path stay in
    // the result.
    if (text.trimmed().isEmpty())
        return QString();
    // Only a drive or network form reads a backslash as a separator; in any other path it is
    // part of a name, as it is on disk.
    if ((text.size() >= 2 && text.at(1) == QLatin1Char(':')) || text.startsWith(QStringLiteral("\\\\")))
        text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (text.size() >= 2 && text.at(1) == QLatin1Char(':')) {
        text = QDir::cleanPath(text);
    } else if (text.startsWith(QStringLiteral("//"))) {
        // The leading slashes come off before cleaning and exactly two go back, so
        // "///srv//a/../b" becomes "//srv/b".
        QString rest = text;
        while (rest.startsWith(QLatin1Char('/')))
            rest.remove(0, 1);
        text = QStringLiteral("//") + QDir::cleanPath(rest);
    } else {
        if (!text.startsWith(QLatin1Char('/')))
            text.prepend(QLatin1Char('/'));
        text = QDir::cleanPath(text);
        if (!text.startsWith(QLatin1Char('/')))
            text.prepend(QLatin1Char('/'));
    }
    // The length limit leaves short forms such as "X:/" and "//" whole.
    if (text.size() > 3 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

bool isAbsolutePathLike(const QString& text)
{
    if (isDriveOrNetworkPath(text))
        return true;
    if (!text.startsWith(QLatin1Char('/')))
        return false;
    // Cleaning comes before the comparison, so a path that starts in the storage root but climbs
    // out through ".." is not counted as inside it.
    const QString cleaned = cleanAbsolutePath(text);
    const QString root = cleanAbsolutePath(storageRoot());
    const QString data = cleanAbsolutePath(dataDir());
    return (!root.isEmpty() && isSameOrUnder(cleaned, root)) || (!data.isEmpty() && isSameOrUnder(cleaned, data));
}

bool isSafeRelativePath(const QString& text)
{
    // Empty parts are skipped, so a leading, doubled or trailing "/" does not make the text fail:
    // "/a//b" is judged by "a" and "b" alone.
    const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char(':')))
            return false;
        // No Linux name holds a NUL; system calls would see the path cut short there.
        if (part.contains(QChar(0)))
            return false;
        // A name that is not UTF-8 comes with its stray bytes kept; text that names no bytes,
        // or bytes that another text names, stands for no file.
        if (!keepsItsBytes(part))
            return false;
    }
    return true;
}

bool hasOverlongName(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The limit counts encoded bytes, not characters: 127 two-byte letters make 254 and fit, 128
    // make 256 and do not.
    return std::any_of(parts.begin(), parts.end(), [](const QString& part) { return QFile::encodeName(part).size() > kMaxNameBytes; });
}

QString sanitizeName(const QString& input) { return userFolderName(input); }

bool isSameOrUnder(const QString& path, const QString& base)
{
    if (path == base)
        return true;
    // After this test the path is longer than the base, since equal texts have already returned,
    // so the index at base.size() below is within range.
    if (base.isEmpty() || !path.startsWith(base))
        return false;
    if (base.endsWith(QLatin1Char('/')))
        return true; // the base is "/" itself
    // A backslash is part of a name here, so "base\x" is a sibling, not a child.
    return path.at(base.size()) == QLatin1Char('/');
}

bool relativePathUnder(const QString& baseText, const QString& pathText, QString* relative)
{
    const QString base = cleanAbsolutePath(baseText);
    const QString path = cleanAbsolutePath(pathText);
    if (base.isEmpty() || path.isEmpty())
        return false;
    if (path == base) {
        if (relative)
            relative->clear();
        return true;
    }
    // A base of "/" already ends in its slash; adding another would give "//", which no cleaned
    // path below it starts with.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return false;
    // The prefix includes the slash, so "/a/b/c" under "/a" gives "b/c", without the leading "/"
    // that logicalPathUnder keeps.
    if (relative)
        *relative = path.mid(prefix.size());
    return true;
}

bool sameLogicalPath(const QString& a, const QString& b)
{
    if (isDriveOrNetworkPath(a) || isDriveOrNetworkPath(b))
        return a == b;
    QString rootA, restA, rootB, restB;
    splitRoot(a, &rootA, &restA);
    splitRoot(b, &rootB, &restB);
    return rootA.compare(rootB, Qt::CaseInsensitive) == 0 && restA == restB;
}

bool logicalPathUnder(const QString& path, const QString& base, QString* rest)
{
    if (isDriveOrNetworkPath(path) || isDriveOrNetworkPath(base)) {
        if (path == base) {
            if (rest)
                rest->clear();
            return true;
        }
        const QString prefix = base + QLatin1Char('/');
        if (!path.startsWith(prefix))
            return false;
        if (rest)
            *rest = path.mid(base.size());
        return true;
    }
    QString rootP, restP, rootB, restB;
    splitRoot(path, &rootP, &restP);
    splitRoot(base, &rootB, &restB);
    if (rootP.compare(rootB, Qt::CaseInsensitive) != 0)
        return false;
    if (restP == restB) {
        if (rest)
            rest->clear();
        return true;
    }
    // The added "/" keeps "/ab" from passing as a child of "/a". For "/Photos/a/b" under
    // "/photos/a" the rests are "/a/b" and "/a", and the caller receives "/b". A base that is only
    // a root name has an empty rest, so everything below that root passes.
    if (!restP.startsWith(restB + QLatin1Char('/')))
        return false;
    if (rest)
        *rest = restP.mid(restB.size());
    return true;
}
