#pragma once

#include <cstdint>
#include <string>

namespace quorvia {

// Byte counts as people read them, in decimal units: "Zero KB", "1 byte", "532 bytes", "12 KB",
// "1.5 MB", "2.25 GB".
class ByteCountFormatter {
public:
    static std::string numberAsHumanReadableFileSizeString(int64_t bytes);
};

}  // namespace quorvia
