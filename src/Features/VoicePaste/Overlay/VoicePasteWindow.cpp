/*
 * Puts the voice-paste pill on screen and drives its fades and level meter. The view model carries
 * state, error text and level to the QML view, which is loaded once in the constructor. One
 * animation serves both fades, with m_hiding telling which is running, so show() and hide() can
 * interrupt each other. The level timer runs from show() to hide().
 */
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"

#include "App/QmlRegistration.h"
#include "Features/CommandBar/StickyWindow.h"
#include "Features/VoicePaste/VoicePasteViewModel.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QTimer>

namespace {

// The pill's outline as a window shape: without a compositor the corners
// outside it would be drawn black.
QRegion pillRegion(const QSize& size, int radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

} // namespace

VoicePasteWindow::VoicePasteWindow(VoicePasteState state, std::function<float()> audioLevelProvider)
    : m_viewModel(new VoicePasteViewModel(this))
    , m_audioLevelProvider(std::move(audioLevelProvider))
    , m_levelTimer(new QTimer(this))
    , m_fade(new QPropertyAnimation(this, "opacity", this))
{
    registerQmlTypes();
    m_viewModel->setState(state);

    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setColor(Qt::transparent);
    setTitle(QStringLiteral("Kelm Voice Paste"));
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(VoicePasteLayout::panelWidth, VoicePasteLayout::panelHeight);
    setMinimumSize(size());
    setMaximumSize(size());
    setMask(pillRegion(size(), VoicePasteLayout::cornerRadius));
    // Has to be set before setSource(), which creates the root object that receives it.
    setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(m_viewModel)}});
    setSource(QUrl(QStringLiteral("qrc:/Features/VoicePaste/Overlay/VoicePasteView.qml")));

    m_levelTimer->setTimerType(Qt::PreciseTimer);
    // Integer division gives 41 ms, slightly faster than 24 polls a second.
    m_levelTimer->setInterval(1000 / levelPollsPerSecond);
    connect(m_levelTimer, &QTimer::timeout, this, &VoicePasteWindow::pollLevel);

    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        // The fade-in ends here too and must leave the window up. The base class's hide() is named
        // because the override would start another fade.
        if (m_hiding) {
            m_hiding = false;
            QQuickView::hide();
        }
    });
}

VoicePasteWindow::~VoicePasteWindow() = default;

void VoicePasteWindow::show()
{
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setPosition(VoicePasteLayout::panelOrigin(screen->availableGeometry(), size()));
    startLevelUpdates();
    // A fade-out still running would take the pill away after this.
    m_fade->stop();
    m_hiding = false;
    // Made transparent before it appears, so the pill does not flash at its earlier opacity.
    setOpacity(0.0);
    // A show() during a fade-out finds the window still visible and skips this.
    if (!isVisible())
        makeWindowSticky(this);
    QQuickView::show();
    raise();
    m_fade->setDuration(150);
    m_fade->setEasingCurve(QEasingCurve::OutQuad);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void VoicePasteWindow::hide()
{
    // Polling ends at once, though the pill stays visible until the fade is over.
    m_levelTimer->stop();
    m_viewModel->setAudioLevel(0);
    if (!isVisible())
        return;
    m_fade->stop();
    m_hiding = true;
    m_fade->setDuration(100);
    m_fade->setEasingCurve(QEasingCurve::InQuad);
    // Starts from the present opacity: hiding at 0.4 during a fade-in goes from 0.4 to 0 without a
    // jump.
    m_fade->setStartValue(opacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void VoicePasteWindow::updateContent(VoicePasteState state, const std::optional<QString>& errorMessage)
{
    m_viewModel->setState(state);
    m_viewModel->setErrorMessage(errorMessage);
    // Clears the meter at once instead of at the next tick.
    if (state != VoicePasteState::recording)
        m_viewModel->setAudioLevel(0);
}

bool VoicePasteWindow::isPollingLevel() const
{
    return m_levelTimer->isActive();
}

void VoicePasteWindow::startLevelUpdates()
{
    m_levelTimer->stop();
    m_levelTimer->start();
}

void VoicePasteWindow::pollLevel()
{
    const bool recording = m_viewModel->state() == VoicePasteState::recording;
    // The timer also ticks in other states, where the provider is not called. An empty provider
    // reads as silence, since calling it would throw.
    m_viewModel->setAudioLevel(recording && m_audioLevelProvider ? m_audioLevelProvider() : 0.0f);
}
