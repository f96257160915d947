#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia {

// Names of items on the drive made from names the service gives. Every result is one usable
// path component: never empty, ".", "..", never holding "/" or NUL, and short enough that the
// placeholder form (with the cloud extension appended) still fits the file system's 255 bytes.
class DriveFilename {
public:
    // The bytes a name may take before the cloud extension is appended.
    static std::size_t maxLength();

    // "/" becomes ":" (as the normalised server names), NUL becomes "_", and the text is put
    // into compatibility decomposition.
    static std::string decomposed(std::string_view name);
    // "", "." and "..": no name of their own; they take kUnnamed with the identifier suffix.
    static bool isUnusable(std::string_view name);
    static constexpr const char* kUnnamed = "Untitled";

    // "%@ (id %@).%@" / "%@ (id %@)" with the last five characters of the identifier.
    static std::string withIdentifier(std::string_view name, std::string_view identifier);
    // Cut to maxLength() bytes at a character boundary, keeping the extension and a trailing
    // " (id …)" suffix.
    static std::string shortened(std::string_view name);
};

}  // namespace quorvia
