#include "server/storage/crash_leftovers.h"

#include "common/logger.h"
#include "server/storage/file_name_bytes.h"
#include "server/storage/file_service.h"
#include "server/storage/file_tree.h"
#include "server/storage/lmsd_reader.h"
#include "server/storage/path_text.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cstring>
#include <sys/stat.h>

namespace {
constexpr int kPartialIdDigits = 16;
constexpr int kUploadIdDigits = 32;
constexpr int kPutIdDigits = 16;
const QLatin1String kUploadSuffix(".upload");
const QLatin1String kPutMark(".put-");
// A live upload or delta writes all the time, and a stalled upload is ended after a minute.
constexpr qint64 kStaleSecs = 3600;

// `name` is some prefix ending in ".", `digits` hex digits and `suffix`.
bool endsWithHexId(const QString& name, int digits, const QString& suffix)
{
    if (!name.endsWith(suffix) || name.size() < digits + 1 + suffix.size())
        return false;
    const int prefixLength = name.size() - suffix.size() - digits;
    return isNameWithHexId(name, name.left(prefixLength), digits, suffix) && name.at(prefixLength - 1) == QLatin1Char('.');
}

bool isHexDigit(QChar c) { return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')); }

// "." + name + ".put-" + 16 hex digits.
bool isPutLeftover(const QString& name)
{
    const int mark = name.size() - kPutIdDigits - kPutMark.size();
    if (mark < 2 || !name.startsWith(QLatin1Char('.')) || name.midRef(mark, kPutMark.size()) != kPutMark)
        return false;
    for (int i = mark + kPutMark.size(); i < name.size(); ++i) {
        if (!isHexDigit(name.at(i)))
            return false;
    }
    return true;
}

qint64 changedSecs(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtim.tv_sec);
}
} // namespace

bool isCrashLeftoverName(const QString& name)
{
    if (endsWithHexId(name, kPartialIdDigits, lmsdPartialSuffix()))
        return name.size() > kPartialIdDigits + 1 + lmsdPartialSuffix().size();
    if (name.startsWith(QLatin1Char('.')) && endsWithHexId(name, kUploadIdDigits, kUploadSuffix))
        return name.size() > 1 + kUploadIdDigits + 1 + kUploadSuffix.size();
    return isPutLeftover(name) || isMovingLeftover(name);
}

bool isCrashLeftoverName(const char* name)
{
    // Of the names that are not hidden only a partial file can be a leftover: the common case
    // is settled on the bytes.
    static const QByteArray suffix = lmsdPartialSuffix().toUtf8();
    const size_t length = std::strlen(name);
    const bool partialSuffix = length > size_t(suffix.size())
                            && std::memcmp(name + length - suffix.size(), suffix.constData(), suffix.size()) == 0;
    if (name[0] != '.' && !partialSuffix)
        return false;
    return isCrashLeftoverName(QFile::decodeName(name));
}

int removeCrashLeftovers(const QString& root, LeftoverAge age)
{
    const QString trash = trashRootDir();
    const qint64 before = QDateTime::currentSecsSinceEpoch() - kStaleSecs;
    QStringList doomed;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!isCrashLeftoverName(it.fileName()) || isSameOrUnder(path, trash))
            continue;
        if (age == LeftoverAge::Stale) {
            const qint64 changed = changedSecs(path);
            if (changed < 0 || changed >= before)
                continue;
        }
        doomed << path;
    }
    int removed = 0;
    for (const QString& path : doomed) {
        if (removeItem(path)) {
            ++removed;
            logInfo(QStringLiteral("Removed %1, left by an earlier run").arg(path));
        }
    }
    return removed;
}
