/*
 * Splits a path into views of its own string and answers name, parent and prefix queries from
 * them. The views are valid only for the current path_, so whatever changes that string must call
 * split() again.
 */
#include "CoreLib/Base/DrivePath.h"

namespace quorvia {

DrivePath::DrivePath(std::string path) : path_(std::move(path))
{
    split();
}

// A memberwise copy would leave names_ pointing into the other object's string.
DrivePath& DrivePath::operator=(const DrivePath& other)
{
    if (this != &other) {
        path_ = other.path_;
        split();
    }
    return *this;
}

void DrivePath::split()
{
    names_.clear();
    absolute_ = !path_.empty() && path_.front() == '/';
    const std::string_view text(path_);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t slash = text.find('/', start);
        std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        // Skips empty parts: "/t1//docs/" gives "t1" and "docs".
        if (end > start)
            names_.push_back(text.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
}

std::string_view DrivePath::lastComponent() const
{
    if (!names_.empty())
        return names_.back();
    return absolute_ ? std::string_view("/") : std::string_view();
}

std::string DrivePath::prefix(std::size_t count) const
{
    std::string result;
    for (std::size_t i = 0; i < count && i < names_.size(); ++i) {
        result += '/';
        result += names_[i];
    }
    return result.empty() ? "/" : result;
}

std::string DrivePath::parentPath() const
{
    // "/t1/docs" gives "/t1", while "/t1" and "/" both give "/". A relative "a/b/c" gives "a/b",
    // and a lone "a" gives an empty string.
    if (absolute_)
        return names_.empty() ? "/" : prefix(names_.size() - 1);
    if (names_.size() <= 1)
        return {};
    std::string result(names_.front());
    for (std::size_t i = 1; i + 1 < names_.size(); ++i) {
        result += '/';
        result += names_[i];
    }
    return result;
}

}  // namespace quorvia
