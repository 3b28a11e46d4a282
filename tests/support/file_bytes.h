#pragma once
// Whole-file reads and writes for tests that lay out or check real files.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Read in place of a file that is not there, so that it never equals an empty file.
inline const QByteArray kMissingFile = QByteArrayLiteral("<missing>");

// The file's bytes, or `whenUnreadable` when it cannot be read.
inline QByteArray readFileBytes(const QString& path, const QByteArray& whenUnreadable = QByteArray())
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : whenUnreadable;
}

// The file's bytes, or kMissingFile when it cannot be read.
inline QByteArray readFileOrMissing(const QString& path) { return readFileBytes(path, kMissingFile); }

// Replaces the file's content, making its folder first; false unless every byte was written.
inline bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
