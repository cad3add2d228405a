#include "Features/ChatHistory/ChatHistoryQml.h"

#include "Features/Chat/ChatQml.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"

#include <QQmlEngine>

void registerChatHistoryQmlTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerChatQmlTypes();
    qmlRegisterUncreatableType<ChatHistoryViewModel>("Kelm.ChatHistory", 1, 0, "ChatHistoryViewModel",
                                                     QStringLiteral("made in C++"));
}
