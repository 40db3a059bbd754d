// Loaded plugins: for each code name, the processors that may claim frames
// running code of that name.
#pragma once

#include "cpython/py_ref.h"
#include "filters/fragment_searcher.h"
#include "utils/ulid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

// One plugin description applied to one code name.
struct PluginProcessor {
    FragmentSearcher path_searcher;
    std::string call_type;
    std::string return_type;
    std::optional<std::string> subtype;
    OwnedRef call;     // Owned; may be empty.
    OwnedRef process;  // Owned; may be empty.
    std::optional<std::vector<std::string>> events;
    OwnedRef context;  // Owned dict, shared by the processors of one description.
    // Frame address -> the plugin's identifier for that frame, set on "call".
    std::unordered_map<uintptr_t, Identifier> plugin_frame_ids;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using PluginTable = std::unordered_map<std::string, std::vector<PluginProcessor>, StringHash, std::equal_to<>>;

}  // namespace vesk
