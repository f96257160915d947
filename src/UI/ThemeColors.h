#pragma once

#include "CoreLib/Base/Theme.h"

#include <QColor>

#include <memory>

namespace quorvia {

inline QColor qColor(const Color& color)
{
    return QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha));
}

// The registry's theme; views read their colours from it each time they paint.
std::shared_ptr<Theme> currentTheme();

}  // namespace quorvia
