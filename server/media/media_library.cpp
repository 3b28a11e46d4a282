/*
 * Turns a folder tree of video files into a JSON library of movies, series and loose videos. The
 * scan walks the tree and gives each file a logical path under /media; that path alone decides the
 * group, and for a series also its root folder. Titles order movies and videos, while episodes are
 * ordered by season and episode numbers read from file and folder names, after Chinese numerals
 * and part words have been rewritten as digits. Nothing is kept between calls: the disk is scanned
 * anew for each library request.
 */
#include "server/media/media_library.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <climits>

namespace {
// These labels serve twice: classification results are compared with them, and they go out as the
// "kind" values in the JSON, so changing one changes what clients receive.
const QString kMovie = QStringLiteral("电影");
const QString kVideo = QStringLiteral("视频");
const QString kSeries = QStringLiteral("剧集");
// Stands in for a missing episode number; being the largest int, it sorts such files after the
// numbered ones of their season.
constexpr int kNoEpisode = INT_MAX;

// Expects the suffix in lower case and without its dot, the form suffixOf() produces; "MKV" or
// ".mkv" would not be found.
bool isLibrarySuffix(const QString& suffix)
{
    static const QSet<QString> suffixes{QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mkv"),
                                        QStringLiteral("webm"), QStringLiteral("mov"), QStringLiteral("avi"),
                                        QStringLiteral("3gp"), QStringLiteral("ts")};
    return suffixes.contains(suffix);
}

QString suffixOf(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}


QString normalizedName(const QString& name) { return chineseNumeralsToDigits(normalizeEpisodeWords(name)); }

// Returns -1 for a character that is not a digit, because 0 is a real value here. The table must
// cover the digit characters matched by the pattern in chineseNumeralsToDigits().
int digitValue(QChar c)
{
    static const QHash<QChar, int> digits{{QChar(0x96F6), 0}, {QChar(0x3007), 0}, {QChar(0x25CB), 0},
                                         {QChar(0x4E00), 1}, {QChar(0x4E8C), 2}, {QChar(0x4E24), 2},
                                         {QChar(0x4E09), 3}, {QChar(0x56DB), 4}, {QChar(0x4E94), 5},
                                         {QChar(0x516D), 6}, {QChar(0x4E03), 7}, {QChar(0x516B), 8},
                                         {QChar(0x4E5D), 9}};
    return digits.value(c, -1);
}

// 0 means the character is no unit. In numeralRunValue() such a character would add nothing and
// drop the pending digit, so a character added to the numeral pattern needs an entry here or in
// digitValue().
int unitValue(QChar c)
{
    if (c == QChar(0x5341))
        return 10;
    if (c == QChar(0x767E))
        return 100;
    if (c == QChar(0x5343))
        return 1000;
    return 0;
}

// A digit waits in `pending` until a unit multiplies it, and a digit left at the end counts as
// ones: 二十三 gives 2 * 10 + 3 = 23, and 一百零五 gives 100 + 5 = 105.
qint64 numeralRunValue(const QString& run)
{
    qint64 total = 0;
    qint64 pending = 0;
    for (const QChar c : run) {
        const int digit = digitValue(c);
        if (digit >= 0) {
            pending = digit;
            continue;
        }
        const int unit = unitValue(c);
        // A unit with no digit before it counts once, so 十二 is 1 * 10 + 2 = 12 rather than 2.
        total += unit * (pending == 0 ? 1 : pending);
        pending = 0;
    }
    return total + pending;
}
} // namespace

