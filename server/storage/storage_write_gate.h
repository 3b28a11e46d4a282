#pragma once
#include <QReadWriteLock>

// Every write of the file API into the storage tree passes here. A storage-root move closes the
// gate before it copies and opens it again once it switched or was taken back: a write answered
// while it is open lies in the configured root, and nothing is answered that lands where the
// copy already passed. A write holds its pass from the resolving of its path to its answer.
class StorageWriteGate {
public:
    class Pass {
    public:
        // Never waits: a gate being closed or opened is shut for this write.
        explicit Pass(StorageWriteGate& gate) : gate_(gate), locked_(gate_.lock_.tryLockForRead()) {}
        ~Pass()
        {
            if (locked_)
                gate_.lock_.unlock();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        // False while a move is under way: the caller answers 409 storage_root_changed.
        bool open() const { return locked_ && !gate_.closed_; }

    private:
        StorageWriteGate& gate_;
        const bool locked_;
    };

    // Waits for the writes in flight, then refuses new ones. Never on a thread holding a pass.
    void close();
    void open();

private:
    QReadWriteLock lock_;
    bool closed_ = false; // read under the lock's read side, written under its write side
};
