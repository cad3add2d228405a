#include "App/ViewsModule.h"

#include "App/AppLogo.h"
#include "Core/Modules/Modules.h"
#include "platform/x11/DesktopApplications.h"

#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <system_error>
#include <thread>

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

// What the first window of the views needs on this thread whatever it
// shows: the font database (fontconfig's set-up and the fonts' list), the
// font at the sizes the command bar and the chat views write in, each
// matched, opened and ready to lay out text; and what naming the program
// in front takes the first time (the X atoms it asks for, the index of
// installed applications), so that the command bar's own look at it is
// quick.
void prepareFirstWindow()
{
    QFontDatabase::families();
    for (int pixelSize : {15, 13, 11, 10}) {
        QFont font = QGuiApplication::font();
        font.setPixelSize(pixelSize);
        QFontMetricsF(font).horizontalAdvance(QStringLiteral("Kelm"));
    }
    DesktopApplications::frontmost();
}

} // namespace

ViewsModule* Views::module()
{
    static bool firstAsked = false;
    if (!firstAsked && qApp && QThread::currentThread() == qApp->thread()) {
        firstAsked = true;
        // Loading the module is mostly the dynamic linker binding Qt
        // Quick's symbols, tens of milliseconds this thread would only wait
        // for: a worker loads it while this thread prepares what the
        // window the module was asked for will need anyway.
        std::thread loading;
        try {
            loading = std::thread([] { Modules::load<ViewsModule>("views"); });
        } catch (const std::system_error&) {
            // No thread to be had: it is loaded here below.
        }
        prepareFirstWindow();
        if (loading.joinable())
            loading.join();
    }
    ViewsModule* views = Modules::load<ViewsModule>("views");
    static bool windowIconPlanned = false;
    if (views && !windowIconPlanned && qApp) {
        windowIconPlanned = true;
        new WindowIconAfterFirstFrame;
    }
    return views;
}
