// The media wall: kinds by folder, series grouping, episode order from Latin and Chinese
// names, natural order, a walk that survives a link cycle and never leaves the media folder.
#include "server/media/media_library.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

namespace {
// Works on the string alone, so the path need not exist on disk. The name is what follows the last
// slash and the suffix what follows the last dot, lower-cased: "/x/A.MKV" gives "A.MKV" and "mkv".
// The other fields keep their defaults, so the sort rules tested here must manage with these
// three.
MediaEntry entry(const QString& path)
{
    MediaEntry e;
    e.path = path;
    e.name = path.section(QLatin1Char('/'), -1);
    e.suffix = e.name.section(QLatin1Char('.'), -1).toLower();
    return e;
}

// Keeps the array's order, so one comparison checks both content and order. An element without the
// key adds an empty string, which shows up as a mismatch instead of shortening the list.
QStringList names(const QJsonArray& items, const char* key = "name")
{
    QStringList out;
    for (const QJsonValue& value : items)
        out << value.toObject().value(QLatin1String(key)).toString();
    return out;
}
} // namespace

TEST(MediaLibraryRules, KindsByFolder)
{
    // The first folder below /media decides: either movie name gives 电影 at any depth shown, 照片 and
    // Videos give 视频, and another folder is a series. A file lying directly in /media, or outside
    // it, is a plain video. The backslash row also ends in a blank, so the path has to be
    // normalized before it is classified.
    const struct {
        const char* path;
        const char* kind;
    } cases[] = {
        {"/media/Movies/A.mkv", "电影"},      {"/media/电影/x/b.mp4", "电影"},   {"/media/a.mkv", "视频"},
        {"/media/照片/clip.mp4", "视频"},     {"/media/Videos/v.mp4", "视频"},   {"/media/Show/Season 1/x.mkv", "剧集"},
        {"\\media\\Show\\x.mkv ", "剧集"},    {"/elsewhere/x.mkv", "视频"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyMediaPath(QString::fromUtf8(c.path)), QString::fromUtf8(c.kind)) << c.path;
    // The root is the first folder below /media, so "Season 1" drops out and all seasons share one
    // series.
    EXPECT_EQ(seriesRootPath(QStringLiteral("/media/Show/Season 1/x.mkv")), QStringLiteral("/media/Show"));
    EXPECT_EQ(seriesRootPath(QStringLiteral("/media/Movies/a.mkv")), QString());
    // Backslashes turn into slashes, repeated and trailing slashes go, and the blanks at both ends
    // are cut.
    EXPECT_EQ(normalizeMediaPath(QStringLiteral(" \\media\\a\\// ")), QStringLiteral("/media/a"));
    // The suffix is cut without regard to letter case: "mkv" removes ".MKV".
    EXPECT_EQ(titleFromFileName(QStringLiteral("Film.MKV"), QStringLiteral("mkv")), QStringLiteral("Film"));
}

TEST(MediaLibraryRules, ChineseNumerals)
{
    // Units multiply the digit before them and the parts add up: 一百零五 is 1×100 + 0 + 5, and a bare
    // 十 counts as ten. Digits without a unit are not read by place, so 二〇二三 ends as its last
    // digit, 3. Text around a numeral stays as it is.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"十二", "12"}, {"二十", "20"}, {"一百零五", "105"}, {"两千", "2000"}, {"二〇二三", "3"},
                 {"第十二集", "第12集"}, {"第二季 第三集", "第2季 第3集"}, {"no numerals", "no numerals"}};
    for (const auto& c : cases)
        EXPECT_EQ(chineseNumeralsToDigits(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // 上, 中 and 下 stand for 1, 2 and 3, and 篇 comes out as 集, so one episode pattern can read them
    // afterwards.
    EXPECT_EQ(normalizeEpisodeWords(QStringLiteral("上集 中篇 下集")), QStringLiteral("第1集 第2集 第3集"));
}

TEST(MediaLibraryRules, EpisodeKeys)
{
    // The largest 32-bit int marks a name without an episode number and sorts behind every real
    // one.
    const int none = 2147483647;
    // The season comes from the name or from a folder such as 第二季 or S04, and is 1 when neither
    // gives one. A bare number is taken from the end, so "3 12" is episode 12; 1080p and the
    // four-digit 2019 do not count. "1920x1080" reads as season 20, episode 108: two digits before
    // the x and three after it.
    const struct {
        const char* path;
        int season;
        int episode;
    } cases[] = {
        {"/media/S/Other/Show.S02E05.mkv", 2, 5},
        {"/media/S/Show 1x03.mkv", 1, 3},
        {"/media/S/第二季/第十二集.mp4", 2, 12},
        {"/media/S/上集.mp4", 1, 1},
        {"/media/S/下集.mp4", 1, 3},
        {"/media/S/Season 3/EP07.mkv", 3, 7},
        {"/media/S/S04/x 9.mkv", 4, 9},
        {"/media/S/Show 1080p 07.mkv", 1, 7},
        {"/media/S/Show 3 12.mkv", 1, 12},
        {"/media/S/Show 2019.mkv", 1, none},
        {"/media/S/Show 1920x1080.mkv", 20, 108},
    };
    for (const auto& c : cases) {
        const QPair<int, int> key = episodeSortKey(entry(QString::fromUtf8(c.path)));
        EXPECT_EQ(key.first, c.season) << c.path;
        EXPECT_EQ(key.second, c.episode) << c.path;
    }
}

TEST(MediaLibraryRules, NaturalOrder)
{
    // Digit runs compare by value. Character by character "1000" would come before "250".
    EXPECT_LT(naturalCompare(QStringLiteral("Extra 250.mkv"), QStringLiteral("Extra 1000.mkv")), 0);
    // Leading zeros and letter case do not count, so a result of 0 does not mean that the two
    // strings are identical.
    EXPECT_EQ(naturalCompare(QStringLiteral("a01"), QStringLiteral("A1")), 0);
    EXPECT_LT(naturalCompare(QStringLiteral("a"), QStringLiteral("a1")), 0);
    // 2 against 10 decides before the extra x is reached.
    EXPECT_LT(naturalCompare(QStringLiteral("b2"), QStringLiteral("b10x")), 0);
    EXPECT_TRUE(lessEpisode(entry(QStringLiteral("/media/S/Extra 250.mkv")), entry(QStringLiteral("/media/S/Extra 1000.mkv"))));
    // 2019 is no episode number, as in the key table, so that file goes behind the numbered one.
    EXPECT_TRUE(lessEpisode(entry(QStringLiteral("/media/S/E3.mkv")), entry(QStringLiteral("/media/S/Show 2019.mkv"))));
}

// Each test gets its own data folder. The media folder below it is just a path until add() writes
// the first file, which the test of the missing folder depends on.
class MediaWallTest : public ::testing::Test {
protected:
    void add(const char* relative) { writeText(root_ + QLatin1Char('/') + QString::fromUtf8(relative), "v"); }

    TempDataDir data_;
    // Built from data_, so it must stay declared after it: members are initialized in order of
    // declaration.
    QString root_ = data_.root() + QStringLiteral("/storage/media");
};

TEST_F(MediaWallTest, MissingFolderGivesThreeEmptyLists)
{
    // Nothing has been added, so the folder is not there. That still counts as a valid answer with
    // ok set, not as an error.
    const QJsonObject wall = mediaLibraryJson(root_);
    EXPECT_TRUE(wall.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(wall.value(QStringLiteral("movies")).toArray().isEmpty());
    EXPECT_TRUE(wall.value(QStringLiteral("series")).toArray().isEmpty());
    EXPECT_TRUE(wall.value(QStringLiteral("videos")).toArray().isEmpty());
}

TEST_F(MediaWallTest, ListsMoviesSeriesAndVideos)
{
    // Show and show are two folders that differ in letter case and must merge into one series. The
    // .wmv and .txt files and everything with a leading dot in its name or folder must drop out,
    // which leaves Anime empty.
    for (const char* f : {"Movies/b.mkv", "Movies/A.mkv", "a.mkv", "照片/clip.mp4", "Show/S01/e.mkv", "show/S02/f.mkv",
                          "Show/下集.mp4", "Show/上集.mp4", "Anime/x.wmv", "Anime/.hidden.mkv", ".secret/y.mkv",
                          "Movies/notes.txt", "Zeta/第二季/第十二集.mp4", "Zeta/第二季/第三集.mp4"})
        add(f);
    const QJsonObject wall = mediaLibraryJson(root_);
    const QJsonArray movies = wall.value(QStringLiteral("movies")).toArray();
    EXPECT_EQ(names(movies), (QStringList{QStringLiteral("A.mkv"), QStringLiteral("b.mkv")}));
    EXPECT_EQ(movies.first().toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("电影"));
    EXPECT_EQ(movies.first().toObject().value(QStringLiteral("title")).toString(), QStringLiteral("A"));
    // Paths in the answer start at /media, not at the folder on disk. A movie is its own cover.
    EXPECT_EQ(movies.first().toObject().value(QStringLiteral("coverPath")).toString(), QStringLiteral("/media/Movies/A.mkv"));
    // The time itself depends on when the file was written, so just the UTC mark at the end is
    // checked.
    EXPECT_TRUE(movies.first().toObject().value(QStringLiteral("mtime")).toString().endsWith(QLatin1Char('Z')));
    EXPECT_EQ(names(wall.value(QStringLiteral("videos")).toArray()), (QStringList{QStringLiteral("a.mkv"), QStringLiteral("clip.mp4")}));

    const QJsonArray series = wall.value(QStringLiteral("series")).toArray();
    ASSERT_EQ(series.size(), 2) << "Anime holds nothing listed";
    const QJsonObject show = series.at(0).toObject();
    EXPECT_EQ(show.value(QStringLiteral("kind")).toString(), QStringLiteral("剧集"));
    // Either spelling of the merged folder may name the series, hence the lower-casing before the
    // comparison.
    EXPECT_EQ(show.value(QStringLiteral("path")).toString().toLower(), QStringLiteral("/media/show"));
    // The keys are (1, 1) for 上集, (1, 3) for 下集, season 1 without an episode for S01/e.mkv and
    // season 2 without one for S02/f.mkv. A file without a number thus ends its own season but
    // still precedes the next.
    EXPECT_EQ(names(show.value(QStringLiteral("episodes")).toArray()),
              (QStringList{QStringLiteral("上集.mp4"), QStringLiteral("下集.mp4"), QStringLiteral("e.mkv"), QStringLiteral("f.mkv")}));
    // The cover is the first episode after sorting, not the first file found.
    EXPECT_EQ(show.value(QStringLiteral("coverPath")).toString(), QStringLiteral("/media/Show/上集.mp4"));
    EXPECT_FALSE(show.value(QStringLiteral("episodes")).toArray().first().toObject().contains(QStringLiteral("kind")));
    // Both take season 2 from their folder, and 3 precedes 12 although the files were added the
    // other way round.
    EXPECT_EQ(names(series.at(1).toObject().value(QStringLiteral("episodes")).toArray()),
              (QStringList{QStringLiteral("第三集.mp4"), QStringLiteral("第十二集.mp4")}));
}

TEST_F(MediaWallTest, ALinkBackUpTheTreeIsWalkedOnce)
{
    add("Show/e1.mkv");
    // QFile::link takes the target first and the link's name second. Here Show contains itself, so
    // a plain walk would go on through Show/again/again without end.
    ASSERT_TRUE(QFile::link(root_ + QStringLiteral("/Show"), root_ + QStringLiteral("/Show/again")));
    // The second loop passes through the media root, so a walk that compares a folder only with
    // its parent would not notice it.
    ASSERT_TRUE(QFile::link(root_, root_ + QStringLiteral("/Show/up")));
    const QJsonArray series = mediaLibraryJson(root_).value(QStringLiteral("series")).toArray();
    ASSERT_EQ(series.size(), 1);
    EXPECT_EQ(series.first().toObject().value(QStringLiteral("episodes")).toArray().size(), 1);
}

TEST_F(MediaWallTest, LinksLeavingTheMediaFolderAreNotListed)
{
    // The player refuses such paths, so the wall must not show the outside names and sizes.
    add("Movies/in.mkv");
    // Lies beside storage, inside the temporary data folder but outside the media root.
    const QString outside = data_.root() + QStringLiteral("/private");
    writeText(outside + QStringLiteral("/secret.mkv"), "v");
    writeText(outside + QStringLiteral("/Films/other.mkv"), "v");
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/secret.mkv"), root_ + QStringLiteral("/Movies/secret.mkv")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Films"), root_ + QStringLiteral("/Movies/Films")));
    // No file is written at this target, so the link dangles and must be left out too.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/gone.mkv"), root_ + QStringLiteral("/Movies/gone.mkv")));
    // A link whose target stays inside is listed under its own name: the target decides, not the
    // fact of being a link.
    ASSERT_TRUE(QFile::link(root_ + QStringLiteral("/Movies/in.mkv"), root_ + QStringLiteral("/Movies/alias.mkv")));
    const QJsonObject wall = mediaLibraryJson(root_);
    EXPECT_EQ(names(wall.value(QStringLiteral("movies")).toArray()), (QStringList{QStringLiteral("alias.mkv"), QStringLiteral("in.mkv")}));
}
