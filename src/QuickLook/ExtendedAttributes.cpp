/*
 * Reads one extended attribute in two steps, size and then value, through a helper that picks the
 * system call by whether a final link is followed. A failure returns empty and, if the caller
 * passed an AttributeError, fills it for the log.
 */
#include "QuickLook/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace quorvia::quicklook {

namespace {

ssize_t getAttribute(const std::string& path, const std::string& name, void* buffer, size_t size,
                     LinkTraversal traversal)
{
    if (traversal == LinkTraversal::Follow)
        return ::getxattr(path.c_str(), name.c_str(), buffer, size);
    return ::lgetxattr(path.c_str(), name.c_str(), buffer, size);
}

}  // namespace

std::string AttributeError::description() const
{
    return "Error Domain=NSPOSIXErrorDomain Code=" + std::to_string(code) + " \"" + std::strerror(code) +
           "\" UserInfo={function=" + function + ", :name=" + name + ", :path=" + path +
           ", :traverseLink=" + (traverseLink ? "1" : "0") + "}";
}

std::optional<std::string> extendedAttribute(const std::string& name, const std::string& path,
                                             LinkTraversal traversal, AttributeError* error)
{
    auto fail = [&](int code) -> std::optional<std::string> {
        // The caller's error is written only on failure. The function name is the same for both
        // system calls; the link flag tells them apart.
        if (error)
            *error = AttributeError{code, "getxattr", name, path, traversal == LinkTraversal::Follow};
        return std::nullopt;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t size = getAttribute(path, name, nullptr, 0, traversal);
        if (size < 0)
            return fail(errno);
        std::string value(static_cast<size_t>(size), '\0');
        // An empty value is a success, and a second call with size 0 would only ask for the size
        // again.
        if (size == 0)
            return value;
        ssize_t read = getAttribute(path, name, value.data(), value.size(), traversal);
        if (read >= 0) {
            // The value may have shrunk since its size was asked, so the surplus zero bytes are
            // cut off.
            value.resize(static_cast<size_t>(read));
            return value;
        }
        // If 10 bytes were announced and the value has grown to 12, the first pass gets ERANGE and
        // the second asks for the size afresh.
        if (errno != ERANGE || attempt == 1)
            return fail(errno);
    }
    return fail(ERANGE);
}

}  // namespace quorvia::quicklook
