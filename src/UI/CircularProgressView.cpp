/*
 * Draws a fixed-size ring whose thick arc grows with the progress; the setters store a value and
 * schedule the repaint that reads it.
 */
#include "UI/CircularProgressView.h"

#include <QPainter>

#include <algorithm>

namespace quorvia {

CircularProgressView::CircularProgressView(QWidget* parent) : QWidget(parent)
{
    setFixedSize(30, 30);
}

void CircularProgressView::setProgress(double progress)
{
    progress_ = std::clamp(progress, 0.0, 1.0);
    update();
}

void CircularProgressView::setTint(const QColor& tint)
{
    tint_ = tint;
    update();
}

void CircularProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(tint_, 1));
    painter.drawEllipse(ring);
    painter.setPen(QPen(tint_, 3, Qt::SolidLine, Qt::FlatCap));
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
    // thus starts at the top and runs clockwise: progress 0.25 spans -1440, a quarter turn.
    painter.drawArc(ring, 90 * 16, -int(progress_ * 360 * 16));
}

}  // namespace quorvia
