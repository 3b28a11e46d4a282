// HEIC and DNG decoding in process and through the --still-worker child, and the gate that
// lets two decodes run at once.
#include "server/media/still_decode.h"
#include "server/storage/decode_budget.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QtEndian>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "still_fixtures.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;
using namespace stilltest;

namespace {
// Checks still-photo decoding from three sides: decodeStill and decodeHeic called in this process,
// the service binary started directly with --still-worker, and decodeStill handing the file to a
// worker program that the test chooses. Inputs are made for each test in the fixture's own
// directory, and a result is judged by its size, the error word, the log, the exit code or the
// worker's peak memory. The route is picked by environment variables and
// setStillWorkerProgramForTests, which belong to the process and not to the fixture, so tests set
// them before decoding and clear the worker program at their end.
const QString kService = QStringLiteral(KOVA_BIN_DIR "/kova-service");

// Decodes in this process for the life of the object.
struct InProcess {
    // The destructor unsets the variable and does not put back an earlier value, so the tests that
    // want a worker also unset it themselves before they decode.
    InProcess() { qputenv("LUMO_STILL_INPROCESS", "0"); }
    ~InProcess() { qunsetenv("LUMO_STILL_INPROCESS"); }
};

// False when the tool cannot be started, runs longer than 60 seconds or exits with a nonzero code.
// The callers assert on it, so a missing encoder fails the test and does not skip it.
bool runHeifEnc(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("heif-enc"), args);
    return process.waitForFinished(60000) && process.exitCode() == 0;
}
} // namespace

// The fixture is built anew for each test, so pictures, scripts and logs of the same name in two
// tests do not meet.
class StillDecodeTest : public ::testing::Test {
protected:
    // Only joins the path: neither the file nor its directory has to exist yet.
    QString file(const QString& name) const { return dir_ + QLatin1Char('/') + name; }
    QString png(const QString& name, int width, int height)
    {
        // The directory is made first because QImage::save does not create it. The check is an
        // EXPECT because a gtest ASSERT returns without a value, which a function returning
        // QString cannot do.
        const QString path = file(name);
        QDir().mkpath(dir_);
        EXPECT_TRUE(testPicture(width, height).save(path));
        return path;
    }

    // A worker run under GNU time, which appends its peak resident size, as the kernel counted
    // it, to `peaks`.
    QString measuredWorker(const QString& peaks)
    {
        const QString worker = file(QStringLiteral("measured-worker.sh"));
        // Both paths are filled in by one arg call, so a percent sign inside the first is not
        // taken for a placeholder. The worker's arguments pass through "$@" unchanged, and GNU
        // time ends with the worker's own exit code, so the caller sees the same results as
        // without the measuring.
        writeText(worker, QStringLiteral("#!/bin/bash\nexec /usr/bin/time -a -o '%1' -f 'peak %M' '%2' \"$@\"\n")
                              .arg(peaks, kService)
                              .toUtf8());
        // Without the owner's execute bit QProcess could not start the script.
        QFile::setPermissions(worker, QFile::permissions(worker) | QFileDevice::ExeOwner);
        return worker;
    }
    // The peaks in bytes, in the order the workers ended.
    static QList<qint64> peaksIn(const QString& peaks)
    {
        QList<qint64> found;
        // Other lines are passed over, since GNU time also notes a nonzero exit of its command in
        // the same file. %M is in KiB: "peak 2048" becomes 2048 * 1024 = 2097152 bytes.
        for (const QByteArray& line : readAll(peaks).split('\n'))
            if (line.startsWith("peak "))
                found << line.mid(5).toLongLong() * 1024;
        return found;
    }

    TempDataDir data_;
    // Has to stay below data_: members are initialised in the order they are declared, and this
    // one reads data_'s root.
    QString dir_ = data_.root() + QStringLiteral("/stills");
};

// The suffix is matched without regard to case and is taken from the end of the path, so in the
// last line the ".heic" of the directory does not count, only the ".jpg" after it.
TEST_F(StillDecodeTest, NamesBySuffix)
{
    EXPECT_TRUE(isHeicFile(QStringLiteral("/a/IMG.HEIC")));
    EXPECT_TRUE(isHeicFile(QStringLiteral("/a/b.heif")));
    EXPECT_TRUE(isDngFile(QStringLiteral("x.DnG")));
    EXPECT_TRUE(isDngFile(QStringLiteral("dng")) ) << "without a dot the whole path is the suffix";
    EXPECT_FALSE(isHeicFile(QStringLiteral("/a.heic/b.jpg")));
}

