// Quality words, job ids and the files of a job directory.
#include "common/paths.h"
#include "server/media/transcode_job.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

// Pins down the helpers behind transcode jobs, from quality words and job ids to the files a job
// leaves on disk. The first tests hand values straight to the functions, and only the auto quality
// test among them needs a temporary data directory, for its settings. The JobDirTest cases plant
// files by name in one job directory, call a function on it and then look at the returned list,
// the job or the directory. The same five-digit segment names tie the playlist, the JSON list and
// the files together.
TEST(TranscodeQuality, ClientWordsNormaliseToSixWords)
{
    // Case and surrounding spaces don't matter, so " UHD " becomes 4k. Empty and unknown words,
    // 360p among them, fall back to auto instead of failing.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" UHD ", "4k"}, {"4K", "4k"}, {"2160P ", "4k"}, {"HD", "1080p"}, {"fhd", "1080p"}, {"1080", "1080p"},
        {"720", "720p"}, {"720P", "720p"}, {"sd", "480p"}, {"480", "480p"}, {"source", "original"},
        {"RAW", "original"}, {"", "auto"}, {"best", "auto"}, {"360p", "auto"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeQuality(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
    EXPECT_TRUE(isTranscodeProfile(QStringLiteral("4k")));
    // The match is exact, so a client's word has to go through normalizeQuality first.
    EXPECT_FALSE(isTranscodeProfile(QStringLiteral("4K")));
    EXPECT_FALSE(isTranscodeProfile(QStringLiteral("auto")));
    EXPECT_EQ(profileWidth(QStringLiteral("480p")), 854);
    EXPECT_EQ(profileHeight(QStringLiteral("4k")), 2160);
    // An unknown profile still gets a usable width, that of 1080p.
    EXPECT_EQ(profileWidth(QStringLiteral("nonsense")), 1920);
}

TEST(TranscodeQuality, SanitizedProfilesComeOnceInCanonicalOrder)
{
    // Words are normalised before duplicates go, so both "hd" entries become a single 1080p. "x"
    // is dropped, and so is 720 because it is a number; the string "720" below is kept.
    const QJsonArray in{QStringLiteral("4K"), QStringLiteral("hd"), QStringLiteral("hd"), QStringLiteral("x"), 720};
    EXPECT_EQ(sanitizeProfiles(in), (QJsonArray{QStringLiteral("1080p"), QStringLiteral("4k")}));
    EXPECT_EQ(sanitizeProfiles(QJsonArray{QStringLiteral("720"), QStringLiteral("sd")}),
              (QJsonArray{QStringLiteral("480p"), QStringLiteral("720p")}));
    EXPECT_TRUE(sanitizeProfiles(QJsonArray()).isEmpty());
}

TEST(TranscodeQuality, AutoQualityIsTheHighestAutomaticProfile)
{
    // Has to exist before the settings are written, so that they land in temporary data.
    TempDataDir data;
    setMediaSettings({{QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("4k"), QStringLiteral("480")}}});
    EXPECT_EQ(autoQuality(), QStringLiteral("4k"));
    // No valid profile is left here, so the answer is the fixed fallback 720p.
    setMediaSettings({{QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("bogus")}}});
    EXPECT_EQ(autoQuality(), QStringLiteral("720p"));
}

TEST(TranscodeJobId, ChangesWithQualityAndSourceAndNamesAJobFolder)
{
    const QString a = transcodeJobId(QStringLiteral("/media/a.mkv"), 1000, 42, QStringLiteral("720p"));
    EXPECT_TRUE(isJobDirName(a)) << a.toStdString();
    EXPECT_TRUE(a.endsWith(QLatin1String("_720p")));
    // Equal inputs must give an equal id, otherwise the same request would not lead back to its
    // existing folder.
    EXPECT_EQ(a, transcodeJobId(QStringLiteral("/media/a.mkv"), 1000, 42, QStringLiteral("720p")));
    EXPECT_NE(a, transcodeJobId(QStringLiteral("/media/a.mkv"), 1000, 42, QStringLiteral("1080p")));
    EXPECT_NE(a, transcodeJobId(QStringLiteral("/media/a.mkv"), 2000, 42, QStringLiteral("720p")));

    // A folder name needs exactly 16 lowercase hex digits, an underscore and a real profile. The
    // list tries uppercase, 15 digits, 17 digits, the words original and auto, a path and an empty
    // name.
    for (const char* bad : {"0123456789ABCDEF_720p", "0123456789abcde_720p", "0123456789abcdef0_720p",
                            "0123456789abcdef_original", "0123456789abcdef_auto", "../../etc_720p", ""})
        EXPECT_FALSE(isJobDirName(QLatin1String(bad))) << bad;
}

