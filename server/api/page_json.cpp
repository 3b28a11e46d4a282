#include "server/api/page_json.h"

#include <QJsonArray>

namespace {
constexpr int kMaxPageLimit = 1000;
} // namespace

PageWindow pageWindow(int total, int offset, int limit)
{
    PageWindow window;
    window.total = total;
    const int clampedLimit = limit <= 0 ? 0 : qMin(limit, kMaxPageLimit);
    window.offset = qMax(offset, 0);
    // No limit means "to the end": the offset still applies, so an offset past the end gives an
    // empty page rather than the whole list under a misleading offset.
    window.end = int(clampedLimit == 0 ? total : qMin<qint64>(qint64(window.offset) + clampedLimit, total));
    window.limit = clampedLimit == 0 ? total : clampedLimit;
    return window;
}

QJsonObject pageJsonArray(QJsonObject object, const QString& key, int offset, int limit)
{
    const QJsonValue member = object.value(key);
    if (!member.isArray())
        return object;
    const QJsonArray items = member.toArray();
    const PageWindow window = pageWindow(items.size(), offset, limit);
    object.insert(key + QStringLiteral("Total"), window.total);
    object.insert(QStringLiteral("offset"), window.offset);
    QJsonArray page;
    for (int index = window.offset; index < window.end; ++index)
        page.append(items.at(index));
    object.insert(key, page);
    object.insert(QStringLiteral("limit"), window.limit);
    return object;
}
