#pragma once
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

// One video file of the media share.
struct MediaEntry {
    QString name;
    QString path; // logical, "/media/..."
    QString suffix;
    QString mtime; // UTC, ISO 8601 with a trailing Z
    qint64 size = 0;
};

struct NaturalToken {
    bool isNumber = false;
    qint64 value = 0;
    QString text;
};

// The media wall: {"ok", "movies", "series", "videos"} of a fresh walk of the media root.
QJsonObject mediaLibraryJson(const QString& mediaRoot);

// Every listed video below the folder, sorted by name, hidden entries left out; each folder
// is entered once by its canonical path.
void scanVideoFiles(const QString& folder, const QString& logicalFolder, QList<MediaEntry>& out,
                    QSet<QString>* visited = nullptr);
QString classifyMediaPath(const QString& logicalPath);
QString seriesRootPath(const QString& logicalPath);
bool isUnderPath(const QString& lowerPath, const QString& prefix);
QString normalizeMediaPath(const QString& path);
QJsonObject mediaEntryJson(const MediaEntry& entry);
QString titleFromFileName(const QString& name, const QString& suffix);
bool lessMediaTitle(const MediaEntry& a, const MediaEntry& b);
bool lessEpisode(const MediaEntry& a, const MediaEntry& b);
QPair<int, int> episodeSortKey(const MediaEntry& entry);
bool parseSeasonEpisode(const QString& text, int* season, int* episode);
int parseSeasonNumber(const QString& text);
int parseEpisodeNumber(const QString& name);
QString normalizeEpisodeWords(const QString& text);
QString chineseNumeralsToDigits(const QString& text);
QList<NaturalToken> naturalTokens(const QString& text);
int naturalCompare(const QString& a, const QString& b);
