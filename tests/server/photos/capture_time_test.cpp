// Capture times as phones leave them: camera file names, Exif in JPEG, TIFF and HEIC, PNG
// eXIf and XMP, and MP4/QuickTime movie headers; and hostile bytes, which always give 0.
#include "server/photos/capture_time.h"

#include "photo_test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace phototest;

namespace {

// Checks that capture times are found in file names, Exif, XMP and movie headers and come out as
// milliseconds since 1970, with 0 meaning none. The first tests feed the parsers text and byte
// blocks built in memory, many with one field broken. The later ones write files to a temporary
// directory and go through the functions that choose between several sources, where the order of
// preference matters. Expected values use localMs where the source carries no zone and utcMs where
// the moment is fixed. The last test runs external tools such as heif-enc, so it fails where they
// are not installed.
struct NameCase {
    const char* name;
    qint64 expected;
};

TEST(CaptureTimeTest, CameraFileNamesCarryLocalDates)
{
    // File names carry no zone, so the expected value is built in the machine's local time.
    const qint64 april = localMs(2023, 4, 15, 12, 34, 56);
    // Built from the clock because the limit moves with it: 49 hours is one hour past the 48 that
    // are allowed, which leaves room for the time the test itself takes.
    const qint64 inTwoDays = QDateTime::currentMSecsSinceEpoch() + 49 * 3600000LL;
    const QString future = QDateTime::fromMSecsSinceEpoch(inTwoDays).toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // The prefix is matched without regard to case and must stand at the start or after a blank,
    // so "xIMG_" fails. PXL is not among the accepted prefixes. A date or time that does not exist
    // gives 0 instead of rolling over to the next valid one.
    const NameCase cases[] = {
        {"IMG_20230415_123456.jpg", april},
        {"IMG20230415123456.jpg", april},
        {"VID_20230415_123456789.mp4", april},  // three extra digits are ignored
        {"VID_20230415_1234567890.mp4", 0},     // four are not
        {"Screenshot_2023-04-15-12-34-56-123_app.jpg", april},
        {"Screenshot_2023-04-15-12-34-56.png", april},
        {"Screenshot_2023-04-15-12-34-56-.png", 0}, // a dash ending the date part
        {"Screenshot_2023-04-15-12-34-56-1234.png", 0},
        {"MVIMG_20230415_123456.jpg", april},
        {"xIMG_20230415_123456.jpg", 0},
        {"PXL_20230415_123456.jpg", 0},
        {"img_20230415_123456.JPG", april},
        {"截屏_20230415_123456.png", april},
        {"holiday IMG_20230415_123456.jpg", april}, // a blank before the prefix counts
        {"20230415_123456.jpg", 0},                 // digits without a prefix
        {"IMG_19891231_235959.jpg", 0},             // before 1990
        {"IMG_20230230_120000.jpg", 0},             // no such day
        {"IMG_20230415_246000.jpg", 0},             // no such time
        {"IMG_2023.jpg", 0},
        {"IMG_", 0},
    };
    // The names are decoded as UTF-8 because one of them has a Chinese prefix.
    for (const NameCase& c : cases)
        EXPECT_EQ(fileNameDate(QString::fromUtf8(c.name)), c.expected) << c.name;
    EXPECT_EQ(fileNameDate(QStringLiteral("IMG_") + future + QStringLiteral(".jpg")), 0) << "more than 48 h ahead";
    // 631152000000 is 1990-01-01 00:00:00 UTC. The limit itself is accepted and one millisecond
    // earlier is not.
    EXPECT_TRUE(isPlausibleTakenMs(631152000000LL));
    EXPECT_FALSE(isPlausibleTakenMs(631151999999LL));
}

// Shared by the Exif and XMP tables. XMP carries its zone inside the date text, so its loop does
// not use the offset field.
struct DateCase {
    const char* date;
    const char* offset;
    qint64 expected;
};

TEST(CaptureTimeTest, ExifAndXmpDateTexts)
{
    // An offset is subtracted to reach UTC: 12:34:56 at +08:00 is 04:34:56, and at -05:30 it is
    // 18:04:56. A bad offset does not spoil the date, which is then read as local time. A bad date
    // gives 0, such as 29 February in 2023, which was no leap year. Fractions of a second are
    // dropped.
    const DateCase exif[] = {
        {"2023:04:15 12:34:56", "+08:00", utcMs(2023, 4, 15, 4, 34, 56)},
        {"2023:04:15 12:34:56", "-05:30", utcMs(2023, 4, 15, 18, 4, 56)},
        {"2023:04:15 12:34:56", "", localMs(2023, 4, 15, 12, 34, 56)},
        {"2023:04:15 12:34:56", "+15:00", localMs(2023, 4, 15, 12, 34, 56)}, // out of range: local
        {"2023:04:15 12:34:56", "0800", localMs(2023, 4, 15, 12, 34, 56)},
        {"0000:00:00 00:00:00", "", 0},
        {"2023:02:29 10:00:00", "", 0},
        {"2023-04-15 12:34:56", "", 0},
        {"2023:04:15 12:34", "", 0},
        {"2023:04:15 25:00:00", "", 0},
        {"2023:04:15 12:34:56.120", "", localMs(2023, 4, 15, 12, 34, 56)},
    };
    for (const DateCase& c : exif)
        EXPECT_EQ(exifDateToMs(QLatin1String(c.date), QLatin1String(c.offset)), c.expected) << c.date << ' ' << c.offset;

    // Here the zone is part of the text, so 12:34:56+02:00 becomes 10:34:56 UTC, and without one
    // the time is local. Blanks around the text are ignored, and a date without a time gives 0.
    const DateCase xmp[] = {
        {"2023-04-15T12:34:56.789Z", "", utcMs(2023, 4, 15, 12, 34, 56)},
        {"2023-04-15T12:34:56+02:00", "", utcMs(2023, 4, 15, 10, 34, 56)},
        {" 2023-04-15T12:34:56 ", "", localMs(2023, 4, 15, 12, 34, 56)},
        {"2023-04-15", "", 0},
        {"not a date at all", "", 0},
    };
    for (const DateCase& c : xmp)
        EXPECT_EQ(xmpDateToMs(QLatin1String(c.date)), c.expected) << c.date;
}

TEST(CaptureTimeTest, ExifBlocksInEitherByteOrderAndTagPriority)
{
    // A TIFF block states its own byte order, so the same checks run for little-endian and
    // big-endian blocks.
    for (bool big : {false, true}) {
        const TiffWriter w(big);
        EXPECT_EQ(exifTakenMs(exifBlockWithOriginal("2023:04:15 12:34:56", "+08:00", big)), utcMs(2023, 4, 15, 4, 34, 56)) << big;
        // DateTime in IFD0 only.
        EXPECT_EQ(exifTakenMs(w.block({TiffWriter::ascii(0x0132, "2021:01:02 03:04:05")})), localMs(2021, 1, 2, 3, 4, 5)) << big;
        // Original wins over digitized and DateTime; an all-zero original falls through to digitized.
        const QByteArray all = w.block({TiffWriter::ascii(0x0132, "2021:01:01 00:00:00")},
                                       {TiffWriter::ascii(0x9004, "2022:02:02 02:02:02"),
                                        TiffWriter::ascii(0x9003, "2023:03:03 03:03:03")});
        // The block lists digitized (0x9004) before original (0x9003) and gives each tag a
        // different year, so getting 2023 shows that the tag's rank decides and not its place in
        // the block.
        EXPECT_EQ(exifTakenMs(all), localMs(2023, 3, 3, 3, 3, 3)) << big;
        const QByteArray zero = w.block({}, {TiffWriter::ascii(0x9003, "0000:00:00 00:00:00"),
                                             TiffWriter::ascii(0x9004, "2022:02:02 02:02:02")});
        // The original tag is present but holds no valid date, so the search must go on instead of
        // stopping at the first tag it finds.
        EXPECT_EQ(exifTakenMs(zero), localMs(2022, 2, 2, 2, 2, 2)) << big;
    }
    // The three headers: "Exif\0\0", a bare TIFF block, and the HEIF form with its offset word.
    const QByteArray tiff = exifBlockWithOriginal("2023:04:15 12:34:56", "+00:00");
    const qint64 expected = utcMs(2023, 4, 15, 12, 34, 56);
    // The length is passed explicitly because the header ends in two zero bytes, which a plain C
    // string would lose.
    EXPECT_EQ(exifTakenMs(QByteArray("Exif\0\0", 6) + tiff), expected);
    // The leading word counts the bytes between itself and the TIFF block, here the six of the
    // Exif header.
    EXPECT_EQ(exifTakenMs(be32(6) + QByteArray("Exif\0\0", 6) + tiff), expected);
    // The padding really is 64 bytes long, so the block would be found if the offset were
    // followed; the limit alone turns it down.
    EXPECT_EQ(exifTakenMs(be32(64) + QByteArray(64, '\0') + tiff), 0) << "offset word above 63";
}

// Hand-made blocks with broken structure: each gives 0 or reads what is sound, never more.
TEST(CaptureTimeTest, BrokenExifBlocksGiveZero)
{
    const TiffWriter w;
    const QByteArray good = exifBlockWithOriginal("2023:04:15 12:34:56", "+08:00");
    QByteArray badMagic = good;
    // Bytes 2 and 3 of a TIFF header hold the number 42, so this change makes the header invalid.
    badMagic[2] = 43;
    QByteArray firstBeyond = good;
    // Bytes 4 to 7 hold the offset of the first directory. An offset equal to the block's size is
    // the smallest one that lies outside it.
    firstBeyond.replace(4, 4, w.u32(quint32(good.size())));
    QByteArray tooMany = good;
    // IFD0 starts right after the 8-byte header, and its first two bytes are the entry count.
    tooMany.replace(8, 2, w.u16(81)); // 81 entries in IFD0
    // A text offset past the block's end.
    QByteArray textBeyond = good;
    // The header, the count, one entry and the next-offset take 8 + 2 + 12 + 4 = 26 bytes, where
    // the Exif directory starts. Its own count (2) and the tag, type and count of its first entry
    // (8) lead to 36, the entry's value field. A change in how TiffWriter lays out blocks would
    // make this point elsewhere.
    const int textOffsetAt = 8 + 2 + 12 + 4 + 2 + 8; // IFD0 (1 entry, 4 next) then the Exif IFD's first entry value
    // Read as a signed 32-bit number this offset is -256, so a range check that used one would let
    // it through.
    textBeyond.replace(textOffsetAt, 4, w.u32(0xFFFFFF00u));
    const QByteArray cases[] = {QByteArray(), QByteArray(15, 'I'), badMagic, firstBeyond, tooMany, textBeyond,
                                good.left(good.size() - 10), QByteArray("XX") + good.mid(2)};
    for (const QByteArray& block : cases)
        EXPECT_EQ(exifTakenMs(block), 0) << block.toHex().toStdString();

    // An Exif pointer back at IFD0 is walked once more and no further (no endless loop).
    std::vector<IfdEntry> loop{TiffWriter::ascii(0x0132, "2020:05:05 05:05:05"), IfdEntry{0x8769, 4, 1, w.u32(8)}};
    // Tag 0x8769 is the pointer to the Exif directory, and here it holds 8, the offset of IFD0
    // itself. The date in IFD0 must still be returned.
    EXPECT_EQ(exifTakenMs(w.block(loop)), localMs(2020, 5, 5, 5, 5, 5));
    // A text of 65 bytes is no text; the tag then keeps the empty value.
    EXPECT_EQ(exifTakenMs(w.block({}, {TiffWriter::ascii(0x9003, QByteArray("2023:04:15 12:34:56") + QByteArray(45, ' '))})), 0);
}

TEST(CaptureTimeTest, JpegSegmentWalk)
{
    const QByteArray tiff = exifBlockWithOriginal("2023:04:15 12:34:56", "+08:00");
    const QByteArray withExif = jpegWithExif(tiff, segment(0xE0, QByteArray("JFIF\0", 5) + QByteArray(9, '\1')));
    // The result starts at the Exif header; the marker and the length word are not part of it.
    EXPECT_EQ(jpegExifSegment(withExif), QByteArray("Exif\0\0", 6) + tiff);
    EXPECT_TRUE(jpegExifSegment(plainJpeg()).isEmpty());
    // An APP1 that is not Exif (XMP) is passed over.
    EXPECT_EQ(jpegExifSegment(jpegWithExif(tiff, segment(0xE1, "http://ns.adobe.com/xap/1.0/\0x"))), QByteArray("Exif\0\0", 6) + tiff);
    // Sizes are given explicitly because the bytes contain zeros. A segment's length counts its
    // own two bytes, so 1 is impossible. The image data follows the start of scan, so the walk
    // ends there even if Exif text comes next. The run of 0xFF looks like fill bytes before a
    // marker and must end with the data.
    const QByteArray broken[] = {
        QByteArray("\xFF\xD8", 2),
        QByteArray("\xFF\xD8\xFF\xE1\xFF\xFF\x00", 7),               // segment longer than the data
        QByteArray("\xFF\xD8\xFF\xE1\x00\x01Exif\0\0", 12),          // length below 2
        QByteArray("\xFF\xD8\xFF\xDA\x00\x08Exif\0\0", 12),          // start of scan first
        QByteArray("\x89PNG\r\n\x1a\n", 8) + tiff,
        QByteArray("\xFF\xD8\x00\xE1\x00\x10", 6) + QByteArray(16, 0),  // no marker byte
        QByteArray("\xFF\xD8", 2) + QByteArray(100, '\xFF'),
    };
    for (const QByteArray& bytes : broken)
        EXPECT_TRUE(jpegExifSegment(bytes).isEmpty()) << bytes.toHex().toStdString();
}

TEST(CaptureTimeTest, PngExifAndXmpChunks)
{
    QTemporaryDir dir;
    const qint64 expected = utcMs(2023, 4, 15, 12, 34, 56);
    // Each case goes through the file reader and the in-memory reader, which must agree.
    // "photoshop first" holds two dates, and the 2020 one must lose. The last 12 bytes of a PNG
    // are its IEND chunk, so "after IDAT" puts the eXIf chunk just before the end, where it is not
    // looked for. In "length near 2^31" the start (8), the chunk's overhead (12) and its length
    // add up to 0x80000004, which no longer fits a signed 32-bit number.
    struct PngCase {
        const char* what;
        QByteArray bytes;
        qint64 expected;
    } cases[] = {
        {"eXIf", pngWithChunks(pngChunk("eXIf", exifBlockWithOriginal("2023:04:15 12:34:56", "+00:00"))), expected},
        {"xmp CreateDate", pngWithChunks(itxtChunk(xmpPacket("xmp:CreateDate", "2023-04-15T12:34:56.789Z"))), expected},
        {"photoshop first", pngWithChunks(itxtChunk(xmpPacket("photoshop:DateCreated", "2023-04-15T12:34:56Z")
                                                    + xmpPacket("xmp:CreateDate", "2020-01-01T00:00:00Z"))), expected},
        {"compressed iTXt", pngWithChunks(itxtChunk(xmpPacket("xmp:CreateDate", "2023-04-15T12:34:56Z"), true)), 0},
        {"tEXt is not read", pngWithChunks(pngChunk("tEXt", "Creation Time\0" "2023-04-15T12:34:56Z")), 0},
        {"after IDAT", plainPng().left(plainPng().size() - 12) + pngChunk("eXIf", exifBlockWithOriginal("2023:04:15 12:34:56")) + plainPng().right(12), 0},
        {"no signature", QByteArray("\x89PNX\r\n\x1a\n", 8) + pngChunk("eXIf", exifBlockWithOriginal("2023:04:15 12:34:56")), 0},
        {"length near 2^31", QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(0x7FFFFFF0u) + "tEXt" + QByteArray(32, 'x'), 0},
        {"cut chunk", QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(100) + "eXIf" + QByteArray(10, 'x'), 0},
        {"plain", plainPng(), 0},
    };
    for (const PngCase& c : cases) {
        const QString file = dir.filePath(QStringLiteral("case.png"));
        // An ASSERT, because each case reuses the same file name: after a failed write the readers
        // would see the previous case's bytes.
        ASSERT_TRUE(writeFileBytes(file, c.bytes));
        EXPECT_EQ(pngTakenMs(file), c.expected) << c.what;
        EXPECT_EQ(pngTakenMsFromBytes(c.bytes), c.expected) << c.what;
    }
    // A huge chunk before the eXIf chunk is skipped by seeking.
    const QByteArray skipped = pngWithChunks(pngChunk("zzZz", QByteArray(1048577, 'z'))
                                             + pngChunk("eXIf", exifBlockWithOriginal("2023:04:15 12:34:56", "+00:00")));
    // The skipped chunk holds 1 MiB plus one byte, and the eXIf chunk behind it must still be
    // found.
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("big.png")), skipped));
    EXPECT_EQ(pngTakenMs(dir.filePath(QStringLiteral("big.png"))), expected);
}