TEST_F(StillDecodeTest, HeicFromHeifEncWithAndWithoutItsThumbnail)
{
    InProcess inProcess;
    const QString source = png(QStringLiteral("p.png"), 640, 480);
    ASSERT_TRUE(runHeifEnc({QStringLiteral("-q"), QStringLiteral("50"), source, QStringLiteral("-o"), file(QStringLiteral("plain.heic"))}));
    // The option -t 320 bounds the thumbnail's longer side, so the 640 x 480 source gets one of
    // 320 x 240 beside the primary picture.
    ASSERT_TRUE(runHeifEnc({QStringLiteral("-q"), QStringLiteral("50"), QStringLiteral("-t"), QStringLiteral("320"), source,
                            QStringLiteral("-o"), file(QStringLiteral("thumb.heic"))}));
    // The width tells which picture was decoded: 640 is the primary one, 320 the thumbnail. Edge 0
    // asks for the primary picture even when a thumbnail exists. For edge 200 the thumbnail is
    // large enough and comes back 320 wide, not scaled down; for edge 400 it falls short, so the
    // primary picture is read.
    const struct {
        const char* name;
        int edge;
        int width;
    } cases[] = {{"plain.heic", 320, 640}, {"plain.heic", 0, 640}, {"thumb.heic", 0, 640}, {"thumb.heic", 320, 320},
                 {"thumb.heic", 200, 320}, {"thumb.heic", 400, 640}};
    for (const auto& c : cases) {
        QString error;
        const QImage image = decodeStill(file(QLatin1String(c.name)), c.edge, &error);
        EXPECT_EQ(image.width(), c.width) << c.name << " edge " << c.edge;
        EXPECT_TRUE(error.isEmpty());
    }
}

TEST_F(StillDecodeTest, HeicThumbnailChoice)
{
    InProcess inProcess;
    // With a 640 x 480 picture the bounding sizes give thumbnails of 160 x 120 and 512 x 384. For
    // edge 320 the first falls short and the second reaches it; for edge 100 both reach it and the
    // smaller one wins.
    ASSERT_TRUE(makeHeic(file(QStringLiteral("two.heic")), 640, 480, {160, 512}));
    ASSERT_TRUE(makeHeic(file(QStringLiteral("small.heic")), 640, 480, {160, 240}));
    EXPECT_EQ(decodeHeic(file(QStringLiteral("two.heic")), 320).width(), 512) << "the smallest that reaches the edge";
    EXPECT_EQ(decodeHeic(file(QStringLiteral("two.heic")), 100).width(), 160);
    EXPECT_EQ(decodeHeic(file(QStringLiteral("small.heic")), 320).width(), 640) << "none reaches: the primary image";
}

