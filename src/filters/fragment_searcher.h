// A prebuilt, byte-exact, case-sensitive substring search for one fragment.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// A configured or plugin-supplied path fragment in this platform's form: on
// Windows every "/" becomes the separator, a backslash; elsewhere the text is used
// as given.
inline std::string platform_path_fragment(std::string fragment) {
#ifdef _WIN32
    for (char& c : fragment) {
        if (c == '/') {
            c = '\\';
        }
    }
#endif
    return fragment;
}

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
