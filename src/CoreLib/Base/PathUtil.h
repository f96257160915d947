#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia {

// Paths and names of the drive: mount-relative paths, the cloud extension of placeholders,
// local identifiers and the atomic-save name pattern. Components follow the platform's rules:
// an absolute path starts with the component "/", empty components are skipped.
class PathUtil {
public:
    static std::vector<std::string> pathComponents(std::string_view path);
    // Text after the last "." of the last component; a leading dot alone starts none.
    static std::string pathExtension(std::string_view path);
    static std::string lastPathComponent(std::string_view path);
    static std::string stringByDeletingLastPathComponent(std::string_view path);
    static std::string stringByDeletingPathExtension(std::string_view path);

    // The path below the mount folder ("/" for the mount folder itself); nothing for a path that
    // is not inside the mount folder.
    static std::optional<std::string> normalizedSystemPath(std::string_view path, std::string_view mountPath);
    // Against the context's mount path.
    static std::optional<std::string> normalizedSystemPath(std::string_view path);
    static std::optional<std::string> firstPathComponent(std::string_view path);
    static std::optional<std::string> stringByDeletingFirstPathComponent(std::string_view path);

    static bool isNewID(std::string_view identifier);

    static bool hasCloudExtension(std::string_view path, std::string_view cloudExtension);
    static std::string stringByAppendingCloudExtension(std::string_view path, std::string_view cloudExtension);
    static std::string stringByDeletingCloudExtension(std::string_view path, std::string_view cloudExtension);
    // With the theme's cloud extension.
    static bool hasCloudExtension(std::string_view path);
    static std::string stringByAppendingCloudExtension(std::string_view path);
    static std::string stringByDeletingCloudExtension(std::string_view path);

    static bool hasAtomicWritePattern(std::string_view path);

    // One safe path component: not empty, not "." or "..", no "/" and no NUL. Identifiers from the
    // service must pass this before they become part of a file path.
    static bool isSafePathComponent(std::string_view component);
};

}  // namespace quorvia
