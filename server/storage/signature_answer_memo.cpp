#include "server/storage/signature_answer_memo.h"

#include <QMutexLocker>

SignatureAnswerMemo::SignatureAnswerMemo(qint64 limitBytes) : limitBytes_(limitBytes) {}

bool SignatureAnswerMemo::find(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                               const QByteArray& entry, Answer* answer) const
{
    QMutexLocker lock(&mutex_);
    const auto it = items_.constFind(Key(absPath, blockSize));
    if (it == items_.constEnd() || it->size != size || it->mtimeMs != mtimeMs || it->entry != entry)
        return false;
    *answer = it->answer;
    return true;
}

void SignatureAnswerMemo::keep(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                               const QByteArray& entry, const Answer& answer)
{
    Item item{size, mtimeMs, entry, answer, 0};
    if (item.bytes() > limitBytes_)
        return;
    QMutexLocker lock(&mutex_);
    const Key key(absPath, blockSize);
    const auto old = items_.find(key);
    if (old != items_.end())
        removeLocked(old);
    item.order = nextOrder_++;
    bytes_ += item.bytes();
    items_.insert(key, item);
    while (bytes_ > limitBytes_) {
        auto oldest = items_.begin();
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->order < oldest->order)
                oldest = it;
        }
        removeLocked(oldest);
    }
}

void SignatureAnswerMemo::forget(const QString& absPath)
{
    QMutexLocker lock(&mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
        if (it.key().first == absPath) {
            bytes_ -= it->bytes();
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
}

void SignatureAnswerMemo::removeLocked(QHash<Key, Item>::iterator it)
{
    bytes_ -= it->bytes();
    items_.erase(it);
}