TEST_F(StillDecodeTest, BadHeicInputFailsWithTheWordAndALogLine)
{
    InProcess inProcess;
    LogCapture log;
    QDir().mkpath(dir_);
    writeText(file(QStringLiteral("empty.heic")), QByteArray());
    writeText(file(QStringLiteral("text.heic")), "this is not a photo");
    const QString source = png(QStringLiteral("p.png"), 64, 64);
    ASSERT_TRUE(runHeifEnc({source, QStringLiteral("-o"), file(QStringLiteral("good.heic"))}));
    // The cut keeps the first 200 bytes of a real HEIC, so the file starts like a photo and then
    // breaks off. Where the reading stops is not pinned, which is why the expected log text for it
    // is just the common beginning.
    writeText(file(QStringLiteral("cut.heic")), readAll(file(QStringLiteral("good.heic"))).left(200));
    {
        QFile big(file(QStringLiteral("big.heic")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // 67108865 is 64 MiB and one byte. Resizing an empty file sets the length without writing
        // any data, and the log line must state that length.
        ASSERT_TRUE(big.resize(67108865));
    }
    // A null line means that no log text is asked for: a missing file must still fail with the
    // error word.
    const struct {
        const char* name;
        const char* line;
    } cases[] = {{"empty.heic", "HEIC rejected, size 0: "},
                 {"text.heic", "HEIC read failed: "},
                 {"cut.heic", "HEIC "},
                 {"big.heic", "HEIC rejected, size 67108865: "},
                 {"missing.heic", nullptr}};
    for (const auto& c : cases) {
        QString error;
        EXPECT_TRUE(decodeStill(file(QLatin1String(c.name)), 320, &error).isNull()) << c.name;
        EXPECT_EQ(error, QStringLiteral("decode_failed")) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] ") + QLatin1String(c.line))) << c.name;
        }
    }
    // Read as HEIF only when its file type says HEVC-coded HEIF: another major brand passes
    // with "heic" among the compatible ones, an AVIF's brands do not.
    const QByteArray good = readAll(file(QStringLiteral("good.heic")));
    // An ISO media file begins with a four-byte box size, the box type "ftyp" and then the major
    // brand. The edits below write at fixed offsets, so this layout is checked before they rely on
    // it.
    ASSERT_EQ(good.mid(4, 8), QByteArray("ftypheic"));
    QByteArray miaf = good;
    // Only the major brand at offset 8 changes, four bytes for four, so the box size and every
    // later offset stay valid and "heic" is still found among the compatible brands.
    miaf.replace(8, 4, "miaf");
    writeText(file(QStringLiteral("miaf.heic")), miaf);
    EXPECT_EQ(decodeStill(file(QStringLiteral("miaf.heic")), 0).size(), QSize(64, 64));
    QByteArray avif = good;
    // The first four bytes hold the length of the file type box, in big-endian order, which bounds
    // the loop to the brands.
    const int boxEnd = qFromBigEndian<quint32>(good.constData());
    // Steps through the box in four-byte fields and leaves out offset 12, the minor version, which
    // is no brand. In a box of 24 bytes the fields at 8, 16 and 20 become "avif", so no HEIC brand
    // is left while the picture data is still HEVC.
    for (int at = 8; at + 4 <= boxEnd; at += 4) {
        if (at != 12)
            avif.replace(at, 4, "avif");
    }
    writeText(file(QStringLiteral("avif.heic")), avif);
    QString refused;
    EXPECT_TRUE(decodeStill(file(QStringLiteral("avif.heic")), 0, &refused).isNull());
    EXPECT_EQ(refused, QStringLiteral("decode_failed"));
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("HEIC read failed: %1 (not a HEIF picture)").arg(file(QStringLiteral("avif.heic")))));
    // Brands are only claims: an AV1-coded picture whose file type says HEIC or plain HEIF is
    // no HEIC all the same, and no AV1 decoder runs on it.
    ASSERT_TRUE(runHeifEnc({QStringLiteral("-A"), source, QStringLiteral("-o"), file(QStringLiteral("av1.avif"))}));
    const QByteArray av1 = readAll(file(QStringLiteral("av1.avif")));
    ASSERT_EQ(av1.mid(4, 8), QByteArray("ftypavif"));
    // Each round edits a fresh copy of the AV1 file, so one brand leaves no trace in the next. The
    // major brand is replaced and the coded picture stays AV1.
    for (const char* brand : {"heic", "mif1"}) {
        const QString claimed = file(QStringLiteral("av1-%1.heic").arg(QLatin1String(brand)));
        writeText(claimed, QByteArray(av1).replace(8, 4, brand));
        QString error;
        EXPECT_TRUE(decodeStill(claimed, 0, &error).isNull()) << brand;
        EXPECT_EQ(error, QStringLiteral("decode_failed")) << brand;
        EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("HEIC read failed: %1 (not a HEIF picture)").arg(claimed))) << brand;
    }

    // The error word is written only where none stands yet, so a caller can hand the same string
    // through several steps and keep the first reason.
    QString kept = QStringLiteral("earlier");
    decodeStill(file(QStringLiteral("text.heic")), 0, &kept);
    EXPECT_EQ(kept, QStringLiteral("earlier")) << "a word already there stays";
    QString other;
    // This PNG is a readable picture, yet the in-process route refuses it, since neither of its
    // decoders takes that kind of file.
    EXPECT_TRUE(decodeStill(file(QStringLiteral("p.png")), 0, &other).isNull());
    EXPECT_EQ(other, QStringLiteral("decode_failed"));
}

