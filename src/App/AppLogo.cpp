/*
 * Paints the logo from plain shapes and serves it as an icon that keeps no stored bitmap. icon()
 * wraps a LogoEngine in a QIcon; the engine's own paint() and pixmap() both end in the free
 * paint(), which does the drawing. The engine has no fields, so requests share no state.
 */
#include "App/AppLogo.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace AppLogo {

void paint(QPainter& painter, const QRectF& target, Tint tint)
{
    // Grey replaces each channel with qGray's weighted mean, (11r + 16g + 5b) / 32: 3b 82 f6
    // becomes 123, 123, 123. White would come out unchanged, so the white shapes skip this.
    const auto shade = [tint](QColor colour) {
        if (tint == Tint::Grey) {
            const int lightness = qGray(colour.rgb());
            colour.setRgb(lightness, lightness, lightness, colour.alpha());
        }
        return colour;
    };
    // Drawn in the SVG's own 128 x 128 units.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(target.topLeft());
    // Lengths below scale too, pen widths included: a 32-pixel target gives 0.25, so the 28-unit
    // corner becomes 7 pixels.
    painter.scale(target.width() / 128.0, target.height() / 128.0);

    QLinearGradient background(0, 0, 128, 128);
    background.setColorAt(0, shade(QColor(0x3b, 0x82, 0xf6)));
    background.setColorAt(1, shade(QColor(0x6d, 0x28, 0xd9)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(0, 0, 128, 128), 28, 28);

    QColor field(Qt::white);
    field.setAlphaF(0.95f);
    painter.setBrush(field);
    painter.drawRoundedRect(QRectF(22, 46, 84, 36), 18, 18);

    QPen stroke(shade(QColor(0x4f, 0x46, 0xe5)), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    const QPointF prompt[] = {{40, 56}, {48, 64}, {40, 72}};
    painter.drawPolyline(prompt, 3);
    painter.drawLine(QPointF(56, 72), QPointF(82, 72));

    const QPointF sparkle[] = {{92, 26}, {95, 33}, {102, 36}, {95, 39}, {92, 46}, {89, 39}, {82, 36}, {89, 33}};
    // Without this the sparkle would be outlined with the prompt's pen.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPolygon(sparkle, 8);
    painter.restore();
}

namespace {

class LogoEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        // Centres the largest square that fits: a 48 x 32 rect gives side 32, shifted 8 to the
        // right.
        const qreal side = qMin(rect.width(), rect.height());
        AppLogo::paint(*painter, QRectF(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                                        side, side));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // A new pixmap's contents are undefined, and the rounded corners leave pixels unpainted.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // The sizes a window manager or tray host is offered; any other size is
    // drawn when asked for.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    }

    QIconEngine* clone() const override { return new LogoEngine; }
    QString key() const override { return QStringLiteral("KelmAppLogo"); }
};

} // namespace

QIcon icon()
{
    // QIcon takes ownership of the engine.
    return QIcon(new LogoEngine);
}

} // namespace AppLogo
