#pragma once

#include <QWidget>

class QLabel;

namespace quorvia {

// A label above an image, 20 px apart, centred as one block in the view (the placeholder of an
// empty transfer list).
class LabelImageCenteredView : public QWidget {
    Q_OBJECT
public:
    explicit LabelImageCenteredView(QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    QLabel* imageView() const { return imageView_; }
    QWidget* contentView() const { return contentView_; }

private:
    QWidget* contentView_;
    QLabel* label_;
    QLabel* imageView_;
};

}  // namespace quorvia
