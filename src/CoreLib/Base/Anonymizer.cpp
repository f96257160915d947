/*
 * Masks text for logs while keeping a path's depth and final extension, so that a line still hints
 * at what it concerns. X reads the process-wide switch first and returns the text unchanged when
 * it is set; otherwise it joins the results of the two helpers.
 */
#include "CoreLib/Base/Anonymizer.h"

#include <atomic>

namespace quorvia {

namespace {
// Relaxed order is enough for this flag, as no other data is published through it.
std::atomic<bool> anonymizationDisabled{false};

// The extension of the last path component; a leading dot alone does not start one.
std::string_view pathExtension(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return last.substr(dot + 1);
}

// Needs a non-empty argument, since substr(1) throws on an empty one; X checks that before
// calling. Repeated and trailing slashes add nothing: "/a//b/" gives 3.
size_t componentCount(std::string_view absolutePath)
{
    size_t count = 1;  // the leading "/"
    bool inComponent = false;
    for (char c : absolutePath.substr(1)) {
        if (c == '/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++count;
        }
    }
    return count;
}
}  // namespace

void setLogsAnonymizationDisabled(bool disabled)
{
    anonymizationDisabled.store(disabled, std::memory_order_relaxed);
}

bool logsAnonymizationDisabled()
{
    return anonymizationDisabled.load(std::memory_order_relaxed);
}

std::string X(std::string_view value)
{
    if (logsAnonymizationDisabled())
        return std::string(value);
    std::string_view extension = pathExtension(value);
    std::string result;
    if (!value.empty() && value.front() == '/') {
        size_t count = componentCount(value);
        result = "/";
        for (size_t i = 0; i < count; ++i)
            result += i == 0 ? "X" : "/X";
    } else {
        result = "X";
    }
    // A name ending in a dot, such as "notes.", has an empty extension and gets no dot.
    if (!extension.empty()) {
        result += '.';
        result += extension;
    }
    return result;
}

}  // namespace quorvia
