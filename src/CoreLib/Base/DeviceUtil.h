#pragma once

#include <filesystem>
#include <string>

namespace quorvia {

class DeviceUtil {
public:
    // The name of the volume that holds `onDiskPath`, as the system names it: the file system's
    // label, else the model of its disk (sysfs), else the folder it is mounted at.
    static std::string diskType(const std::filesystem::path& onDiskPath, const std::filesystem::path& sysfsRoot = "/sys",
                                const std::filesystem::path& devRoot = "/dev");
    // The folder the volume holding `path` is mounted at: the highest folder above it on the
    // same device. The path itself when it cannot be read.
    static std::filesystem::path mountPointOf(const std::filesystem::path& path);
};

}  // namespace quorvia