TEST_F(StillDecodeTest, DngPreviewRawAndFailure)
{
    InProcess inProcess;
    LogCapture log;
    writeText(file(QStringLiteral("raw.dng")), makeDng(64, 48));
    writeText(file(QStringLiteral("preview.dng")), makeDng(64, 48, testPicture(160, 120)));
    // The claimed width of 13000 is stated in the tags while the data holds 64 x 48 samples. With
    // a preview the decoder can fall back on it; nothing.dng has the same raw and no preview, so
    // it has to fail.
    writeText(file(QStringLiteral("hugeraw.dng")), makeDng(64, 48, testPicture(160, 120), 13000));
    writeText(file(QStringLiteral("nothing.dng")), makeDng(64, 48, QImage(), 13000));
    writeText(file(QStringLiteral("empty.dng")), QByteArray());
    // The same raw without its DNG version is a camera's own TIFF raw, which LibRaw reads too:
    // under a DNG's name it is not read.
    QByteArray cameraRaw = makeDng(64, 48);
    // Looks for the directory entry as it lies in the file: tag 50706 is 0xC612, stored low byte
    // first as 12 C6, followed by type 1 as 01 00.
    const int versionTag = cameraRaw.indexOf(QByteArray("\x12\xC6\x01\x00", 4)); // 50706, BYTE
    ASSERT_GE(versionTag, 0);
    // The new tag is 0xC000, or 49152. It lies between the neighbours 33422 and 50707, so the
    // entries remain in ascending order and the file is still a well-formed TIFF. The length is
    // given because the first byte is zero and would end a C string.
    cameraRaw.replace(versionTag, 2, QByteArray("\x00\xC0", 2)); // a private tag, still in order
    writeText(file(QStringLiteral("camera.dng")), cameraRaw);

    const QImage raw = decodeStill(file(QStringLiteral("raw.dng")), 320);
    EXPECT_EQ(raw.size(), QSize(32, 24)) << "half-size raw decode";
    EXPECT_EQ(decodeStill(file(QStringLiteral("preview.dng")), 0).size(), QSize(160, 120)) << "edge 0: the preview";
    EXPECT_EQ(decodeStill(file(QStringLiteral("preview.dng")), 100).size(), QSize(160, 120));
    // The preview's longer side is 160, under the 320 asked for, so the raw is developed, although
    // its half size of 32 x 24 is smaller still. The choice compares the preview with the edge,
    // not with the raw.
    EXPECT_EQ(decodeStill(file(QStringLiteral("preview.dng")), 320).size(), QSize(32, 24)) << "too small: the raw";
    EXPECT_EQ(decodeStill(file(QStringLiteral("hugeraw.dng")), 320).size(), QSize(160, 120)) << "raw refused: the preview";
    for (const char* name : {"nothing.dng", "empty.dng", "camera.dng"}) {
        QString error;
        EXPECT_TRUE(decodeStill(file(QLatin1String(name)), 320, &error).isNull()) << name;
        EXPECT_EQ(error, QStringLiteral("decode_failed"));
        EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("DNG decode failed: ") + file(QLatin1String(name))));
    }
}

