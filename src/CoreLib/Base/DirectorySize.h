#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvia {

// The room files take on disk: the allocated blocks (st_blocks × 512) of every regular file
// below a folder, walking without following symbolic links. Nothing when the folder cannot be
// read at all; unreadable entries below it count as 0.
std::optional<std::uint64_t> allocatedSizeOfDirectory(const std::filesystem::path& folder);

// Size and free space of the volume holding `path`, in bytes as 32-bit floats (statvfs);
// nothing when it cannot be read.
struct VolumeSpace {
    float totalSize = 0;
    float freeSize = 0;
};
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path);

}  // namespace quorvia
