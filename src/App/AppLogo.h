#pragma once

#include <QIcon>

class QPainter;
class QRectF;

// Kelm's logo, the same picture as Resources/AppLogo.svg, drawn with
// QPainter: the tray shows it without loading Qt's SVG renderer and its icon
// plug-in at start (the views, which load them anyway, use the SVG).
namespace AppLogo {

enum class Tint { Colour, Grey };

// Draws the logo filling `target` (a square); Grey draws every colour as its
// own lightness, for places where the logo should not draw the eye.
void paint(QPainter& painter, const QRectF& target, Tint tint = Tint::Colour);

// The logo as an icon, drawn sharp at whatever size is asked for.
QIcon icon();

} // namespace AppLogo