// Starts the service binary itself, without decodeStill in between, so the exit codes and the last
// line on standard error are checked as the parent process would meet them.
TEST_F(StillDecodeTest, WorkerExitCodes)
{
    const QString source = png(QStringLiteral("p.png"), 200, 100);
    ASSERT_TRUE(runHeifEnc({source, QStringLiteral("-o"), file(QStringLiteral("good.heic"))}));
    writeText(file(QStringLiteral("bad.heic")), "not a photo");
    const QString out = file(QStringLiteral("out.jpg"));
    const QString good = file(QStringLiteral("good.heic"));
    // Code 2 stands for bad arguments, 3 for a picture that does not decode and 4 for an output
    // that cannot be written. Options are accepted as two words or joined by "=", the edge may be
    // left out, the names are case-sensitive, and an option in last place without its value is an
    // argument error.
    const struct {
        QStringList args;
        int code;
        const char* lastLine;
    } cases[] = {
        {{QStringLiteral("--path"), good, QStringLiteral("--edge"), QStringLiteral("0"), QStringLiteral("--out"), out}, 0, nullptr},
        {{QStringLiteral("--path=") + good, QStringLiteral("--out=") + out}, 0, nullptr},
        {{QStringLiteral("--path"), good}, 2, "still_worker_args"},
        {{QStringLiteral("--PATH"), good, QStringLiteral("--out"), out}, 2, "still_worker_args"},
        {{QStringLiteral("--out"), out, QStringLiteral("--path")}, 2, "still_worker_args"},
        {{QStringLiteral("--path"), file(QStringLiteral("bad.heic")), QStringLiteral("--out"), out}, 3, "decode_failed"},
        {{QStringLiteral("--path"), source, QStringLiteral("--out"), out}, 3, "decode_failed"},
        {{QStringLiteral("--path"), good, QStringLiteral("--out"), dir_ + QStringLiteral("/no/such/dir/o.jpg")}, 4, nullptr},
    };
    for (const auto& c : cases) {
        // The cases share one output path. Without the removal, a picture left by an earlier case
        // could pass for the result of a run that wrote nothing.
        QFile::remove(out);
        QProcess worker;
        worker.start(kService, QStringList{QStringLiteral("--still-worker")} + c.args);
        ASSERT_TRUE(worker.waitForFinished(30000));
        const QString label = c.args.join(QLatin1Char(' '));
        EXPECT_EQ(worker.exitCode(), c.code) << label.toStdString();
        // Empty parts are dropped because the text ends in a newline, which would otherwise make
        // the last element empty. Only the last line is compared, so other output may come before
        // it.
        const QStringList err = QString::fromLocal8Bit(worker.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (c.lastLine) {
            ASSERT_FALSE(err.isEmpty()) << label.toStdString();
            EXPECT_EQ(err.last(), QLatin1String(c.lastLine)) << label.toStdString();
        }
        if (c.code == 0) {
            const QImage written(out, "JPEG");
            EXPECT_EQ(written.size(), QSize(200, 100));
        }
    }
}

// A 6000 x 6000 photo asked for a 160-pixel thumbnail: the worker writes 160 pixels, so the
// parent never reads the whole picture back.
TEST_F(StillDecodeTest, TheWorkerWritesAtTheAskedEdge)
{
    // One byte per pixel keeps the source at 36 MB, where an RGB image of this size would take 108
    // MB.
    QImage gray(6000, 6000, QImage::Format_Grayscale8);
    gray.fill(90);
    QDir().mkpath(dir_);
    ASSERT_TRUE(gray.save(file(QStringLiteral("big.png"))));
    const QString heic = file(QStringLiteral("big.heic"));
    ASSERT_TRUE(runHeifEnc({QStringLiteral("-q"), QStringLiteral("10"), QStringLiteral("-p"), QStringLiteral("preset=ultrafast"),
                            file(QStringLiteral("big.png")), QStringLiteral("-o"), heic}));
    const QString out = file(QStringLiteral("out.jpg"));
    // The picture is square, so both sides equal the edge. Two edges are tried to show that the
    // worker follows its argument and does not write one fixed size.
    for (int edge : {160, 1024}) {
        QProcess worker;
        worker.start(kService, {QStringLiteral("--still-worker"), QStringLiteral("--path"), heic, QStringLiteral("--edge"),
                                QString::number(edge), QStringLiteral("--out"), out});
        ASSERT_TRUE(worker.waitForFinished(60000));
        ASSERT_EQ(worker.exitCode(), 0) << worker.readAllStandardError().constData();
        EXPECT_EQ(QImage(out, "JPEG").size(), QSize(edge, edge)) << edge;
    }

    // From here the same file goes through decodeStill. Both variables steer its route, so they
    // are unset in case the surroundings had set them.
    qunsetenv("LUMO_STILL_WORKER");
    qunsetenv("LUMO_STILL_INPROCESS");
    setStillWorkerProgramForTests(kService);
    EXPECT_EQ(decodeStill(heic, 160).size(), QSize(160, 160));
    setStillWorkerProgramForTests(QString());
}

TEST_F(StillDecodeTest, WorkerPathDecodesAndReportsItsFailures)
{
    qunsetenv("LUMO_STILL_WORKER");
    qunsetenv("LUMO_STILL_INPROCESS");
    setStillWorkerProgramForTests(kService);
    LogCapture log;
    const QString source = png(QStringLiteral("p.png"), 120, 80);
    ASSERT_TRUE(runHeifEnc({source, QStringLiteral("-o"), file(QStringLiteral("good.heic"))}));
    writeText(file(QStringLiteral("raw.dng")), makeDng(64, 48));
    EXPECT_EQ(decodeStill(file(QStringLiteral("good.heic")), 0).size(), QSize(120, 80));
    EXPECT_EQ(decodeStill(file(QStringLiteral("raw.dng")), 0).size(), QSize(32, 24));

    QString error;
    // A PNG is not turned away by its name on this route: the worker is started, fails with exit
    // code 3, and the parent's log line joins that code, the path and the word from the worker's
    // standard error.
    EXPECT_TRUE(decodeStill(source, 0, &error).isNull()) << "another suffix still goes to a worker";
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] HEIC/DNG worker exit 3: ") + source + QStringLiteral(" decode_failed")));
    setStillWorkerProgramForTests(QString());
}

