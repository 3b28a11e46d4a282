#include "server/accounts/account_file.h"

#include "server/accounts/background_writer.h"
#include "common/atomic_file.h"
#include "common/json_file.h"
#include "common/logger.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kMaxCopiesPerStamp = 100;

AccountFile::ReadResult readArray(const QString& path, const JsonShape& shape, QJsonArray* out, QString* reason)
{
    QFile input(path);
    if (!input.exists())
        return AccountFile::ReadResult::Missing;
    if (!input.open(QIODevice::ReadOnly)) {
        *reason = input.errorString();
        return AccountFile::ReadResult::Unopenable;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(input.readAll(), &error);
    *reason = error.error != QJsonParseError::NoError ? error.errorString() : shapeProblem(doc, shape);
    if (!reason->isEmpty())
        return AccountFile::ReadResult::Malformed;
    *out = doc.array();
    return AccountFile::ReadResult::Loaded;
}

// Anything at the path, a broken link included.
bool entryPresent(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Keeps the damaged file as "<path>.bad-<stamp>" under a name no other copy has. A file stays
// in place as well (a second link), so that the good copy replaces it in one step and no moment
// passes without the file; anything else is moved. Empty when nothing could be kept.
QString keepDamagedCopy(const QString& path, const QString& reason)
{
    const QByteArray from = QFile::encodeName(path);
    struct stat info {};
    const bool isFile = ::lstat(from.constData(), &info) == 0 && S_ISREG(info.st_mode);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    for (int attempt = 1; attempt <= kMaxCopiesPerStamp; ++attempt) {
        const QString aside = path + QStringLiteral(".bad-") + stamp + (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
        const QByteArray to = QFile::encodeName(aside);
        const bool kept = isFile ? ::link(from.constData(), to.constData()) == 0
                                 : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
        if (kept) {
            logError(QStringLiteral("Cannot read %1 (%2); kept aside as %3").arg(path, reason, aside));
            return aside;
        }
        if (errno != EEXIST)
            break;
    }
    return QString();
}

} // namespace

AccountFile::AccountFile(QString (*pathOf)(), const JsonShape& shape, OnBadFile onBadFile, OnFailedSave onFailedSave)
    : pathOf_(pathOf), shape_(shape), onBadFile_(onBadFile), onFailedSave_(onFailedSave)
{
}

QString AccountFile::previousPathOf(const QString& path) { return previousCopyPath(path); }

AccountFile::ReadResult AccountFile::read(QJsonArray* out)
{
    *out = QJsonArray();
    QString reason;
    const ReadResult result = readArray(path(), shape_, out, &reason);
    if (result == ReadResult::Loaded)
        return result;
    if (result == ReadResult::Missing)
        return readMissing(out);
    *out = QJsonArray();
    if (restorePrevious(reason, out))
        return ReadResult::Loaded;
    setAsideOrBlock(reason);
    return result;
}

// A file that is gone while its previous copy is there was lost, not never made: the copy
// takes its place. A fresh file made from defaults never replaces a previous copy, so one that
// cannot be read is kept aside first (or, for a file that must not start afresh, blocks).
AccountFile::ReadResult AccountFile::readMissing(QJsonArray* out)
{
    const QString file = path();
    const QString previous = previousPathOf(file);
    if (!entryPresent(previous))
        return ReadResult::Missing;
    QJsonArray copy;
    QString reason;
    const ReadResult kept = readArray(previous, shape_, &copy, &reason);
    if (kept == ReadResult::Loaded) {
        QString error;
        if (!writeFileAtomic(file, QJsonDocument(copy).toJson(QJsonDocument::Indented), &error, FileAccess::Private)) {
            logError(QStringLiteral("Cannot write %1: %2").arg(file, error));
            writesBlocked_ = true;
        } else {
            logError(QStringLiteral("Using the previous good copy %1 in place of the missing %2").arg(previous, file));
        }
        *out = copy;
        return ReadResult::Loaded;
    }
    if (onBadFile_ == OnBadFile::LeaveInPlace) {
        logError(QStringLiteral("%1 is missing and its previous copy %2 cannot be read (%3); both left as they are")
                     .arg(file, previous, reason));
        writesBlocked_ = true;
        return ReadResult::Malformed;
    }
    // Either way nothing is written over the previous copy: it is moved aside, or writes stop.
    writesBlocked_ = keepAsideBadFile(previous, reason).isEmpty();
    return ReadResult::Missing;
}

bool AccountFile::restorePrevious(const QString& reason, QJsonArray* out)
{
    const QString file = path();
    const QString previous = previousPathOf(file);
    QJsonArray copy;
    QString ignored;
    if (readArray(previous, shape_, &copy, &ignored) != ReadResult::Loaded)
        return false;
    if (keepDamagedCopy(file, reason).isEmpty())
        return false;
    QString error;
    if (!writeFileAtomic(file, QJsonDocument(copy).toJson(QJsonDocument::Indented), &error, FileAccess::Private)) {
        logError(QStringLiteral("Cannot write %1: %2").arg(file, error));
        return false;
    }
    logError(QStringLiteral("Using the previous good copy %1 in place of the damaged %2").arg(previous, file));
    *out = copy;
    return true;
}

bool AccountFile::refusesWrites(QString* error) const
{
    if (!writesBlocked_)
        return false;
    logError(QStringLiteral("Not saving %1: the unreadable file is still in its place").arg(path()));
    if (error)
        *error = saveFailureText(path(), QStringLiteral("the unreadable file is still in its place"));
    return true;
}

bool AccountFile::write(const QJsonArray& array, QString* error)
{
    if (refusesWrites(error))
        return false;
    const QString file = path();
    QString cause;
    if (!saveWithPreviousCopy(file, QJsonDocument(array).toJson(QJsonDocument::Indented), &cause)) {
        logError(QStringLiteral("Cannot write %1: %2").arg(file, cause));
        if (error)
            *error = saveFailureText(file, cause);
        return false;
    }
    return true;
}

bool AccountFile::stage(StateFileBatch& batch, const QJsonArray& array, QString* error)
{
    if (refusesWrites(error))
        return false;
    const QString file = path();
    QString cause;
    if (!batch.stage(file, QJsonDocument(array).toJson(QJsonDocument::Indented), &cause)) {
        logError(QStringLiteral("Cannot write %1: %2").arg(file, cause));
        if (error)
            *error = saveFailureText(file, cause);
        return false;
    }
    return true;
}

namespace {
// Removes the file and its previous copy, the copy first so that it never outlives the file.
bool removeWithPreviousCopy(const QString& file)
{
    bool removed = true;
    for (const QString& path : {previousCopyPath(file), file}) {
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            removed = false;
    }
    syncFolder(QFileInfo(file).absolutePath());
    return removed;
}
} // namespace

BackgroundWriter::Save AccountFile::saveOf(std::function<QJsonArray()> records, Ends ends) const
{
    // The records were taken when the save was asked for: they hold every ending asked till then.
    const quint64 endingsHeld = ends == Ends::Records ? ++endings_->asked : endings_->asked.load();
    // The records are made on the writer's thread, just before the write.
    return [file = path(), records = std::move(records), remove = onFailedSave_ == OnFailedSave::Remove,
            endings = endings_, endingsHeld](QString* error) {
        if (saveWithPreviousCopy(file, QJsonDocument(records()).toJson(QJsonDocument::Indented), error)) {
            quint64 was = endings->onDisk.load();
            while (was < endingsHeld && !endings->onDisk.compare_exchange_weak(was, endingsHeld)) {
            }
            return true;
        }
        // Nothing ended waits for the disk: the old file holds only what still stands.
        if (remove && endings->onDisk.load() < endings->asked.load()) {
            if (removeWithPreviousCopy(file))
                logError(QStringLiteral("Removed %1 and its previous copy: they could not be brought up to date, and what "
                                        "they hold must not come back").arg(file));
            else
                logError(QStringLiteral("Cannot remove %1 or its previous copy").arg(file));
        }
        return false; // tried again later, until the records are on disk
    };
}

bool AccountFile::post(BackgroundWriter& writer, std::function<QJsonArray()> records, std::chrono::milliseconds spacing,
                       Ends ends)
{
    if (refusesWrites(nullptr))
        return false;
    writer.post(path(), saveOf(std::move(records), ends), spacing);
    return true;
}

bool AccountFile::postAndWait(BackgroundWriter& writer, std::function<QJsonArray()> records, QString* error)
{
    if (refusesWrites(error))
        return false;
    const QString file = path();
    QString cause;
    if (writer.postAndWait(file, saveOf(std::move(records), Ends::Records), &cause))
        return true;
    if (onFailedSave_ == OnFailedSave::Remove && !entryPresent(file) && !entryPresent(previousCopyPath(file)))
        return true;
    if (error)
        *error = saveFailureText(file, cause);
    return false;
}

void AccountFile::setAsideOrBlock(const QString& reason)
{
    if (onBadFile_ == OnBadFile::LeaveInPlace) {
        logError(QStringLiteral("Cannot read %1 (%2); left in place").arg(path(), reason));
        writesBlocked_ = true;
        return;
    }
    writesBlocked_ = keepAsideBadFile(path(), reason).isEmpty();
}
