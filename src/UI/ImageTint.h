#pragma once

#include <QColor>
#include <QImage>

#include <optional>

namespace quorvia {

// A copy of the image whose opaque pixels take the colour (source-atop); transparent pixels
// stay transparent. Without a colour, the untinted copy.
QImage imageTintedWithColor(const QImage& image, const std::optional<QColor>& color);

}  // namespace quorvia
