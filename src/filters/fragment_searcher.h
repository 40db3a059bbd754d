// A prebuilt, byte-exact, case-sensitive substring search for one fragment.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class FragmentSearcher {
public:
    explicit FragmentSearcher(std::string fragment) : fragment_(std::move(fragment)) {}

    // True when the fragment occurs in `text`; an empty fragment matches everything.
    bool found_in(std::string_view text) const {
        if (fragment_.size() > text.size()) {
            return false;
        }
        return text.find(fragment_) != std::string_view::npos;
    }
    const std::string& fragment() const { return fragment_; }

private:
    std::string fragment_;
};

}  // namespace vesk
