#include "server/api/page_json.h"

#include <QJsonArray>

namespace {
constexpr int kMaxPageLimit = 1000;
} // namespace

QJsonObject pageJsonArray(QJsonObject object, const QString& key, int offset, int limit)
{
    const QJsonValue member = object.value(key);
    if (!member.isArray())
        return object;
    const QJsonArray items = member.toArray();
    const int total = items.size();
    object.insert(key + QStringLiteral("Total"), total);

    const int clampedLimit = limit <= 0 ? 0 : qMin(limit, kMaxPageLimit);
    const int clampedOffset = qMax(offset, 0);
    object.insert(QStringLiteral("offset"), clampedOffset);

    // No limit means "to the end": the offset still applies, so an offset past the end gives an
    // empty page rather than the whole list under a misleading offset.
    const qint64 end = clampedLimit == 0 ? total : qMin<qint64>(qint64(clampedOffset) + clampedLimit, total);
    QJsonArray page;
    for (qint64 index = clampedOffset; index < end; ++index)
        page.append(items.at(int(index)));
    object.insert(key, page);
    object.insert(QStringLiteral("limit"), clampedLimit == 0 ? total : clampedLimit);
    return object;
}
