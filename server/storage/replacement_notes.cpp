#include "server/storage/replacement_notes.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// A record is a few paths; anything much longer is no note of ours.
constexpr qint64 kMaxNoteBytes = 65536;

QString notesDir() { return temporariesJournalDir() + QStringLiteral("/replacing"); }

// One note per new file, named by its path: noting and forgetting need no shared state.
QString notePathOf(const QString& path)
{
    return notesDir() + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha1).toHex());
}
} // namespace

bool noteReplacement(const NotedReplacement& replacement)
{
    const QJsonObject note{{QStringLiteral("path"), replacement.path},
                           {QStringLiteral("target"), replacement.target},
                           {QStringLiteral("user"), replacement.user}};
    QString error;
    if (QDir().mkpath(notesDir())
        && writeFileAtomic(notePathOf(replacement.path), QJsonDocument(note).toJson(QJsonDocument::Compact), &error))
        return true;
    logWarn(QStringLiteral("Cannot note the replacing upload %1 in %2: %3").arg(replacement.path, notesDir(), error));
    return false;
}

void forgetReplacement(const QString& path) { QFile::remove(notePathOf(path)); }

QVector<NotedReplacement> notedReplacements()
{
    QVector<NotedReplacement> found;
    const QDir folder(notesDir());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile file(folder.filePath(name));
        if (file.size() > kMaxNoteBytes || !file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject note = QJsonDocument::fromJson(file.readAll()).object();
        NotedReplacement replacement{note.value(QStringLiteral("path")).toString(),
                                     note.value(QStringLiteral("target")).toString(),
                                     note.value(QStringLiteral("user")).toString()};
        if (replacement.path.isEmpty() || replacement.target.isEmpty() || replacement.user.isEmpty()
            || notePathOf(replacement.path) != folder.filePath(name)) {
            file.remove();
            continue;
        }
        found << replacement;
    }
    return found;
}
