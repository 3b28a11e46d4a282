#pragma once
#include <QJsonObject>
#include <QString>

// Pages the array member `key` of `object`: adds `<key>Total`, `offset` and `limit`, and cuts
// the array to at most `limit` items from `offset` on (limit at most 1000; 0 or less keeps
// the whole array and reports its size as the limit). Anything but an array is left alone.
QJsonObject pageJsonArray(QJsonObject object, const QString& key, int offset, int limit);