QString normalizeMediaPath(const QString& path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    text = text.trimmed();
    // The size check keeps a lone "/" from being chopped to an empty string.
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// The first argument must already be in lower case, as only the prefix is lowered here. Adding the
// slash before comparing keeps "/media/movies2" from counting as part of "/media/movies".
bool isUnderPath(const QString& lowerPath, const QString& prefix)
{
    const QString lowerPrefix = prefix.toLower();
    return lowerPath == lowerPrefix || lowerPath.startsWith(lowerPrefix + QLatin1Char('/'));
}

// The order of the tests matters: the named folders come first, since anything else at least one
// folder below /media counts as a series. "/media/Movies/a.mkv" is a movie, "/media/a.mkv" a
// video, and "/media/Show/a.mkv" an episode; paths outside /media fall back to video.
QString classifyMediaPath(const QString& logicalPath)
{
    const QString d = normalizeMediaPath(logicalPath).toLower();
    if (isUnderPath(d, QStringLiteral("/media/电影")) || isUnderPath(d, QStringLiteral("/media/movies")))
        return kMovie;
    if (isUnderPath(d, QStringLiteral("/media/videos")) || isUnderPath(d, QStringLiteral("/media/视频")))
        return kVideo;
    if (isUnderPath(d, QStringLiteral("/media/photos")) || isUnderPath(d, QStringLiteral("/media/照片")))
        return kVideo;
    QString rest = d;
    if (rest.startsWith(QLatin1String("/media")))
        rest = rest.mid(6);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    // With no slash left, the file lies directly in /media and has no folder that could name a
    // series.
    if (!rest.isEmpty() && !rest.contains(QLatin1Char('/')))
        return kVideo;
    if (d == QLatin1String("/media") || d.startsWith(QLatin1String("/media/")))
        return kSeries;
    return kVideo;
}

// Takes the first two path parts in their original case, so "/media/Show/Season 2/a.mkv" gives
// "/media/Show" and all season folders share one series. Empty when the path is not a series.
QString seriesRootPath(const QString& logicalPath)
{
    if (classifyMediaPath(logicalPath) != kSeries)
        return QString();
    const QStringList parts = normalizeMediaPath(logicalPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The bare path "/media" also classifies as a series but has no second part, so it must stop
    // here before parts.at(1) is read.
    if (parts.size() < 2 || parts.first().compare(QLatin1String("media"), Qt::CaseInsensitive) != 0)
        return QString();
    return QLatin1Char('/') + parts.at(0) + QLatin1Char('/') + parts.at(1);
}

QString titleFromFileName(const QString& name, const QString& suffix)
{
    const QString ending = QLatin1Char('.') + suffix;
    // Case is ignored because the stored suffix is in lower case: "Film.MKV" with "mkv" becomes
    // "Film". A name that lacks the ending comes back whole.
    if (!suffix.isEmpty() && name.endsWith(ending, Qt::CaseInsensitive))
        return name.left(name.size() - ending.size());
    return name;
}

QJsonObject mediaEntryJson(const MediaEntry& entry)
{
    // The size is stored as a double, which is exact up to 2^53 bytes. The cover path is the
    // video's own path.
    return QJsonObject{{QStringLiteral("name"), entry.name},
                       {QStringLiteral("isDir"), false},
                       {QStringLiteral("size"), double(entry.size)},
                       {QStringLiteral("mtime"), entry.mtime},
                       {QStringLiteral("suffix"), entry.suffix},
                       {QStringLiteral("path"), entry.path},
                       {QStringLiteral("title"), titleFromFileName(entry.name, entry.suffix)},
                       {QStringLiteral("coverPath"), entry.path}};
}

namespace {
// A link whose target leaves the media root names a file the player would refuse
// ("path_escape"); the wall must not show it, nor its name and size.
bool linkStaysInside(const QFileInfo& entry, const QString& boundary)
{
    // Only links are resolved. `boundary` must be a canonical path, since it is compared as text
    // with the canonical target; a dangling link has an empty target and is rejected.
    if (!entry.isSymLink())
        return true;
    const QString target = entry.canonicalFilePath();
    return !target.isEmpty() && (target == boundary || target.startsWith(boundary + QLatin1Char('/')));
}

// Walks depth first, appending files to `out` in name order within each folder. Logical paths are
// built from the names as listed, so a linked folder appears under the link's name, not its
// target's.
void scanFolder(const QString& folder, const QString& logicalFolder, const QString& boundary, QList<MediaEntry>& out,
                QSet<QString>& seen)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    // Remembering canonical paths ends the recursion when a link points back to a parent folder,
    // and lists a folder reachable by two routes only once, under the route met first. An empty
    // canonical path means the folder does not exist.
    if (canonical.isEmpty() || seen.contains(canonical))
        return;
    seen.insert(canonical);
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!linkStaysInside(entry, boundary))
            continue;
        const QString logical = logicalFolder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            scanFolder(entry.absoluteFilePath(), logical, boundary, out, seen);
            continue;
        }
        const QString suffix = suffixOf(entry.fileName());
        if (!entry.isFile() || !isLibrarySuffix(suffix))
            continue;
        MediaEntry item;
        item.name = entry.fileName();
        item.path = logical;
        item.suffix = suffix;
        item.mtime = entry.lastModified().toUTC().toString(Qt::ISODate);
        item.size = entry.size();
        out.append(item);
    }
}
} // namespace

