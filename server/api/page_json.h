#pragma once
#include <QJsonObject>
#include <QString>

// Pages the array member `key` of `object`: adds `<key>Total`, `offset` and `limit`, and cuts
// the array to at most `limit` items from `offset` on (limit at most 1000; 0 or less keeps
// the whole array and reports its size as the limit). Anything but an array is left alone.
QJsonObject pageJsonArray(QJsonObject object, const QString& key, int offset, int limit);

// The page those rules cut from `total` items: items [offset, end) and the figures the answer
// reports.
struct PageWindow {
    int total = 0;
    int offset = 0; // as reported; may lie past the end
    int limit = 0;  // as reported
    int end = 0;    // one past the last item shown
};
PageWindow pageWindow(int total, int offset, int limit);
