#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvia {

struct Range {
    size_t location = 0;
    size_t length = 0;
    bool operator==(const Range&) const = default;
};

// Sub-list helpers used by the atomic-write recognisers and the timeline preprocessors.
class ArrayUtil {
public:
    // The first run of the pattern in the list; length 0 when it does not occur (or is empty).
    template <typename T>
    static Range rangeOfContainingArray(const std::vector<T>& list, const std::vector<T>& pattern)
    {
        if (pattern.empty() || list.size() < pattern.size())
            return {};
        auto found = std::search(list.begin(), list.end(), pattern.begin(), pattern.end());
        if (found == list.end())
            return {};
        return {static_cast<size_t>(found - list.begin()), pattern.size()};
    }

    // The elements from index k on; k equal to the size gives an empty list, beyond it too.
    template <typename T>
    static std::vector<T> subarrayFromIndex(const std::vector<T>& list, size_t index)
    {
        if (index >= list.size())
            return {};
        return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(index), list.end());
    }
};

}  // namespace quorvia
