/*
 * Checks the weak checksum and SHA-256 behind a block list, the choice of block size, the lists
 * computed from real files, and their JSON form. Expected values come mostly from a second
 * implementation, lmsdclient for the weak checksum and QCryptographicHash for SHA-256, with fixed
 * numbers beside them. The tests share no state, but they build on one another: the one on real
 * files takes its expected weak values from weakChecksum itself, so when several fail, start with
 * the checksum tests.
 */
#include "server/storage/block_signature.h"
#include "server/storage/block_size.h"
#include "pattern_bytes.h"
#include "support/lmsd_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
TEST(SyncBlocks, WeakChecksumStartsBothSumsAtZero)
{
    EXPECT_EQ(weakChecksum(QByteArray()), 0u);
    // The low half is the plain sum, 97 + 98 + 99 = 294 = 0x126; the high half sums the running
    // totals, 97 + 195 + 294 = 586 = 0x24A. Starting the first sum at 1, as Adler-32 does, would
    // give another value.
    EXPECT_EQ(weakChecksum(QByteArray("abc")), 0x24A0126u);
    // Long runs of 0xff exercise the deferred modulo; the client computes it byte by byte. Sizes
    // around the 16-byte steps and the modulo's runs, from starts at every alignment.
    const QByteArray ones(100000, char(0xff));
    const QByteArray pattern = patternBytes(70000 + 7, 5); // the longest run from the farthest start
    for (const QByteArray& bytes : {ones, pattern}) {
        for (const int size : {1, 15, 16, 17, 31, 32, 33, 5551, 5552, 5553, 5552 + 16, 2 * 5552 + 17, 65536, 70000}) {
            for (const int start : {0, 1, 7}) {
                const char* data = bytes.constData() + start;
                ASSERT_EQ(weakChecksum(data, size), lmsdclient::weakOf(reinterpret_cast<const uchar*>(data), size))
                    << size << " from " << start;
            }
        }
    }
}

