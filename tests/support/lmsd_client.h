#pragma once
// The phone's side of block-delta sync, written apart from the server's code so that tests
// and the sync benchmark exercise the wire formats as a client would: the client's own
// block list for a diff, and an LMSD delta built against the server's signature with a
// rolling checksum (so matches are found at any offset, also after insertions).
// The search itself is sequential; the strong hashes it will ask for are computed up front
// or ahead on all cores, as a phone would to keep a large file's round short (it may hash its
// own file while the signature is still on its way).
// Header only, Qt Core only; a program that defines LMSD_CLIENT_OPENSSL before including it
// and links libcrypto gets OpenSSL's much faster SHA-256 (the benchmark does).
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef LMSD_CLIENT_OPENSSL
#include <openssl/evp.h>
#endif

namespace lmsdclient {

constexpr quint32 kModulus = 65521;

// Both sums start at 0. 64-bit sums of a few thousand bytes cannot overflow, so the
// modulo is taken once per stretch instead of once per byte.
inline void weakSums(const uchar* data, qint64 size, quint64* a, quint64* b)
{
    constexpr qint64 kStretch = 4096;
    *a = 0;
    *b = 0;
    for (qint64 start = 0; start < size; start += kStretch) {
        const qint64 end = qMin(size, start + kStretch);
        for (qint64 i = start; i < end; ++i) {
            *a += data[i];
            *b += *a;
        }
        *a %= kModulus;
        *b %= kModulus;
    }
}

inline quint32 weakOf(const uchar* data, qint64 size)
{
    quint64 a = 0;
    quint64 b = 0;
    weakSums(data, size, &a, &b);
    return quint32((b << 16) | a);
}

using Digest = std::array<uchar, 32>;

inline Digest sha256Digest(const uchar* data, qint64 size)
{
    Digest digest{};
#ifdef LMSD_CLIENT_OPENSSL
    // Fetched once: the implicit fetch behind EVP_sha256() looks the algorithm up on every call.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned int length = 0;
    EVP_Digest(data, size_t(size), digest.data(), &length, fetched ? fetched : EVP_sha256(), nullptr);
#else
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)), QCryptographicHash::Sha256);
    std::memcpy(digest.data(), hash.constData(), digest.size());
#endif
    return digest;
}

inline QString sha256Of(const uchar* data, qint64 size)
{
    const Digest digest = sha256Digest(data, size);
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest.data()), int(digest.size())).toHex());
}

// Our strong hashes are spelled in lower-case hex; any other text never equals one.
inline bool digestFromHex(const QString& hex, Digest* digest)
{
    if (hex.size() != int(2 * digest->size()))
        return false;
    for (int i = 0; i < hex.size(); ++i) {
        const ushort c = hex.at(i).unicode();
        uchar nibble = 0;
        if (c >= '0' && c <= '9')
            nibble = uchar(c - '0');
        else if (c >= 'a' && c <= 'f')
            nibble = uchar(c - 'a' + 10);
        else
            return false;
        uchar& byte = (*digest)[size_t(i / 2)];
        byte = i % 2 == 0 ? uchar(nibble << 4) : uchar(byte | nibble);
    }
    return true;
}

// The weak checksum of a window that slides one byte at a time.
class RollingWeak {
public:
    void reset(const uchar* data, qint64 size)
    {
        const quint32 sizeModulus = quint32(size % kModulus);
        if (sizeModulus != sizeModulus_ || !droppedReady_) {
            sizeModulus_ = sizeModulus;
            for (quint32 out = 0; out < 256; ++out)
                dropped_[out] = (sizeModulus_ * out) % kModulus;
            droppedReady_ = true;
        }
        quint64 a = 0;
        quint64 b = 0;
        weakSums(data, size, &a, &b);
        a_ = quint32(a);
        b_ = quint32(b);
    }
    // Drops `out` at the front and takes `in` at the back. Both sums stay below the modulus;
    // what is added before the subtractions stays below three times it, far from 2^32.
    void roll(uchar out, uchar in)
    {
        a_ = reduce(a_ + kModulus - out + in);
        b_ = reduce(b_ + kModulus - dropped_[out] + a_);
    }
    quint32 value() const { return (b_ << 16) | a_; }

private:
    static quint32 reduce(quint32 value)
    {
        value = value >= kModulus ? value - kModulus : value;
        return value >= kModulus ? value - kModulus : value;
    }

