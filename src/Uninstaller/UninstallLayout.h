#pragma once

// The layout the uninstaller's three windows share: the logo on the left, a column of texts and
// controls on the right.

#include "Uninstaller/UninstallStrings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvia::uninstaller::layout {

inline constexpr int kLogoSize = 96;

inline QLabel* makeIcon(const UninstallStrings& strings, QWidget* parent)
{
    auto* icon = new QLabel(parent);
    QPixmap logo = strings.logo();
    if (!logo.isNull())
        icon->setPixmap(logo.scaled(kLogoSize, kLogoSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setFixedSize(kLogoSize, kLogoSize);
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return icon;
}

inline QLabel* makeTitle(QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label->setFont(font);
    return label;
}

inline QLabel* makeMessage(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setMinimumWidth(320);
    return label;
}

// Logo beside a column; answers the column to fill.
inline QVBoxLayout* frame(QWidget* window, QLabel* icon)
{
    auto* outer = new QHBoxLayout(window);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(20);
    outer->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    outer->addLayout(column, 1);
    return column;
}

inline QHBoxLayout* buttonRow(QVBoxLayout* column)
{
    column->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    column->addLayout(row);
    return row;
}

}  // namespace quorvia::uninstaller::layout
