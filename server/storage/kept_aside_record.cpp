/*
 * Moves a record out of the way under a time-stamped name and logs the reason; failure is only
 * logged, so the caller carries on either way.
 */
#include "server/storage/kept_aside_record.h"

#include "common/logger.h"
#include "common/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

void keepRecordAside(const QString& recordPath, const QString& why)
{
    const QString folder = dataDir() + QStringLiteral("/kept-aside");
    const QString kept = folder + QLatin1Char('/') + QFileInfo(recordPath).fileName() + QLatin1Char('-')
                         + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // The rename is tried only once the folder exists. It cannot cross file systems; then the
    // record stays where it was.
    if (QDir().mkpath(folder)
        && std::rename(QFile::encodeName(recordPath).constData(), QFile::encodeName(kept).constData()) == 0) {
        logWarn(QStringLiteral("Not acting on %1: %2; kept aside as %3").arg(recordPath, why, kept));
        return;
    }
    logWarn(QStringLiteral("Not acting on %1: %2; it cannot be kept aside and stays").arg(recordPath, why));
}
