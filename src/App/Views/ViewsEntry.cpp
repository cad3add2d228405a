#include "App/QmlRegistration.h"
#include "App/SceneWindows.h"
#include "App/ViewsModule.h"
#include "Core/Modules/Modules.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/Updates/UpdateWindowPresenter.h"
#include "Features/VoicePaste/Overlay/VoicePasteWindow.h"

#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace {

// Kelm's windows are small and mostly text: Qt Quick's software renderer
// draws them without a GL context, which is slow to make and holds tens of
// megabytes (Mesa's compiler and buffers) for the rest of the run. The
// usual environment variables still choose another backend.
void chooseSceneGraph()
{
    static bool chosen = false;
    if (chosen)
        return;
    chosen = true;
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// The views module: Kelm's Qt Quick windows.
class QuickViews : public ViewsModule {
public:
    using Interface = ViewsModule;

    SceneWindows* createSceneWindows(AppState& appState, std::function<bool()> storeAvailable) override
    {
        chooseSceneGraph();
        return new SceneWindows(appState, std::move(storeAvailable));
    }
    void openScene(SceneWindows& scenes, const QString& identifier) override { scenes.open(identifier); }
    void destroySceneWindows(SceneWindows* scenes) override { delete scenes; }

    CommandBarController* createCommandBarController(AppState& appState) override
    {
        chooseSceneGraph();
        // The bar's panel loads QML of its own.
        registerQmlTypes();
        return new CommandBarController(&appState);
    }
    void showCommandBar(CommandBarController& controller) override { controller.showCommandBar(); }
    void showCommandBarForCommand(CommandBarController& controller, const Command& command) override
    {
        controller.showCommandBarForCommand(command);
    }
    void destroyCommandBarController(CommandBarController* controller) override { delete controller; }

    void showUpdateWindow(UpdaterController& updater, QObject* owner) override
    {
        auto* presenter = owner->findChild<UpdateWindowPresenter*>(QString(), Qt::FindDirectChildrenOnly);
        chooseSceneGraph();
        if (!presenter)
            presenter = new UpdateWindowPresenter(&updater, nullptr, owner);
        presenter->show();
    }

    std::unique_ptr<VoicePasteOverlay> createVoicePasteOverlay(VoicePasteState state,
                                                               std::function<float()> audioLevel) override
    {
        chooseSceneGraph();
        return std::make_unique<VoicePasteWindow>(state, std::move(audioLevel));
    }
};

} // namespace

KELM_MODULE(views, QuickViews)
