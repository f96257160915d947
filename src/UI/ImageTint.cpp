/*
 * Tints by painting over a converted copy, so the caller's image stays untouched and the result is
 * in premultiplied ARGB either way.
 */
#include "UI/ImageTint.h"

#include <QPainter>

namespace quorvia {

QImage imageTintedWithColor(const QImage& image, const std::optional<QColor>& color)
{
    QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!color)
        return copy;
    QPainter painter(&copy);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(copy.rect(), *color);
    return copy;
}

}  // namespace quorvia
