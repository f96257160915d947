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

// A tray image in one colour chosen to stand out against the panel, at the given opacity.
QImage trayImage(const QString& name, double opacity, const QColor& ink);

// Black or white, whichever contrasts with the desktop palette's window colour.
QColor panelInk();

}  // namespace quorvia
