#pragma once

#include "Platform/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvia {

// The installer packages an update downloads into the updates folder, and their names. The
// server chooses the name, so it is reduced to one harmless component before it names a file.
class InstallerFiles {
public:
    // The name the package is stored under: the Content-Disposition name, else the last
    // component of the address the body came from, reduced to one safe component; else
    // "quorvia-update" with the link's extension.
    static std::string suggestedFilename(const std::string& contentDisposition, const std::string& finalURL,
                                         const std::string& link);
    // The name reduced to one component without "/", NUL or control characters, not "." or
    // "..", without leading dots, at most 255 bytes; empty when nothing is left.
    static std::string safeComponent(std::string_view name);
    // The file name of a Content-Disposition header ("filename*" preferred); empty when none.
    static std::string contentDispositionFilename(std::string_view header);

    // Name and extension; "tar.gz" and "tar.xz" (any case) count as one extension.
    static std::pair<std::string, std::string> splitExtension(std::string_view name);
    // "name (n).ext", or "name (n)" without an extension.
    static std::string numberedName(std::string_view name, unsigned long counter);
    static bool isInstallerExtension(std::string_view extension);
    static bool isDebianPackage(std::string_view name);

    // Creates the first free name of "name", "name (2).ext", "name (3).ext" … in `folder` with
    // O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and returns its path with the open descriptor.
    static std::optional<std::pair<std::filesystem::path, int>> createUnique(const std::filesystem::path& folder,
                                                                             const std::string& name, Error* error);

    // Lower-case hexadecimal SHA-512 of a regular file, never following a link.
    static std::optional<std::string> sha512OfFile(const std::filesystem::path& path, Error* error = nullptr);

    // Removes the packages of the folder whose name starts with the stored name's stem and
    // whose extension is deb, tar.gz or tar.xz in any case. Nothing for an empty stem.
    static void deleteTemporaryInstallers(const std::filesystem::path& folder, const std::string& storedName);
};

}  // namespace quorvia
