// The stored records of one list of the record store: encoded records kept
// back to back in large blocks. Every record is a complete MessagePack value,
// so a list's bytes are exactly the body of its array in the trace document,
// and building a document copies whole blocks. Keeping records together
// (instead of one allocation each) keeps the store close to the size of the
// records themselves.
#pragma once

#include "utils/msgpack_writer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

// The memory of one block. Large blocks are mapped from the system and
// given back to it when freed. From the allocator they would come out of the
// arena of the thread that filled them and stay there once freed, so that
// with many threads each arena would keep its own peak of records.
class BlockMemory {
public:
    BlockMemory() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit BlockMemory(size_t capacity);
    ~BlockMemory() { reset(); }
    BlockMemory(BlockMemory&& other) noexcept;
    BlockMemory& operator=(BlockMemory&& other) noexcept;

    uint8_t* get() const { return data_; }
    void reset();

private:
    uint8_t* data_ = nullptr;
    size_t mapped_size_ = 0;  // 0: from the allocator
};

class RecordLog {
public:
    RecordLog() = default;
    RecordLog(RecordLog&&) noexcept = default;
    RecordLog& operator=(RecordLog&&) noexcept = default;

    // A log holding `count` records whose bytes lie back to back in `bytes`.
    static RecordLog from_bytes(const uint8_t* bytes, size_t size, size_t count);

    void append(const ByteBuffer& record) { append(record.data(), record.size()); }
    void append(const uint8_t* record, size_t size);
    // Puts the records of `older` in front of this log's records.
    void prepend(RecordLog&& older);

    size_t count() const { return count_; }
    size_t byte_size() const { return byte_size_; }

    // Hands every block's bytes, in order, to `consume(data, size)`, then
    // frees the block, so that a copy never needs twice the memory.
    template <class Consume>
    void drain_blocks(Consume consume) {
        for (Block& block : blocks_) {
            consume(block.data.get(), block.size);
            block.data.reset();
        }
        *this = RecordLog();
    }

private:
    struct Block {
        BlockMemory data;
        size_t size = 0;
        size_t capacity = 0;
    };
    static constexpr size_t kFirstBlock = 4 * 1024;
    static constexpr size_t kLargestBlock = 1024 * 1024;

    Block& block_with_room(size_t needed);

    std::vector<Block> blocks_;
    size_t count_ = 0;
    size_t byte_size_ = 0;
};

}  // namespace vesk
