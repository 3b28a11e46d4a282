/*
 * Picks the block size for a file by clamping a starting value to the allowed range and then
 * growing it with the file size.
 */
#include "server/storage/block_size.h"

#include "common/config.h"

namespace {
constexpr qint64 kMaxBlocksPerList = 50000;
constexpr int kFallbackBlockSize = 65536;
} // namespace

int normalizeBlockSize(qint64 value)
{
    if (value >= kMaxSyncBlockSize)
        return kMaxSyncBlockSize;
    if (value <= kMinSyncBlockSize)
        return kMinSyncBlockSize;
    return int(value);
}

int chooseBlockSize(qint64 fileSize, qint64 requested, qint64 defaultSize)
{
    qint64 start = kFallbackBlockSize;
    if (requested > 0)
        start = requested;
    else if (defaultSize > 0)
        start = defaultSize;
    int blockSize = normalizeBlockSize(start);
    if (fileSize > 0) {
        // A 10 GiB file starting at 65536 has 163840 blocks, then 81920 at 131072, then 40960 at
        // 262144, where it stops. A size above half the maximum jumps straight to it, so an
        // unrounded request cannot overshoot.
        while (fileSize / blockSize > kMaxBlocksPerList && blockSize < kMaxSyncBlockSize)
            blockSize = blockSize > kMaxSyncBlockSize / 2 ? kMaxSyncBlockSize : blockSize * 2;
    }
    return blockSize;
}

int rsyncBlockSize()
{
    const QJsonObject sync = Config::syncSection(Config::current());
    return sync.value(QStringLiteral("rsyncBlockSize")).toInt(kFallbackBlockSize);
}