    quint32 a_ = 0;
    quint32 b_ = 0;
    quint32 sizeModulus_ = 0;
    bool droppedReady_ = false;
    std::array<quint32, 256> dropped_{};
};

// Strong hashes of windows. Blocks edited in place stay where they were, so the windows at
// multiples of the window size from the start (where the server's blocks lie) are all hashed up
// front, on all cores. Elsewhere (after an insertion or a deletion) the windows that follow a
// match are the likeliest next matches: they are hashed ahead, in runs that double while the
// chain holds. With `path` set (a file that holds the same bytes as `data`), the hashing reads
// the file instead: mapping in every page of a large file costs more than reading it.
// Digests of the windows of one size at its multiples from the start of a file.
struct GridDigests {
    qint64 window = 0;
    std::vector<Digest> digests;
};

class WindowDigests {
public:
    // A `precomputed` grid of the right window size and count is taken over instead of hashed.
    WindowDigests(const uchar* data, qint64 size, qint64 window, const QString& path = QString(),
                  GridDigests* precomputed = nullptr)
        : data_(data), size_(size), window_(window), path_(path)
    {
        maxRun_ = qMax<qint64>(kMinRun, kMaxRunBytes / qMax<qint64>(window, 1));
        if (window_ <= 0)
            return;
        if (precomputed && precomputed->window == window_ && qint64(precomputed->digests.size()) == size_ / window_)
            grid_ = std::move(precomputed->digests);
        else
            hashWindows(0, size_ / window_, &grid_);
    }

    GridDigests takeGrid()
    {
        GridDigests grid;
        grid.window = window_;
        grid.digests = std::move(grid_);
        return grid;
    }

    // The digest of the window at `pos`; `ahead` hashes the windows after it in the same go.
    Digest at(qint64 pos, bool ahead)
    {
        if (window_ > 0 && pos % window_ == 0 && pos / window_ < qint64(grid_.size()))
            return grid_[size_t(pos / window_)];
        const qint64 k = inRun(pos) ? (pos - origin_) / window_ : -1;
        if (k >= 0 && k < qint64(run_.size()))
            return run_[size_t(k)];
        if (!ahead)
            return sha256Digest(data_ + pos, window_);
        // A chain that went on past the last run earns a longer one; a new chain starts short,
        // so what is hashed in vain never outweighs what was used.
        runLength_ = k >= 0 ? qMin(runLength_ * 2, maxRun_) : kMinRun;
        origin_ = pos;
        hashWindows(pos, qMin(runLength_, (size_ - pos) / window_), &run_);
        return run_.front();
    }

private:
    static constexpr unsigned kMaxThreads = 8;
    static constexpr qint64 kMinRun = 1;
    static constexpr qint64 kMaxRunBytes = 64 << 20;
    static constexpr qint64 kParallelBytes = 256 << 10; // less is hashed here, faster than threads start
    static constexpr qint64 kReadBytes = 4 << 20;

    bool inRun(qint64 pos) const { return !run_.empty() && pos >= origin_ && (pos - origin_) % window_ == 0; }

    // The digests of `count` windows back to back from `pos`.
    void hashWindows(qint64 pos, qint64 count, std::vector<Digest>* out) const
    {
        std::vector<Digest>& digests = *out;
        digests.resize(size_t(count));
        if (count * window_ < kParallelBytes) {
            for (qint64 k = 0; k < count; ++k)
                digests[size_t(k)] = sha256Digest(data_ + pos + k * window_, window_);
            return;
        }
        // Each thread takes a few neighbouring windows at a time and reads them in one go.
        const qint64 perTake = qMax<qint64>(1, kReadBytes / window_);
        std::atomic<qint64> next{0};
        auto work = [this, pos, count, perTake, &next, &digests] {
            QFile file(path_);
            const bool fromFile = !path_.isEmpty() && file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            std::vector<uchar> buffer(fromFile ? size_t(perTake * window_) : 0);
            for (qint64 first = next.fetch_add(perTake); first < count; first = next.fetch_add(perTake)) {
                const qint64 taken = qMin(perTake, count - first);
                const qint64 start = pos + first * window_;
                const qint64 length = taken * window_;
                const bool read = fromFile && file.seek(start)
                                  && file.read(reinterpret_cast<char*>(buffer.data()), length) == length;
                const uchar* bytes = read ? buffer.data() : data_ + start;
                for (qint64 k = 0; k < taken; ++k)
                    digests[size_t(first + k)] = sha256Digest(bytes + k * window_, window_);
            }
        };
        const qint64 cores = qMin<qint64>(qMax(std::thread::hardware_concurrency(), 1u), kMaxThreads);
        const qint64 takes = (count + perTake - 1) / perTake;
        std::vector<std::thread> threads;
        for (qint64 i = 0; i < qMin(cores, takes) - 1; ++i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break; // fewer helpers, same digests
            }
        }
        work();
        for (std::thread& thread : threads)
            thread.join();
    }

    const uchar* const data_;
    const qint64 size_;
    const qint64 window_;
    const QString path_;
    qint64 maxRun_ = kMinRun;
    qint64 runLength_ = kMinRun;
    qint64 origin_ = 0;
    std::vector<Digest> grid_;
    std::vector<Digest> run_;
};

