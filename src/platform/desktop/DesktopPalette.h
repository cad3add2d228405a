#pragma once

// Kelm's Qt Quick windows drawn with the palette the desktop hands Qt (its
// platform theme: light or dark), every control and every text alike.
//
// Qt Quick Controls 6.4 draws its controls with a palette of its own style
// (Fusion's light one) whatever the platform theme says, while SystemPalette
// and the texts that take it follow the desktop: under a dark desktop that
// gave white labels on light grey windows. Setting each window's palette to
// the application's makes both one scheme again.
class QWindow;

namespace DesktopPalette {

// From now on every Qt Quick window of the process takes the application's
// palette when it is shown, and again whenever that palette changes. Later
// calls do nothing. Every registration of Kelm's QML calls it.
void follow();

// Gives `window`, a Qt Quick window, the application's palette (every role
// of the active, inactive and disabled groups); other windows are left
// alone.
void apply(QWindow* window);

} // namespace DesktopPalette
