import QtQuick
import QtQuick.Controls
import Kelm.App 1.0
import "../../Chat"

// The voice-paste pill: Kelm's logo, then the level meter with
// "Listening...", a spinner with "Transcribing...", or a warning symbol with
// a message. What it shows comes from the view model.
Rectangle {
    id: root
    required property VoicePasteViewModel viewModel

    ChatStyle { id: chatStyle }

    readonly property bool showsMessage: viewModel.contentName === "message"
    readonly property bool showsSpinner: viewModel.contentName === "spinner"

    implicitWidth: 276
    implicitHeight: 48
    radius: 24
    color: chatStyle.window
    border.width: 1.5
    border.color: chatStyle.accent

    Accessible.role: Accessible.AlertMessage
    Accessible.name: "Voice paste: " + viewModel.statusText

    Row {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8

        Image {
            objectName: "logo"
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 22
            source: "qrc:/Resources/AppLogo.svg"
            sourceSize: Qt.size(44, 44)
            fillMode: Image.PreserveAspectFit
            smooth: true
            Accessible.ignored: true
        }

        ChatIcon {
            objectName: "warningSymbol"
            visible: root.showsMessage
            anchors.verticalCenter: parent.verticalCenter
            symbol: "exclamationmark.circle.fill"
            size: 10
            color: chatStyle.secondary
        }

        BusyIndicator {
            objectName: "spinner"
            visible: root.showsSpinner
            running: visible
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            padding: 0
            Accessible.name: "Transcribing"
        }

        AudioWaveformView {
            objectName: "meter"
            visible: !root.showsMessage && !root.showsSpinner
            anchors.verticalCenter: parent.verticalCenter
            barHeights: root.viewModel.barHeights
            barColor: chatStyle.accent
        }

        Text {
            objectName: "status"
            anchors.verticalCenter: parent.verticalCenter
            width: content.width - x
            text: root.viewModel.statusText
            textFormat: Text.PlainText
            color: root.showsMessage ? chatStyle.secondary : chatStyle.primary
            font.pointSize: 11
            font.weight: Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