TEST(CaptureTimeTest, Mp4BoxWalkAndMovieHeader)
{
    // The movie header stores whole seconds, so the expected time has no milliseconds that could
    // be lost on the way.
    const qint64 created = utcMs(2023, 4, 15, 4, 5, 0);
    const QByteArray ftyp = box("ftyp", "isom\0\0\0\0isommp41");
    const QByteArray moov = box("moov", box("mvhd", mvhdV0(macSeconds(created), 600, 6000)));
    // The "free" box lies between the two others, so the walk has to step over a box it does not
    // need.
    MvhdInfo info = mp4InfoFromBytes(ftyp + box("free", QByteArray(20, 0)) + moov);
    // Duration is units divided by units per second: 6000 / 600 is 10 s, or 10000 ms.
    EXPECT_EQ(info.durationMs, 10000);
    EXPECT_EQ(info.createdMs, created);
    // Version 1 with 64-bit fields.
    QByteArray v1 = QByteArray("\x01\0\0\0", 4) + be32(0) + be32(macSeconds(created)) + QByteArray(8, 0) + be32(1000)
                    + be32(0) + be32(2500) + QByteArray(80, 0);
    info = mp4InfoFromBytes(ftyp + box("moov", box("mvhd", v1)));
    // Version 1 widens the two times and the duration to 64 bits but leaves the timescale at 32,
    // which moves the later fields. Here 2500 units at 1000 per second are 2500 ms.
    EXPECT_EQ(info.durationMs, 2500);
    EXPECT_EQ(info.createdMs, created);
    // A 64-bit box size.
    const QByteArray large = be32(1) + "moov" + be32(0) + be32(16 + 108) + box("mvhd", mvhdV0(macSeconds(created), 1, 3));
    // A size word of 1 means that the real size follows the type as 64 bits. It is 16 for that
    // longer header plus 108 for the mvhd box, and 3 units at 1 per second give 3000 ms.
    EXPECT_EQ(mp4InfoFromBytes(ftyp + large).durationMs, 3000);
    // A first box of size 0 runs to the end of the file.
    const QByteArray toEnd = be32(0) + "moov" + box("mvhd", mvhdV0(macSeconds(created), 1, 4));
    EXPECT_EQ(mp4InfoFromBytes(toEnd).durationMs, 4000);
    // Creation time 0 gives none.
    EXPECT_EQ(mp4InfoFromBytes(ftyp + box("moov", box("mvhd", mvhdV0(0, 600, 600)))).createdMs, 0);

    // Hostile trees: each gives nothing.
    QByteArray deep = box("mvhd", mvhdV0(macSeconds(created), 1, 1));
    // The header inside is valid, so only the depth of the boxes around it can make the result
    // empty.
    for (int level = 0; level < 8; ++level)
        deep = box("moov", deep);
    // Two words of 0xFFFFFFFF make a size that is -1 when read as signed. A box can't be smaller
    // than its own header, which is 8 bytes, or 16 with a 64-bit size; accepting less would leave
    // the walk moving backwards or standing still.
    const QByteArray hostile[] = {
        deep,                                                   // nesting past 6
        be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) + QByteArray(16, 0), // huge 64-bit size
        be32(1) + "moov" + be32(0) + be32(8) + QByteArray(16, 0),                   // 64-bit size below 16
        be32(4) + "moov" + QByteArray(16, 0),                                       // size below its header
        be32(0x7FFFFFFF) + "moov" + QByteArray(16, 0),                              // beyond the file
        box("moov", box("mvhd", QByteArray(10, 1))),                                // short header
        QByteArray(15, 0),
    };
    for (const QByteArray& bytes : hostile) {
        const MvhdInfo none = mp4InfoFromBytes(bytes);
        // Only the first 40 bytes are printed, which is enough to tell the cases apart.
        EXPECT_EQ(none.durationMs, 0) << bytes.left(40).toHex().toStdString();
        EXPECT_EQ(none.createdMs, 0) << bytes.left(40).toHex().toStdString();
    }
}

