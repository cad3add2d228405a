/*
 * Makes the history view model and the chat types known to QML, and has the palette follow the
 * desktop.
 */
#include "Features/ChatHistory/ChatHistoryQml.h"

#include "Features/Chat/ChatQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "platform/desktop/DesktopPalette.h"

#include <QQmlEngine>

void registerChatHistoryQmlTypes()
{
    // Kelm's windows take the desktop's palette, controls and texts alike.
    DesktopPalette::follow();
    // Guards the registrations only: a repeated call still runs the palette step above.
    static bool done = false;
    if (done)
        return;
    done = true;
    registerChatQmlTypes();
    qmlRegisterUncreatableType<ChatHistoryViewModel>("Kelm.ChatHistory", 1, 0, "ChatHistoryViewModel",
                                                     QStringLiteral("made in C++"));
}
