#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvia::quicklook {

inline constexpr const char* kQVErrorDomain = "QuorviaErrorDomain";
inline constexpr long kQVErrorPreviewFailed = -20200;
inline constexpr long kQVErrorThumbnailFailed = -20201;

// How the programs write an error of their domain into the log.
std::string errorDescription(long code);

// What the preview programs know of a drive file: the attributes the drive computes for it.
// Every read is made on the item itself: a final symbolic link is not followed.
class QLHelper {
public:
    // The value as text; nothing when the read fails or the value is empty.
    static std::optional<std::string> documentIDForPath(const std::string& path);
    static std::optional<std::string> previewPathForPath(const std::string& path);
    // The preview image's bytes. A value too large for an attribute is read from the file that
    // "previewPath" names, only when that file lies inside the client's previews folder. A
    // failure is logged.
    static std::optional<std::string> imageDataForPath(const std::string& path);

    // The client's previews folder: $XDG_DATA_HOME/<app-id>/previews.
    static std::filesystem::path previewsDirectory();
};

}  // namespace quorvia::quicklook
