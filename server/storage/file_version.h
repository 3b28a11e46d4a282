#pragma once
#include <QString>

struct stat;

// The version of a file as a sync client names it: its inode, size, and modification and change
// times to the nanosecond. A write, a replacement or a touch gives another text; a file left
// alone keeps its text.
QString fileVersionText(const struct stat& info);
QString fileVersionText(quint64 inode, quint64 size, quint64 modifiedNs, quint64 changedNs);
// The same for the file at `absPath`, or of an open file; empty when it is no regular file.
QString fileVersionOf(const QString& absPath);
QString fileVersionOfOpen(int fd);
