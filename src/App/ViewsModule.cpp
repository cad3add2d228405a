#include "App/ViewsModule.h"

#include "App/AppLogo.h"
#include "Core/Modules/Modules.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>

namespace {

// Gives Kelm's windows the logo once the first window of the views has
// been drawn (or a moment after the module came, should none be): the
// window manager is offered it at every size, and drawing those costs the
// first command bar milliseconds before it could show. Not at start either:
// drawing the larger sizes starts Qt's painting threads for the tray's
// hidden windows.
class WindowIconAfterFirstFrame : public QObject {
public:
    WindowIconAfterFirstFrame()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
        QTimer::singleShot(2000, this, &WindowIconAfterFirstFrame::setIcon);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A window is drawn while its exposure is handled, after this
        // filter: the icon follows in the next turn of the event loop.
        if (event->type() == QEvent::Expose && watched->isWindowType())
            QTimer::singleShot(0, this, &WindowIconAfterFirstFrame::setIcon);
        return false;
    }

private:
    void setIcon()
    {
        if (m_done)
            return;
        m_done = true;
        qApp->removeEventFilter(this);
        QGuiApplication::setWindowIcon(AppLogo::icon());
        deleteLater();
    }

    bool m_done = false;
};

} // namespace

ViewsModule* Views::module()
{
    ViewsModule* views = Modules::load<ViewsModule>("views");
    static bool windowIconPlanned = false;
    if (views && !windowIconPlanned && qApp) {
        windowIconPlanned = true;
        new WindowIconAfterFirstFrame;
    }
    return views;
}
