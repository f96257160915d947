/*
 * Loads a file's preview data through QLHelper, decodes it and hands it to a view that paints it
 * centred and in proportion. The image's size also drives the view's size hint, and so the
 * window's first size.
 */
#include "QuickLook/PreviewViewController.h"

#include "QuickLook/QLHelper.h"

#include <QByteArray>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvia::quicklook {

namespace {

// A first window size that fits on common screens.
const QSize kLargestInitialSize(1024, 768);

}  // namespace

PreviewImageView::PreviewImageView(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(64, 64);
}

void PreviewImageView::setImage(QImage image)
{
    image_ = std::move(image);
    // The size hint depends on the image, so the layout must be told to ask for it again.
    updateGeometry();
    update();
}

QSize PreviewImageView::sizeHint() const
{
    if (image_.isNull())
        return {256, 256};
    QSize size = image_.size();
    if (size.width() <= kLargestInitialSize.width() && size.height() <= kLargestInitialSize.height())
        return size;
    // Larger images are shrunk to fit: 4000 x 1000 becomes 1024 x 256.
    return size.scaled(kLargestInitialSize, Qt::KeepAspectRatio);
}

void PreviewImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull())
        return;
    // Unlike the size hint, this also enlarges. A 400 x 400 image in an 800 x 600 widget is drawn
    // at 600 x 600, starting at x = 100.
    QSize drawn = image_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect target(QPoint((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image_);
}

PreviewViewController::PreviewViewController(QWidget* parent) : QWidget(parent), imageView_(new PreviewImageView(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(imageView_);
}

long PreviewViewController::preparePreviewOfFile(const std::string& path)
{
    auto data = QLHelper::imageDataForPath(path);
    if (!data)
        return kQVErrorPreviewFailed;
    QImage image = QImage::fromData(QByteArray(data->data(), static_cast<qsizetype>(data->size())));
    if (image.isNull())
        return kQVErrorPreviewFailed;
    // Reached only with a decoded image, so a failed call leaves the earlier one in place.
    imageView_->setImage(std::move(image));
    return 0;
}

}  // namespace quorvia::quicklook