TEST(SyncBlocks, Sha256IsQtsDigestAtEverySize)
{
    // Around the 55/56/64-byte padding edges, one block, and more than one buffer.
    for (const int size : {0, 1, 3, 55, 56, 63, 64, 65, 1000, 65536, 1048576 + 3}) {
        const QByteArray bytes = patternBytes(size, size + 11);
        const QString qt = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(sha256Hex(bytes), qt) << size;
        EXPECT_EQ(sha256Hex(bytes.constData(), bytes.size()), qt) << size;
    }
    // A fixed digest that does not come from Qt, so this check stands even if both sides of the
    // loop above went wrong together.
    EXPECT_EQ(sha256Hex(QByteArray("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(SyncBlocks, RollingWeakChecksumOfTheClientAgreesAtEveryOffset)
{
    const QByteArray bytes = patternBytes(5000, 8);
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 window = 1024;
    lmsdclient::RollingWeak rolling;
    rolling.reset(data, window);
    for (qint64 pos = 0; pos + window <= bytes.size(); ++pos) {
        // The value is carried from one position to the next, so one bad roll would spoil the
        // positions after it; stopping here names the first bad offset.
        ASSERT_EQ(rolling.value(), weakChecksum(bytes.mid(int(pos), int(window)))) << pos;
        // The last window starts at 3976 and ends at 5000, the end of the content, so there is no
        // next byte to roll in.
        if (pos + window < bytes.size())
            rolling.roll(data[pos], data[pos + window]);
    }
}

TEST(SyncBlocks, BlockSizesAreClampedAndGrowWithTheFile)
{
    struct Case {
        qint64 fileSize, requested, defaultSize;
        int expected;
    };
    const qint64 gib = 1073741824;
    // Sizes double while the file would need more than 50000 blocks. 100 GiB makes 102400 blocks
    // of 1 MiB, then 51200 of 2 MiB, then 25600 of 4 MiB, where it stops.
    const Case cases[] = {
        {gib, 0, 1048576, 1048576},
        {60000000000, 0, 1048576, 2097152},
        {1000000000000, 0, 1048576, 8388608},
        {100 * gib, 0, 1048576, 4194304},
        {10, 1000, 1048576, 65536},
        {10, 20000000, 1048576, 8388608},
        {-5, 100000, 1048576, 100000},      // a negative size keeps the clamped size, unrounded
        {10, 0, 0, 65536},                  // neither request nor default
        {10, -4, 131072, 131072},
        {50000LL * 65536, 65536, 0, 65536}, // exactly 50000 blocks stay
        {50001LL * 65536, 65536, 0, 131072},
        {50000LL * 8388608 * 4, 65536, 0, 8388608}, // too large even for 8 MiB blocks
        {60000LL * 6000000, 6000000, 0, 8388608},   // a doubling stops at the cap
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseBlockSize(c.fileSize, c.requested, c.defaultSize), c.expected)
            << c.fileSize << " " << c.requested << " " << c.defaultSize;

    EXPECT_EQ(normalizeBlockSize(-1), 65536);
    // Clamping does not round to a power of two: a size within the limits comes back as it is.
    EXPECT_EQ(normalizeBlockSize(65537), 65537);
    EXPECT_EQ(normalizeBlockSize(8388607), 8388607);
    // Cut to 32 bits before the clamp, this value would be 0 and come back as the smallest size
    // instead of the largest.
    EXPECT_EQ(normalizeBlockSize(qint64(1) << 40), 8388608);
}

TEST(SyncBlocks, SignaturesOfRealFilesCoverEveryByteOnce)
{
    QTemporaryDir dir;
    // Large files are read in stretches of 4 MiB by several threads: sizes on, just past and well
    // past a stretch's end, block sizes that do not divide a stretch or are larger than one.
    const int stretch = 4194304;
    const std::pair<int, int> cases[] = {
        {65536, 0},
        {65536, 1},
        {65536, 65535},
        {65536, 65536},
        {65536, 65537},
        {65536, 3 * 65536 + 5},
        {65536, stretch},
        {65536, stretch + 1},
        {65536, 4 * stretch + 3 * 65536 + 7},
        {100000, 2 * stretch + 99999},
        {3000000, 8 * stretch + 12345},
        {8388608, 8388608 + 1},
    };
    for (const auto& [blockSize, size] : cases) {
        SCOPED_TRACE(testing::Message() << blockSize << " " << size);
        const QByteArray content = patternBytes(size, size);
        const QString path = dir.filePath(QStringLiteral("f%1-%2").arg(blockSize).arg(size));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes the buffered bytes, which the signature code reads back through the
        // path.
        file.close();

        QString error;
        const BlockList blocks = computeBlockSignatures(blockSize, path, &error);
        EXPECT_TRUE(error.isEmpty());
        // Rounds up, so a short tail gets its own block: 65537 bytes make two, the second of 1
        // byte, and an empty file makes none.
        ASSERT_EQ(blocks.size(), (size + blockSize - 1) / blockSize);
        // Summed from the expected pieces, not from the blocks' own fields, so a gap or an overlap
        // shows up as a wrong offset.
        qint64 offset = 0;
        for (int i = 0; i < blocks.size(); ++i) {
            const QByteArray piece = content.mid(int(offset), blockSize);
            EXPECT_EQ(blocks[i].index, i);
            EXPECT_EQ(blocks[i].offset, offset);
            EXPECT_EQ(blocks[i].size, piece.size());
            EXPECT_EQ(blocks[i].weak, weakChecksum(piece));
            EXPECT_EQ(blocks[i].sha256,
                      QString::fromLatin1(QCryptographicHash::hash(piece, QCryptographicHash::Sha256).toHex()));
            offset += piece.size();
        }
        // The client's own list of the same bytes is the same list.
        EXPECT_EQ(blocksToJson(blocks), lmsdclient::clientBlockList(content, blockSize));
    }
    // An empty file gives an empty list too; the error text is what tells these failures from it.
    for (const QString& unreadable : {dir.filePath(QStringLiteral("missing")), dir.path()}) {
        QString error;
        EXPECT_TRUE(computeBlockSignatures(65536, unreadable, &error).isEmpty());
        EXPECT_EQ(error, QStringLiteral("open_failed"));
    }
}

TEST(SyncBlocks, BlocksTravelAsJsonAndBack)
{
    BlockSignature block;
    block.index = 7;
    // 58720256000, past 32 bits but exact in the double that carries it through JSON.
    block.offset = 7LL * 8388608 * 1000;
    block.size = 4096;
    // Above the largest signed 32-bit integer: passed through an int, it would come out as -2.
    block.weak = 0xFFFFFFFEu;
    block.sha256 = QString(64, QLatin1Char('a'));
    const QJsonArray json = blocksToJson({block});
    const QJsonObject object = json.first().toObject();
    EXPECT_EQ(object.value(QStringLiteral("weak")).toDouble(), 4294967294.0);
    EXPECT_EQ(object.keys(), (QStringList{"index", "offset", "sha256", "size", "weak"}));
    const BlockList back = blocksFromJson(json);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0].index, 7);
    EXPECT_EQ(back[0].offset, block.offset);
    EXPECT_EQ(back[0].size, 4096);
    EXPECT_EQ(back[0].weak, 0xFFFFFFFEu);
    EXPECT_EQ(back[0].sha256, block.sha256);

    // Missing keys read as 0 and empty text; fractions are truncated.
    const BlockList loose = blocksFromJson(QJsonArray{QJsonObject{{"offset", 10.9}, {"size", "12"}}, 5});
    // The bare 5 is not an object, yet it keeps its place in the list as an entry of defaults.
    ASSERT_EQ(loose.size(), 2);
    EXPECT_EQ(loose[0].index, 0);
    EXPECT_EQ(loose[0].offset, 10);
    EXPECT_EQ(loose[0].size, 0);
    EXPECT_TRUE(loose[1].sha256.isEmpty());
}

TEST(SyncBlocks, JsonNumbersBecome64BitIntegersWithoutOverflow)
{
    EXPECT_EQ(jsonToInt64(QJsonValue(1.9)), 1);
    EXPECT_EQ(jsonToInt64(QJsonValue(-1.9)), -1);
    // Converting a double outside the target's range is undefined in C++, so the limits must be
    // applied before the cast.
    EXPECT_EQ(jsonToInt64(QJsonValue(1e300)), std::numeric_limits<qint64>::max());
    EXPECT_EQ(jsonToInt64(QJsonValue(-1e300)), std::numeric_limits<qint64>::min());
    // Text is not parsed as a number, even when it looks like one; the second argument is returned
    // instead, as it is for null.
    EXPECT_EQ(jsonToInt64(QJsonValue(QStringLiteral("5")), -1), -1);
    EXPECT_EQ(jsonToInt64(QJsonValue(), 3), 3);
}

} // namespace
