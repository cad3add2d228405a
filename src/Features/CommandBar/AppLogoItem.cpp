/*
 * Draws the logo through AppLogo as the item's own painting, with the tint chosen afresh at each
 * paint.
 */
#include "Features/CommandBar/AppLogoItem.h"

#include "App/AppLogo.h"

#include <QPainter>

AppLogoItem::AppLogoItem(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void AppLogoItem::setDesaturated(bool desaturated)
{
    if (m_desaturated == desaturated)
        return;
    m_desaturated = desaturated;
    emit desaturatedChanged();
    // The item keeps its last painted picture until update() schedules another paint().
    update();
}

void AppLogoItem::paint(QPainter* painter)
{
    // Centred, as a picture fitted into the item keeping its proportions.
    const qreal side = qMin(width(), height());
    // A 100 by 40 item gives side 40 and offsets 30 and 0.
    AppLogo::paint(*painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                   m_desaturated ? AppLogo::Tint::Grey : AppLogo::Tint::Colour);
}
