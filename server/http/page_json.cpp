/*
 * Cuts one array member of a JSON object down to a page and notes the array's full length beside
 * it.
 */
#include "server/http/page_json.h"

#include <QJsonArray>

namespace {
constexpr int kMaxPageLimit = 1000;
} // namespace

QJsonObject pageJsonArray(QJsonObject object, const QString& key, int offset, int limit)
{
    const QJsonValue member = object.value(key);
    // A missing or non-array member returns the object as it came, without paging keys.
    if (!member.isArray())
        return object;
    const QJsonArray items = member.toArray();
    const int total = items.size();
    object.insert(key + QStringLiteral("Total"), total);

    // Zero or less asks for the whole array, which the cap does not shorten.
    const int clampedLimit = limit <= 0 ? 0 : qMin(limit, kMaxPageLimit);
    const int clampedOffset = qMax(offset, 0);
    object.insert(QStringLiteral("offset"), clampedOffset);

    if (clampedLimit == 0) {
        object.insert(QStringLiteral("limit"), total);
        return object;
    }
    QJsonArray page;
    // Compared as 64-bit so that an offset near INT_MAX cannot overflow the end.
    const qint64 end = qMin<qint64>(qint64(clampedOffset) + clampedLimit, total);
    // With 30 items, offset 25 and limit 10 give items 25 to 29; offset 40 gives an empty page.
    for (qint64 index = clampedOffset; index < end; ++index)
        page.append(items.at(int(index)));
    object.insert(key, page);
    object.insert(QStringLiteral("limit"), clampedLimit);
    return object;
}
