#pragma once

#include <set>
#include <string>

namespace quorvia {

// The file extensions for which the service renders previews.
class DocumentPreviewFileExtensions {
public:
    const std::set<std::string>& extensions() const;
    // Case and surrounding white space do not matter.
    bool isSupported(const std::string& extension) const;
};

}  // namespace quorvia
