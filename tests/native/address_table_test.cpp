// The address table that keeps per-frame state, checked against
// std::unordered_map over long random runs of assign, find and erase.
//
// Keys are drawn from a small pool of aligned addresses, so that the table
// fills, grows, and removes entries from the middle of long probe runs (the
// case where later entries must move back). Prints "N operations agreed" and
// exits 0, or prints the first difference and exits 1.

#include "utils/address_table.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

struct Slot {
    uint64_t serial = 0;
    int payload[5] = {};  // some bulk, as a frame's state has
};

bool same(const Slot* found, const std::unordered_map<uintptr_t, Slot>& reference, uintptr_t key) {
    auto expected = reference.find(key);
    if (expected == reference.end()) {
        return found == nullptr;
    }
    return found != nullptr && found->serial == expected->second.serial &&
           found->payload[4] == expected->second.payload[4];
}

int run(uint64_t seed, size_t pool_size, size_t operations) {
    std::mt19937_64 random(seed);
    std::vector<uintptr_t> pool;
    for (size_t i = 0; i < pool_size; ++i) {
        pool.push_back(0x7f0000000000ULL + 16 * (random() % (pool_size * 4) + 1));
    }
    vesk::AddressTable<Slot> table;
    std::unordered_map<uintptr_t, Slot> reference;
    uint64_t serial = 0;
    for (size_t step = 0; step < operations; ++step) {
        const uintptr_t key = pool[random() % pool.size()];
        switch (random() % 4) {
            case 0:
            case 1: {
                Slot slot;
                slot.serial = ++serial;
                slot.payload[4] = static_cast<int>(serial % 1000);
                table.assign(key, slot);
                reference[key] = slot;
                break;
            }
            case 2:
                table.erase(key);
                reference.erase(key);
                break;
            default:
                if (Slot* found = table.find(key)) {
                    table.erase_found(found);
                }
                reference.erase(key);
                break;
        }
        if (table.size() != reference.size()) {
            std::printf("seed %llu step %zu: size %zu, expected %zu\n", static_cast<unsigned long long>(seed), step,
                        table.size(), reference.size());
            return 1;
        }
        for (uintptr_t probe : {key, pool[random() % pool.size()]}) {
            if (!same(table.find(probe), reference, probe)) {
                std::printf("seed %llu step %zu: key %llx differs\n", static_cast<unsigned long long>(seed), step,
                            static_cast<unsigned long long>(probe));
                return 1;
            }
        }
    }
    for (uintptr_t key : pool) {
        if (!same(table.find(key), reference, key)) {
            std::printf("seed %llu at the end: key %llx differs\n", static_cast<unsigned long long>(seed),
                        static_cast<unsigned long long>(key));
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main() {
    size_t operations = 0;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        for (size_t pool_size : {3, 17, 200, 5000}) {
            if (run(seed, pool_size, 20000) != 0) {
                return 1;
            }
            operations += 20000;
        }
    }
    std::printf("%zu operations agreed\n", operations);
    return 0;
}
