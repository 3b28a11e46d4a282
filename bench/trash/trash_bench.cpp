// Emptying a full trash: one user's trash list and trash folder laid out with N items (files
// of a few bytes), then every id purged in one FileService::purgeTrash call, as the trash
// endpoint does for "empty the trash". Prints the seconds per size and the growth between
// sizes (about 10 for linear work when the items grow tenfold, about 100 for quadratic).
// Not a test: run it by hand (see run.sh).
#include "common/paths.h"
#include "server/storage/file_service.h"
#include "server/storage/json_list_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>
#include <cstdlib>

namespace {
const QString kUser = QStringLiteral("bench");

// The trash as deletions leave it: an entry and an item per id. Returns the ids.
QStringList fillTrash(int items)
{
    const QString folder = userTrashDir(kUser);
    QDir().mkpath(folder);
    QJsonArray entries;
    QStringList ids;
    const QString deletedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (int i = 0; i < items; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QFile item(folder + QLatin1Char('/') + id);
        if (!item.open(QIODevice::WriteOnly) || item.write("x") != 1) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(item.fileName()));
            std::exit(1);
        }
        entries.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("name"), QStringLiteral("file-%1.txt").arg(i)},
                                   {QStringLiteral("path"), QStringLiteral("/home/file-%1.txt").arg(i)},
                                   {QStringLiteral("isDir"), false},
                                   {QStringLiteral("size"), 1},
                                   {QStringLiteral("deletedAt"), deletedAt}});
        ids << id;
    }
    if (!writeJsonArrayFile(FileService::metaFilePath(QStringLiteral("trash"), kUser), entries)) {
        std::fprintf(stderr, "cannot write the trash list\n");
        std::exit(1);
    }
    return ids;
}

double purgeSeconds(int items)
{
    QTemporaryDir temp;
    initPaths(temp.path() + QStringLiteral("/data"), temp.path() + QStringLiteral("/web"));
    setStorageRoot(temp.path() + QStringLiteral("/storage"));
    ensureDataLayout();
    const QStringList ids = fillTrash(items);
    FileService files;
    QElapsedTimer timer;
    timer.start();
    const QJsonObject reply = files.purgeTrash(kUser, ids);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const int purged = reply.value(QStringLiteral("purged")).toArray().size();
    if (purged != items) {
        std::fprintf(stderr, "purged %d of %d items\n", purged, items);
        std::exit(1);
    }
    return seconds;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--items"))
            sizes << args.at(++i).toInt();
    }
    if (sizes.isEmpty())
        sizes = {2000, 20000};
    double previous = 0;
    int previousItems = 0;
    for (int items : sizes) {
        const double seconds = purgeSeconds(items);
        std::printf("purge of %d trash items in one call: %.3f s\n", items, seconds);
        if (previous > 0)
            std::printf("  %.1fx the items took %.1fx the time\n", double(items) / previousItems, seconds / previous);
        previous = seconds;
        previousItems = items;
    }
    return 0;
}
