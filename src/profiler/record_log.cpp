#include "profiler/record_log.h"

#include <algorithm>
#include <cstring>

namespace vesk {

RecordLog RecordLog::from_bytes(const uint8_t* bytes, size_t size, size_t count) {
    RecordLog log;
    if (size != 0) {
        Block block{std::make_unique_for_overwrite<uint8_t[]>(size), size, size};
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
    const size_t capacity = std::max(needed, std::clamp(previous * 2, kFirstBlock, kLargestBlock));
    blocks_.push_back(Block{std::make_unique_for_overwrite<uint8_t[]>(capacity), 0, capacity});
    return blocks_.back();
}

void RecordLog::append(const uint8_t* record, size_t size) {
    Block& block = block_with_room(size);
    if (size != 0) {
        std::memcpy(block.data.get() + block.size, record, size);
    }
    block.size += size;
    byte_size_ += size;
    ++count_;
}

void RecordLog::prepend(RecordLog&& older) {
    for (Block& block : blocks_) {
        older.blocks_.push_back(std::move(block));
    }
    blocks_ = std::move(older.blocks_);
    count_ += older.count_;
    byte_size_ += older.byte_size_;
    older = RecordLog();
}

}  // namespace vesk
