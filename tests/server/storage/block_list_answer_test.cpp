#include "server/storage/block_list_answer.h"
#include "support/gunzip.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {
// The answer as the sync service used to build it: a QJsonObject written by QJsonDocument.
QByteArray answerThroughQt(const BlockList& blocks, qint64 size, qint64 mtimeMs, int blockSize, const QString& version,
                           bool cached)
{
    const QJsonObject object{
        {QStringLiteral("ok"), true},
        {QStringLiteral("exists"), true},
        {QStringLiteral("size"), double(size)},
        {QStringLiteral("blockSize"), blockSize},
        {QStringLiteral("mtime"), QDateTime::fromMSecsSinceEpoch(mtimeMs, Qt::UTC).toString(Qt::ISODate)},
        {QStringLiteral("cached"), cached},
        {QStringLiteral("version"), version},
        {QStringLiteral("blocks"), blocksToJson(blocks)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray gunzip(const QByteArray& bytes) { return gunzipWhole(bytes, "not one whole gzip member"); }

BlockList regularBlocks(int count, qint64 blockSize, qint64 fileSize)
{
    BlockList blocks;
    for (int i = 0; i < count; ++i) {
        const qint64 offset = i * blockSize;
        blocks.append(BlockSignature{i, offset, qMin(blockSize, fileSize - offset), quint32(i) * 2654435761u,
                                     QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i),
                                                                                  QCryptographicHash::Sha256)
                                                             .toHex())});
    }
    return blocks;
}

// Every value a block or an answer can hold is written as QJsonDocument writes it, also the
// ones far from what a computed list holds, and across the pieces the writer splits it into.
TEST(BlockListAnswer, IsTheJsonQtWritesByteForByteAndItsGzipUnpacksToIt)
{
    BlockList unusual{
        {0, 0, 0, 0, QString()},
        {-7, -1, -9007199254740991LL, 4294967295u, QStringLiteral("ABCDEF")},
        {2147483647, 9007199254740991LL, 9007199254740992LL, 1, QStringLiteral("quote\" back\\ tab\t \u00e9 \u4e2d")},
        {-2147483647 - 1, 9223372036854775807LL, -9223372036854775807LL - 1, 65521, QStringLiteral("0123")},
        {3, 123456789012345678LL, 1000000000000000000LL, 7, QString(64, QLatin1Char('g'))},
    };
    const struct {
        const char* name;
        BlockList blocks;
        qint64 size;
        qint64 mtimeMs;
        int blockSize;
    } cases[] = {
        {"empty file", {}, 0, 1700000000123, 65536},
        {"one block", regularBlocks(1, 65536, 1000), 1000, 0, 65536},
        {"unusual values", unusual, 9007199254740993LL, -86400000, 8388608},
        {"many pieces", regularBlocks(16384 + 3, 65536, 16384LL * 65536 + 100), 16384LL * 65536 + 100, 1700000000999,
         65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString version = QStringLiteral("1f-%1-\"quoted\"").arg(c.size);
        const BlockListAnswer answer(c.blocks, c.size, c.mtimeMs, c.blockSize, version);
        for (const bool cached : {false, true}) {
            const QByteArray expected = answerThroughQt(c.blocks, c.size, c.mtimeMs, c.blockSize, version, cached);
            EXPECT_EQ(answer.json(cached), expected);
            EXPECT_EQ(gunzip(answer.gzip(cached)), expected);
        }
    }
}

// An answer builds its pieces and deflates them on several threads while it still holds them.
// Every value it gives stays whole, round after round: the deflate once shared the answer's
// list of pieces and detached it from several threads at once, freeing pieces twice.
TEST(BlockListAnswer, StaysWholeWhileItsPiecesAreDeflatedOnThreads)
{
    const qint64 blockSize = 65536;
    const int count = 512 * 40 + 7; // forty-one pieces: more than there are threads
    const qint64 size = (count - 1) * blockSize + 123;
    const BlockList blocks = regularBlocks(count, blockSize, size);
    const QString version = QStringLiteral("2a-%1").arg(size);
    const QByteArray hit = answerThroughQt(blocks, size, 1700000000000, int(blockSize), version, true);
    const QByteArray miss = answerThroughQt(blocks, size, 1700000000000, int(blockSize), version, false);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const BlockListAnswer answer(blocks, size, 1700000000000, int(blockSize), version);
        ASSERT_EQ(answer.json(true), hit);
        ASSERT_EQ(gunzip(answer.gzip(true)), hit);
        ASSERT_EQ(answer.json(false), miss);
        ASSERT_EQ(gunzip(answer.gzip(false)), miss);
    }
}

} // namespace
