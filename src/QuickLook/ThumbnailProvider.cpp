/*
 * Turns a drive file's preview image into a thumbnail. provideThumbnail() checks the identifier,
 * then the preview path, then reads and decodes the bytes, and stops at the first step that yields
 * nothing; thumbnailSize() then gives the size to scale to.
 */
#include "QuickLook/ThumbnailProvider.h"

#include "QuickLook/QLHelper.h"
#include "QuickLook/SystemLog.h"

#include <QByteArray>

#include <algorithm>

namespace quorvia::quicklook {

// For a maximum of 128x128, an image of 400x100 gives 128x32. One of 4000x10 would round to a
// height of 0, so the shorter side is kept at 1 or more.
QSize ThumbnailProvider::thumbnailSize(QSize maximum, QSize image)
{
    const int w = image.width();
    const int h = image.height();
    if (w > h)
        return {maximum.width(), std::max(1, qRound(double(maximum.height()) * h / w))};
    if (h > w)
        return {std::max(1, qRound(double(maximum.width()) * w / h)), maximum.height()};
    return maximum;
}

std::optional<QImage> ThumbnailProvider::provideThumbnail(const std::string& path, QSize maximum)
{
    if (!QLHelper::documentIDForPath(path)) {
        systemLog("documentID for " + path + " is nil");
        return std::nullopt;
    }
    // Asking for the path is also what makes the drive fetch a missing preview.
    if (!QLHelper::previewPathForPath(path)) {
        systemLog("No previewPath for " + path);
        return std::nullopt;
    }
    auto data = QLHelper::imageDataForPath(path);
    if (!data)
        return std::nullopt;
    // fromRawData() copies nothing: `data` must stay alive until the image is decoded.
    QImage image = QImage::fromData(QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size())));
    if (image.isNull())
        return std::nullopt;
    return image.scaled(thumbnailSize(maximum, image.size()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace quorvia::quicklook
