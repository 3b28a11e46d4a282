#include "server/storage/file_write_turn.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <condition_variable>
#include <mutex>

namespace {
std::mutex turnsLock;
std::condition_variable turnEnded;
QSet<QString> heldTurns; // keys of the files whose turn is held

// The file's folder through its links, and its own name: the file itself may not exist yet.
QString turnKey(const QString& absPath)
{
    const QFileInfo file(QDir::cleanPath(absPath));
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? file.absoluteFilePath() : folder + QLatin1Char('/') + file.fileName();
}
} // namespace

FileWriteTurn::FileWriteTurn(const QString& absPath) : key_(turnKey(absPath))
{
    std::unique_lock<std::mutex> lock(turnsLock);
    turnEnded.wait(lock, [this] { return !heldTurns.contains(key_); });
    heldTurns.insert(key_);
}

FileWriteTurn::~FileWriteTurn() { release(); }

void FileWriteTurn::release()
{
    if (key_.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        heldTurns.remove(key_);
    }
    key_.clear();
    turnEnded.notify_all();
}