// `folder` itself becomes the boundary that links may not leave. Passing the same `visited` set to
// several calls keeps overlapping folders from being listed twice; without one, the set lasts for
// this call only.
void scanVideoFiles(const QString& folder, const QString& logicalFolder, QList<MediaEntry>& out,
                    QSet<QString>* visited)
{
    QSet<QString> own;
    scanFolder(folder, logicalFolder, QFileInfo(folder).canonicalFilePath(), out, visited ? *visited : own);
}

// The path breaks ties, so equal titles in different folders keep a fixed order.
bool lessMediaTitle(const MediaEntry& a, const MediaEntry& b)
{
    const int byTitle = titleFromFileName(a.name, a.suffix).compare(titleFromFileName(b.name, b.suffix), Qt::CaseInsensitive);
    if (byTitle != 0)
        return byTitle < 0;
    return a.path.compare(b.path, Qt::CaseInsensitive) < 0;
}

// Rewrites the words for first, middle and last part into the numbered form that
// parseEpisodeNumber() recognizes. The last part is always 3, so a work in two parts gets 1 and 3,
// which still sorts correctly.
QString normalizeEpisodeWords(const QString& text)
{
    QString result = text;
    result.replace(QStringLiteral("上集"), QStringLiteral("第1集"));
    result.replace(QStringLiteral("中集"), QStringLiteral("第2集"));
    result.replace(QStringLiteral("下集"), QStringLiteral("第3集"));
    result.replace(QStringLiteral("上篇"), QStringLiteral("第1集"));
    result.replace(QStringLiteral("中篇"), QStringLiteral("第2集"));
    result.replace(QStringLiteral("下篇"), QStringLiteral("第3集"));
    return result;
}

// Replaces each run of numerals by its value and copies the text between runs unchanged: 第十二集
// becomes 第12集. `last` marks the end of the previous run, and the text after the final run is
// added once the loop ends.
QString chineseNumeralsToDigits(const QString& text)
{
    static const QRegularExpression run(QStringLiteral("[零〇○一二两三四五六七八九十百千]+"));
    QString result;
    int last = 0;
    QRegularExpressionMatchIterator it = run.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += text.mid(last, match.capturedStart() - last);
        result += QString::number(numeralRunValue(match.captured()));
        last = match.capturedEnd();
    }
    result += text.mid(last);
    return result;
}

