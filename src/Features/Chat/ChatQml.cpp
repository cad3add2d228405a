/*
 * Makes the chat classes known to QML and holds the one ChatActions object that QML and C++ share.
 * Registration does its work once per process and includes the Markdown types; the shared object
 * is made when first asked for.
 */
#include "Features/Chat/ChatQml.h"

#include "Core/SharedChatSession.h"
#include "Features/Chat/ChatActions.h"
#include "Features/Chat/ChatTranscriptModel.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/Chat/ModelPickerModel.h"
#include "Features/Markdown/MarkdownQml.h"

#include <QCoreApplication>
#include <QQmlEngine>

ChatActions* chatActions()
{
    static ChatActions* instance = [] {
        // The application object becomes the parent, so it must exist before the first call.
        auto* actions = new ChatActions(QCoreApplication::instance());
        // Without this an engine could delete the object while C++ or another engine still uses
        // it.
        QQmlEngine::setObjectOwnership(actions, QQmlEngine::CppOwnership);
        return actions;
    }();
    return instance;
}

void registerChatQmlTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerMarkdownQmlTypes();
    const char* uri = "Kelm.Chat";
    qmlRegisterType<ChatTranscriptModel>(uri, 1, 0, "ChatTranscriptModel");
    qmlRegisterUncreatableType<BubbleBlockModel>(uri, 1, 0, "BubbleBlockModel", QStringLiteral("made by the transcript"));
    qmlRegisterUncreatableType<ModelPickerModel>(uri, 1, 0, "ModelPickerModel", QStringLiteral("made by the view model"));
    qmlRegisterUncreatableType<ChatWindowViewModel>(uri, 1, 0, "ChatWindowViewModel", QStringLiteral("made in C++"));
    qmlRegisterUncreatableType<SharedChatSession>(uri, 1, 0, "SharedChatSession", QStringLiteral("made in C++"));
    qmlRegisterSingletonType<ChatActions>(uri, 1, 0, "ChatActions", [](QQmlEngine*, QJSEngine*) -> QObject* { return chatActions(); });
}
