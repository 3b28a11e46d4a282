#include "server/storage/replacement_notes.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/storage/path_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// A record is a few paths; anything much longer is no note of ours.
constexpr qint64 kMaxNoteBytes = 65536;

QString notesDir() { return temporariesJournalDir() + QStringLiteral("/replacing"); }

QString currentRoot() { return QDir::cleanPath(storageRoot()); }

// Paths are noted below the storage root, so that a note follows the tree when the root moves;
// a path outside it (none of ours) stays as it is.
QString notedForm(const QString& path)
{
    const QString root = currentRoot();
    const QString clean = QDir::cleanPath(path);
    return clean != root && isSameOrUnder(clean, root) ? clean.mid(root.size() + 1) : clean;
}

QString absoluteForm(const QString& noted)
{
    return QDir::isAbsolutePath(noted) ? noted : currentRoot() + QLatin1Char('/') + noted;
}

// One note per new file, named by its path as noted: noting and forgetting need no shared state.
QString notePathOf(const QString& noted)
{
    return notesDir() + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(noted), QCryptographicHash::Sha1).toHex());
}
} // namespace

bool noteReplacement(const NotedReplacement& replacement)
{
    const QString path = notedForm(replacement.path);
    const QJsonObject note{{QStringLiteral("path"), path},
                           {QStringLiteral("target"), notedForm(replacement.target)},
                           {QStringLiteral("user"), replacement.user}};
    QString error;
    if (QDir().mkpath(notesDir())
        && writeFileAtomic(notePathOf(path), QJsonDocument(note).toJson(QJsonDocument::Compact), &error))
        return true;
    logWarn(QStringLiteral("Cannot note the replacing upload %1 in %2: %3").arg(replacement.path, notesDir(), error));
    return false;
}

void forgetReplacement(const QString& path)
{
    QFile::remove(notePathOf(notedForm(path)));
    QFile::remove(notePathOf(QDir::cleanPath(path))); // a note of an earlier version, by its whole path
}

QVector<NotedReplacement> notedReplacements()
{
    QVector<NotedReplacement> found;
    const QDir folder(notesDir());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile file(folder.filePath(name));
        if (file.size() > kMaxNoteBytes || !file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject note = QJsonDocument::fromJson(file.readAll()).object();
        const QString path = note.value(QStringLiteral("path")).toString();
        const QString target = note.value(QStringLiteral("target")).toString();
        NotedReplacement replacement{absoluteForm(path), absoluteForm(target), note.value(QStringLiteral("user")).toString(),
                                     folder.filePath(name)};
        if (path.isEmpty() || target.isEmpty() || replacement.user.isEmpty() || notePathOf(path) != folder.filePath(name)) {
            file.remove();
            continue;
        }
        found << replacement;
    }
    return found;
}