// A DNG's worker is charged the whole decode budget: a raw that LibRaw would develop past it is
// refused, the same raw behind a preview is drawn from the preview (also a full-size one of
// 24 MP), and a raw that fits is developed; no worker's peak passes the charge.
TEST_F(StillDecodeTest, ADngWorkerHoldsNoMoreThanItIsCharged)
{
    // The script appends to this file, and each case removes it after reading, so a list of
    // exactly one peak shows that one worker ran for one decode and that none was started a second
    // time.
    const QString peaks = file(QStringLiteral("peaks"));
    const QString worker = measuredWorker(peaks);
    const auto workerPeaks = [&peaks] { return peaksIn(peaks); };
    qunsetenv("LUMO_STILL_WORKER");
    qunsetenv("LUMO_STILL_INPROCESS");
    setStillWorkerProgramForTests(worker);
    // 72 MP, the most a DNG may have: a half-size development holds the raw, the four-channel
    // image and the picture made of it at once.
    ASSERT_TRUE(writeDngWithBlankRaw(file(QStringLiteral("large.dng")), 9800, 7346));
    // The 9800 x 7346 raw takes 143981600 bytes at two bytes a sample, and its half-size image of
    // 4900 x 3673 with four 16-bit channels takes as many again. The preview of 1024 x 768 is
    // larger than the edge of 320, so it can be used without touching the raw.
    ASSERT_TRUE(writeDngWithBlankRaw(file(QStringLiteral("large-preview.dng")), 9800, 7346, testPicture(1024, 768)));
    QImage fullSize(6000, 4000, QImage::Format_RGB32);
    fullSize.fill(QColor(90, 120, 150));
    ASSERT_TRUE(writeDngWithBlankRaw(file(QStringLiteral("full-preview.dng")), 6000, 4000, fullSize));
    ASSERT_TRUE(writeDngWithBlankRaw(file(QStringLiteral("48mp.dng")), 8000, 6000));
    writeText(file(QStringLiteral("small.dng")), makeDng(64, 48));
    // The sizes follow from fitting the longer side to 320: 1024 x 768 gives 320 x 240, 6000 x
    // 4000 gives 320 x 213, and the 48 MP raw, developed at 4000 x 3000, gives 320 x 240. The
    // small raw comes out at 32 x 24 and is not enlarged.
    const struct {
        const char* name;
        QSize size; // 0 x 0: refused
    } cases[] = {{"large.dng", QSize(0, 0)},
                 {"large-preview.dng", QSize(320, 240)},
                 {"full-preview.dng", QSize(320, 213)},
                 {"48mp.dng", QSize(320, 240)},
                 {"small.dng", QSize(32, 24)}};
    for (const auto& c : cases) {
        QString error;
        const QImage image = decodeStill(file(QLatin1String(c.name)), 320, &error);
        EXPECT_EQ(image.size(), c.size) << c.name;
        // The error word and the picture exclude each other: a drawn picture must leave the string
        // empty.
        EXPECT_EQ(error, image.isNull() ? QStringLiteral("decode_failed") : QString()) << c.name;
        const QList<qint64> peak = workerPeaks();
        ASSERT_EQ(peak.size(), 1) << c.name;
        // Checked for the refused file too, since a worker that gives up may not pass the budget
        // on its way there.
        EXPECT_LE(peak.first(), DecodeMemoryShare::kBudgetBytes) << c.name;
        QFile::remove(peaks);
    }
    setStillWorkerProgramForTests(QString());
}

