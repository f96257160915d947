/*
 * Draws the icons with QPainter instead of loading them from files. namedImage picks a glyph by
 * name and hands a drawing function to painted, which supplies a transparent double-density canvas
 * and an antialiased painter. trayImage takes the same route but strokes the tray glyph twice for
 * contrast. Drawing functions work in logical units and need not know the scale. Nothing is
 * cached, so each call for a known name paints afresh.
 */
#include "UI/Images.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

namespace quorvia {

namespace {

// Device pixels per logical unit: a 22 by 22 glyph is stored as 44 by 44 pixels.
constexpr qreal kScale = 2;

// Takes logical sizes. The fill is needed because a new QImage holds uninitialised pixels, and the
// ratio must be set before a painter opens on the image, or the coordinates would count as device
// pixels.
QImage canvas(int width, int height)
{
    QImage image(int(width * kScale), int(height * kScale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(kScale);
    return image;
}

// Runs the callback before returning, so a lambda passed here may capture locals by reference. The
// painter starts without a brush, which is why glyphs that set only a pen come out as outlines.
QImage painted(int width, int height, const std::function<void(QPainter&)>& paint)
{
    QImage image = canvas(width, height);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    return image;
}

// A cloud filling the rectangle: three lobes over a flat base.
QPainterPath cloud(const QRectF& r)
{
    QPainterPath path;
    // The lobes and the base overlap, and under the default odd-even rule the overlaps would
    // become holes. simplified() at the end merges them into one outline, so a stroked cloud shows
    // no inner edges.
    path.setFillRule(Qt::WindingFill);
    const qreal h = r.height();
    // Lobe sizes follow the height, so a wider rectangle only spreads them apart. The base runs
    // from the centre of the left lobe to the centre of the right one: for the 19 by 13 tray
    // rectangle at x 1.5, from 5.4 to 15.95.
    path.addEllipse(QRectF(r.left(), r.top() + h * 0.40, h * 0.60, h * 0.60));
    path.addEllipse(QRectF(r.left() + r.width() * 0.22, r.top(), h * 0.85, h * 0.85));
    path.addEllipse(QRectF(r.right() - h * 0.70, r.top() + h * 0.28, h * 0.70, h * 0.70));
    path.addRect(QRectF(r.left() + h * 0.30, r.top() + h * 0.55, r.width() - h * 0.65, h * 0.45));
    return path.simplified();
}

// Works in fractions of the rectangle, so one tick serves several sizes: in the 14-unit square at
// (5, 5) its corner falls at (10.6, 16.2). The path is open and meant to be stroked without a
// brush.
QPainterPath checkPath(const QRectF& r)
{
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.12, r.top() + r.height() * 0.52);
    path.lineTo(r.left() + r.width() * 0.40, r.top() + r.height() * 0.80);
    path.lineTo(r.left() + r.width() * 0.88, r.top() + r.height() * 0.22);
    return path;
}

// The cloud, with two arrows when transferring, drawn with the pen.
void drawTrayGlyph(QPainter& p, bool transferring, const QPen& pen)
{
    // The pen comes from the caller because trayImage draws the same shape twice with different
    // widths and colours.
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(cloud(QRectF(1.5, 4, 19, 13)));
    if (!transferring)
        return;
    // Two arrows, up and down, inside the cloud.
    p.drawLine(QPointF(8.5, 14.5), QPointF(8.5, 8.5));
    p.drawPolyline(QPolygonF({QPointF(6.5, 10.5), QPointF(8.5, 8.5), QPointF(10.5, 10.5)}));
    p.drawLine(QPointF(13.5, 8.5), QPointF(13.5, 14.5));
    p.drawPolyline(QPolygonF({QPointF(11.5, 12.5), QPointF(13.5, 14.5), QPointF(15.5, 12.5)}));
}

QImage trayGlyph(bool transferring)
{
    return painted(22, 22, [&](QPainter& p) {
        drawTrayGlyph(p, transferring, QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    });
}

QImage folderGlyph()
{
    return painted(20, 20, [](QPainter& p) {
        QPainterPath path;
        path.moveTo(2, 5);
        path.lineTo(7.5, 5);
        path.lineTo(9.5, 7);
        path.lineTo(18, 7);
        path.lineTo(18, 16);
        path.lineTo(2, 16);
        path.closeSubpath();
        p.setPen(QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(path);
    });
}

QImage settingsGlyph()
{
    return painted(20, 20, [](QPainter& p) {
        p.setPen(QPen(Qt::black, 1.5));
        const QPointF centre(10, 10);
        // Eight teeth, 45 degrees apart, reach from the ring at radius 5.5 out to 8. Since y grows
        // downwards, i = 2 gives the bottom tooth, from (10, 15.5) to (10, 18).
        for (int i = 0; i < 8; ++i) {
            const double angle = i * M_PI / 4;
            p.drawLine(centre + QPointF(std::cos(angle) * 5.5, std::sin(angle) * 5.5),
                       centre + QPointF(std::cos(angle) * 8, std::sin(angle) * 8));
        }
        p.drawEllipse(centre, 5.5, 5.5);
        p.drawEllipse(centre, 2.2, 2.2);
    });
}

QImage documentGlyph()
{
    return painted(18, 22, [](QPainter& p) {
        QPainterPath page;
        page.moveTo(2, 1);
        page.lineTo(11.5, 1);
        page.lineTo(16, 5.5);
        page.lineTo(16, 21);
        page.lineTo(2, 21);
        page.closeSubpath();
        p.setPen(QPen(Qt::black, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(page);
        // The fold joins the two ends of the cut corner in the outline, so these points must move
        // together with the page's.
        p.drawPolyline(QPolygonF({QPointF(11.5, 1), QPointF(11.5, 5.5), QPointF(16, 5.5)}));
        for (qreal y : {10.0, 13.5, 17.0})
            p.drawLine(QPointF(5, y), QPointF(13, y));
    });
}

}  // namespace

QImage namedImage(const QString& name)
{
    if (name == "logo-tray")
        return trayGlyph(false);
    if (name == "logo-tray-transfering")
        return trayGlyph(true);
    // Both names share the white cloud; only "app-icon" puts a coloured rounded plate beneath it.
    if (name == "logo-white" || name == "app-icon") {
        const bool icon = name == "app-icon";
        return painted(icon ? 64 : 96, icon ? 64 : 60, [icon](QPainter& p) {
            if (icon) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(33, 161, 225));
                p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
            }
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(icon ? cloud(QRectF(10, 18, 44, 28)) : cloud(QRectF(8, 10, 80, 44)));
        });
    }
    if (name == "checkmark-hud")
        return painted(37, 37, [](QPainter& p) {
            p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPath(checkPath(QRectF(2, 2, 33, 33)));
        });
    if (name == "checkmark")
        return painted(24, 24, [](QPainter& p) {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
            p.drawPath(checkPath(QRectF(5, 5, 14, 14)));
        });
    if (name == "fail-x")
        return painted(24, 24, [](QPainter& p) {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
            p.drawLine(QPointF(8, 8), QPointF(16, 16));
            p.drawLine(QPointF(16, 8), QPointF(8, 16));
        });
    if (name == "waiting")
        return painted(24, 24, [](QPainter& p) {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
            p.drawPolyline(QPolygonF({QPointF(12, 6), QPointF(12, 12), QPointF(16, 15)}));
        });
    if (name == "conflict")
        return painted(24, 24, [](QPainter& p) {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath triangle;
            triangle.moveTo(12, 2);
            triangle.lineTo(22.5, 21);
            triangle.lineTo(1.5, 21);
            triangle.closeSubpath();
            p.drawPath(triangle);
            p.drawLine(QPointF(12, 9), QPointF(12, 14));
            // With a round cap, a single point becomes a dot as wide as the pen, here 2.2 units.
            p.drawPoint(QPointF(12, 17.5));
        });
    if (name == "document")
        return documentGlyph();
    if (name == "mnu_folder")
        return folderGlyph();
    if (name == "mnu_cloud")
        return painted(20, 20, [](QPainter& p) {
            p.setPen(QPen(Qt::black, 1.5));
            p.drawPath(cloud(QRectF(1.5, 5, 17, 11)));
        });
    if (name == "mnu_settings")
        return settingsGlyph();
    return {};
}

// Any name other than "logo-tray-transfering" draws the idle glyph, so unlike namedImage this
// gives no null image for an unknown name.
QImage trayImage(const QString& name, double opacity)
{
    // A light stroke over a dark rim: one of the two stands out on any panel, dark or light,
    // whatever colour the desktop's palette claims (panels often differ from it).
    const bool transferring = name == "logo-tray-transfering";
    // The dark stroke must go first, or it would cover the light one. Its width of 3.4 against 1.6
    // leaves a rim of 0.9 on either side.
    QImage glyph = painted(22, 22, [&](QPainter& p) {
        drawTrayGlyph(p, transferring, QPen(QColor(20, 20, 20), 3.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        drawTrayGlyph(p, transferring, QPen(QColor(250, 250, 250), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    });
    if (opacity >= 1)
        return glyph;
    // The finished glyph is faded as a whole. Lowering the opacity of each stroke instead would
    // let the dark one show through the light one.
    QImage faded = canvas(22, 22);
    QPainter painter(&faded);
    painter.setOpacity(opacity);
    painter.drawImage(QPointF(0, 0), glyph);
    return faded;
}

}  // namespace quorvia
