#pragma once
// Bytes that look random and are the same for the same seed every time.
#include <QByteArray>

inline QByteArray patternBytes(int size, int seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 23);
    }
    return bytes;
}