// Writes the LMSD wire format. The raw pieces let tests build damaged streams too.
class LmsdWriter {
public:
    explicit LmsdWriter(QIODevice* out) : out_(out) {}

    void header(qint64 targetSize, quint8 version = 1, const QByteArray& magic = QByteArrayLiteral("LMSD"))
    {
        raw(magic);
        raw(QByteArray(1, char(version)));
        raw(QByteArray(7, '\0'));
        int64(targetSize);
    }
    void copy(qint64 offset, qint64 length)
    {
        op(0);
        int64(offset);
        int64(length);
    }
    void literal(const QByteArray& bytes)
    {
        literalHead(bytes.size());
        raw(bytes);
    }
    void literalHead(qint64 length)
    {
        op(1);
        int64(length);
    }
    void op(quint8 code) { raw(QByteArray(1, char(code))); }
    void int64(qint64 value)
    {
        char bytes[8];
        qToLittleEndian<qint64>(value, bytes);
        raw(QByteArray(bytes, 8));
    }
    void raw(const QByteArray& bytes) { written_ += out_->write(bytes); }
    void raw(const char* data, qint64 size) { written_ += out_->write(data, size); }
    qint64 bytesWritten() const { return written_; }

private:
    QIODevice* out_;
    qint64 written_ = 0;
};

// The client's block list of its own file, in the form the diff request carries.
inline QJsonArray clientBlockList(const uchar* data, qint64 size, int blockSize)
{
    QJsonArray blocks;
    for (qint64 offset = 0, index = 0; offset < size; offset += blockSize, ++index) {
        const qint64 length = qMin<qint64>(blockSize, size - offset);
        blocks.append(QJsonObject{{QStringLiteral("index"), int(index)},
                                  {QStringLiteral("offset"), double(offset)},
                                  {QStringLiteral("size"), double(length)},
                                  {QStringLiteral("weak"), double(weakOf(data + offset, length))},
                                  {QStringLiteral("sha256"), sha256Of(data + offset, length)}});
    }
    return blocks;
}

inline QJsonArray clientBlockList(const QByteArray& content, int blockSize)
{
    return clientBlockList(reinterpret_cast<const uchar*>(content.constData()), content.size(), blockSize);
}

struct DeltaStats {
    qint64 copiedBytes = 0;
    qint64 literalBytes = 0;
    qint64 copyOps = 0;
    qint64 literalOps = 0;
    qint64 deltaBytes = 0;
};

// Builds the delta that turns the server's file (described by the blocks of a signature
// answer) into `content`, and writes it to `out`.
class DeltaBuilder {
public:
    DeltaBuilder(const QJsonArray& serverBlocks, QIODevice* out) : writer_(out)
    {
        blocks_.reserve(size_t(serverBlocks.size()));
        for (const QJsonValue& value : serverBlocks) {
            const QJsonObject object = value.toObject();
            Block block;
            block.offset = qint64(object.value(QStringLiteral("offset")).toDouble());
            block.size = qint64(object.value(QStringLiteral("size")).toDouble());
            block.weak = quint32(object.value(QStringLiteral("weak")).toDouble());
            block.hasDigest = digestFromHex(object.value(QStringLiteral("sha256")).toString(), &block.digest);
            if (block.size <= 0)
                continue;
            byWeak_.emplace_back(block.weak, int(blocks_.size()));
            const size_t slot = filterSlot(block.weak);
            weakSeen_[slot / 64] |= quint64(1) << (slot % 64);
            blocks_.push_back(block);
            if (blockSize_ == 0 || block.size > blockSize_)
                blockSize_ = block.size;
        }
        // Blocks that share a weak checksum are tried from the last listed back, as they
        // always were: among equal blocks the choice, and so the stream, stays the same.
        std::sort(byWeak_.begin(), byWeak_.end(), [](const WeakEntry& x, const WeakEntry& y) {
            return x.first != y.first ? x.first < y.first : x.second > y.second;
        });
    }

