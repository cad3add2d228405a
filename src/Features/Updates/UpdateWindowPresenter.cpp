/*
 * Ties the update window to the updater's two check signals and builds it from QML on first need.
 * Later calls to show() reuse the same window while it exists. Without an updater nothing is
 * connected and show() does nothing.
 */
#include "Features/Updates/UpdateWindowPresenter.h"

#include "platform/desktop/DesktopPalette.h"
#include "Core/Logging/FeatureLogger.h"
#include "Features/Updates/UpdaterController.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

static const FeatureLogger presenterLog(QStringLiteral("Updates"));

UpdateWindowPresenter::UpdateWindowPresenter(UpdaterController* updater, QQmlEngine* engine, QObject* parent)
    : QObject(parent)
    , m_updater(updater)
    , m_engine(engine)
{
    if (!updater)
        return;
    connect(updater, &UpdaterController::checkStarted, this, [this](bool userInitiated) {
        if (userInitiated)
            show();
    });
    connect(updater, &UpdaterController::checkFinished, this, [this](const UpdateCheckResult& result) {
        // A background check the user took over finishes as the user's, and its window was already
        // shown at checkStarted, so it is not raised again here.
        if (!result.userInitiated && result.outcome == UpdateCheckResult::Outcome::updateAvailable)
            show();
    });
}

UpdateWindowPresenter::~UpdateWindowPresenter()
{
    // The window has no parent to delete it, and it must go before m_ownEngine, which is destroyed
    // after this body.
    delete m_window.data();
}

void UpdateWindowPresenter::show()
{
    if (!m_updater)
        return;
    if (!m_window) {
        DesktopPalette::follow();
        QQmlEngine* engine = m_engine;
        if (!engine) {
            m_ownEngine = std::make_unique<QQmlEngine>();
            m_engine = engine = m_ownEngine.get();
        }
        QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Features/Updates/UpdateWindow.qml")));
        QObject* object = component.createWithInitialProperties({{QStringLiteral("updater"), QVariant::fromValue<QObject*>(m_updater.data())}});
        m_window = qobject_cast<QQuickWindow*>(object);
        if (!m_window) {
            // The root may exist without being a window. m_window stays null, so the next show()
            // tries again.
            delete object;
            presenterLog.error([&] { return QStringLiteral("Update window failed to load: %1").arg(component.errorString()); });
            return;
        }
    }
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    emit shown();
}