TEST(CaptureTimeTest, VideoHeaderAgainstItsName)
{
    QTemporaryDir dir;
    // Writes a small movie and returns the time chosen for it. A createdUtc of 0 is written as a
    // raw 0, meaning no creation time; through macSeconds it would become 1970, a real date. The
    // timescale is 1, so the seconds argument is the duration itself.
    const auto videoTaken = [&](const QString& name, qint64 createdUtc, quint32 seconds, qint64* duration = nullptr) {
        const QString file = dir.filePath(name);
        EXPECT_TRUE(writeFileBytes(file, box("ftyp", "qt  ") + box("moov", box("mvhd", mvhdV0(createdUtc ? macSeconds(createdUtc) : 0, 1, seconds)))));
        PhotoIndexEntry entry;
        entry.path = QStringLiteral("/backup/u/d/") + name;
        // The false marks the entry as a video; ImageSourcesInOrder passes true to the same
        // function.
        readVideoMetadata(entry, file, false, CaptureMap());
        // The flag must be set even if no time was found.
        EXPECT_TRUE(entry.metadataRead);
        if (duration)
            *duration = entry.durationMs;
        return entry.takenMs;
    };
    // Recorded at 12:00 local (04:00Z); the phone wrote 12:00 into the header as if it were UTC.
    EXPECT_EQ(videoTaken(QStringLiteral("VID_20230415_120000.mp4"), utcMs(2023, 4, 15, 12, 0, 0), 10), utcMs(2023, 4, 15, 4, 0, 0));
    // A true UTC header wins.
    EXPECT_EQ(videoTaken(QStringLiteral("VID_20230415_120000.mov"), utcMs(2023, 4, 15, 4, 5, 0), 10), utcMs(2023, 4, 15, 4, 5, 0));
    // No creation time: the name date; no name date either: nothing.
    qint64 duration = 0;
    // The name supplies the time, while the duration still comes from the header: 7 units at 1 per
    // second are 7000 ms.
    EXPECT_EQ(videoTaken(QStringLiteral("VID_20230415_120000.mp4"), 0, 7, &duration), utcMs(2023, 4, 15, 4, 0, 0));
    EXPECT_EQ(duration, 7000);
    EXPECT_EQ(videoTaken(QStringLiteral("clip.mp4"), 0, 7), 0);
    // A user-set time fills in when nothing else is plausible.
    PhotoIndexEntry entry;
    // The doubled slash is deliberate: the map's key has a single one, so the path must be
    // normalised before the lookup.
    entry.path = QStringLiteral("/backup/u/d//clip.mkv");
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("clip.mkv")), "not a movie"));
    // The file is no movie and its name has no date, which leaves the user's time as the one
    // source.
    readVideoMetadata(entry, dir.filePath(QStringLiteral("clip.mkv")), false,
                      CaptureMap{{QStringLiteral("/backup/u/d/clip.mkv"), utcMs(2022, 1, 1, 0, 0, 0)}});
    EXPECT_EQ(entry.takenMs, utcMs(2022, 1, 1, 0, 0, 0));
}