    // `sameBytesPath` may name a file that holds `data`, for faster hashing (see WindowDigests);
    // `grid` may hold the digests of its windows where the server's blocks lie, hashed earlier.
    DeltaStats build(const uchar* data, qint64 size, const QString& sameBytesPath = QString(),
                     GridDigests* grid = nullptr)
    {
        writer_.header(size);
        qint64 pos = 0;
        qint64 literalStart = 0;
        int expected = 0;
        const qint64 window = blockSize_;
        WindowDigests digests(data, size, window, sameBytesPath, grid);
        RollingWeak rolling;
        bool rollingValid = false;
        while (window > 0 && pos + window <= size) {
            int match = -1;
            if (!rollingValid) {
                // Edits in place keep the blocks in order: after a match, try the next block
                // by its strong hash alone, which is hashed ahead anyway.
                if (expectedMatches(expected, digests, pos, window)) {
                    match = expected;
                } else {
                    rolling.reset(data + pos, window);
                    rollingValid = true;
                    match = findMatch(digests, pos, window, rolling.value(), -1);
                }
            } else if (mayMatch(rolling.value(), expected)) {
                match = findMatch(digests, pos, window, rolling.value(), expected);
            }
            if (match >= 0) {
                flushLiteral(data, literalStart, pos);
                addCopy(blocks_[size_t(match)].offset, window);
                pos += window;
                literalStart = pos;
                expected = match + 1;
                rollingValid = false;
                continue;
            }
            if (pos + window < size)
                rolling.roll(data[pos], data[pos + window]);
            ++pos;
        }
        // The server's last block may be shorter than the others: try it at the very end.
        const int tail = findShortTail(data, size, literalStart);
        if (tail >= 0) {
            const qint64 tailStart = size - blocks_[size_t(tail)].size;
            flushLiteral(data, literalStart, tailStart);
            addCopy(blocks_[size_t(tail)].offset, blocks_[size_t(tail)].size);
        } else {
            flushLiteral(data, literalStart, size);
        }
        flushCopy();
        stats_.deltaBytes = writer_.bytesWritten();
        return stats_;
    }

private:
    struct Block {
        qint64 offset = 0;
        qint64 size = 0;
        quint32 weak = 0;
        bool hasDigest = false; // false: the signature's text can equal no hash of ours
        Digest digest{};
    };
    using WeakEntry = std::pair<quint32, int>;

    bool isBlock(int index) const { return index >= 0 && size_t(index) < blocks_.size(); }

    bool expectedMatches(int expected, WindowDigests& digests, qint64 pos, qint64 size) const
    {
        if (!isBlock(expected))
            return false;
        const Block& block = blocks_[size_t(expected)];
        return block.size == size && block.hasDigest && digests.at(pos, true) == block.digest;
    }

    // Most windows match nothing: the next block's weak checksum and a bit per weak value
    // rule them out without a lookup.
    bool mayMatch(quint32 weak, int expected) const
    {
        const size_t slot = filterSlot(weak);
        return (isBlock(expected) && blocks_[size_t(expected)].weak == weak)
               || (weakSeen_[slot / 64] >> (slot % 64) & 1) != 0;
    }