// The HEIC worker is charged what its data limit lets it hold beside its program, and the
// kernel holds it to that limit: each kind of large HEIC (24 MP at 8 bits, with alpha, at 10
// bits; 48 MP) is either drawn by a worker whose peak stays within its charge, or refused.
TEST_F(StillDecodeTest, AHeicWorkerHoldsNoMoreThanItIsCharged)
{
    // The kinds differ in how much the decoded planes take. At 4:2:0 a picture has one and a half
    // samples per pixel: 24 MP is 36 MB at 8 bits and 72 MB at 10 bits, which need two bytes each,
    // the alpha plane adds 24 MB, and 48 MP at 8 bits is 72 MB.
    const struct {
        const char* name;
        int width;
        int height;
        int bits;
        bool alpha;
    } kinds[] = {{"24mp.heic", 6000, 4000, 8, false},
                 {"24mp-alpha.heic", 6000, 4000, 8, true},
                 {"24mp-10bit.heic", 6000, 4000, 10, false},
                 {"48mp.heic", 8000, 6000, 8, false}};
    for (const auto& kind : kinds)
        ASSERT_TRUE(makeFlatHeic(file(QLatin1String(kind.name)), kind.width, kind.height, kind.bits, kind.alpha))
            << kind.name;
    const QString peaks = file(QStringLiteral("peaks"));
    const QString budgetLog = file(QStringLiteral("budget.log"));
    // Has to be set before the decode, since the worker inherits the environment of this process
    // at its start.
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(budgetLog));
    qunsetenv("LUMO_STILL_WORKER");
    qunsetenv("LUMO_STILL_INPROCESS");
    setStillWorkerProgramForTests(measuredWorker(peaks));
    int drawn = 0;
    for (const auto& kind : kinds) {
        QString error;
        const QImage image = decodeStill(file(QLatin1String(kind.name)), 320, &error);
        const QList<qint64> peak = peaksIn(peaks);
        ASSERT_EQ(peak.size(), 1) << kind.name;
        // The budget's account, "take - <charge> <in use>", first the service's (the worker
        // writes its own after it).
        QList<QByteArray> take;
        // Keeps the first "take" line and ignores the later ones, so the charge read here is the
        // parent's and not the worker's own entry.
        for (const QByteArray& line : readAll(budgetLog).split('\n'))
            if (take.isEmpty() && line.startsWith("take "))
                take = line.split(' ');
        // A line such as "take - 1000 1000" splits into four parts, with the charge at index 2.
        ASSERT_EQ(take.size(), 4) << kind.name;
        const qint64 charge = take.at(2).toLongLong();
        EXPECT_LE(charge, DecodeMemoryShare::kBudgetBytes) << kind.name;
        if (image.isNull()) {
            EXPECT_EQ(error, QStringLiteral("decode_failed")) << kind.name;
        } else {
            ++drawn;
            // The height is worked out in whole numbers: 320 * 4000 / 6000 is 213 and 320 * 6000 /
            // 8000 is 240.
            EXPECT_EQ(image.size(), QSize(320, 320 * kind.height / kind.width)) << kind.name;
        }
        EXPECT_LE(peak.first(), charge) << kind.name << (image.isNull() ? " refused" : " drawn");
        // Both files are appended to, so they are removed to let the next kind find only its own
        // peak and its own charge.
        QFile::remove(peaks);
        QFile::remove(budgetLog);
    }
    EXPECT_GE(drawn, 2) << "a 24 MP picture at 8 bits, also with alpha, is drawn";
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
    setStillWorkerProgramForTests(QString());
}

