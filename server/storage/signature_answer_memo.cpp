/*
 * Keeps answers by path and block size within a byte limit, dropping those stored longest ago;
 * find returns one only if size, time, version and entry all match. items_, byAge_ and bytes_
 * describe the same items and change together under mutex_.
 */
#include "server/storage/signature_answer_memo.h"

#include <QMutexLocker>

SignatureAnswerMemo::SignatureAnswerMemo(qint64 limitBytes) : limitBytes_(limitBytes) {}

bool SignatureAnswerMemo::find(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version,
                               int blockSize, const QByteArray& entry, Answer* answer) const
{
    QMutexLocker lock(&mutex_);
    const auto sizes = items_.constFind(absPath);
    if (sizes == items_.constEnd())
        return false;
    const auto it = sizes->constFind(blockSize);
    if (it == sizes->constEnd() || it->size != size || it->mtimeMs != mtimeMs || it->version != version
        || it->entry != entry)
        return false;
    *answer = it->answer;
    return true;
}

void SignatureAnswerMemo::keep(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version,
                               int blockSize, const QByteArray& entry, const Answer& answer)
{
    Item item{size, mtimeMs, version, entry, answer, 0};
    // Such an item would make the loop below evict everything, itself included.
    if (item.bytes() > limitBytes_)
        return;
    QMutexLocker lock(&mutex_);
    const Key key(absPath, blockSize);
    // Otherwise a replaced item would stay counted in bytes_ and listed in byAge_.
    removeLocked(key);
    item.order = nextOrder_++;
    bytes_ += item.bytes();
    byAge_.insert(item.order, key);
    items_[absPath].insert(blockSize, item);
    while (bytes_ > limitBytes_) {
        const Key oldest = byAge_.first(); // a copy: removing it drops the map's own
        removeLocked(oldest);
    }
}

void SignatureAnswerMemo::forget(const QString& absPath)
{
    QMutexLocker lock(&mutex_);
    // keys() is a separate list, so removing items during the loop is fine.
    for (const int blockSize : items_.value(absPath).keys())
        removeLocked(Key(absPath, blockSize));
}

// The caller holds mutex_. Size and order are read before the erase ends the item.
void SignatureAnswerMemo::removeLocked(const Key& key)
{
    const auto sizes = items_.find(key.first);
    if (sizes == items_.end())
        return;
    const auto it = sizes->find(key.second);
    if (it == sizes->end())
        return;
    bytes_ -= it->bytes();
    byAge_.remove(it->order);
    sizes->erase(it);
    if (sizes->isEmpty())
        items_.erase(sizes);
}
