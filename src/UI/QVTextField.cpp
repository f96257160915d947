/*
 * Paints the rounded white field itself and lays a frameless line edit over it; the password
 * variant changes only the echo mode.
 */
#include "UI/QVTextField.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace quorvia {

QVTextField::QVTextField(QWidget* parent) : QWidget(parent), textField_(new QLineEdit(this))
{
    textField_->setFrame(false);
    // On macOS the focus ring would otherwise outline the inner edit, not the rounded field.
    textField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The light appearance whatever the desktop's: dark text on the white field.
    QPalette palette = textField_->palette();
    // A transparent base lets the field painted below show through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    textField_->setPalette(palette);
    QFont fieldFont = textField_->font();
    fieldFont.setPixelSize(13);
    textField_->setFont(fieldFont);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(textField_, 0, Qt::AlignVCenter);
    // Focus given to the outer widget goes to the edit, so callers need not reach for it.
    setFocusProxy(textField_);
}

void QVTextField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 3, 3);
}

QVSecureTextField::QVSecureTextField(QWidget* parent) : QVTextField(parent)
{
    textField()->setEchoMode(QLineEdit::Password);
}

}  // namespace quorvia
