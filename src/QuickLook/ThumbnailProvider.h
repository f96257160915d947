#pragma once

#include <QImage>
#include <QSize>

#include <optional>
#include <string>

namespace quorvia::quicklook {

// The thumbnail of a drive file, drawn from the preview image the drive offers for it.
class ThumbnailProvider {
public:
    // The thumbnail's size within `maximum`: the longer side of the image takes the maximum, the
    // other follows the image's proportions; a square image fills it.
    static QSize thumbnailSize(QSize maximum, QSize image);

    // The whole image drawn at that size, or nothing (kQVErrorThumbnailFailed) when the file has
    // no document identifier, no preview path or no readable image; the first two are logged.
    static std::optional<QImage> provideThumbnail(const std::string& path, QSize maximum);
};

}  // namespace quorvia::quicklook
