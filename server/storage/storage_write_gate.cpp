/*
 * Closing takes the write lock, so it waits for held passes.
 */
#include "server/storage/storage_write_gate.h"

void StorageWriteGate::close()
{
    QWriteLocker locker(&lock_);
    closed_ = true;
}

void StorageWriteGate::open()
{
    QWriteLocker locker(&lock_);
    closed_ = false;
}