// Reads forms such as "S02E05" or "2x05", both giving season 2, episode 5. The "s…e…" form is
// tried on the whole text first. On failure the outputs are left untouched.
bool parseSeasonEpisode(const QString& text, int* season, int* episode)
{
    static const QRegularExpression sxe(QStringLiteral("s(\\d{1,2})[.\\-_ ]?e(\\d{1,3})"),
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression nxn(QStringLiteral("(\\d{1,2})x(\\d{1,3})"), QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression* pattern : {&sxe, &nxn}) {
        const QRegularExpressionMatch match = pattern->match(text);
        if (match.hasMatch()) {
            *season = match.captured(1).toInt();
            *episode = match.captured(2).toInt();
            return true;
        }
    }
    return false;
}

// Returns -1 when no season is found, which keeps "Season 0" apart as a valid 0. The bare "S2"
// form must fill the whole text, so it suits a folder name rather than a file name with its
// extension.
int parseSeasonNumber(const QString& text)
{
    static const QRegularExpression bare(QStringLiteral("^s(\\d{1,2})$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression chinese(QStringLiteral("第\\s*(\\d{1,2})\\s*季"));
    static const QRegularExpression word(QStringLiteral("season\\s*(\\d{1,2})"), QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch match = bare.match(text.trimmed());
    if (!match.hasMatch())
        match = chinese.match(text);
    if (!match.hasMatch())
        match = word.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

int parseEpisodeNumber(const QString& name)
{
    static const QRegularExpression chinese(QStringLiteral("第\\s*(\\d{1,4})\\s*[集话期]"));
    // No letter may stand directly before the marker, so the final "e" of a word such as "scene 5"
    // is not taken for an episode mark.
    static const QRegularExpression word(QStringLiteral("(?:^|[^a-z])(?:e|ep|episode)[.\\-_ ]?(\\d{1,4})"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression number(QStringLiteral("\\d+"));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // The extension is cut off first; otherwise the 4 in "mp4" would be picked up as the last
    // number.
    const QString stem = dot < 0 ? name : name.left(dot);
    QRegularExpressionMatch match = chinese.match(stem);
    if (!match.hasMatch())
        match = word.match(stem);
    if (match.hasMatch())
        return match.captured(1).toInt();
    // Without an explicit marker, the last number from 1 to 200 wins. The limit passes over years,
    // picture heights and codec names: "Show 2019 05 1080 x264" yields 5. A digit run too long for
    // 64 bits fails to convert and is skipped.
    int found = -1;
    QRegularExpressionMatchIterator it = number.globalMatch(stem);
    while (it.hasNext()) {
        bool ok = false;
        const qint64 value = it.next().captured().toLongLong(&ok);
        if (ok && value >= 1 && value <= 200)
            found = int(value);
    }
    return found;
}

// Season and episode, compared in that order. A combined mark in the file name settles both;
// otherwise the season comes from the name, then from the enclosing folder, then defaults to 1.
// "/media/Show/Season 2/第三集.mkv" gives {2, 3}.
QPair<int, int> episodeSortKey(const MediaEntry& entry)
{
    const QString n = normalizedName(entry.name);
    const QStringList parts = normalizeMediaPath(entry.path).split(QLatin1Char('/'));
    const QString folder = parts.size() >= 2 ? parts.at(parts.size() - 2) : QString();
    int season = 0;
    int episode = 0;
    if (parseSeasonEpisode(n, &season, &episode))
        return {season, episode};
    season = parseSeasonNumber(n);
    if (season < 0)
        season = parseSeasonNumber(normalizedName(folder));
    if (season < 0)
        season = 1;
    episode = parseEpisodeNumber(n);
    return {season, episode >= 0 ? episode : kNoEpisode};
}

// Cuts the text into alternating runs of digits and other characters: "ep10b" becomes "ep", 10,
// "b". A digit run that overflows 64 bits has isNumber false and is later compared as text.
QList<NaturalToken> naturalTokens(const QString& text)
{
    static const QRegularExpression part(QStringLiteral("\\d+|[^\\d]+"));
    QList<NaturalToken> tokens;
    QRegularExpressionMatchIterator it = part.globalMatch(text.toLower());
    while (it.hasNext()) {
        NaturalToken token;
        token.text = it.next().captured();
        token.value = token.text.toLongLong(&token.isNumber);
        tokens.append(token);
    }
    return tokens;
}

// Compares number tokens by value, so "ep2" comes before "ep10". Only the sign of the result has
// meaning.
int naturalCompare(const QString& a, const QString& b)
{
    const QList<NaturalToken> left = naturalTokens(a);
    const QList<NaturalToken> right = naturalTokens(b);
    const int common = std::min(left.size(), right.size());
    for (int i = 0; i < common; ++i) {
        const NaturalToken& x = left.at(i);
        const NaturalToken& y = right.at(i);
        if (x.isNumber && y.isNumber) {
            if (x.value != y.value)
                return x.value < y.value ? -1 : 1;
            // Equal values count as equal even when written differently, so "02" and "2" leave the
            // decision to later tokens.
            continue;
        }
        const int byText = x.text.compare(y.text, Qt::CaseInsensitive);
        if (byText != 0)
            return byText;
    }
    // When all shared tokens match, the text with fewer tokens comes first.
    return left.size() - right.size();
}

bool lessEpisode(const MediaEntry& a, const MediaEntry& b)
{
    const QPair<int, int> ka = episodeSortKey(a);
    const QPair<int, int> kb = episodeSortKey(b);
    if (ka.first != kb.first)
        return ka.first < kb.first;
    if (ka.second != kb.second)
        return ka.second < kb.second;
    // Reached when both files have the same key, above all when neither has an episode number.
    // Names are normalized here too, so Chinese numerals compare by value.
    const int byName = naturalCompare(normalizedName(a.name), normalizedName(b.name));
    if (byName != 0)
        return byName < 0;
    return a.path.compare(b.path, Qt::CaseInsensitive) < 0;
}

// An empty root or one that is not a folder still yields "ok" with three empty lists, so callers
// cannot tell it from an empty library.
QJsonObject mediaLibraryJson(const QString& mediaRoot)
{
    QJsonArray movies;
    QJsonArray series;
    QJsonArray videos;
    if (!mediaRoot.isEmpty() && QFileInfo(mediaRoot).isDir()) {
        QList<MediaEntry> entries;
        scanVideoFiles(QFileInfo(mediaRoot).absoluteFilePath(), QStringLiteral("/media"), entries);
        QList<MediaEntry> movieList;
        QList<MediaEntry> videoList;
        QStringList seriesOrder;
        QHash<QString, QList<MediaEntry>> seriesEpisodes;
        QHash<QString, QString> seriesRootNames;
        for (const MediaEntry& entry : entries) {
            const QString kind = classifyMediaPath(entry.path);
            if (kind == kMovie) {
                movieList.append(entry);
            } else if (kind == kSeries) {
                const QString root = seriesRootPath(entry.path);
                if (root.isEmpty())
                    continue;
                // Grouping ignores case, so folders "Show" and "show" form one series, titled with
                // the spelling met first.
                const QString key = root.toLower();
                if (!seriesRootNames.contains(key)) {
                    seriesRootNames.insert(key, root);
                    // QHash has no dependable iteration order, so the keys are also kept in the
                    // order the scan found them.
                    seriesOrder.append(key);
                }
                seriesEpisodes[key].append(entry);
            } else {
                videoList.append(entry);
            }
        }
        std::stable_sort(movieList.begin(), movieList.end(), lessMediaTitle);
        std::stable_sort(videoList.begin(), videoList.end(), lessMediaTitle);
        for (const MediaEntry& entry : movieList) {
            QJsonObject item = mediaEntryJson(entry);
            item.insert(QStringLiteral("kind"), kMovie);
            movies.append(item);
        }
        for (const MediaEntry& entry : videoList) {
            QJsonObject item = mediaEntryJson(entry);
            item.insert(QStringLiteral("kind"), kVideo);
            videos.append(item);
        }
        struct SeriesRow {
            QString title;
            QString path;
            QJsonObject json;
        };
        QList<SeriesRow> rows;
        for (const QString& key : seriesOrder) {
            QList<MediaEntry> episodes = seriesEpisodes.value(key);
            std::stable_sort(episodes.begin(), episodes.end(), lessEpisode);
            const QString root = seriesRootNames.value(key);
            // The title is the last part of the root: "/media/Show" gives "Show".
            const QString title = root.section(QLatin1Char('/'), -1);
            QJsonArray list;
            for (const MediaEntry& episode : episodes)
                list.append(mediaEntryJson(episode));
            rows.append({title, root,
                         QJsonObject{{QStringLiteral("kind"), kSeries},
                                     {QStringLiteral("title"), title},
                                     {QStringLiteral("path"), root},
                                     {QStringLiteral("coverPath"), episodes.isEmpty() ? QString() : episodes.first().path},
                                     {QStringLiteral("episodes"), list}}});
        }
        std::stable_sort(rows.begin(), rows.end(), [](const SeriesRow& a, const SeriesRow& b) {
            const int byTitle = a.title.compare(b.title, Qt::CaseInsensitive);
            if (byTitle != 0)
                return byTitle < 0;
            return a.path.compare(b.path, Qt::CaseInsensitive) < 0;
        });
        for (const SeriesRow& row : rows)
            series.append(row.json);
    }
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("movies"), movies},
                       {QStringLiteral("series"), series},
                       {QStringLiteral("videos"), videos}};
}
