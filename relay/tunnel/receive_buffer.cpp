/*
 * Buffers a byte stream in large blocks so that payloads can be kept as views instead of copies.
 * The reader asks for room, fills it, then takes bytes from the front. A view shares ownership of
 * its block, and the reference count decides when that block may be written from its start again.
 * When all shared blocks are held, reading goes on in a private block that gives out no views.
 */
#include "relay/tunnel/receive_buffer.h"

#include "relay/tunnel/frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace portix {
namespace {

constexpr size_t kLargestFrame = kFrameHeaderSize + kMaxFramePayload;

} // namespace

ReceiveBuffer::ReceiveBuffer(size_t blockBytes, size_t sharedBlocks)
    : blockBytes_(std::max(blockBytes, 2 * kLargestFrame))
    , sharedLimit_(sharedBlocks)
{
}

uint8_t* ReceiveBuffer::room(size_t* size)
{
    if (!block_) {
        block_ = freeSharedBlock();
        blockShared_ = block_ != nullptr;
        if (!block_)
            block_ = private_ = std::make_shared<Block>(blockBytes_);
    }
    if (block_->size() - end_ < kLargestFrame)
        moveWaitingBytes();
    *size = block_->size() - end_;
    return block_->data() + end_;
}

const uint8_t* ReceiveBuffer::take(size_t n)
{
    // Nothing is checked here: the caller must know that n bytes are waiting.
    const uint8_t* bytes = block_->data() + pos_;
    pos_ += n;
    return bytes;
}

std::shared_ptr<const uint8_t> ReceiveBuffer::keep(const uint8_t* bytes, size_t n) const
{
    // Null tells the caller to copy. The private block is overwritten without looking for holders,
    // so it must never be shared.
    if (!blockShared_ || !block_)
        return nullptr;
    const uint8_t* begin = block_->data();
    if (bytes < begin || bytes + n > begin + end_)
        return nullptr;
    // Points at the payload but owns the whole block, so even a small view keeps all of it from
    // reuse.
    return std::shared_ptr<const uint8_t>(block_, bytes);
}

// The reader and the list of shared blocks hold the block in use; views add to that.
bool ReceiveBuffer::heldOnlyHere(const std::shared_ptr<Block>& block)
{
    if (block.use_count() > 2)
        return false;
    // The last view went on another thread: see its reads finished before writing again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

std::shared_ptr<ReceiveBuffer::Block> ReceiveBuffer::freeSharedBlock()
{
    for (const auto& block : shared_) {
        // One reference is the list's own, so neither the reader nor a view holds this block.
        if (block.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return block;
        }
    }
    if (shared_.size() >= sharedLimit_)
        return nullptr;
    shared_.push_back(std::make_shared<Block>(blockBytes_));
    return shared_.back();
}

void ReceiveBuffer::moveWaitingBytes()
{
    const size_t rest = waiting();
    const uint8_t* from = block_->data() + pos_;
    // With no views left, the unread bytes slide to the front of the same block; memmove is needed
    // because the ranges may overlap.
    if (blockShared_ && heldOnlyHere(block_)) {
        // Also tried from the private block, which is how reading returns to shared blocks once
        // one is free.
        std::memmove(block_->data(), from, rest);
    } else if (std::shared_ptr<Block> next = freeSharedBlock()) {
        std::memcpy(next->data(), from, rest);
        block_ = std::move(next);
        blockShared_ = true;
    } else if (!blockShared_) {
        std::memmove(block_->data(), from, rest);
    } else {
        // Every shared block is still held: copy payloads for a while instead.
        if (!private_)
            private_ = std::make_shared<Block>(blockBytes_);
        std::memcpy(private_->data(), from, rest);
        block_ = private_;
        blockShared_ = false;
    }
    pos_ = 0;
    end_ = rest;
}

} // namespace portix
