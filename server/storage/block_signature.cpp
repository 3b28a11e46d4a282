#include "server/storage/block_signature.h"

#include "server/storage/positional_io.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr quint32 kWeakModulus = 65521;
// The modulo is taken once per run of this many bytes (the bound of 32-bit sums, kept).
constexpr qint64 kWeakRun = 5552;

// Offsets add up in 64 bits; a double can hold every file size we can meet exactly.
constexpr double kInt64Limit = 9223372036854775807.0;

// Fetched once: the implicit fetch behind EVP_sha256() looks the algorithm up on every call.
const EVP_MD* sha256Digest()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}
} // namespace

namespace {
// Sums of one run of whole 16-byte chunks: `a` gets the bytes' sum, `b` the sum of each byte
// times the number of bytes from it to the end of the run (itself included), which is what the
// byte-by-byte loop adds to B over the run. Sixteen bytes at a time; SSE2 is in every x86-64.
void weakRunSums(const unsigned char* bytes, qint64 size, quint64* a, quint64* b)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i firstHalfWeights = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
    const __m128i secondHalfWeights = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    __m128i sums = zero;         // the bytes so far, in two 64-bit lanes
    __m128i earlierSums = zero;  // the sums before each chunk, added up
    __m128i weighted = zero;     // each byte times its distance to its chunk's end, in 32-bit lanes
    for (qint64 at = 0; at < size; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        earlierSums = _mm_add_epi64(earlierSums, sums);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(chunk, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(chunk, zero), firstHalfWeights));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(chunk, zero), secondHalfWeights));
    }
    quint64 lanes64[2];
    quint32 lanes32[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes64), sums);
    *a = lanes64[0] + lanes64[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes64), earlierSums);
    const quint64 earlier = lanes64[0] + lanes64[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes32), weighted);
    *b = 16 * earlier + quint64(lanes32[0]) + lanes32[1] + lanes32[2] + lanes32[3];
#else
    quint64 runA = 0;
    quint64 runB = 0;
    for (qint64 i = 0; i < size; ++i) {
        runA += bytes[i];
        runB += runA;
    }
    *a = runA;
    *b = runB;
#endif
}

#if defined(__x86_64__)
// The same sums 32 bytes at a time: one multiply-add weighs a whole chunk (weights 32 down to
// 1), where SSE2 needs two unpacks and two multiply-adds for half as much.
__attribute__((target("avx2"))) void weakRunSumsAvx2(const unsigned char* bytes, qint64 size, quint64* a,
                                                      quint64* b)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums = zero;
    __m256i earlierSums = zero;
    __m256i weighted = zero;
    for (qint64 at = 0; at < size; at += 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        earlierSums = _mm256_add_epi64(earlierSums, sums);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(chunk, zero));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(chunk, weights), ones));
    }
    quint64 lanes64[4];
    quint32 lanes32[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes64), sums);
    *a = lanes64[0] + lanes64[1] + lanes64[2] + lanes64[3];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes64), earlierSums);
    const quint64 earlier = lanes64[0] + lanes64[1] + lanes64[2] + lanes64[3];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes32), weighted);
    quint64 weights32 = 0;
    for (const quint32 lane : lanes32)
        weights32 += lane;
    *b = 32 * earlier + weights32;
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif
} // namespace

quint32 weakChecksum(const char* data, qint64 size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    auto runSums = &weakRunSums;
    qint64 chunkBytes = 16;
#if defined(__x86_64__)
    if (hasAvx2()) {
        runSums = &weakRunSumsAvx2;
        chunkBytes = 32;
    }
#endif
    quint64 a = 0;
    quint64 b = 0;
    while (size > 0) {
        const qint64 run = size < kWeakRun ? size : kWeakRun;
        const qint64 chunked = run & ~(chunkBytes - 1);
        quint64 runA = 0;
        quint64 runB = 0;
        runSums(bytes, chunked, &runA, &runB);
        b += quint64(chunked) * a + runB;
        a += runA;
        for (qint64 i = chunked; i < run; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= kWeakModulus;
        b %= kWeakModulus;
        bytes += run;
        size -= run;
    }
    return quint32((b << 16) | a);
}

quint32 weakChecksum(const QByteArray& bytes) { return weakChecksum(bytes.constData(), bytes.size()); }

QString sha256Hex(const char* data, qint64 size)
{
    const size_t count = size > 0 ? size_t(size) : 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, count, digest, &length, sha256Digest(), nullptr) != 1) {
        // Never expected; Qt's digest is the same, only slower.
        const QByteArray bytes = QByteArray::fromRawData(data, int(count));
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString sha256Hex(const QByteArray& bytes) { return sha256Hex(bytes.constData(), bytes.size()); }

QJsonArray blocksToJson(const BlockList& blocks)
{
    QJsonArray array;
    for (const BlockSignature& block : blocks) {
        array.append(QJsonObject{{QStringLiteral("index"), block.index},
                                 {QStringLiteral("offset"), double(block.offset)},
                                 {QStringLiteral("size"), double(block.size)},
                                 {QStringLiteral("weak"), double(block.weak)},
                                 {QStringLiteral("sha256"), block.sha256}});
    }
    return array;
}

BlockList blocksFromJson(const QJsonArray& array)
{
    BlockList blocks;
    blocks.reserve(array.size());
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        BlockSignature block;
        block.index = object.value(QStringLiteral("index")).toInt(0);
        block.offset = jsonToInt64(object.value(QStringLiteral("offset")));
        block.size = jsonToInt64(object.value(QStringLiteral("size")));
        block.weak = quint32(jsonToInt64(object.value(QStringLiteral("weak"))));
        block.sha256 = object.value(QStringLiteral("sha256")).toString();
        blocks.append(block);
    }
    return blocks;
}

