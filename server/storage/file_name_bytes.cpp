/*
 * Measures and matches file names by walking their UTF-16 units, without touching the disk.
 */
#include "server/storage/file_name_bytes.h"

QString leadingWithinUtf8Bytes(const QString& name, int maxBytes)
{
    int bytes = 0;
    int end = 0;
    while (end < name.size()) {
        const bool pair = name.at(end).isHighSurrogate() && end + 1 < name.size() && name.at(end + 1).isLowSurrogate();
        const int units = pair ? 2 : 1;
        const int size = name.mid(end, units).toUtf8().size();
        // With maxBytes 7, three 3-byte Chinese characters stop after two, as 6 + 3 exceeds 7.
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return name.left(end);
}

bool isNameWithHexId(const QString& name, const QString& prefix, int idDigits, const QString& suffix)
{
    // The exact length, checked first, keeps prefix and suffix from overlapping and every at(i)
    // below in range.
    if (name.size() != prefix.size() + idDigits + suffix.size() || !name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    for (int i = prefix.size(); i < prefix.size() + idDigits; ++i) {
        const QChar c = name.at(i);
        // Upper-case A to F fails here.
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            return false;
    }
    return true;
}
