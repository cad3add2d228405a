#pragma once

// Registers the chat views' C++ types with QML under the module
// "Kelm.Chat" 1.0 (and the Markdown module they use): ChatTranscriptModel,
// the uncreatable BubbleBlockModel, ModelPickerModel, ChatWindowViewModel
// and SharedChatSession, and the singleton ChatActions. Call once before
// loading QML that imports it.
//
// The views, from qrc:/Features/Chat/ (import "../Chat"):
//   ChatTranscriptView { session: someSharedChatSession }   the command bar's transcript
//   MessageBubble, StreamingBubble, TypingIndicator, ContextBlockView,
//   ReasoningBlock, ToolCallsBlock, ScreenshotThumbnail
//   ChatDetailView { viewModel: someChatWindowViewModel }   the history window's pane
void registerChatQmlTypes();

class ChatActions;
// The ChatActions instance QML uses (made on first use).
ChatActions* chatActions();