namespace {
// Several threads each read a stretch of whole blocks (stretches are handed out front to back,
// so the file is still read about in order) and hash it; every block lands at its own index.
constexpr qint64 kStretchBytes = 262144;
constexpr int kMaxHashThreads = 8;

BlockSignature signBlock(const char* data, qint64 size, int index, qint64 offset)
{
    BlockSignature block;
    block.index = index;
    block.offset = offset;
    block.size = size;
    block.weak = weakChecksum(data, size);
    block.sha256 = sha256Hex(data, size);
    return block;
}

class SignatureReader {
public:
    SignatureReader(int fd, int blockSize, qint64 plannedSize)
        : fd_(fd), blockSize_(blockSize), blocksPerStretch_(qMax<qint64>(1, kStretchBytes / blockSize)),
          plannedBlocks_((plannedSize + blockSize - 1) / blockSize), plannedSize_(plannedSize), end_(plannedSize)
    {
    }

    BlockList run()
    {
        blocks_.resize(int(plannedBlocks_));
        out_ = blocks_.data(); // detached once, before any thread writes
        const qint64 stretches = (plannedBlocks_ + blocksPerStretch_ - 1) / blocksPerStretch_;
        const int threads = int(qBound<qint64>(1, qMin<qint64>(QThread::idealThreadCount(), kMaxHashThreads), stretches));
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break; // fewer threads, same blocks
            }
        }
        work();
        for (std::thread& helper : helpers)
            helper.join();
        if (end_ < plannedSize_) {
            // The file ended early: the list ends with the block that holds its last byte.
            blocks_.resize(int((end_ + blockSize_ - 1) / blockSize_));
        } else {
            readOnwards();
        }
        return blocks_;
    }

private:
    void work()
    {
        std::vector<char> buffer(size_t(blocksPerStretch_ * blockSize_));
        for (qint64 stretch = next_.fetch_add(1); stretch * blocksPerStretch_ < plannedBlocks_;
             stretch = next_.fetch_add(1)) {
            const qint64 first = stretch * blocksPerStretch_;
            const qint64 offset = first * blockSize_;
            const qint64 wanted = qMin<qint64>(blocksPerStretch_ * blockSize_, plannedSize_ - offset);
            const qint64 got = readAllAt(fd_, buffer.data(), wanted, offset);
            if (got < wanted)
                noteEnd(offset + qMax<qint64>(got, 0));
            for (qint64 at = 0; at < got; at += blockSize_) {
                const qint64 index = first + at / blockSize_;
                out_[index] = signBlock(buffer.data() + at, qMin<qint64>(blockSize_, got - at), int(index), offset + at);
            }
        }
    }

    // A file that grew while it was read is read on to its end, block by block; a last block
    // that was short then is read again whole.
    void readOnwards()
    {
        std::vector<char> buffer(static_cast<size_t>(blockSize_));
        if (!blocks_.isEmpty() && blocks_.last().size < blockSize_)
            blocks_.removeLast();
        qint64 offset = blocks_.isEmpty() ? 0 : blocks_.last().offset + blockSize_;
        for (;;) {
            const qint64 got = readAllAt(fd_, buffer.data(), blockSize_, offset);
            if (got <= 0)
                return;
            blocks_.append(signBlock(buffer.data(), got, blocks_.size(), offset));
            offset += got;
            if (got < blockSize_)
                return;
        }
    }

    void noteEnd(qint64 end)
    {
        const std::lock_guard<std::mutex> lock(endMutex_);
        end_ = qMin(end_, end);
    }

    const int fd_;
    const qint64 blockSize_;
    const qint64 blocksPerStretch_;
    const qint64 plannedBlocks_;
    const qint64 plannedSize_;
    BlockList blocks_;
    BlockSignature* out_ = nullptr;
    std::atomic<qint64> next_{0};
    std::mutex endMutex_;
    qint64 end_;
};
} // namespace

BlockList computeBlockSignatures(int blockSize, const QString& absPath, QString* error)
{
    const int fd = blockSize > 0 ? ::open(QFile::encodeName(absPath).constData(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("open_failed");
        return {};
    }
    BlockList blocks = computeBlockSignatures(blockSize, fd, error);
    ::close(fd);
    return blocks;
}

BlockList computeBlockSignatures(int blockSize, int fd, QString* error)
{
    struct stat info {};
    if (blockSize <= 0 || fd < 0 || ::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (error)
            *error = QStringLiteral("open_failed");
        return {};
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const qint64 plannedSize = S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
    return SignatureReader(fd, blockSize, plannedSize).run();
}

qint64 jsonToInt64(const QJsonValue& value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number))
        return fallback;
    if (number >= kInt64Limit)
        return std::numeric_limits<qint64>::max();
    if (number <= -kInt64Limit)
        return std::numeric_limits<qint64>::min();
    return qint64(number);
}
