// A growable, owned run of bytes: the buffer every record and document is
// written into.
//
// It has the shape of `std::vector<uint8_t>` where the code uses one, with
// one difference that matters on the event path: appending is an inline
// capacity check and a copy, and growing the size never fills the new bytes
// first. A record is a few dozen small appends into a buffer that keeps its
// capacity from event to event, so the generic insertion of a vector was a
// tenth of the cost of an event. Allocation failure throws std::bad_alloc,
// as a vector does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace vesk {

class ByteBuffer {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    ByteBuffer() noexcept = default;
    explicit ByteBuffer(size_t size, uint8_t value = 0) {
        resize_uninitialized(size);
        if (size != 0) {
            std::memset(data_, value, size);
        }
    }
    ByteBuffer(std::initializer_list<uint8_t> bytes) { append(bytes.begin(), bytes.size()); }
    template <class Iterator>
    ByteBuffer(Iterator first, Iterator last) {
        insert(end(), first, last);
    }
    ByteBuffer(const ByteBuffer& other) { append(other.data_, other.size_); }
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(const ByteBuffer& other) {
        if (this != &other) {
            clear();
            append(other.data_, other.size_);
        }
        return *this;
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        ByteBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    uint8_t& operator[](size_t at) noexcept { return data_[at]; }
    uint8_t operator[](size_t at) const noexcept { return data_[at]; }
    uint8_t& back() noexcept { return data_[size_ - 1]; }
    uint8_t back() const noexcept { return data_[size_ - 1]; }

    void clear() noexcept { size_ = 0; }
    void reserve(size_t capacity) {
        if (capacity > capacity_) {
            reallocate(capacity);
        }
    }
    // New bytes are zero, as in a vector.
    void resize(size_t size) {
        const size_t old_size = size_;
        resize_uninitialized(size);
        if (size > old_size) {
            std::memset(data_ + old_size, 0, size - old_size);
        }
    }
    // New bytes are left as they are, for a writer that fills them at once.
    void resize_uninitialized(size_t size) {
        reserve(size);
        size_ = size;
    }
    void push_back(uint8_t byte) {
        if (size_ == capacity_) [[unlikely]] {
            grow_for(1);
        }
        data_[size_++] = byte;
    }
    void append(const uint8_t* bytes, size_t count) {
        if (capacity_ - size_ < count) {
            append_growing(bytes, count);
            return;
        }
        if (count != 0) {
            std::memcpy(data_ + size_, bytes, count);
            size_ += count;
        }
    }

    // Inserts [first, last) before `position`; returns where they start.
    template <class Iterator>
    iterator insert(const_iterator position, Iterator first, Iterator last) {
        const size_t at = static_cast<size_t>(position - data_);
        const size_t count = static_cast<size_t>(std::distance(first, last));
        if (count == 0) {
            return data_ + at;
        }
        if constexpr (std::is_pointer_v<Iterator> && sizeof(*first) == 1) {
            if (at == size_) {
                append(reinterpret_cast<const uint8_t*>(first), count);
                return data_ + at;
            }
        }
        // The general case, through a copy so that bytes of this buffer can be inserted.
        uint8_t* staged = static_cast<uint8_t*>(std::malloc(count));
        if (staged == nullptr) {
            throw std::bad_alloc();
        }
        std::copy(first, last, staged);
        if (capacity_ - size_ < count) {
            try {
                grow_for(count);
            } catch (...) {
                std::free(staged);
                throw;
            }
        }
        std::memmove(data_ + at + count, data_ + at, size_ - at);
        std::memcpy(data_ + at, staged, count);
        std::free(staged);
        size_ += count;
        return data_ + at;
    }

    // Inserts `count` copies of `value` before `position`.
    iterator insert(const_iterator position, size_t count, uint8_t value) {
        const size_t at = static_cast<size_t>(position - data_);
        if (capacity_ - size_ < count) {
            grow_for(count);
        }
        std::memmove(data_ + at + count, data_ + at, size_ - at);
        std::memset(data_ + at, value, count);
        size_ += count;
        return data_ + at;
    }
    void pop_back() noexcept { --size_; }

    void swap(ByteBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    friend bool operator==(const ByteBuffer& left, const ByteBuffer& right) noexcept {
        return left.size_ == right.size_ && (left.size_ == 0 || std::memcmp(left.data_, right.data_, left.size_) == 0);
    }

private:
    // The slow path of `append`, kept out of line so that the fast one inlines.
    [[gnu::noinline]] void append_growing(const uint8_t* bytes, size_t count) {
        // The bytes may lie in this buffer: copy them out of the old block first.
        if (bytes >= data_ && bytes < data_ + size_) {
            ByteBuffer copy;
            copy.reallocate(count);
            std::memcpy(copy.data_, bytes, count);
            grow_for(count);
            std::memcpy(data_ + size_, copy.data_, count);
        } else {
            grow_for(count);
            std::memcpy(data_ + size_, bytes, count);
        }
        size_ += count;
    }

    [[gnu::noinline]] void grow_for(size_t extra) {
        if (extra > SIZE_MAX / 2 - size_) {
            throw std::bad_alloc();
        }
        reallocate(std::max({capacity_ * 2, size_ + extra, size_t{64}}));
    }
    void reallocate(size_t capacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        data_ = grown;
        capacity_ = capacity;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vesk
