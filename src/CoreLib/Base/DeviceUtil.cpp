#include "CoreLib/Base/DeviceUtil.h"

#include "CoreLib/Base/StringUtil.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvia {

namespace {

std::string readTrimmed(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    if (!stream)
        return {};
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return StringUtil::trimmed(text);
}

}  // namespace

std::string DeviceUtil::diskType(const std::filesystem::path& onDiskPath, const std::filesystem::path& sysfsRoot)
{
    struct stat info {};
    if (::stat(onDiskPath.c_str(), &info) != 0)
        return kUnknownDiskType;
    std::error_code error;
    auto block = sysfsRoot / "dev" / "block" /
                 (std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev)));
    auto device = std::filesystem::canonical(block, error);
    if (error)
        return kUnknownDiskType;
    // A partition's model lives with its disk, one folder up.
    for (auto candidate : {device, device.parent_path()}) {
        std::string model = readTrimmed(candidate / "device" / "model");
        if (!model.empty())
            return model;
    }
    return kUnknownDiskType;
}

std::string DeviceUtil::diskType()
{
    const char* home = std::getenv("HOME");
    return diskType(home && *home ? home : "/", "/sys");
}

}  // namespace quorvia
