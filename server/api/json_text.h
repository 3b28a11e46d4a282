#pragma once
#include <QByteArray>
#include <QString>

// Pieces of compact JSON appended straight to a buffer, byte for byte as QJsonDocument's compact
// form writes them, for answers built too often to go through a QJsonObject tree.

// A quoted string.
void appendJsonString(QByteArray* out, const QString& text);
// A quoted string of bytes that are all below 0x80.
void appendJsonAsciiString(QByteArray* out, const char* bytes, int size);
// A number as a QJsonValue holding `value` prints.
void appendJsonNumber(QByteArray* out, double value);
