/*
 * Fills its whole area with the current theme's separator colour, or with a light grey without a
 * theme.
 */
#include "UI/QVSeparatorView.h"

#include "UI/ThemeColors.h"

#include <QPainter>

namespace quorvia {

QVSeparatorView::QVSeparatorView(QWidget* parent) : QWidget(parent) {}

void QVSeparatorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    auto theme = currentTheme();
    painter.fillRect(rect(), theme ? qColor(theme->colorSeparator()) : QColor(214, 214, 214));
}

}  // namespace quorvia
