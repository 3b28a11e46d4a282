// Photo library figures of one run; see run.sh for what is measured and against what.
#include "common/paths.h"
#include "server/photos/capture_time.h"
#include "server/photos/photo_cache_files.h"
#include "server/photos/photo_classifier.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Measures how fast capture times are read from generated photo and video files, and how fast
// pages of a large timeline are served, beside exiftool, SQLite and a plain sort. The byte helpers
// build Exif blocks that captureTimes splices into encoded pictures, which it writes to disk,
// reads into the page cache and times through metadataRate. timelinePages writes one scope's list
// to the index folder, loads the same records into an in-memory table and requests equal pages
// from both. main must set the data and storage paths before either part, since the library's own
// path functions are used.
QByteArray be32(quint32 v) { return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v); }
QByteArray le16(quint16 v) { return QByteArray(1, char(v)) + char(v >> 8); }
// Low half first, each half low byte first: 0x00010203 becomes 03 02 01 00.
QByteArray le32(quint32 v) { return le16(quint16(v)) + le16(quint16(v >> 16)); }

// A little-endian TIFF block: IFD0 with the Exif pointer, the Exif IFD with DateTimeOriginal.
QByteArray exifTiff(const QByteArray& date)
{
    // The terminating NUL belongs to the value, so a date of 19 characters is stored with a count
    // of 20.
    QByteArray text = date + '\0';
    QByteArray tiff = "II" + le16(42) + le32(8);
    // The offsets count from the start of the block. The header takes 8 bytes, and a directory
    // with one entry takes 2 + 12 + 4 = 18. So the Exif directory starts at 26 and the text at 44;
    // another entry would move both.
    tiff += le16(1) + le16(0x8769) + le16(4) + le32(1) + le32(26) + le32(0);
    tiff += le16(1) + le16(0x9003) + le16(2) + le32(quint32(text.size())) + le32(44) + le32(0);
    return tiff + text;
}

QByteArray app1(const QByteArray& tiff)
{
    // The explicit size keeps the two NUL bytes after "Exif", which a plain C string would lose.
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment length includes its own two bytes but not the marker. A 64-byte TIFF block gives
    // a payload of 70 and a length of 72, stored high byte first. The field has 16 bits, so the
    // payload may not exceed 65533 bytes.
    const int length = payload.size() + 2;
    return QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length) + payload;
}

// Builds length, type, data and checksum. The length counts the data alone, while the CRC covers
// type and data.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : type + data) {
        crc ^= uchar(c);
        // One bit per step: 0u - (crc & 1u) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is mixed in without a branch. The result is inverted when
        // it is stored.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(quint32(data.size())) + type + data + be32(~crc);
}

// The seed is fixed, so each run encodes the same pixels. Red and green are gradients, and blue is
// noise from 100 to 139, which keeps the encoders from shrinking the picture to almost nothing.
QImage photoImage()
{
    QImage image(1280, 960, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255) / 1280, (y * 255) / 960, int(random.bounded(40)) + 100);
    }
    return image;
}

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 85);
    return bytes;
}

// True only if the file opened and took all the bytes. An existing file is replaced, so a work
// folder can be used again.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Reads each file to its end and drops the data, which leaves it in the page cache, so that the
// timed passes measure parsing and not the disk. A file that does not open is skipped.
void warm(const QStringList& files)
{
    for (const QString& file : files) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            while (!f.read(1 << 20).isEmpty()) {
            }
    }
}

// Files per second of the metadata stage over `files`, on this thread; `found` counts times above 0.
double metadataRate(const QStringList& files, bool image, int* found)
{
    *found = 0;
    QElapsedTimer timer;
    timer.start();
    for (const QString& file : files) {
        PhotoIndexEntry entry;
        // The entry gets a path as the library would store it, while the bytes are read from the
        // real file passed beside it.
        entry.path = QStringLiteral("/backup/bench/phone/") + QFileInfo(file).fileName();
        // Used for pictures too, with image telling the kinds apart. The capture map is empty, so
        // a time that is found comes from the file.
        readVideoMetadata(entry, file, image, CaptureMap());
        *found += entry.takenMs > 0 ? 1 : 0;
    }
    return files.size() / (timer.nsecsElapsed() / 1e9);
}

// Writes the same bytes under count different names, f00000 upwards, so each read opens a file of
// its own although the content is equal.
QStringList copies(const QString& folder, const QString& suffix, const QByteArray& bytes, int count)
{
    QDir().mkpath(folder);
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString file = folder + QStringLiteral("/f%1.").arg(i, 5, 10, QLatin1Char('0')) + suffix;
        writeFile(file, bytes);
        files << file;
    }
    return files;
}

