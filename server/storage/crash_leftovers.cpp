#include "server/storage/crash_leftovers.h"

#include "common/logger.h"
#include "server/storage/file_name_bytes.h"
#include "server/storage/file_service.h"
#include "server/storage/file_tree.h"
#include "server/storage/lmsd_reader.h"
#include "server/storage/path_text.h"

#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>

namespace {
constexpr int kPartialIdDigits = 16;
constexpr int kUploadIdDigits = 32;
const QLatin1String kUploadSuffix(".upload");

// `name` is some prefix ending in ".", `digits` hex digits and `suffix`.
bool endsWithHexId(const QString& name, int digits, const QString& suffix)
{
    if (!name.endsWith(suffix) || name.size() < digits + 1 + suffix.size())
        return false;
    const int prefixLength = name.size() - suffix.size() - digits;
    return isNameWithHexId(name, name.left(prefixLength), digits, suffix) && name.at(prefixLength - 1) == QLatin1Char('.');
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
    return isMovingLeftover(name);
}

int removeCrashLeftovers(const QString& root, const QDateTime& startedAt)
{
    const QString trash = trashRootDir();
    const qint64 before = startedAt.toSecsSinceEpoch();
    QStringList doomed;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!isCrashLeftoverName(it.fileName()) || isSameOrUnder(path, trash))
            continue;
        const qint64 changed = changedSecs(path);
        if (changed >= 0 && changed < before)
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
