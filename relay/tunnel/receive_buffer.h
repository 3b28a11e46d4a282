#pragma once
// portix::ReceiveBuffer: the tunnel reader's receive buffer. Frames are taken from it in
// place, and a DATA payload can be kept as a view of the buffer instead of being copied
// (keep). A block that still has views is never written again: the reader moves on to a
// block nobody holds. Only a few blocks are ever shared; while all of them are held, the
// reader works in a private block whose payloads keep() refuses, so the caller copies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace portix {

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(size_t blockBytes = 262144, size_t sharedBlocks = 16);
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    // Bytes received and not yet taken.
    size_t waiting() const { return end_ - pos_; }

    // Where the next receive writes, and in *size how much fits there (always a whole
    // frame more than is waiting). Makes room first when little is left after the waiting
    // bytes, so receives stay large.
    uint8_t* room(size_t* size);
    void received(size_t n) { end_ += n; }

    // The next n waiting bytes in one piece (n <= waiting()).
    const uint8_t* take(size_t n);

    // Bytes [bytes, bytes + n) of the block last taken from, kept alive by the result; null
    // when they lie elsewhere or the block may not be shared (then the caller copies).
    std::shared_ptr<const uint8_t> keep(const uint8_t* bytes, size_t n) const;

    // Blocks made so far (shared ones and the private one), for tests.
    size_t blocksMade() const { return shared_.size() + (private_ ? 1 : 0); }

private:
    using Block = std::vector<uint8_t>;

    void moveWaitingBytes();
    std::shared_ptr<Block> freeSharedBlock();
    static bool heldOnlyHere(const std::shared_ptr<Block>& block);

    size_t blockBytes_;
    size_t sharedLimit_;
    std::vector<std::shared_ptr<Block>> shared_;
    std::shared_ptr<Block> private_;
    std::shared_ptr<Block> block_; // the one in use: one of shared_, or private_
    bool blockShared_ = false;
    size_t pos_ = 0;
    size_t end_ = 0;
};

} // namespace portix