// Resident memory of this process in KiB, or -1 if the status file or its VmRSS line is missing. A
// line "VmRSS:   12345 kB" is cut after the colon, trimmed and split, which leaves 12345.
qint64 rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void captureTimes(const QString& work, int jpegCount)
{
    std::printf("== Capture times (one thread, warm cache)\n");
    const QImage image = photoImage();
    const QByteArray jpeg = encoded(image, "JPEG");
    const QString jpegDir = work + QStringLiteral("/jpeg");
    QDir().mkpath(jpegDir);
    QStringList jpegs;
    for (int i = 0; i < jpegCount; ++i) {
        // Dates lie 37 s apart, so each file has its own: file 100 is 3700 s on, at 01:01:40 on
        // the first day.
        const QByteArray date = QDateTime(QDate(2023, 1, 1), QTime(0, 0)).addSecs(i * 37).toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toLatin1();
        const QString file = jpegDir + QStringLiteral("/p%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        // The first two bytes of a JPEG are its start marker. The Exif segment goes directly
        // behind them, and the rest follows unchanged.
        writeFile(file, jpeg.left(2) + app1(exifTiff(date)) + jpeg.mid(2));
        jpegs << file;
    }
    warm(jpegs);
    int found = 0;
    metadataRate(jpegs, true, &found); // once more to settle the cache
    const double ours = metadataRate(jpegs, true, &found);
    QElapsedTimer timer;
    timer.start();
    // One process handles the whole folder, so its start-up is spread over all the files, though
    // it is still inside the measured time.
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"), {QStringLiteral("-fast2"), QStringLiteral("-q"), QStringLiteral("-s3"),
                                                QStringLiteral("-DateTimeOriginal"), jpegDir});
    exiftool.waitForFinished(-1);
    // With -q and -s3 the output is one bare value per file that has the date, so the number of
    // line ends can be held against our count of times found.
    const int exiftoolLines = exiftool.readAllStandardOutput().count('\n');
    const double theirs = jpegs.size() / (timer.nsecsElapsed() / 1e9);
    std::printf("JPEG 1280x960, %d files (%d KiB each): ours %.0f files/s (%d times found), exiftool %.0f files/s (%d), ratio %.1fx (target >= 20x)\n",
                int(jpegs.size()), int(jpeg.size() / 1024), ours, found, theirs, exiftoolLines, ours / theirs);

    // HEIC, PNG and MP4: one file of each made by the real tools, copied 1,000 times.
    const QString jpegWithExif = jpegs.first();
    const QString heicSource = work + QStringLiteral("/source.heic");
    // The source is one of the JPEGs that already carry Exif, so the HEIC has a date to take over.
    QProcess::execute(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("50"), jpegWithExif, QStringLiteral("-o"), heicSource});
    QFile heicFile(heicSource);
    heicFile.open(QIODevice::ReadOnly);
    const QStringList heics = copies(work + QStringLiteral("/heic"), QStringLiteral("heic"), heicFile.readAll(), 1000);
    const QByteArray png = encoded(image, "PNG");
    const QStringList pngs = copies(work + QStringLiteral("/png"), QStringLiteral("png"),
                                    png.left(33) + pngChunk("eXIf", exifTiff("2023:04:15 12:34:56")) + png.mid(33), 1000);
    const QString mp4Source = work + QStringLiteral("/source.mp4");
    // The creation time gives the reader something to find, and faststart moves the moov box to
    // the front, as the printed label says.
    QProcess::execute(QStringLiteral("ffmpeg"), {QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                                 QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=s=1280x720:d=3"),
                                                 QStringLiteral("-metadata"), QStringLiteral("creation_time=2023-04-15T04:05:06Z"),
                                                 QStringLiteral("-movflags"), QStringLiteral("+faststart"), mp4Source});
    QFile mp4File(mp4Source);
    mp4File.open(QIODevice::ReadOnly);
    const QStringList mp4s = copies(work + QStringLiteral("/mp4"), QStringLiteral("mp4"), mp4File.readAll(), 1000);
    const struct {
        const char* what;
        const QStringList* files;
        bool image;
    } kinds[] = {{"HEIC", &heics, true}, {"PNG (eXIf before the image data)", &pngs, true}, {"MP4 (moov first)", &mp4s, false}};
    // Each kind is read into the cache and run once untimed before the pass that counts. found is
    // reset in each pass, so the printed number belongs to the last one.
    for (const auto& kind : kinds) {
        warm(*kind.files);
        metadataRate(*kind.files, kind.image, &found);
        const double rate = metadataRate(*kind.files, kind.image, &found);
        std::printf("%s, 1000 files: %.0f files/s (%d times found)\n", kind.what, rate, found);
    }
}