TEST(TranscodeJobFiles, SegmentAndHlsNames)
{
    EXPECT_EQ(segmentIndex(QStringLiteral("seg00042.ts")), 42);
    // Anything but "seg", five digits and ".ts" gives -1, so a half-written ".part" file does not
    // count as a segment.
    for (const char* bad : {"seg1.ts", "seg000001.ts", "seg00001.ts.part", "xseg00001.ts", "SEG00001.ts"})
        EXPECT_EQ(segmentIndex(QLatin1String(bad)), -1) << bad;
    EXPECT_TRUE(isHlsFileName(QStringLiteral("index.m3u8")));
    EXPECT_TRUE(isHlsFileName(QStringLiteral("seg00003.ts")));
    // The job's own bookkeeping files, part.m3u8 and segments.json, are not HLS names, nor is
    // anything with a path in it.
    for (const char* bad : {"part.m3u8", "segments.json", "seg1.ts", "../index.m3u8"})
        EXPECT_FALSE(isHlsFileName(QLatin1String(bad))) << bad;
}

TEST(TranscodeJobFiles, PlaylistTargetDurationAndTags)
{
    // The target is the longest duration rounded up, and at least 1: 6.006 gives 7, 6.0 stays 6,
    // and an empty list gives 1.
    const struct {
        QList<double> durations;
        const char* target;
    } cases[] = {{{6.006, 2.0}, "#EXT-X-TARGETDURATION:7\n"}, {{}, "#EXT-X-TARGETDURATION:1\n"},
                 {{0.4, 0.4}, "#EXT-X-TARGETDURATION:1\n"}, {{6.0}, "#EXT-X-TARGETDURATION:6\n"}};
    for (const auto& c : cases) {
        QList<HlsSegment> segments;
        for (int i = 0; i < c.durations.size(); ++i)
            segments.append({QStringLiteral("seg%1.ts").arg(i, 5, 10, QLatin1Char('0')), c.durations.at(i), i == 1});
        const QByteArray text = indexPlaylistText(segments, false);
        EXPECT_TRUE(text.contains(c.target)) << text.constData();
        EXPECT_FALSE(text.contains("#EXT-X-ENDLIST"));
    }
    const QList<HlsSegment> two{{QStringLiteral("seg00000.ts"), 6.006, false}, {QStringLiteral("seg00001.ts"), 2, true}};
    // Compared byte for byte: the discontinuity tag stands before the EXTINF of its own segment,
    // durations carry six decimals, and the end tag appears only when the second argument is true.
    EXPECT_EQ(indexPlaylistText(two, true),
              QByteArray("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                         "#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.006000,\nseg00000.ts\n"
                         "#EXT-X-DISCONTINUITY\n#EXTINF:2.000000,\nseg00001.ts\n#EXT-X-ENDLIST\n"));
}

class JobDirTest : public ::testing::Test {
protected:
    void SetUp() override { QDir().mkpath(dir_); }
    void touch(const QString& name) { writeText(dir_ + QLatin1Char('/') + name, "x"); }
    bool exists(const QString& name) const { return QFile::exists(dir_ + QLatin1Char('/') + name); }

    // Declared before dir_ because members are built in this order, and jobDirFor should run with
    // the temporary data directory in place.
    TempDataDir data_;
    QString dir_ = jobDirFor(QStringLiteral("0123456789abcdef_720p"));
};

TEST_F(JobDirTest, SegmentsJsonRoundTripsAndDropsBadEntries)
{
    writeSegmentsJson(dir_, {{QStringLiteral("seg00000.ts"), 2.5, false}, {QStringLiteral("seg00001.ts"), 2, true}});
    const QList<HlsSegment> back = readSegmentsJson(dir_);
    // Asserted, not just expected, since the at() calls below need both entries.
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.at(1).name, QStringLiteral("seg00001.ts"));
    EXPECT_DOUBLE_EQ(back.at(0).durationSec, 2.5);
    EXPECT_TRUE(back.at(1).discontinuity);

    // Only the first entry survives: bad.ts is no segment name and the third has a duration of 0.
    writeText(dir_ + QStringLiteral("/segments.json"),
              R"({"segments":[{"n":"seg00000.ts","d":2},{"n":"bad.ts","d":2},{"n":"seg00002.ts","d":0}]})");
    EXPECT_EQ(readSegmentsJson(dir_).size(), 1);
    // Unreadable JSON counts as an empty list.
    writeText(dir_ + QStringLiteral("/segments.json"), "not json");
    EXPECT_TRUE(readSegmentsJson(dir_).isEmpty());
}