TEST_F(StillDecodeTest, AWorkerJpegOverTheLimitIsRefused)
{
    // A stand-in worker that writes 32 MiB and one byte of JPEG-looking data.
    const QString worker = file(QStringLiteral("big-worker.sh"));
    // The loop walks the arguments until it finds --out and takes the word after it. The output is
    // the two bytes FF D8, which open a JPEG, and 33554431 zero bytes: 33554433 in all, one above
    // 32 MiB.
    writeText(worker, "#!/bin/bash\nwhile [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=\"$2\"; shift; done\n"
                      "{ printf '\\xff\\xd8'; head -c 33554431 /dev/zero; } > \"$out\"\n");
    QFile::setPermissions(worker, QFile::permissions(worker) | QFileDevice::ExeOwner);
    setStillWorkerProgramForTests(worker);
    QString error;
    // The photo named here is not created, because the script does not read it. The refusal can
    // only come from what the parent does with the worker's output.
    EXPECT_TRUE(decodeStillInWorker(file(QStringLiteral("x.heic")), 0, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
    setStillWorkerProgramForTests(QString());
}

// Two slots, shared out by member: a member alone takes both; another member asking meanwhile
// gets the next slot given back, before her others; and the two members then hold one each.
TEST_F(StillDecodeTest, AtMostTwoDecodesRunAtOnceSharedOutByMember)
{
    // A stand-in worker that records its picture and waits until the test removes its gate.
    const QString starts = file(QStringLiteral("starts"));
    const QString worker = file(QStringLiteral("slow-worker.sh"));
    // The script takes the picture's path from its third argument, after --still-worker and
    // --path, so it depends on that order. It writes the path before it waits, which lets the test
    // see a start while the slot is still held, and it ends with code 3, so the decodes return a
    // null image.
    writeText(worker, QStringLiteral("#!/bin/bash\necho \"$3\" >> '%1'\nwhile [ -f \"$3.gate\" ]; do sleep 0.05; done\nexit 3\n")
                          .arg(starts)
                          .toUtf8());
    QFile::setPermissions(worker, QFile::permissions(worker) | QFileDevice::ExeOwner);
    setStillWorkerProgramForTests(worker);
    QList<QFuture<bool>> calls;
    // The gate file is written before the call is handed over, or a quick worker would find no
    // gate and end at once. Name and member are captured by value because the call runs on another
    // thread after this lambda has returned.
    const auto ask = [&](const QString& name, const QString& member) {
        writeText(file(name) + QStringLiteral(".gate"), "closed");
        calls << QtConcurrent::run(
            [this, name, member] { return decodeStillInWorker(file(name), 0, nullptr, member).isNull(); });
    };
    // Each start is one line ending in a newline, so the split gives one part more than there are
    // starts: two lines make three parts.
    const auto started = [&] { return readAll(starts).split('\n').size() - 1; };
    const auto open = [&](const QString& name) { QFile::remove(file(name) + QStringLiteral(".gate")); };
    for (int i = 0; i < 4; ++i)
        ask(QStringLiteral("alice-%1.heic").arg(i), QStringLiteral("alice"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started() == 2; }, 30000)) << "alice alone takes both slots";
    EXPECT_EQ(readAll(starts).count("alice-"), 2);
    ask(QStringLiteral("bob.heic"), QStringLiteral("bob"));
    // Gives bob's call time to join the queue, and a third worker, if one were let through, time
    // to show in the file.
    QTest::qWait(300);
    EXPECT_EQ(started(), 2) << "both slots are taken";
    EXPECT_EQ(activeStillDecodesForTests(), 2);
    // The callers ran in any order: the pictures that hold the slots are those that started.
    const auto startedName = [&](int line) { return QFileInfo(QString::fromUtf8(readAll(starts).split('\n').at(line))).fileName(); };
    // Ending one of alice's decodes frees one slot while two of her calls and bob's one are
    // waiting. The next start must be his, although hers were asked for earlier.
    open(startedName(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started() == 3; }, 30000));
    EXPECT_EQ(startedName(2), QStringLiteral("bob.heic")) << "bob's turn before alice's third";
    // Now alice's second decode ends while bob still holds his slot, so one of her waiting
    // pictures starts and each member has one.
    open(startedName(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started() == 4; }, 30000));
    EXPECT_TRUE(startedName(3).startsWith(QLatin1String("alice-")));
    EXPECT_EQ(activeStillDecodesForTests(), 2);
    // Opens every gate, also those already gone, for which the removal merely returns false. The
    // last of alice's pictures then passes through without stopping.
    for (int i = 0; i < 4; ++i)
        open(QStringLiteral("alice-%1.heic").arg(i));
    open(QStringLiteral("bob.heic"));
    // Waiting for every result also keeps the fixture alive until the calls, which hold a pointer
    // to it, have returned.
    for (QFuture<bool>& call : calls)
        EXPECT_TRUE(call.result());
    EXPECT_EQ(started(), 5);
    EXPECT_EQ(activeStillDecodesForTests(), 0);
    setStillWorkerProgramForTests(QString());
}
