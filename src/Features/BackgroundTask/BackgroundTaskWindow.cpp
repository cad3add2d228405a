/*
 * Drives a small frameless pill that shows one command's name and state. updateContent() stores
 * both in the view model, whose signals refresh the QML view, and then sizes the window by
 * measuring the text in the fonts the view model gives to QML. showWidget() and hideWidget() share
 * one opacity animation, and m_hiding tells its finished handler whether the window must be hidden
 * when a fade ends.
 */
#include "Features/BackgroundTask/BackgroundTaskWindow.h"

#include "platform/desktop/DesktopPalette.h"
#include "Features/CommandBar/StickyWindow.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <cmath>

void BackgroundTaskWidgetViewModel::setCommandName(const QString& name)
{
    if (name == m_commandName)
        return;
    m_commandName = name;
    emit commandNameChanged();
}

void BackgroundTaskWidgetViewModel::setState(BackgroundTaskState state)
{
    if (state == m_state)
        return;
    m_state = state;
    // One signal is enough for the state name, badge text, icon width and spacing, as all four are
    // computed from m_state.
    emit stateChanged();
}

QString BackgroundTaskWidgetViewModel::stateName() const
{
    switch (m_state) {
    case BackgroundTaskState::running: return QStringLiteral("running");
    case BackgroundTaskState::completed: return QStringLiteral("completed");
    case BackgroundTaskState::failed: return QStringLiteral("failed");
    }
    return {};
}

QString BackgroundTaskWidgetViewModel::badgeText() const
{
    return BackgroundTaskRules::badgeText(m_state);
}

QFont BackgroundTaskWidgetViewModel::titleFont() const
{
    return BackgroundTaskRules::titleFont();
}

QFont BackgroundTaskWidgetViewModel::badgeFont() const
{
    return BackgroundTaskRules::badgeFont();
}

int BackgroundTaskWidgetViewModel::badgeIconWidth() const
{
    return BackgroundTaskRules::badgeIconWidth(m_state);
}

int BackgroundTaskWidgetViewModel::badgeSpacing() const
{
    return BackgroundTaskRules::badgeSpacing(m_state);
}

namespace BackgroundTaskRules {

QString badgeText(BackgroundTaskState state)
{
    switch (state) {
    case BackgroundTaskState::running: return QStringLiteral("Running");
    case BackgroundTaskState::completed: return QStringLiteral("Done");
    case BackgroundTaskState::failed: return QStringLiteral("Failed");
    }
    return {};
}

int badgeIconWidth(BackgroundTaskState state)
{
    return state == BackgroundTaskState::running ? 10 : 9;
}

int badgeSpacing(BackgroundTaskState state)
{
    return state == BackgroundTaskState::running ? 6 : 5;
}

double badgeAllowance(BackgroundTaskState state)
{
    // Running gives 2 * 10 + 10 + 6 = 36; the other two states give 20 + 9 + 5 = 34.
    return 2 * badgePadding + badgeIconWidth(state) + badgeSpacing(state);
}

QFont titleFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont badgeFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

int fittedWidth(double measured)
{
    // Rounding up keeps a fraction of a pixel from cutting the text: 200.2 becomes 201, while 100
    // becomes 168 and 500 becomes 340.
    return std::clamp(int(std::ceil(measured)), minimumWidth, maximumWidth);
}

double measuredWidth(const QString& commandName, BackgroundTaskState state)
{
    // While running, the parts other than text take 62 + 36 = 98, so the two texts can use 242
    // pixels together before the maximum of 340 is reached.
    return QFontMetricsF(titleFont()).horizontalAdvance(commandName) + fixedWidth + badgeAllowance(state)
           + QFontMetricsF(badgeFont()).horizontalAdvance(badgeText(state));
}

} // namespace BackgroundTaskRules

BackgroundTaskWindow::BackgroundTaskWindow(QWindow* parent)
    : QQuickView(parent)
    , m_viewModel(new BackgroundTaskWidgetViewModel(this))
{
    DesktopPalette::follow();
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setColor(Qt::transparent);
    setTitle(QStringLiteral("Kelm"));
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(BackgroundTaskRules::minimumWidth, BackgroundTaskRules::height);
    // Must come before setSource(), which creates the root object with these properties.
    setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(m_viewModel)}});
    setSource(QUrl(QStringLiteral("qrc:/Features/BackgroundTask/BackgroundTaskWidgetView.qml")));

    m_fade = new QPropertyAnimation(this, "opacity", this);
    // The signal comes when a fade reaches its end, not when stop() cuts it short. After a fade-in
    // m_hiding is false and the window stays.
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_hiding) {
            m_hiding = false;
            hide();
        }
    });
}

void BackgroundTaskWindow::placeOnPrimaryScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect visible = screen->availableGeometry();
    // Centred, with its bottom edge 80 above the end of the usable area: in 1920 x 1040 at the
    // origin, a width of 168 gives x = 960 - 84 = 876 and y = 1040 - 80 - 40 = 920.
    setPosition(visible.x() + visible.width() / 2 - width() / 2,
                visible.y() + visible.height() - BackgroundTaskRules::bottomMargin - height());
}

void BackgroundTaskWindow::resizeToFitContent(bool reposition)
{
    const int target = BackgroundTaskRules::fittedWidth(
        BackgroundTaskRules::measuredWidth(m_viewModel->commandName(), m_viewModel->state()));
    if (std::abs(target - width()) > 0.5) {
        resize(target, BackgroundTaskRules::height);
        // A resize alone would leave the pill off centre, as its x position depends on the width.
        if (reposition)
            placeOnPrimaryScreen();
    }
}

void BackgroundTaskWindow::updateContent(const QString& commandName, BackgroundTaskState state)
{
    m_viewModel->setCommandName(commandName);
    m_viewModel->setState(state);
    // A hidden pill is only resized; showWidget() places it later.
    resizeToFitContent(isVisible());
}

void BackgroundTaskWindow::showWidget()
{
    resizeToFitContent(false);
    placeOnPrimaryScreen();
    m_fade->stop();
    // Cleared so that a fade-out interrupted here does not hide the window when the new fade-in
    // finishes.
    m_hiding = false;
    // Set before show(), so the window does not flash at full opacity before the fade.
    setOpacity(0.0);
    if (!isVisible())
        makeWindowSticky(this);
    show();
    raise();
    m_fade->setDuration(150);
    m_fade->setEasingCurve(QEasingCurve::OutQuad);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void BackgroundTaskWindow::hideWidget()
{
    m_fade->stop();
    m_hiding = true;
    m_fade->setDuration(100);
    m_fade->setEasingCurve(QEasingCurve::InQuad);
    // Starting from the current opacity avoids a jump: hiding during a fade-in at 0.4 runs from
    // 0.4 to 0.
    m_fade->setStartValue(opacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}
