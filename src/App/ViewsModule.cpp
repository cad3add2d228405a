#include "App/ViewsModule.h"

#include "App/AppLogo.h"
#include "Core/Modules/Modules.h"

#include <QGuiApplication>

ViewsModule* Views::module()
{
    ViewsModule* views = Modules::load<ViewsModule>("views");
    // Kelm's windows carry the logo from their first one on. Not at start:
    // the window manager is offered it at every size, and drawing the
    // larger ones starts Qt's painting threads for the tray's hidden windows.
    static bool windowIconSet = false;
    if (views && !windowIconSet) {
        windowIconSet = true;
        QGuiApplication::setWindowIcon(AppLogo::icon());
    }
    return views;
}
