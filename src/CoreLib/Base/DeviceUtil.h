#pragma once

#include <filesystem>
#include <string>

namespace quorvia {

class DeviceUtil {
public:
    static constexpr const char* kUnknownDiskType = "MacMini SSD";
    // The model of the disk that holds the home folder, read from sysfs; the fixed text when
    // it cannot be told.
    static std::string diskType();
    static std::string diskType(const std::filesystem::path& onDiskPath, const std::filesystem::path& sysfsRoot);
};

}  // namespace quorvia
