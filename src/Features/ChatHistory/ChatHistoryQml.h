#pragma once

class AppState;
class QQuickView;

// Registers the history window's view model with QML as "Kelm.ChatHistory"
// 1.0 (and the chat views it shows). The view is
// qrc:/Features/ChatHistory/ChatHistoryView.qml with the required property
// `viewModel` (a ChatHistoryViewModel).
void registerChatHistoryQmlTypes();
