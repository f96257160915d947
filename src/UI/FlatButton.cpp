/*
 * Paints a one-colour rounded button and does its own press tracking in place of
 * QAbstractButton's. The mouse handlers do not pass events to the base class, so clicked() and
 * pressed() do not come from the mouse. The highlight flag carries the state from press through
 * move to release, where it decides whether the action runs.
 */
#include "UI/FlatButton.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace quorvia {

FlatButton::FlatButton(QWidget* parent) : QAbstractButton(parent)
{
    highlightColor_ = QColor::fromRgbF(0.16f, 0.16f, 0.16f, 1.0f);
    QFont buttonFont = font();
    buttonFont.setPixelSize(13);
    setFont(buttonFont);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void FlatButton::setButtonBackgroundColor(const QColor& color)
{
    backgroundColor_ = color;
    update();
}

void FlatButton::setTitleColor(const QColor& color)
{
    titleColor_ = color;
    update();
}

void FlatButton::setHighlighted(bool highlighted)
{
    if (highlighted == highlighted_)
        return;
    highlighted_ = highlighted;
    update();
}

QSize FlatButton::sizeHint() const
{
    QFontMetrics metrics(font());
    // The text is drawn centred, so the 24 px leave 12 on each side: a 60 px title asks for 84 by
    // 44.
    return {metrics.horizontalAdvance(text()) + 24, 44};
}

void FlatButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(currentBackground());
    painter.drawRoundedRect(QRectF(rect()), 3, 3);
    painter.setPen(titleColor_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void FlatButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !isEnabled())
        return;
    setHighlighted(true);
}

void FlatButton::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    setHighlighted(rect().contains(event->position().toPoint()));
}

void FlatButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Read before the highlight is cleared; afterwards it would be false for every release.
    const bool fire = highlighted_ && action_;
    setHighlighted(false);
    if (fire)
        action_();
}

}  // namespace quorvia
