/*
 * Loads and saves an array wrapped in a one-member JSON object, and orders such arrays by a string
 * member. A read passes two gates, parsing and then the shape check, before the array is handed
 * out. A file that fails to open or fails either gate goes to keepAsideBadFile and yields an empty
 * array, just as a missing file does, so only `keptAside` tells the two apart.
 */
#include "server/storage/json_list_file.h"

#include "common/atomic_file.h"
#include "common/json_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace {
const QString kItemsKey = QStringLiteral("items");

// The entries of the trash and favorites lists: objects whose members are of the kinds written.
const JsonShape kEntryShape{JsonKind::Array,
                            {{"id", QJsonValue::String},
                             {"name", QJsonValue::String},
                             {"path", QJsonValue::String},
                             {"isDir", QJsonValue::Bool},
                             {"size", QJsonValue::Double},
                             {"deletedAt", QJsonValue::String},
                             {"addedAt", QJsonValue::String}}};
const JsonShape kListShape{JsonKind::Object, {{"items", QJsonValue::Array, true, &kEntryShape}}};
} // namespace

QJsonArray readJsonArrayFile(const QString& path, bool* keptAside)
{
    // Cleared before the first return, so a missing file cannot leave a stale true from the
    // caller.
    if (keptAside)
        *keptAside = false;
    if (!QFileInfo::exists(path))
        return QJsonArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        keepAsideBadFile(path, QStringLiteral("cannot open"));
        if (keptAside)
            *keptAside = true;
        return QJsonArray();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    // The shape is checked only once parsing succeeded. A zero-length file is a parse error, so it
    // is kept aside, not taken for an empty list.
    const QString problem = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                         : shapeProblem(document, kListShape);
    if (!problem.isEmpty()) {
        keepAsideBadFile(path, problem);
        if (keptAside)
            *keptAside = true;
        return QJsonArray();
    }
    return document.object().value(kItemsKey).toArray();
}

bool writeJsonArrayFile(const QString& path, const QJsonArray& items)
{
    QJsonObject root;
    root.insert(kItemsKey, items);
    return writeFileAtomic(path, QJsonDocument(root).toJson(QJsonDocument::Compact));
}

QJsonArray sortByKeyDescending(const QJsonArray& items, const QString& key)
{
    std::vector<QJsonObject> objects;
    objects.reserve(size_t(items.size()));
    for (const QJsonValue& value : items)
        objects.push_back(value.toObject());
    // Compares text, not numbers: "9" comes before "10". A missing or non-string member reads as
    // empty and sorts last; equal keys keep their order.
    std::stable_sort(objects.begin(), objects.end(), [&key](const QJsonObject& a, const QJsonObject& b) {
        return a.value(key).toString() > b.value(key).toString();
    });
    QJsonArray sorted;
    for (const QJsonObject& object : objects)
        sorted.append(object);
    return sorted;
}
