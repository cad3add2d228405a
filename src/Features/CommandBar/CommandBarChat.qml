import QtQuick
import "../Chat"

// The bar's chat: the chat views, as the chat window draws them. A file of
// its own, loaded once the bar is on screen, so the empty bar shows without
// compiling them.
ChatTranscriptView {
    objectName: "chatTranscript"
}