// Sends a database row through the same JSON function that takes a library entry, so that the
// SQLite pages pay for building items too.
QJsonObject itemJson(const QString& path, qint64 size, qint64 mtime, qint64 taken)
{
    PhotoIndexEntry entry;
    entry.path = path;
    entry.size = size;
    entry.mtimeMs = mtime;
    entry.takenMs = taken;
    return fileItemJson(entry);
}

void timelinePages(int items, int pageRounds)
{
    std::printf("== Timeline pages of one scope of %d records\n", items);
    const QString user = QStringLiteral("bench");
    const QString device = QStringLiteral("phone");
    const QString key = scopeKey(user, device);
    const QString folder = backupDir() + QStringLiteral("/bench/phone");
    QDir().mkpath(folder);
    ScopeListSnapshot snapshot;
    snapshot.user = user;
    snapshot.device = device;
    snapshot.version = 1;
    // Taken after the folder was created. No photo files are written for this part; the records
    // exist only in the list.
    snapshot.dirStamps = directoryStamps(folder);
    QRandomGenerator random(11);
    const qint64 base = QDateTime(QDate(2015, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    for (int i = 0; i < items; ++i) {
        PhotoIndexEntry entry;
        entry.path = QStringLiteral("/backup/bench/phone/DCIM/Camera/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        entry.size = 2000000 + random.bounded(1000000);
        // Spreads the times over about nine and a half years from the base. The cast comes before
        // the multiplication because 300,000,000 * 1000 does not fit in an int.
        entry.mtimeMs = base + qint64(random.bounded(300000000)) * 1000;
        // Every tenth record has no capture time and must be ordered by its modification time. The
        // others were taken up to 100 s before it.
        entry.takenMs = i % 10 == 0 ? 0 : entry.mtimeMs - random.bounded(100000);
        entry.metadataRead = true;
        snapshot.items.insert(entry.path, entry);
    }
    writeScopeList(key, snapshot);
    // The version recorded here must agree with the snapshot's. The file is closed before the
    // engine is created, so its content is written out by then.
    QFile versions(photoIndexDir() + QStringLiteral("/file-list-versions.json"));
    versions.open(QIODevice::WriteOnly);
    versions.write(QJsonDocument(QJsonObject{{key, QJsonObject{{"version", 1}, {"sig", ""}}}}).toJson());
    versions.close();

    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // t holds the sort key. The index has the same order as the page query, so SQLite can walk it
    // instead of sorting at each request.
    sqlite3_exec(db, "CREATE TABLE photos(path TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, taken INTEGER, t INTEGER);"
                     "CREATE INDEX photos_order ON photos(t DESC, path);", nullptr, nullptr, nullptr);
    // One transaction around all the inserts avoids a commit per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO photos VALUES(?,?,?,?,?)", -1, &insert, nullptr);
    for (const PhotoIndexEntry& entry : qAsConst(snapshot.items)) {
        const QByteArray path = entry.path.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the text, since the array holding it is gone after
        // this round.
        sqlite3_bind_text(insert, 1, path.constData(), path.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, entry.size);
        sqlite3_bind_int64(insert, 3, entry.mtimeMs);
        sqlite3_bind_int64(insert, 4, entry.takenMs);
        // The sort key is the capture time when there is one, otherwise the modification time. The
        // bare sort further down uses the same rule.
        sqlite3_bind_int64(insert, 5, entry.takenMs >= 1 ? entry.takenMs : entry.mtimeMs);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, size, mtime, taken FROM photos ORDER BY t DESC, path LIMIT 1000 OFFSET ?", -1, &page, nullptr);
    // Returns one page as compact JSON, the same form the timeline is turned into. The reset at
    // the end is needed before the next call can bind another offset.
    const auto sqlitePage = [&](int offset) {
        sqlite3_bind_int(page, 1, offset);
        QJsonArray items;
        while (sqlite3_step(page) == SQLITE_ROW) {
            const QString path = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)));
            items.append(itemJson(path, sqlite3_column_int64(page, 1), sqlite3_column_int64(page, 2), sqlite3_column_int64(page, 3)));
        }
        sqlite3_reset(page);
        return QJsonDocument(QJsonObject{{"ok", true}, {"items", items}}).toJson(QJsonDocument::Compact);
    };

    // Read after the snapshot and the SQLite table are filled, so their memory is already in the
    // starting value and the growth is mainly the engine's.
    const qint64 rssBefore = rssKiB();
    PhotoClassifier engine;
    QByteArray first = QJsonDocument(engine.timeline(user, device, 0, 1000)).toJson(QJsonDocument::Compact);
    // Lets the work begun by the first request finish, so that it neither falls into the timed
    // pages nor is missed in the memory figure.
    engine.waitForBackgroundWork();
    const qint64 rssAfter = rssKiB();
    std::printf("scope resident: %.1f MiB (RSS growth for %d records with their order)\n", (rssAfter - rssBefore) / 1024.0,
                items);
    // The first page, one from the middle and the last full one: 0, 50000 and 99000 for 100,000
    // records. SQLite has to step over the skipped rows, so deep pages cost it more.
    for (const int offset : {0, items / 2, std::max(0, items - 1000)}) {
        QElapsedTimer timer;
        timer.start();
        int bytes = 0;
        // The sizes are added up and printed as averages, which shows whether both sides produced
        // pages of similar length.
        for (int i = 0; i < pageRounds; ++i)
            bytes += QJsonDocument(engine.timeline(user, device, offset, 1000)).toJson(QJsonDocument::Compact).size();
        const double ours = pageRounds / (timer.nsecsElapsed() / 1e9);
        timer.restart();
        int sqlBytes = 0;
        for (int i = 0; i < pageRounds; ++i)
            sqlBytes += sqlitePage(offset).size();
        const double theirs = pageRounds / (timer.nsecsElapsed() / 1e9);
        std::printf("page of 1000 at offset %6d: ours %.0f pages/s, SQLite %.0f pages/s, ratio %.2fx (target >= 1.0x); %d / %d bytes\n",
                    offset, ours, theirs, ours / theirs, bytes / pageRounds, sqlBytes / pageRounds);
    }

    // One change, then the first page (the order is rebuilt), against a bare sort of the same keys.
    std::vector<std::pair<qint64, QString>> keys;
    keys.reserve(items);
    for (const PhotoIndexEntry& entry : qAsConst(snapshot.items))
        keys.emplace_back(entry.takenMs >= 1 ? entry.takenMs : entry.mtimeMs, entry.path);
    // Minimum over rounds of each figure; the machine may be busy with other work.
    double bestFirst = 1e9;
    double bestRebuild = 1e9;
    double bestSort = 1e9;
    for (int round = 0; round < std::min(pageRounds, 9); ++round) {
        // The new time differs in each round, so each one is a real change, and it is made before
        // the timer starts. Round 0 sets base + 5000, round 1 base + 6000.
        engine.setCaptureTime(QStringLiteral("/backup/bench/phone/DCIM/Camera/IMG_000001.jpg"), base + round * 1000 + 5000);
        QElapsedTimer timer;
        timer.start();
        first = QJsonDocument(engine.timeline(user, device, 0, 1000)).toJson(QJsonDocument::Compact);
        const double firstMs = timer.nsecsElapsed() / 1e6;
        timer.restart();
        first = QJsonDocument(engine.timeline(user, device, 0, 1000)).toJson(QJsonDocument::Compact);
        const double warmMs = timer.nsecsElapsed() / 1e6;
        bestFirst = std::min(bestFirst, firstMs);
        // The second request finds the order already built, so the difference is what the change
        // cost: 60 ms after 10 ms warm would leave 50 ms for the rebuild.
        bestRebuild = std::min(bestRebuild, firstMs - warmMs);
        // Each round sorts a new unsorted copy. Sorting keys itself would give later rounds sorted
        // input, and the copying stays outside the timed part.
        std::vector<std::pair<qint64, QString>> copy = keys;
        timer.restart();
        // Newest first, and equal times by path, the same order the SQL query asks for.
        std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        bestSort = std::min(bestSort, timer.nsecsElapsed() / 1e6);
    }
    std::printf("first page after one change: %.1f ms, of which the order rebuild %.1f ms (the rest is the page a warm "
                "request also pays); bare std::sort of the keys: %.1f ms; rebuild ratio %.2fx (target <= 1.5x), whole page %.2fx\n",
                bestFirst, bestRebuild, bestSort, bestRebuild / bestSort, bestFirst / bestSort);
    // The statement has to go first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(page);
    sqlite3_close(db);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // This folder is removed when main returns. A folder given with --work is used instead and
    // stays.
    QTemporaryDir temporary;
    QString work = temporary.path();
    int jpegs = 10000;
    int records = 100000;
    int rounds = 40; // timed pages at each offset
    // The bound leaves room for a value, so an option at the very end is ignored. At least 1000
    // records keep a page full, and at least one round keeps the averages from dividing by zero.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--work"))
            work = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--jpegs"))
            jpegs = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--records"))
            records = std::max(1000, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = std::max(1, args.at(i + 1).toInt());
    }
    // Everything the library writes is placed under the work folder, and this must happen before
    // the first call that asks for a path.
    QDir().mkpath(work + QStringLiteral("/data"));
    initPaths(work + QStringLiteral("/data"), QString());
    setStorageRoot(work + QStringLiteral("/storage"));
    captureTimes(work, jpegs);
    timelinePages(records, rounds);
    return 0;
}
