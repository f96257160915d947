#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {

// A mount-relative drive path split once into its components, by the rules of
// PathUtil::pathComponents (the leading "/" is the first component, empty ones are skipped).
// A drive call asks the same path for its tenant, its parent and its name many times; they all
// read this one split.
class DrivePath {
public:
    explicit DrivePath(std::string path);

    const std::string& string() const { return path_; }
    // As PathUtil::pathComponents(path).size().
    std::size_t componentCount() const { return names_.size() + (absolute_ ? 1 : 0); }
    // The names after the leading "/" (the tenant folder first).
    const std::vector<std::string_view>& names() const { return names_; }
    // As PathUtil::pathComponents(path)[index]; the index must be below componentCount().
    std::string_view component(std::size_t index) const
    {
        if (!absolute_)
            return names_[index];
        return index == 0 ? std::string_view("/") : names_[index - 1];
    }
    // As PathUtil::lastPathComponent.
    std::string_view lastComponent() const;
    // As PathUtil::stringByDeletingLastPathComponent.
    std::string parentPath() const;
    // The path of the first `count` names ("/" when none).
    std::string prefix(std::size_t count) const;

    DrivePath(const DrivePath& other) : DrivePath(other.path_) {}
    DrivePath& operator=(const DrivePath& other);

private:
    void split();

    std::string path_;
    bool absolute_ = false;
    std::vector<std::string_view> names_;  // views into path_
};

}  // namespace quorvia
