/*
 * Registers the C++ types that QML refers to by name, first the four under Kelm.App and then the
 * features' own sets, once per process.
 */
#include "App/QmlRegistration.h"

#include "platform/desktop/DesktopPalette.h"
#include "App/SceneWindows.h"
#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/ChatHistory/ChatHistoryQml.h"
#include "Features/CommandBar/CommandBarQml.h"
#include "Features/Markdown/MarkdownQml.h"
#include "Features/Settings/SettingsQml.h"
#include "Features/Transcripts/TranscriptsViewModel.h"
#include "Features/VoicePaste/VoicePasteViewModel.h"

#include <QQmlEngine>

void registerQmlTypes()
{
    // Runs on every call, ahead of the guard that lets the registrations below happen only once.
    DesktopPalette::follow();
    static bool done = false;
    if (done)
        return;
    done = true;

    const char* uri = "Kelm.App";
    // Registered as uncreatable, so QML can use these types for properties and enums, while an
    // attempt to instantiate one fails with the given text.
    qmlRegisterUncreatableType<AppState>(uri, 1, 0, "AppState", QStringLiteral("AppState is made at start-up"));
    qmlRegisterUncreatableType<SceneModel>(uri, 1, 0, "SceneModel", QStringLiteral("made by SceneWindows"));
    qmlRegisterUncreatableType<TranscriptsViewModel>(uri, 1, 0, "TranscriptsViewModel",
                                                     QStringLiteral("made by SceneWindows"));
    qmlRegisterUncreatableType<VoicePasteViewModel>(uri, 1, 0, "VoicePasteViewModel",
                                                    QStringLiteral("made by the voice-paste window"));

    registerMarkdownQmlTypes();
    registerChatHistoryQmlTypes(); // with the chat views it shows
    registerSettingsQmlTypes();
    registerCommandBarQmlTypes();
}