    int findMatch(WindowDigests& digests, qint64 pos, qint64 size, quint32 weak, int expected)
    {
        bool hashed = false;
        Digest digest{};
        auto matches = [&](int index) {
            const Block& block = blocks_[size_t(index)];
            if (block.size != size || block.weak != weak || !block.hasDigest)
                return false;
            if (!hashed) {
                digest = digests.at(pos, false);
                hashed = true;
            }
            return block.digest == digest;
        };
        // In-place edits keep blocks in order: the next block is the likeliest match.
        if (isBlock(expected) && matches(expected))
            return expected;
        const size_t slot = filterSlot(weak);
        if ((weakSeen_[slot / 64] >> (slot % 64) & 1) == 0)
            return -1;
        const auto range = std::equal_range(byWeak_.begin(), byWeak_.end(), WeakEntry(weak, 0),
                                            [](const WeakEntry& x, const WeakEntry& y) { return x.first < y.first; });
        for (auto it = range.first; it != range.second; ++it) {
            if (matches(it->second))
                return it->second;
        }
        return -1;
    }

    int findShortTail(const uchar* data, qint64 size, qint64 from) const
    {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const Block& block = blocks_[i];
            if (block.size >= blockSize_ || size - block.size < from)
                continue;
            const uchar* start = data + size - block.size;
            if (weakOf(start, block.size) == block.weak && block.hasDigest
                && sha256Digest(start, block.size) == block.digest)
                return int(i);
        }
        return -1;
    }

    void flushLiteral(const uchar* data, qint64 from, qint64 to)
    {
        if (to <= from)
            return;
        flushCopy();
        writer_.literalHead(to - from);
        writer_.raw(reinterpret_cast<const char*>(data + from), to - from);
        stats_.literalBytes += to - from;
        ++stats_.literalOps;
    }

    // Neighbouring blocks of the server file travel as one copy.
    void addCopy(qint64 offset, qint64 length)
    {
        if (pendingLength_ > 0 && pendingOffset_ + pendingLength_ == offset) {
            pendingLength_ += length;
            return;
        }
        flushCopy();
        pendingOffset_ = offset;
        pendingLength_ = length;
    }

    void flushCopy()
    {
        if (pendingLength_ <= 0)
            return;
        writer_.copy(pendingOffset_, pendingLength_);
        stats_.copiedBytes += pendingLength_;
        ++stats_.copyOps;
        pendingLength_ = 0;
    }

    static size_t filterSlot(quint32 weak) { return (weak * 2654435761u) >> 12; }

    LmsdWriter writer_;
    std::vector<quint64> weakSeen_ = std::vector<quint64>((size_t(1) << 20) / 64);
    std::vector<Block> blocks_;
    std::vector<WeakEntry> byWeak_;
    qint64 blockSize_ = 0;
    qint64 pendingOffset_ = 0;
    qint64 pendingLength_ = 0;
    DeltaStats stats_;
};

inline DeltaStats buildDelta(const QByteArray& content, const QJsonArray& serverBlocks, QIODevice* out)
{
    return DeltaBuilder(serverBlocks, out)
        .build(reinterpret_cast<const uchar*>(content.constData()), content.size());
}

// The same for a file on disk of any size: it is mapped, never read whole into memory. `grid`
// may hold digests of the file computed while the signature was on its way (gridDigestsOfFile);
// they are used when the signature's block size is the one they were made for.
inline bool buildDeltaFromFile(const QString& path, const QJsonArray& serverBlocks, QIODevice* out,
                               DeltaStats* stats = nullptr, GridDigests* grid = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const uchar* data = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !data)
        return false;
    static const uchar empty = 0;
    const DeltaStats result = DeltaBuilder(serverBlocks, out).build(data ? data : &empty, size, path, grid);
    if (stats)
        *stats = result;
    return true;
}

// The block size a signature most likely has for a file of `size` bytes: the service's
// built-in 64 KiB, doubled while the list would hold more than 50000 blocks.
inline qint64 likelySignatureBlockSize(qint64 size)
{
    qint64 blockSize = 65536;
    while (size / blockSize > 50000 && blockSize < 8388608)
        blockSize *= 2;
    return blockSize;
}

// Hashes a file's windows of `window` bytes where a signature's blocks would lie, before the
// signature is known; an empty grid when the file cannot be read.
inline GridDigests gridDigestsOfFile(const QString& path, qint64 window)
{
    QFile file(path);
    if (window <= 0 || !file.open(QIODevice::ReadOnly))
        return GridDigests();
    const qint64 size = file.size();
    const uchar* data = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !data)
        return GridDigests();
    static const uchar empty = 0;
    return WindowDigests(data ? data : &empty, size, window, path).takeGrid();
}

} // namespace lmsdclient
