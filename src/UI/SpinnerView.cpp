/*
 * Animates an arc with a timer: each tick advances the angle and requests a repaint, which draws
 * from that angle.
 */
#include "UI/SpinnerView.h"

#include <QPainter>
#include <QTimerEvent>

namespace quorvia {

SpinnerView::SpinnerView(QWidget* parent, int diameter) : QWidget(parent), diameter_(diameter)
{
    setFixedSize(diameter, diameter);
}

void SpinnerView::startAnimation()
{
    // A repeated start keeps the running timer instead of adding a second.
    if (!timer_)
        timer_ = startTimer(40);
}

void SpinnerView::stopAnimation()
{
    if (timer_)
        killTimer(timer_);
    timer_ = 0;
}

void SpinnerView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer_)
        return;
    // Twelve steps of 30 degrees at 40 ms make a turn in about 480 ms; 330 wraps to 0.
    angle_ = (angle_ + 30) % 360;
    update();
}

void SpinnerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = diameter_ / 8.0;
    painter.setPen(QPen(color_, pen, Qt::SolidLine, Qt::RoundCap));
    // The inset keeps the stroke inside the widget: at diameter 24 the pen is 3 and the arc's box
    // 18 wide.
    const QRectF bounds = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt counts sixteenths of a degree counterclockwise, so the negated angle turns clockwise.
    painter.drawArc(bounds, -angle_ * 16, 270 * 16);
}

}  // namespace quorvia
