/*
 * Draws one wizard step as a painted circle beside a child label; setCurrent stores the circle's
 * colour for paintEvent to use and restyles the label directly.
 */
#include "UI/Reindex/ReindexWizardStepLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace quorvia {

namespace {
constexpr int kCircle = 8;
constexpr int kRowHeight = 23;
}  // namespace

ReindexWizardStepLabel::ReindexWizardStepLabel(const QString& title, QWidget* parent)
    : QWidget(parent), label_(new QLabel(title, this)), circleColor_(Qt::lightGray)
{
    setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(this);
    // The circle is no widget, so the layout must leave it room: 8 for it plus an 11 gap puts the
    // title at 19.
    layout->setContentsMargins(kCircle + 11, 0, 0, 0);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
}

// When `current` is false both colours are ignored and grays are used.
void ReindexWizardStepLabel::setCurrent(bool current, const QColor& productColor, const QColor& textColor)
{
    current_ = current;
    circleColor_ = current ? productColor : QColor(Qt::lightGray);
    QFont font = label_->font();
    font.setPointSize(13);
    font.setBold(current);
    label_->setFont(font);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, current ? textColor : QColor(Qt::gray));
    label_->setPalette(palette);
    // The label's changes don't cover the circle, which this widget paints itself.
    update();
}

void ReindexWizardStepLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(circleColor_);
    // Centred vertically: (23 - 8) / 2.0 gives a top of 7.5.
    painter.drawEllipse(QRectF(0, (height() - kCircle) / 2.0, kCircle, kCircle));
}

}  // namespace quorvia
