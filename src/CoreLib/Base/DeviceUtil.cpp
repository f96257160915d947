/*
 * Names the volume behind a path by trying sources from the friendliest to the plainest. The
 * path's device number leads through sysfs to the kernel's block device, whose name then serves to
 * find a label link and, failing that, a model file. Each step that yields nothing falls through
 * to the next, and the mount folder is the last answer. Nothing is cached, so every call reads the
 * file system again.
 */
#include "CoreLib/Base/DeviceUtil.h"

#include "CoreLib/Base/StringUtil.h"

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

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// udev writes a label's unsafe bytes as "\xNN" in the link's name.
std::string unescapedLabel(const std::string& name)
{
    std::string label;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must exist and be hex, otherwise the backslash is kept as an ordinary
        // character. In "My\x20Disk" the digits 2 and 0 give 2 * 16 + 0 = 32, a space; the skip of
        // 3 plus the loop's own step passes all four characters.
        if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size() && hexValue(name[i + 2]) >= 0 && hexValue(name[i + 3]) >= 0) {
            label.push_back(static_cast<char>(hexValue(name[i + 2]) * 16 + hexValue(name[i + 3])));
            i += 3;
        } else {
            label.push_back(name[i]);
        }
    }
    return label;
}

// The label whose link in /dev/disk/by-label points at the device node.
std::string labelOf(const std::filesystem::path& deviceNode, const std::filesystem::path& devRoot)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(devRoot / "disk" / "by-label", error)) {
        std::error_code unresolved;
        auto target = std::filesystem::canonical(entry.path(), unresolved);
        // The target is fully resolved, so `deviceNode` must be resolved too or the two never
        // compare equal.
        if (!unresolved && target == deviceNode)
            return unescapedLabel(entry.path().filename().string());
    }
    return {};
}

}  // namespace

std::filesystem::path DeviceUtil::mountPointOf(const std::filesystem::path& path)
{
    std::error_code error;
    auto folder = std::filesystem::absolute(path, error).lexically_normal();
    struct stat info {};
    if (error || ::stat(folder.c_str(), &info) != 0)
        return path;
    // Stops at "/" at the latest, which has no relative part. With /mnt on one device and /mnt/usb
    // on another, /mnt/usb/a climbs to /mnt/usb and ends there.
    while (folder.has_relative_path()) {
        auto parent = folder.parent_path();
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev)
            break;
        folder = parent;
    }
    return folder;
}

std::string DeviceUtil::diskType(const std::filesystem::path& onDiskPath, const std::filesystem::path& sysfsRoot,
                                 const std::filesystem::path& devRoot)
{
    struct stat info {};
    if (::stat(onDiskPath.c_str(), &info) != 0)
        return onDiskPath.string();
    std::error_code error;
    auto block = sysfsRoot / "dev" / "block" /
                 (std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev)));
    auto device = std::filesystem::canonical(block, error);
    if (!error) {
        std::error_code unresolved;
        // The weak form tolerates a node that does not exist, leaving the model lookup its chance.
        auto node = std::filesystem::weakly_canonical(devRoot / device.filename(), unresolved);
        if (auto label = labelOf(node, devRoot); !label.empty())
            return label;
        // A partition's model lives with its disk, one folder up.
        for (const auto& candidate : {device, device.parent_path()}) {
            std::string model = readTrimmed(candidate / "device" / "model");
            if (!model.empty())
                return model;
        }
    }
    return mountPointOf(onDiskPath).string();
}

}  // namespace quorvia