TEST_F(JobDirTest, MergeTakesOnlyNewFinishedSegmentsWithADuration)
{
    for (const char* name : {"seg00012.ts", "seg00013.ts", "seg00015.ts"})
        touch(QLatin1String(name));
    writeText(dir_ + QStringLiteral("/part.m3u8"),
              "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg00012.ts\n#EXTINF:2.0,\nseg00013.ts\n"
              "#EXTINF:2.0,\nseg00014.ts\nseg00015.ts\n#EXTINF:1.5,\nseg00015.ts\n");
    QList<HlsSegment> segments{{QStringLiteral("seg00011.ts"), 2, false}};
    EXPECT_TRUE(mergePartPlaylist(dir_, segments, 12));
    // seg00014.ts has no file; the first seg00015.ts line has no duration before it.
    ASSERT_EQ(segments.size(), 4);
    // seg00012.ts is the first one joined to the older seg00011.ts, so it alone marks the break;
    // seg00013.ts simply continues.
    EXPECT_TRUE(segments.at(1).discontinuity);
    EXPECT_FALSE(segments.at(2).discontinuity);
    EXPECT_EQ(segments.at(3).name, QStringLiteral("seg00015.ts"));
    EXPECT_DOUBLE_EQ(segments.at(3).durationSec, 1.5);
    EXPECT_FALSE(mergePartPlaylist(dir_, segments, 12)) << "nothing new the second time";

    // With an empty list there is no earlier segment to break from, so no discontinuity is set.
    QList<HlsSegment> fresh;
    mergePartPlaylist(dir_, fresh, 0);
    for (const HlsSegment& segment : fresh)
        EXPECT_FALSE(segment.discontinuity);
}

TEST_F(JobDirTest, PruneDeleteAndPurge)
{
    for (const char* name : {"seg00000.ts", "seg00002.ts", "seg00003.ts", "index.m3u8", "part.m3u8", "segments.json", "keep.txt"})
        touch(QLatin1String(name));
    QList<HlsSegment> segments{{QStringLiteral("seg00000.ts"), 2, false},
                               {QStringLiteral("seg00001.ts"), 2, false},
                               {QStringLiteral("seg00002.ts"), 2, false}};
    pruneMissingSegments(dir_, segments);
    // The list is cut at the first gap: seg00001.ts has no file, so seg00002.ts goes too although
    // its file exists.
    EXPECT_EQ(segments.size(), 1);

    // The index is inclusive: 3 removes seg00003.ts and leaves seg00002.ts, which pruning took
    // from the list but not from the disk.
    deleteSegmentsFrom(dir_, 3);
    EXPECT_TRUE(exists(QStringLiteral("seg00002.ts")));
    EXPECT_FALSE(exists(QStringLiteral("seg00003.ts")));

    purgeTranscodeOutput(dir_);
    for (const char* name : {"seg00000.ts", "seg00002.ts", "index.m3u8", "part.m3u8", "segments.json"})
        EXPECT_FALSE(exists(QLatin1String(name))) << name;
    // Purging removes files by known names, not the whole directory, so a foreign file stays.
    EXPECT_TRUE(exists(QStringLiteral("keep.txt")));
}

TEST_F(JobDirTest, PlayableNeedsThePlaylistAndForUnfinishedJobsTheFirstSegment)
{
    TranscodeJob job;
    // Must be the id dir_ was made from, because updatePlayable gets only the job and finds the
    // directory through it.
    job.id = QStringLiteral("0123456789abcdef_720p");
    job.status = QStringLiteral("paused");
    touch(QStringLiteral("index.m3u8"));
    updatePlayable(job);
    EXPECT_FALSE(job.playable);
    // A ready job needs just the playlist; seg00000.ts is still absent here.
    job.status = QStringLiteral("ready");
    updatePlayable(job);
    EXPECT_TRUE(job.playable);
    // Back to paused, where the playlist alone was not enough; adding seg00000.ts now tips the
    // result.
    job.status = QStringLiteral("paused");
    touch(QStringLiteral("seg00000.ts"));
    updatePlayable(job);
    EXPECT_TRUE(job.playable);
}
