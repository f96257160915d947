/*
 * Centres a label and an image by nesting two layouts: the inner one stacks the pair, the outer
 * one places that block. Both start empty and are reached through the accessors.
 */
#include "UI/LabelImageCenteredView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quorvia {

LabelImageCenteredView::LabelImageCenteredView(QWidget* parent)
    : QWidget(parent), contentView_(new QWidget(this)), label_(new QLabel(contentView_)),
      imageView_(new QLabel(contentView_))
{
    QFont labelFont = label_->font();
    labelFont.setPixelSize(14);
    label_->setFont(labelFont);
    label_->setAlignment(Qt::AlignCenter);
    label_->setStyleSheet("color: gray; background: transparent;");
    imageView_->setAlignment(Qt::AlignHCenter);

    auto* content = new QVBoxLayout(contentView_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(20);
    content->addWidget(label_);
    content->addWidget(imageView_, 0, Qt::AlignHCenter);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Equal stretches above and below share the spare height, which centres the block vertically.
    outer->addStretch(1);
    outer->addWidget(contentView_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

}  // namespace quorvia
