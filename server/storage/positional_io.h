#pragma once
#include <QtGlobal>

// Reads and writes at an offset that carry on after short transfers and EINTR.

// pread(2) until `size` bytes arrived or the file ends: the bytes read, or -1 on a failure.
qint64 readAllAt(int fd, char* data, qint64 size, qint64 offset);

// pwrite(2) until everything is out at `offset`; false on any failure.
bool writeAllAt(int fd, const char* data, qint64 size, qint64 offset);
