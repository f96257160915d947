#pragma once

#include <QImage>
#include <QWidget>

#include <string>

namespace quorvia::quicklook {

// Shows the image whole, as large as the widget allows without changing its proportions.
class PreviewImageView : public QWidget {
public:
    explicit PreviewImageView(QWidget* parent = nullptr);
    void setImage(QImage image);
    const QImage& image() const { return image_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

// The preview window's content: the preview image of one drive file.
class PreviewViewController : public QWidget {
public:
    explicit PreviewViewController(QWidget* parent = nullptr);

    // Puts the file's preview image into the image view: 0, or kQVErrorPreviewFailed when the
    // file offers no preview data or the data is no image. The other attributes are not asked.
    long preparePreviewOfFile(const std::string& path);

    PreviewImageView* imageView() const { return imageView_; }

private:
    PreviewImageView* imageView_;
};

}  // namespace quorvia::quicklook
