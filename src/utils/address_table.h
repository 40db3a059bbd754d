// A table from addresses to values, for state kept per running frame.
//
// Every traced call adds an entry and its return removes it, so a node-based
// map would allocate and free once per call. Here the entries lie in one
// array (open addressing with linear probing; an entry removed pulls the
// entries after it back, so no tombstones pile up), and the table only
// allocates when it grows. Keys are non-zero addresses: 0 marks a free slot.
//
// A pointer to a value stays valid until the next `assign` (which may grow
// the table) or `erase`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vesk {

template <class Value>
class AddressTable {
public:
    // The value kept for `key`, or null.
    Value* find(uintptr_t key) {
        if (slots_.empty()) {
            return nullptr;
        }
        for (size_t at = home_of(key);; at = next(at)) {
            Slot& slot = slots_[at];
            if (slot.key == key) {
                return &slot.value;
            }
            if (slot.key == 0) {
                return nullptr;
            }
        }
    }

    // Keeps `value` for `key`, replacing what was kept; returns where it lies.
    // Throws std::bad_alloc when the table cannot grow.
    Value& assign(uintptr_t key, Value value) {
        // At most half full: probes stay short, and so do the moves of `erase`.
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        size_t at = home_of(key);
        while (slots_[at].key != 0 && slots_[at].key != key) {
            at = next(at);
        }
        Slot& slot = slots_[at];
        if (slot.key == 0) {
            slot.key = key;
            ++count_;
        }
        slot.value = std::move(value);
        return slot.value;
    }

    // Forgets `key`; nothing happens when it is not kept.
    void erase(uintptr_t key) {
        if (Value* value = find(key)) {
            erase_found(value);
        }
    }

    // Forgets the entry whose value `find` gave.
    void erase_found(Value* value) {
        const size_t offset = reinterpret_cast<char*>(value) - reinterpret_cast<char*>(&slots_[0].value);
        size_t hole = offset / sizeof(Slot);
        // Entries after the hole whose probe passed through it move back into it.
        for (size_t at = next(hole); slots_[at].key != 0; at = next(at)) {
            const size_t home = home_of(slots_[at].key);
            if (distance(home, at) >= distance(hole, at)) {
                slots_[hole] = std::move(slots_[at]);
                hole = at;
            }
        }
        slots_[hole].key = 0;
        --count_;
    }

    size_t size() const { return count_; }

private:
    struct Slot {
        uintptr_t key = 0;
        Value value{};
    };
    static constexpr size_t kFirstCapacity = 16;

    // Fibonacci hashing: addresses share their low bits (alignment), the
    // product's high bits do not.
    size_t home_of(uintptr_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
    // How many steps of probing lead from `from` to `to`.
    size_t distance(size_t from, size_t to) const { return (to - from) & (slots_.size() - 1); }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? kFirstCapacity : slots_.size() * 2);
        old.swap(slots_);
        shift_ = 64;
        for (size_t size = slots_.size(); size > 1; size /= 2) {
            --shift_;
        }
        count_ = 0;
        for (Slot& slot : old) {
            if (slot.key != 0) {
                assign(slot.key, std::move(slot.value));
            }
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    int shift_ = 64;
};

}  // namespace vesk
