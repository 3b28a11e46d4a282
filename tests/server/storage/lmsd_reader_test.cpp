/*
 * Builds small binary delta streams in memory, applies them to files in a temporary folder with
 * applyLmsdDelta, and compares the returned error code, the bytes on disk and the leftover partial
 * files with what is expected. Most cases go through a fixture that owns the folder and the target
 * path and uses the target as its own base. Races are made repeatable with devices that act in the
 * middle of a read: one renames the target's folder, another blocks the reading thread at a chosen
 * byte until the test has changed the file underneath. The shared rule is that a failed delta
 * leaves the target's bytes alone and no partial file behind.
 */
#include "server/storage/lmsd_reader.h"
#include "pattern_bytes.h"
#include "support/lmsd_client.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <limits>
#include <ctime>
#include <sys/time.h>

using lmsdclient::LmsdWriter;

namespace {
// Added to any positive offset or length, this wraps a signed 64-bit sum, so it shows whether the
// reader's range checks survive hostile sizes.
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

// Runs the builder against a memory buffer and returns the bytes. The writer is still alive when
// the data is taken, so this relies on it passing each write straight to the buffer.
QByteArray stream(const std::function<void(LmsdWriter&)>& build)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    LmsdWriter writer(&buffer);
    build(writer);
    return buffer.data();
}

