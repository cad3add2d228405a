/*
 * Hosts the command bar's QML view in a frameless, translucent window that stays on top, and moves
 * it between shown, fading and hidden. Showing and hiding share one opacity animation and the
 * m_hiding flag, so either can interrupt the other. The window is placed on the pointer's screen
 * at the first show after construction or a view model change, and keeps its place on later shows.
 * Content height changes are gathered and applied once per frame, and key presses are turned into
 * shortcut signals or a dismissal before QML sees them.
 */
#include "Features/CommandBar/CommandBarWindow.h"

#include "Features/CommandBar/CommandBarRules.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/StickyWindow.h"
#include "platform/x11/DesktopApplications.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>
#include <QTimer>

CommandBarWindow::CommandBarWindow(CommandBarViewModel* viewModel, QWindow* parent)
    : QQuickView(parent)
    , m_viewModel(viewModel)
{
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setColor(Qt::transparent);
    setTitle(QStringLiteral("Kelm"));
    setResizeMode(QQuickView::SizeRootObjectToView);
    // Graphics resources and the scene graph outlive a hide, so the next show need not rebuild
    // them.
    setPersistentGraphics(true);
    setPersistentSceneGraph(true);
    resize(CommandBarRules::panelWidth, CommandBarRules::minimumPanelHeight);
    loadView();

    m_fade = new QPropertyAnimation(this, "opacity", this);
    m_fade->setDuration(100);
    m_fade->setEasingCurve(QEasingCurve::InQuad);
    m_fade->setEndValue(0.0);
    // The window is really hidden only here, once the fade has run out; a show in between clears
    // m_hiding, and then nothing is hidden.
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_hiding) {
            m_hiding = false;
            hide();
        }
    });
}

CommandBarWindow::~CommandBarWindow() = default;

void CommandBarWindow::loadView()
{
    // Initial properties are applied when the root object is created, so they must be set before
    // the source.
    setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(m_viewModel.data())},
                          {QStringLiteral("panel"), QVariant::fromValue<QObject*>(this)}});
    setSource(QUrl(QStringLiteral("qrc:/Features/CommandBar/CommandBarView.qml")));
}

void CommandBarWindow::setViewModel(CommandBarViewModel* viewModel)
{
    // Signals of the old view model no longer reach this panel.
    if (m_viewModel)
        disconnect(this, nullptr, m_viewModel, nullptr);
    m_viewModel = viewModel;
    m_hasBeenShown = false;
    // Unloading first destroys the old root object, so the new one is created with the new view
    // model.
    setSource(QUrl());
    loadView();
}

void CommandBarWindow::placeOnPointerScreen()
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    QList<QRect> frames;
    int primary = 0;
    for (int i = 0; i < screens.size(); ++i) {
        frames << screens[i]->geometry();
        if (screens[i] == QGuiApplication::primaryScreen())
            primary = i;
    }
    // The frames keep the order of the screens, so the index found in one list is valid in the
    // other.
    const int index = CommandBarRules::screenForPointer(frames, QCursor::pos(), primary);
    QScreen* screen = screens[index];
    setScreen(screen);
    setPosition(CommandBarRules::panelPosition(screen->availableGeometry(), size()));
}

void CommandBarWindow::showPanel(quint32 timestamp)
{
    // A show during the fade keeps the panel up.
    m_fade->stop();
    m_hiding = false;
    if (!m_hasBeenShown) {
        placeOnPointerScreen();
        m_hasBeenShown = true;
    }
    // A fade, finished or cut short, leaves the opacity below 1.
    setOpacity(1.0);
    if (!isVisible())
        makeWindowSticky(this);
    // Queued: the render loop may swap on a thread of its own.
    connect(this, &QQuickWindow::frameSwapped, this, &CommandBarWindow::shownFramePresented,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection | Qt::UniqueConnection));
    show();
    raise();
    requestActivate();
    // The window manager gives focus to a window mapped by a key press only
    // with that press's time.
    if (winId())
        DesktopApplications::activateWindow(X11::Window(winId()), timestamp);
    emit focusRequested();
}

void CommandBarWindow::followContentHeight(double height)
{
    // A negative m_pendingHeight means nothing waits. Frame and timer both call this; the first
    // resizes and resets the height, the second returns.
    auto apply = [this] {
        if (m_pendingHeight < 0)
            return;
        setGeometry(CommandBarRules::resizedPanel(geometry(), m_pendingHeight));
        m_pendingHeight = -1;
    };
    const bool scheduled = m_pendingHeight >= 0;
    m_pendingHeight = height;
    if (!isVisible()) {
        apply();
        return;
    }
    // The resize already due reads the newest height: with 200 and then 260 before the frame, only
    // 260 is applied.
    if (scheduled)
        return;
    // Resizing the window costs a redraw of its own; it waits until the
    // frame that shows the change is out (or a little while, should no frame
    // come).
    connect(this, &QQuickWindow::frameSwapped, this, apply, static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(50, this, apply);
}

void CommandBarWindow::hidePanel()
{
    m_hiding = true;
    m_fade->stop();
    // Starting from the current opacity avoids a jump: a hide repeated at 0.4 fades on from 0.4.
    m_fade->setStartValue(opacity());
    m_fade->start();
}

bool CommandBarWindow::isShownPanel() const
{
    // A panel that is fading out is still visible to Qt but already counts as hidden.
    return isVisible() && !m_hiding;
}

void CommandBarWindow::keyPressEvent(QKeyEvent* event)
{
    const auto action = CommandBarRules::shortcutForKey(event->key(), event->modifiers());
    if (action != CommandBarRules::ShortcutAction::none) {
        emit shortcutTriggered(CommandBarRules::actionName(action));
        event->accept();
        return;
    }
    // Escape with a modifier is left to the QML items. onEscape runs while the fade has only
    // begun, so the window is still up then.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hidePanel();
        if (onEscape)
            onEscape();
        event->accept();
        return;
    }
    QQuickView::keyPressEvent(event);
}
