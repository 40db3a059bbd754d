/*
 * Keeps encoded records back to back in a list of blocks, whose memory comes from new[] or, from
 * 64 KiB on, from mmap. An append goes into the last block when the record fits there and
 * otherwise opens a new one, so a record never spans two blocks. Nothing here locks: threads that
 * share a log must take turns.
 */
#include "profiler/record_log.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vesk {

namespace {

// Blocks from this size on are mapped (the allocator maps only larger ones,
// and after freeing one it raises that bound).
constexpr size_t kMappedBlock = 64 * 1024;

}  // namespace

BlockMemory::BlockMemory(size_t capacity) {
    if (capacity < kMappedBlock) {
        data_ = new uint8_t[capacity];
        return;
    }
    void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<uint8_t*>(mapped);
    // Set only for mapped memory: reset() goes by it to choose between munmap and delete[].
    mapped_size_ = capacity;
}

BlockMemory::BlockMemory(BlockMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_size_(std::exchange(other.mapped_size_, 0)) {}

BlockMemory& BlockMemory::operator=(BlockMemory&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        mapped_size_ = std::exchange(other.mapped_size_, 0);
    }
    return *this;
}

void BlockMemory::reset() {
    if (data_ == nullptr) {
        return;
    }
    if (mapped_size_ != 0) {
        munmap(data_, mapped_size_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    mapped_size_ = 0;
}

RecordLog RecordLog::from_bytes(const uint8_t* bytes, size_t size, size_t count) {
    RecordLog log;
    if (size != 0) {
        Block block{BlockMemory(size), size, size};
        std::memcpy(block.data.get(), bytes, size);
        log.blocks_.push_back(std::move(block));
    }
    log.count_ = count;
    log.byte_size_ = size;
    return log;
}

RecordLog::Block& RecordLog::block_with_room(size_t needed) {
    if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().size >= needed) {
        return blocks_.back();
    }
    // Blocks grow with the log, so small logs (one per thread) stay small.
    const size_t previous = blocks_.empty() ? 0 : blocks_.back().capacity;
    // An empty log asked for 100 bytes gets a block of 4096, and the block after it has 8192.
    // Doubling stops at 1 MiB, but a larger record still gets a block of exactly its own size.
    const size_t capacity = std::max(needed, std::clamp(previous * 2, kFirstBlock, kLargestBlock));
    blocks_.push_back(Block{BlockMemory(capacity), 0, capacity});
    return blocks_.back();
}

void RecordLog::append(const uint8_t* record, size_t size) {
    Block& block = block_with_room(size);
    // An empty record may come with a null pointer, which memcpy must not be given; it still
    // counts as a record.
    if (size != 0) {
        std::memcpy(block.data.get() + block.size, record, size);
    }
    block.size += size;
    byte_size_ += size;
    ++count_;
}

void RecordLog::prepend(RecordLog&& older) {
    // Blocks change owner without their bytes being copied, and this log's last block stays last,
    // so later appends continue after the newest record.
    for (Block& block : blocks_) {
        older.blocks_.push_back(std::move(block));
    }
    blocks_ = std::move(older.blocks_);
    count_ += older.count_;
    byte_size_ += older.byte_size_;
    // Moving the blocks out leaves the counts of `older` behind; this makes it a consistent empty
    // log.
    older = RecordLog();
}

}  // namespace vesk
