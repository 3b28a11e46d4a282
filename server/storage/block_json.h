#pragma once
#include "server/storage/block_signature.h"

#include <QByteArray>
#include <QString>

// Pieces of compact JSON text written straight into a buffer, byte for byte what
// QJsonDocument::Compact writes for the same values, so large block lists need no QJsonObject.

// A number held as a double, as Qt writes it: plain digits while the value is exact.
void appendJsonNumber(QByteArray& out, qint64 value);
// A string with its quotes and Qt's escapes.
void appendJsonString(QByteArray& out, const QString& text);
// {"index":..,"offset":..,"sha256":..,"size":..,"weak":..}, the keys in Qt's order.
void appendBlockJson(QByteArray& out, const BlockSignature& block);
