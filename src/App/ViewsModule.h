#pragma once

#include "Features/VoicePaste/VoicePasteOverlay.h"

#include <QString>

#include <functional>
#include <memory>

class AppState;
class CommandBarController;
class QObject;
class SceneWindows;
class UpdaterController;
struct Command;

// What the views module offers the tray: everything Kelm draws with Qt Quick
// (the command bar, the settings, chat-history and transcripts windows, the
// updater's window, the voice-paste pill). Loaded the first time one of them is needed; the
// objects it makes are Kelm's own classes, reached only through here.
class ViewsModule {
public:
    virtual ~ViewsModule() = default;

    virtual SceneWindows* createSceneWindows(AppState& appState, std::function<bool()> storeAvailable) = 0;
    virtual void openScene(SceneWindows& scenes, const QString& identifier) = 0;
    virtual void destroySceneWindows(SceneWindows* scenes) = 0;

    virtual CommandBarController* createCommandBarController(AppState& appState) = 0;
    virtual void showCommandBar(CommandBarController& controller) = 0;
    virtual void showCommandBarForCommand(CommandBarController& controller, const Command& command) = 0;
    virtual void destroyCommandBarController(CommandBarController* controller) = 0;

    // Shows the updater's window (made on first use, kept with `owner`).
    virtual void showUpdateWindow(UpdaterController& updater, QObject* owner) = 0;

    // The voice-paste pill; `audioLevel` gives the input level while recording.
    virtual std::unique_ptr<VoicePasteOverlay> createVoicePasteOverlay(VoicePasteState state,
                                                                       std::function<float()> audioLevel) = 0;
};

namespace Views {
// The views module, loaded on the first call; null when it can't be had.
ViewsModule* module();
}
