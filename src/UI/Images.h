#pragma once

#include <QColor>
#include <QImage>
#include <QString>

namespace quorvia {

// The application's own images, painted in code at their natural size (device pixel ratio 2):
// "logo-tray", "logo-tray-transfering", "logo-white", "checkmark-hud", "checkmark", "fail-x",
// "document", "mnu_folder", "mnu_cloud", "mnu_settings" and "app-icon". Glyph images are
// black on transparent, for tinting; "logo-white" and "checkmark-hud" are white. An unknown
// name gives a null image.
QImage namedImage(const QString& name);

// A tray image ("logo-tray", "logo-tray-transfering") as the status area shows it: readable
// on dark and light panels alike, at the given opacity.
QImage trayImage(const QString& name, double opacity);

}  // namespace quorvia