TEST(CaptureTimeTest, ImageSourcesInOrder)
{
    QTemporaryDir dir;
    const QString named = dir.filePath(QStringLiteral("IMG_20230415_123456.jpg"));
    ASSERT_TRUE(writeFileBytes(named, jpegWithExif(exifBlockWithOriginal("2020:01:01 00:00:00"))));
    const QString plain = dir.filePath(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(writeFileBytes(plain, jpegWithExif(exifBlockWithOriginal("2020:01:01 00:00:00", "+00:00"))));
    // Each source has its own year, so the result shows which one was used: 2023 for the name,
    // 2021 for the user's time and 2020 for Exif.
    const CaptureMap userSet{{QStringLiteral("/backup/u/d/IMG_20230415_123456.jpg"), utcMs(2021, 6, 6, 6, 6, 6)},
                             {QStringLiteral("/backup/u/d/photo.jpg"), utcMs(2021, 6, 6, 6, 6, 6)}};
    // Takes the map as a parameter so that the same file can be read with and without a time set
    // by the user.
    const auto taken = [](const QString& file, const CaptureMap& captures) {
        PhotoIndexEntry entry;
        entry.path = QStringLiteral("/backup/u/d/") + QFileInfo(file).fileName();
        readVideoMetadata(entry, file, true, captures);
        return entry.takenMs;
    };
    // Name date, then user-set time, then the embedded time.
    EXPECT_EQ(taken(named, userSet), localMs(2023, 4, 15, 12, 34, 56));
    // "photo.jpg" has no date in its name, so the user's time comes next and hides the Exif date.
    EXPECT_EQ(taken(plain, userSet), utcMs(2021, 6, 6, 6, 6, 6));
    EXPECT_EQ(taken(plain, CaptureMap()), utcMs(2020, 1, 1, 0, 0, 0));
    // An unreadable or missing file gives 0.
    EXPECT_EQ(imageTakenMs(dir.filePath(QStringLiteral("missing.jpg"))), 0);
    EXPECT_EQ(imageTakenMs(dir.filePath(QStringLiteral("photo.gif"))), 0);
}

// Files written by the tools cameras and editors use.
TEST(CaptureTimeTest, FilesFromRealTools)
{
    QTemporaryDir dir;
    const QString jpeg = dir.filePath(QStringLiteral("exiftool.jpg"));
    ASSERT_TRUE(writeFileBytes(jpeg, plainJpeg(320, 240)));
    // Must come before the heif-enc step further down, which converts this file and relies on its
    // Exif dates.
    ASSERT_TRUE(exiftoolWrite(jpeg, {QStringLiteral("-DateTimeOriginal=2023:04:15 12:34:56"),
                                     QStringLiteral("-OffsetTimeOriginal=+08:00")}));
    EXPECT_EQ(imageTakenMs(jpeg), utcMs(2023, 4, 15, 4, 34, 56));

    const QString tiff = dir.filePath(QStringLiteral("scan.tif"));
    // Qt writes TIFF through an image format plugin, so this fails where the plugin is missing.
    ASSERT_TRUE(QImage(32, 32, QImage::Format_RGB32).save(tiff, "TIFF"));
    ASSERT_TRUE(exiftoolWrite(tiff, {QStringLiteral("-DateTimeOriginal=2022:11:30 08:00:00")}));
    // No offset tag was written, so the date is read as local time.
    EXPECT_EQ(imageTakenMs(tiff), localMs(2022, 11, 30, 8, 0, 0));
    const QString dng = dir.filePath(QStringLiteral("raw.dng"));
    // DNG is built on TIFF, so a renamed copy is enough to check that the extension leads to the
    // same reader.
    ASSERT_TRUE(QFile::copy(tiff, dng));
    EXPECT_EQ(imageTakenMs(dng), localMs(2022, 11, 30, 8, 0, 0));

    const QString png = dir.filePath(QStringLiteral("edited.png"));
    ASSERT_TRUE(writeFileBytes(png, plainPng()));
    ASSERT_TRUE(exiftoolWrite(png, {QStringLiteral("-XMP-xmp:CreateDate=2021-07-08T09:10:11Z")}));
    // The Z in the XMP date fixes the zone, so the expected value is UTC and not local time.
    EXPECT_EQ(imageTakenMs(png), utcMs(2021, 7, 8, 9, 10, 11));

    const QString heic = dir.filePath(QStringLiteral("phone.heic"));
    ASSERT_TRUE(runTool(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("50"), jpeg, QStringLiteral("-o"), heic}));
    // The same moment as in the JPEG, so the Exif data must have survived the conversion and be
    // found inside the HEIF container.
    EXPECT_EQ(imageTakenMs(heic), utcMs(2023, 4, 15, 4, 34, 56));
    // Random bytes behind a HEIF brand.
    const QString fake = dir.filePath(QStringLiteral("fake.heic"));
    // The first box is well formed, so the file passes as HEIF and the reader has to cope with the
    // junk behind it.
    ASSERT_TRUE(writeFileBytes(fake, box("ftyp", "heic\0\0\0\0mif1heic") + QByteArray(4000, '\x5a')));
    EXPECT_EQ(imageTakenMs(fake), 0);
    // An empty file has no first box at all and must give 0 as well.
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("empty.heic")), QByteArray()));
    EXPECT_EQ(imageTakenMs(dir.filePath(QStringLiteral("empty.heic"))), 0);

    const QString mp4 = dir.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(ffmpegVideo(mp4, QStringLiteral("2023-04-15T04:05:06.000000Z"), 2.0));
    const MvhdInfo info = readMp4Info(mp4);
    EXPECT_EQ(info.createdMs, utcMs(2023, 4, 15, 4, 5, 6));
    // The tolerance is there because an encoder can only end a clip on a whole frame, so the
    // length may miss 2 seconds slightly.
    EXPECT_NEAR(double(info.durationMs), 2000.0, 100.0);
    const QString mov = dir.filePath(QStringLiteral("clip.mov"));
    ASSERT_TRUE(ffmpegVideo(mov, QStringLiteral("2020-02-02T02:02:02Z")));
    // QuickTime files use the same box layout, so the MP4 reader must handle them too.
    EXPECT_EQ(readMp4Info(mov).createdMs, utcMs(2020, 2, 2, 2, 2, 2));
}

} // namespace