// GoogleTest makes a new fixture object for each test, so each starts with an empty folder of its
// own, which QTemporaryDir removes at the end. A test may point target_ elsewhere before it calls
// apply().
class LmsdReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
        // unusable path.
        ASSERT_TRUE(dir_.isValid());
        target_ = dir_.filePath(QStringLiteral("file.bin"));
    }

    // Replaces whatever the file held, since WriteOnly alone truncates. It returns void because
    // the ASSERT macros need that; a failure ends this helper and is recorded, but the calling
    // test goes on.
    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // A missing file and an empty one both give an empty array, so tests that must tell them apart
    // also check that the file exists.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Applies the stream with the target as its own base, as the sync service does.
    bool apply(const QByteArray& delta, QString* code, const QString& base = QString())
    {
        QBuffer device;
        device.setData(delta);
        device.open(QIODevice::ReadOnly);
        // Only a null base is replaced by the target. A base that is empty but not null is handed
        // to the reader as it is, which is how a test asks for no base.
        return applyLmsdDelta(target_, &device, base.isNull() ? target_ : base, code);
    }

    // Looks only at the top level of the temporary folder, hidden files included. A test whose
    // target lies in a subfolder has to list that folder itself.
    QStringList partialFiles() const
    {
        return QDir(dir_.path()).entryList({QStringLiteral("*.lumo-partial")}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir dir_;
    QString target_;
};

TEST_F(LmsdReaderTest, RebuildsFromLiteralAndCopyAndIgnoresWhatFollows)
{
    writeFile(target_, "ABCDEFGHIJ");
    QString code;
    // The literal's 4 bytes and the copy's 6 reach the declared 10, and the reader must stop
    // there: the raw text behind them would otherwise be taken for an operation.
    ASSERT_TRUE(apply(stream([](LmsdWriter& w) {
                          w.header(10);
                          w.literal("wxyz");
                          w.copy(0, 6);
                          w.raw("trailing garbage, never read");
                      }),
                      &code))
        << code.toStdString();
    EXPECT_EQ(readFile(target_), QByteArray("wxyzABCDEF"));
    EXPECT_TRUE(partialFiles().isEmpty());
}

// A declared size below 1 counts as already reached, so the old content is replaced by an empty
// file and the bytes after the header are left unread.
TEST_F(LmsdReaderTest, TargetSizeZeroOrNegativeGivesAnEmptyFileWithoutReadingOperations)
{
    for (const qint64 size : {qint64(0), qint64(-5)}) {
        writeFile(target_, "old content");
        QString code;
        ASSERT_TRUE(apply(stream([size](LmsdWriter& w) {
                              w.header(size);
                              w.op(7); // would be a bad op if it were read
                          }),
                          &code))
            << code.toStdString();
        // Checked apart from the size because QFileInfo also reports size 0 for a file that does
        // not exist.
        EXPECT_TRUE(QFileInfo::exists(target_));
        EXPECT_EQ(QFileInfo(target_).size(), 0);
    }
}

TEST_F(LmsdReaderTest, RebuildsInPlaceFromReorderedRangesLargerThanOneBuffer)
{
    // Pieces bigger than the 256 KiB buffer, at odd offsets, the base being the target itself.
    const QByteArray base = patternBytes(1 << 20);
    writeFile(target_, base);
    const QByteArray fresh = patternBytes(300000, 9);
    const qint64 tailStart = 700001;
    // The base has 1048576 bytes, so the parts are 348575 + 300000 + 500000 + 0 = 1148575. The
    // base's tail goes to the front of the result and its head is copied later, which only works
    // if the output does not overwrite the base while it is still being read.
    const QByteArray expected = base.mid(int(tailStart)) + fresh + base.left(500000) + base.mid(3, 0);
    QString code;
    ASSERT_TRUE(apply(stream([&](LmsdWriter& w) {
                          w.header(expected.size());
                          w.copy(tailStart, base.size() - tailStart);
                          w.literal(fresh);
                          w.literalHead(0);
                          w.literalHead(-3); // nothing follows a length below 1
                          w.copy(0, 500000);
                          w.copy(3, 0);
                      }),
                      &code))
        << code.toStdString();
    EXPECT_EQ(readFile(target_), expected);
    EXPECT_TRUE(partialFiles().isEmpty());
}

// Long unchanged runs are copied by several threads in pieces of 8 MiB while the stream is read
// on: runs on, across and just short of the piece edges, next to literals and short copies.
TEST_F(LmsdReaderTest, LongRunsCopiedAtOnceLandWhereTheStreamPutsThem)
{
    constexpr int kMiB = 1 << 20;
    constexpr int kPiece = 8 * kMiB;
    // This is 19 MiB + 777 bytes, so a copy of the whole base splits into two full pieces and a
    // rest of 3 MiB + 777.
    const QByteArray base = patternBytes(2 * kPiece + 3 * kMiB + 777, 21);
    // One operation of the stream to be built. The offset is ignored for a literal, whose bytes
    // are generated from a seed.
    struct Piece {
        bool literal;
        qint64 offset; // in the base, for a copy
        qint64 length; // or the literal's size
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    const qint64 size = base.size();
    // The lengths sit on the edges where the work is divided. In the straddling case the first
    // copy ends 64 KiB before 8 MiB and the literal fills exactly that gap, so the last copy
    // starts on a piece edge in both files. In the reversed case the last two copies share 5 bytes
    // of the base, from 2 MiB to 2 MiB + 5.
    const Case cases[] = {
        {"the whole base in one copy", {{false, 0, size}}},
        {"a copy exactly one piece long, then one a byte longer",
         {{false, 0, kPiece}, {false, 5, kPiece + 1}}},
        {"a copy a byte short of the copy threshold next to one on it",
         {{false, 1, kMiB - 1}, {false, 3, kMiB}, {true, 0, 10}}},
        {"literals between runs that straddle piece edges",
         {{false, 0, kPiece - 65536}, {true, 0, 65536}, {false, kPiece, kPiece + 3 * kMiB + 777}}},
        {"runs in reverse order, overlapping in the base",
         {{false, size - 3 * kMiB, 3 * kMiB}, {false, 2 * kMiB, kPiece + 1}, {false, 0, 2 * kMiB + 5}}},
        {"grows: the base twice over with a literal tail",
         {{false, 0, size}, {false, 0, size}, {true, 0, 12345}}},
        {"shrinks: the middle of the base only", {{false, kMiB + 1, kPiece + 2}}},
        {"a long literal between long copies",
         {{false, 0, 3 * kMiB}, {true, 0, 17 * kMiB + 3}, {false, 3 * kMiB, 2 * kMiB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target_, base);
        QByteArray expected;
        int seed = 40;
        const QByteArray delta = stream([&](LmsdWriter& w) {
            // The header comes first and needs the total length, so the pieces are walked twice:
            // first to make the literals and the expected result, then to write the operations.
            // The literals are kept so that both walks use the same bytes.
            std::vector<QByteArray> literals;
            for (const Piece& piece : c.pieces) {
                if (piece.literal)
                    literals.push_back(patternBytes(int(piece.length), ++seed));
                expected += piece.literal ? literals.back() : base.mid(int(piece.offset), int(piece.length));
            }
            w.header(expected.size());
            // Counts literals only, because copies have no entry in the list.
            size_t next = 0;
            for (const Piece& piece : c.pieces) {
                if (piece.literal)
                    w.literal(literals[next++]);
                else
                    w.copy(piece.offset, piece.length);
            }
        });
        QString code;
        ASSERT_TRUE(apply(delta, &code)) << code.toStdString();
        EXPECT_TRUE(readFile(target_) == expected);
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}

// The reader has to make the missing folders itself when no base is given. A delta built on a
// known version is treated differently: there a missing folder is an error.
TEST_F(LmsdReaderTest, CreatesANewTargetAndItsFolderFromLiteralsWithoutABase)
{
    target_ = dir_.filePath(QStringLiteral("new/deeper/file.txt"));
    QString code;
    ASSERT_TRUE(apply(stream([](LmsdWriter& w) {
                          w.header(5);
                          w.literal("hello");
                      }),
                      &code, QString(""))) // no base at all
        << code.toStdString();
    EXPECT_EQ(readFile(target_), QByteArray("hello"));
}

// A name of 250 UTF-8 bytes is a valid name; its partial file's name must be one too.
TEST_F(LmsdReaderTest, RebuildsTargetsWhoseNamesNearTheByteLimit)
{
    const QString chinese = QString(82, QChar(0x6587)) + QStringLiteral(".bin"); // 82 x 3 bytes + 4
    const QString ascii = QString(250, QLatin1Char('n'));
    // Common Linux file systems allow 255 bytes in a name, which leaves 5 here, while the ending
    // .lumo-partial alone takes 13. Simply appending it to the target's name would make opening
    // the partial file fail.
    ASSERT_EQ(chinese.toUtf8().size(), 250);
    for (const QString& name : {chinese, ascii}) {
        target_ = dir_.filePath(name);
        writeFile(target_, "ABCDEF");
        QString code;
        ASSERT_TRUE(apply(stream([](LmsdWriter& w) {
                              w.header(8);
                              w.copy(2, 4);
                              w.literal("wxyz");
                          }),
                          &code))
            << code.toStdString();
        EXPECT_EQ(readFile(target_), QByteArray("CDEFwxyz"));
        EXPECT_TRUE(partialFiles().isEmpty());
        // A failing delta cleans up after itself there too.
        EXPECT_FALSE(apply(stream([](LmsdWriter& w) {
                               w.header(8);
                               w.literal("ab");
                           }),
                           &code));
        EXPECT_EQ(code, QStringLiteral("truncated_delta"));
        // The failed delta had supplied 2 of its 8 bytes; the file must still hold the result of
        // the successful one before it.
        EXPECT_EQ(readFile(target_), QByteArray("CDEFwxyz"));
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}

TEST_F(LmsdReaderTest, KeepsTheTargetsPermissions)
{
    writeFile(target_, "#!/bin/sh\n");
    // This is mode 0750. Qt reports the owner's rights a second time as those of the current user,
    // so both sets are listed for the exact comparison at the end.
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                      | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;
    ASSERT_TRUE(QFile::setPermissions(target_, mode));
    QString code;
    ASSERT_TRUE(apply(stream([](LmsdWriter& w) {
                          w.header(13);
                          w.copy(0, 10);
                          w.literal("ls\n");
                      }),
                      &code));
    EXPECT_EQ(readFile(target_), QByteArray("#!/bin/sh\nls\n"));
    EXPECT_EQ(QFile::permissions(target_), mode);
}

// One bad stream: the builder writes it, and the code is the exact error the reader must report.
struct MalformedCase {
    const char* name;
    std::function<void(LmsdWriter&)> build;
    const char* code;
};

TEST_F(LmsdReaderTest, EveryMalformedStreamGivesItsCodeAndLeavesTheTargetUnchanged)
{
    // With 64 bytes of base, copy(60, 5) would end at 65, one byte too far. copy(60, 10) into a
    // target of 4 breaks two rules at once and must give the range error, so the base's range is
    // checked before the room left in the target.
    const QByteArray base = patternBytes(64);
    // The cases also fix the order of the header checks: the magic first, then whether the
    // reserved bytes are there, and only then the version. A stream with version 2 that ends early
    // is therefore a bad header, not an unsupported delta.
    const MalformedCase cases[] = {
        {"empty stream", [](LmsdWriter&) {}, "bad_delta_magic"},
        {"three magic bytes", [](LmsdWriter& w) { w.raw("LMS"); }, "bad_delta_magic"},
        {"wrong magic", [](LmsdWriter& w) { w.header(4, 1, "LMSX"); }, "bad_delta_magic"},
        {"lower-case magic", [](LmsdWriter& w) { w.header(4, 1, "lmsd"); }, "bad_delta_magic"},
        {"magic only", [](LmsdWriter& w) { w.raw("LMSD"); }, "bad_delta_header"},
        {"ends in the first reserved bytes", [](LmsdWriter& w) { w.raw(QByteArray("LMSD\x01\x00", 6)); },
         "bad_delta_header"},
        {"wrong version but ends before its reserved bytes", [](LmsdWriter& w) { w.raw("LMSD\x02"); },
         "bad_delta_header"},
        {"version 2", [](LmsdWriter& w) { w.header(4, 2); }, "unsupported_delta"},
        {"version 0", [](LmsdWriter& w) { w.header(4, 0); }, "unsupported_delta"},
        {"ends inside the target size",
         [](LmsdWriter& w) {
             // Magic, version and the 7 reserved bytes make 12 of the header's 20 bytes, so the
             // stream ends within the 8-byte size.
             w.raw(QByteArray("LMSD\x01", 5));
             w.raw(QByteArray(7, '\0'));
             w.raw("\x0a\x00\x00");
         },
         "bad_delta_header"},
        {"no operation at all", [](LmsdWriter& w) { w.header(10); }, "truncated_delta"},
        {"ends after some operations",
         [](LmsdWriter& w) {
             w.header(10);
             // These give 3 + 2 = 5 of the 10 bytes. Ending neatly between two operations is still
             // an error while the target is not full.
             w.literal("abc");
             w.copy(0, 2);
         },
         "truncated_delta"},
        {"ends inside a copy's offset",
         [](LmsdWriter& w) {
             w.header(10);
             // A copy is the op byte, an 8-byte offset and an 8-byte length; the stream ends
             // before the offset is complete.
             w.op(0);
             w.raw("\x01\x00\x00");
         },
         "truncated_delta"},
        {"ends inside a copy's length",
         [](LmsdWriter& w) {
             w.header(10);
             w.op(0);
             w.int64(0);
             w.raw("\x01");
         },
         "truncated_delta"},
        {"ends inside a literal's length",
         [](LmsdWriter& w) {
             w.header(10);
             w.op(1);
             w.raw("\x05\x00");
         },
         "truncated_delta"},
        {"ends inside a literal's data",
         [](LmsdWriter& w) {
             w.header(10);
             // Announces 8 bytes and delivers 3. Running out inside a literal's data has its own
             // code, unlike running out inside an operation's head.
             w.literalHead(8);
             w.raw("abc");
         },
         "literal_failed"},
        {"op byte 2", [](LmsdWriter& w) { w.header(10); w.op(2); }, "bad_delta_op"},
        {"op byte 255 after good data",
         [](LmsdWriter& w) {
             w.header(10);
             w.literal("ab");
             w.op(255);
         },
         "bad_delta_op"},
        {"copy with a negative offset", [](LmsdWriter& w) { w.header(10); w.copy(-1, 2); }, "copy_out_of_range"},
        {"copy with a negative length", [](LmsdWriter& w) { w.header(10); w.copy(0, -1); }, "copy_out_of_range"},
        {"copy past the base's end", [](LmsdWriter& w) { w.header(100); w.copy(60, 5); }, "copy_out_of_range"},
        {"copy whose end overflows", [](LmsdWriter& w) { w.header(100); w.copy(kInt64Max, 2); },
         "copy_out_of_range"},
        {"copy whose length overflows", [](LmsdWriter& w) { w.header(100); w.copy(2, kInt64Max); },
         "copy_out_of_range"},
        {"copy both out of range and too long", [](LmsdWriter& w) { w.header(4); w.copy(60, 10); },
         "copy_out_of_range"},
        {"copy longer than the target", [](LmsdWriter& w) { w.header(4); w.copy(0, 5); }, "delta_overflow"},
        {"literal longer than what is missing",
         [](LmsdWriter& w) {
             w.header(10);
             // After these 7 bytes only 3 are missing, so the next literal's 5 are too many.
             w.literal("1234567");
             w.literal("abcde");
         },
         "delta_overflow"},
        {"literal whose length overflows",
         [](LmsdWriter& w) {
             w.header(10);
             w.literal("1");
             // No data follows, so the refusal must come from the length alone, before any attempt
             // to read. One byte is already written, and a check that added the length to it would
             // overflow.
             w.literalHead(kInt64Max);
         },
         "delta_overflow"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so a target damaged by one case cannot make the next ones
        // fail.
        writeFile(target_, base);
        QString code;
        EXPECT_FALSE(apply(stream(c.build), &code));
        EXPECT_EQ(code.toStdString(), c.code);
        EXPECT_EQ(readFile(target_), base);
        EXPECT_TRUE(partialFiles().isEmpty()) << partialFiles().join(QLatin1Char(' ')).toStdString();
    }
}

// The default base is the target, which does not exist here. Even a copy of 0 bytes is refused
// then, while an empty copy from a base that exists is accepted.
TEST_F(LmsdReaderTest, CopyWithoutABaseIsOutOfRangeEvenWhenEmpty)
{
    for (const qint64 length : {qint64(0), qint64(3)}) {
        QFile::remove(target_);
        QString code;
        EXPECT_FALSE(apply(stream([length](LmsdWriter& w) {
                               w.header(3);
                               w.copy(0, length);
                           }),
                           &code));
        EXPECT_EQ(code, QStringLiteral("copy_out_of_range"));
        EXPECT_FALSE(QFileInfo::exists(target_));
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}

TEST_F(LmsdReaderTest, WithoutADeviceAnswersNoDelta)
{
    QString code;
    // Called directly, because apply() would always pass a device.
    EXPECT_FALSE(applyLmsdDelta(target_, nullptr, target_, &code));
    EXPECT_EQ(code, QStringLiteral("no_delta"));
}

TEST_F(LmsdReaderTest, UnwritableOrUnreplaceableTargetsFailCleanly)
{
    // Needs no base and is valid in itself, so the failures below can only come from the file
    // system.
    const QByteArray good = stream([](LmsdWriter& w) {
        w.header(2);
        w.literal("ok");
    });
    // The target's folder is a plain file: nothing can be created there.
    writeFile(dir_.filePath(QStringLiteral("plain")), "x");
    target_ = dir_.filePath(QStringLiteral("plain/file.bin"));
    QString code;
    EXPECT_FALSE(apply(good, &code));
    EXPECT_EQ(code, QStringLiteral("open_failed"));

    // A folder stands where the file should go: the rebuilt file cannot replace it.
    target_ = dir_.filePath(QStringLiteral("folder"));
    // A file cannot be renamed over a folder, so this failure comes at the last step, when the
    // partial file is already complete and has to be removed again.
    ASSERT_TRUE(QDir().mkpath(target_ + QStringLiteral("/inside")));
    EXPECT_FALSE(apply(good, &code, QString("")));
    EXPECT_EQ(code, QStringLiteral("replace_failed"));
    EXPECT_TRUE(QFileInfo(target_ + QStringLiteral("/inside")).isDir());
    EXPECT_TRUE(partialFiles().isEmpty());
}

// A delta whose bytes, once `at` of them are read, find the target's folder renamed by a member.
class RenamingDelta : public QBuffer {
public:
    // Opens itself, so it is ready to be passed to the reader. The rename runs in the reader's own
    // call, which needs no second thread.
    RenamingDelta(const QByteArray& bytes, qint64 at, std::function<void()> rename) : at_(at), rename_(std::move(rename))
    {
        setData(bytes);
        open(QIODevice::ReadOnly);
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        if (rename_ && pos() >= at_) {
            rename_();
            // Cleared so that the rename happens once; a second one would find the old folder
            // gone.
            rename_ = nullptr;
        }
        return QBuffer::readData(data, size);
    }

private:
    qint64 at_;
    std::function<void()> rename_;
};

// The target's folder renamed while the delta is applied, or gone before: the delta fails and
// leaves no partial file wherever the folder went, nor a folder made again under the old name.
TEST_F(LmsdReaderTest, AFolderRenamedUnderADeltaKeepsNoPartialFileAndIsNotMadeAgain)
{
    const QString folder = dir_.filePath(QStringLiteral("d"));
    const QString renamed = dir_.filePath(QStringLiteral("e"));
    target_ = folder + QStringLiteral("/x.bin");
    writeFile(target_, "base");
    const QByteArray delta = stream([](LmsdWriter& w) {
        w.header(1 << 20);
        w.literal(QByteArray(1 << 20, 'n'));
    });
    // The stream is 1 MiB of literal after its header, so 64 KiB lies well inside the data: the
    // rename strikes while the result is still being written.
    RenamingDelta device(delta, 64 * 1024, [&] { ASSERT_TRUE(QDir().rename(folder, renamed)); });
    QString code;
    EXPECT_FALSE(applyLmsdDelta(target_, &device, target_, &code));
    EXPECT_EQ(code, QStringLiteral("replace_failed"));
    // Lists everything in the moved folder, so a leftover under any name is caught, which
    // partialFiles() would not see there.
    EXPECT_EQ(QDir(renamed).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x.bin")});
    EXPECT_EQ(readFile(renamed + QStringLiteral("/x.bin")), QByteArray("base"));
    EXPECT_FALSE(QFileInfo::exists(folder));

    // Built on a version of a file in a folder now gone: refused, and nothing is made.
    QBuffer again;
    again.setData(delta);
    again.open(QIODevice::ReadOnly);
    // The fifth argument names the version the delta was built on. With it, a missing file is a
    // mismatch and not a reason to create the target, although this delta has only literals and
    // needs no base.
    EXPECT_FALSE(applyLmsdDelta(target_, &again, target_, &code, QStringLiteral("1:2:3:4")));
    EXPECT_EQ(code, QStringLiteral("version_mismatch"));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// Files beside the target named like partial files, however old, are a user's: applying a delta
// leaves them be (the sweep at start-up removes the partial files a crash left, by their notes).
TEST_F(LmsdReaderTest, NeverRemovesFilesNamedLikePartialFiles)
{
    writeFile(target_, "base");
    const QString stale = target_ + QStringLiteral(".0123456789abcdef.lumo-partial");
    const QString legacy = target_ + QStringLiteral(".lumo-partial");
    const QString live = target_ + QStringLiteral(".fedcba9876543210.lumo-partial");
    // Looks like the partial file of another target, file.bin.x, whose name starts with this
    // target's; matching by prefix alone would catch it.
    const QString otherTarget = dir_.filePath(QStringLiteral("file.bin.x.0123456789abcdef.lumo-partial"));
    for (const QString& path : {stale, legacy, live, otherTarget})
        writeFile(path, "left over");
    // Two hours old: no call still writes them.
    const struct timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (const QString& path : {stale, legacy, otherTarget})
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), old), 0);

    QString code;
    ASSERT_TRUE(apply(stream([](LmsdWriter& w) {
                          w.header(4);
                          w.copy(0, 4);
                      }),
                      &code));
    for (const QString& path : {stale, legacy, live, otherTarget})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_EQ(readFile(target_), QByteArray("base"));
}

// A delta stream that stops after `gate` bytes until it is released, so that another
// application can run to its end in between.
class GatedDevice : public QIODevice {
public:
    // The gate is a count of bytes from the start of the stream. The reader gets exactly that many
    // before it is stopped.
    GatedDevice(const QByteArray& bytes, qint64 gate) : bytes_(bytes), gate_(gate) {}
    // Forbids seeking and makes QIODevice keep no usable position, which is why the class counts
    // its own.
    bool isSequential() const override { return true; }
    // Signalled by the reading thread when it arrives at the gate; the test waits on it before it
    // touches the file.
    QSemaphore reachedGate;
    // Signalled by the test to let the blocked reader go on.
    QSemaphore release;

protected:
    qint64 readData(char* data, qint64 max) override
    {
        // Blocks the reader's thread at the first call made after all bytes before the gate were
        // handed out. With a gate of 37, one call may return up to 37 bytes, and the next one
        // stops here.
        if (position_ == gate_ && !passed_) {
            reachedGate.release();
            release.acquire();
            passed_ = true;
        }
        // Until the gate is passed the stream seems to end there, so a large read cannot run past
        // it. At the real end the difference is 0 and so is the result.
        const qint64 limit = passed_ ? bytes_.size() : gate_;
        const qint64 n = qMin(max, limit - position_);
        memcpy(data, bytes_.constData() + position_, size_t(n));
        position_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 gate_;
    qint64 position_ = 0;
    bool passed_ = false;
};

TEST_F(LmsdReaderTest, TwoDeltasToOneFileNeverMixAndTheLastToFinishWins)
{
    const QByteArray base = patternBytes(3 << 20, 3);
    writeFile(target_, base);
    const QByteArray slowResult = base.mid(1 << 20) + QByteArray("slow") + base.left(1 << 20);
    const QByteArray slow = stream([&](LmsdWriter& w) {
        w.header(slowResult.size());
        w.copy(1 << 20, base.size() - (1 << 20));
        w.literal("slow");
        w.copy(0, 1 << 20);
    });
    const QByteArray fastResult = QByteArray("fast") + base.left(5000);
    const QByteArray fast = stream([&](LmsdWriter& w) {
        w.header(fastResult.size());
        w.literal("fast");
        w.copy(0, 5000);
    });

    // The slow one has written its first copy when it stops.
    const qint64 gate = 20 + 17;
    GatedDevice gated(slow, gate);
    // Unbuffered hands the reader's requests straight to readData, without QIODevice reading ahead
    // on its own.
    gated.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    bool slowOk = false;
    QString slowCode;
    // The thread writes slowOk and slowCode, so they are read only after wait() has returned.
    QThread* slowThread = QThread::create([&] { slowOk = applyLmsdDelta(target_, &gated, target_, &slowCode); });
    slowThread->start();
    // The time limit turns a reader that never gets to the gate into a failed test.
    ASSERT_TRUE(gated.reachedGate.tryAcquire(1, 30000));

    QString code;
    // Replaces the target with 5004 bytes while the slow delta still has to copy the old file's
    // first MiB. Had the slow one opened its base again by path, those bytes would be missing.
    ASSERT_TRUE(apply(fast, &code)) << code.toStdString();
    EXPECT_EQ(readFile(target_), fastResult);

    gated.release.release();
    ASSERT_TRUE(slowThread->wait(30000));
    delete slowThread;
    // The slow one read its copies from the file as it was when it began.
    ASSERT_TRUE(slowOk) << slowCode.toStdString();
    EXPECT_EQ(readFile(target_), slowResult);
    EXPECT_TRUE(partialFiles().isEmpty());
}

TEST_F(LmsdReaderTest, AFailingDeltaBesideASucceedingOneLeavesOnlyTheGoodResult)
{
    const QByteArray base = patternBytes(1 << 20, 4);
    writeFile(target_, base);
    // The bad one fails after writing half a MiB into its partial file.
    const QByteArray bad = stream([&](LmsdWriter& w) {
        w.header(base.size());
        w.copy(0, 1 << 19);
        w.op(9);
    });
    GatedDevice gated(bad, 20 + 17);
    gated.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QString badCode;
    QThread* badThread = QThread::create([&] { applyLmsdDelta(target_, &gated, target_, &badCode); });
    badThread->start();
    ASSERT_TRUE(gated.reachedGate.tryAcquire(1, 30000));

    const QByteArray goodResult = base.right(100);
    QString code;
    ASSERT_TRUE(apply(stream([&](LmsdWriter& w) {
                          w.header(100);
                          w.copy(base.size() - 100, 100);
                      }),
                      &code));
    gated.release.release();
    ASSERT_TRUE(badThread->wait(30000));
    delete badThread;
    // The op byte 9 lies just behind the gate, so this failure happens after the good delta has
    // finished. It may neither bring back the old content nor remove the new.
    EXPECT_EQ(badCode, QStringLiteral("bad_delta_op"));
    EXPECT_EQ(readFile(target_), goodResult);
    EXPECT_TRUE(partialFiles().isEmpty());
}

} // namespace

namespace {
// The base is cut in place (as a block write can) once the header was read: its size was taken,
// so the copies pass their checks and then find the bytes missing.
TEST_F(LmsdReaderTest, ABaseThatShrinksUnderneathGivesCopyFailed)
{
    // The builder is given the base's size so that its copies stay inside the range known when the
    // header is read.
    struct Case {
        const char* name;
        int baseSize;
        std::function<void(LmsdWriter&, int baseSize)> build;
    };
    const Case cases[] = {
        {"a short copy", 600000,
         [](LmsdWriter& w, int size) {
             // 600000 bytes is below the 1 MiB from which copies are handed to other threads, so
             // this covers the direct path.
             w.header(size);
             w.copy(0, size);
         }},
        {"long copies", 20 << 20,
         [](LmsdWriter& w, int size) {
             w.header(size);
             // Each half is 10 MiB, more than one piece of 8 MiB, so several pieces can fail.
             w.copy(0, size / 2);
             w.copy(size / 2, size - size / 2);
         }},
        // The copy's failure comes first in the stream, though it is only seen after the bad op.
        {"a long copy, then a bad operation", 3 << 20,
         [](LmsdWriter& w, int size) {
             w.header(size);
             // Leaves the target one byte short. A full target would end the reading, and the bad
             // operation behind it would never be seen.
             w.copy(0, size - 1);
             w.op(9);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray base = patternBytes(c.baseSize, 5);
        writeFile(target_, base);
        const QByteArray delta = stream([&](LmsdWriter& w) { c.build(w, c.baseSize); });
        // Stops right after the header: the base is open and its size known.
        GatedDevice gated(delta, 20);
        gated.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QString code;
        bool ok = true;
        QThread* thread = QThread::create([&] { ok = applyLmsdDelta(target_, &gated, target_, &code); });
        thread->start();
        ASSERT_TRUE(gated.reachedGate.tryAcquire(1, 30000));
        // Cuts the same file that the reader holds open, so its later reads come up short.
        // Replacing the file by a rename would leave the open one whole.
        ASSERT_TRUE(QFile::resize(target_, 1000));
        gated.release.release();
        ASSERT_TRUE(thread->wait(30000));
        delete thread;
        EXPECT_FALSE(ok);
        EXPECT_EQ(code.toStdString(), "copy_failed");
        // What is left is the cut made by the test; the delta itself must not have changed
        // anything.
        EXPECT_EQ(readFile(target_), base.left(1000));
        EXPECT_TRUE(partialFiles().isEmpty());
    }
}
} // namespace

namespace {
// Linux lists one entry here for each descriptor the process has open. The System filter is needed
// because sockets, pipes and the like would be left out without it. Only the difference between
// two counts matters.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)
        .size();
}

// The replaced content is let go off the caller's path: once that is done, neither a
// successful nor a failed apply holds a file open (an open old file keeps its disk space).
TEST_F(LmsdReaderTest, EveryApplyLetsGoOfItsFiles)
{
    const QByteArray base = patternBytes(300000, 9);
    writeFile(target_, base);
    // Moves the first 100000 bytes to the end. With thirds A, B and C the file goes from ABC to
    // BCA, then CAB, then ABC again, so three successful runs restore it.
    const QByteArray turnByAThird = stream([](LmsdWriter& w) {
        w.header(300000);
        w.copy(100000, 200000);
        w.copy(0, 100000);
    });
    QString code;
    ASSERT_TRUE(apply(turnByAThird, &code)); // whatever the first call opens for good is counted in
    // Old files are released on the global thread pool, so the count is only steady once the pool
    // is idle.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    const int before = openDescriptors();
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(apply(turnByAThird, &code));
        // One failure is a copy beyond the base, the next a stream that ends too early, so the
        // release of files is tested on two different ways out.
        EXPECT_FALSE(apply(stream([](LmsdWriter& w) {
                               w.header(10);
                               w.copy(0, 400000);
                           }),
                           &code));
        EXPECT_FALSE(apply(stream([](LmsdWriter& w) {
                               w.header(10);
                               w.literal("abc");
                           }),
                           &code));
    }
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(readFile(target_), base); // three turns by a third
    EXPECT_TRUE(partialFiles().isEmpty());
}
} // namespace
