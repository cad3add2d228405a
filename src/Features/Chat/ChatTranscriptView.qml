import QtQuick
import Kelm.Chat 1.0

// The command bar's transcript of a chat session: its messages, then the
// answer being streamed (or the typing indicator). Only reads the session.
//
//   ChatTranscriptView { session: viewModel.session }
Item {
    id: root
    property SharedChatSession session
    property font bodyFont: Qt.application.font
    readonly property alias transcript: model
    readonly property alias listView: list

    ChatTranscriptModel { id: model; session: root.session }

    TranscriptList {
        id: list
        anchors.fill: parent
        transcript: model
        padding: 12
        bodyFont: root.bodyFont
    }
}
