#pragma once

#include <optional>
#include <string>

namespace quorvia::quicklook {

// Why an attribute read failed: the errno of the call and what was asked, as the log shows it.
struct AttributeError {
    int code = 0;
    std::string function;
    std::string name;
    std::string path;
    bool traverseLink = false;

    std::string description() const;
};

// Whether a final symbolic link of the path is followed.
enum class LinkTraversal { NoFollow, Follow };

// The value of one extended attribute of the item at `path`: the size is asked first, then the
// value is read into a buffer of that size. A value that grew between the two calls (ERANGE) is
// asked for once more. Values above the kernel's limit fail with E2BIG.
std::optional<std::string> extendedAttribute(const std::string& name, const std::string& path,
                                             LinkTraversal traversal, AttributeError* error);

}  // namespace quorvia::quicklook
