import QtQuick
import QtQuick.Controls
import Kelm.Chat 1.0
import "../Settings/Controls/TabFocus.js" as TabFocus

// The chat-history window's conversation pane: the chat of a
// ChatWindowViewModel (or "Start a conversation"), then the input with the
// model picker and the send or stop button.
Item {
    id: root
    property ChatWindowViewModel viewModel
    readonly property SharedChatSession session: viewModel ? viewModel.session : null
    readonly property alias input: inputField
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true
    ChatStyle { id: chatStyle }

    // The composer takes the keyboard: what is typed as the pane opens is kept.
    function focusComposer() { inputField.forceActiveFocus() }
    // Escape anywhere in the pane stops an answer that streams; whether it did.
    function stopAnswer() {
        if (!root.session || !root.session.isStreaming)
            return false
        root.viewModel.cancelStreaming()
        return true
    }
    Keys.onEscapePressed: event => event.accepted = root.stopAnswer()

    Column {
        anchors.fill: parent

        Item {
            id: content
            width: parent.width
            height: parent.height - divider.height - inputArea.height - 24

            TranscriptList {
                id: list
                anchors.fill: parent
                visible: root.session && root.session.hasContent
                transcript: root.viewModel ? root.viewModel.transcript : null
                padding: 16
                showError: root.session ? root.session.errorMessage.length > 0 : false
                errorText: root.session ? root.session.errorMessage : ""
                animateMessageScroll: true
            }
            Column {
                anchors.centerIn: parent
                spacing: 8
                visible: !list.visible
                ChatIcon { anchors.horizontalCenter: parent.horizontalCenter; symbol: "bubble.left.and.bubble.right"; size: 36 }
                Text {
                    text: "Start a conversation"
                    font.pixelSize: 17
                    color: chatStyle.secondary
                }
            }
        }
        Rectangle { id: divider; width: parent.width; height: 1; color: Qt.rgba(chatStyle.secondary.r, chatStyle.secondary.g, chatStyle.secondary.b, 0.25) }
        Item { width: 1; height: 12 }
        Rectangle {
            id: inputArea
            x: 24
            width: parent.width - 48
            height: inputColumn.height
            radius: 16
            color: Qt.rgba(chatStyle.primary.r, chatStyle.primary.g, chatStyle.primary.b, 0.06)
            Column {
                id: inputColumn
                width: parent.width
                ScrollView {
                    id: inputScroll
                    width: parent.width
                    height: Math.min(inputField.implicitHeight, inputField.topPadding + inputField.bottomPadding
                                     + 8 * fontMetrics.lineSpacing)
                    TextArea {
                        id: inputField
                        objectName: "chatInput"
                        placeholderText: "Send a message"
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 14
                        leftPadding: 16; rightPadding: 16; topPadding: 12; bottomPadding: 8
                        background: null
                        Accessible.name: "Message"
                        text: root.viewModel ? root.viewModel.inputText : ""
                        onTextChanged: if (root.viewModel && root.viewModel.inputText !== text) root.viewModel.inputText = text
                        Keys.onPressed: (event) => {
                            if (TabFocus.moveOnTab(inputField, event))
                                return
                            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                                return
                            // Shift-Return never sends; the field inserts a line break.
                            if (event.modifiers & Qt.ShiftModifier)
                                return
                            event.accepted = true
                            root.viewModel.sendMessage()
                        }
                    }
                }
                FontMetrics { id: fontMetrics; font: inputField.font }
                Item {
                    width: parent.width
                    height: actionRow.height + 10
                    Row {
                        id: actionRow
                        x: 12
                        width: parent.width - 24
                        spacing: 8
                        ModelPickerButton {
                            id: pickerButton
                            objectName: "modelPicker"
                            picker: root.viewModel ? root.viewModel.picker : null
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Item { width: actionRow.width - pickerButton.width - actionButton.width - 16; height: 1 }
                        AbstractButton {
                            id: actionButton
                            objectName: "sendButton"
                            width: 22; height: 22
                            padding: 1
                            readonly property bool streaming: root.session ? root.session.isStreaming : false
                            enabled: streaming || (root.viewModel && root.viewModel.canSend)
                            focusPolicy: Qt.StrongFocus
                            text: streaming ? "Stop" : "Send"
                            Accessible.name: text
                            contentItem: ChatIcon {
                                size: 20
                                symbol: actionButton.streaming ? "stop.circle.fill" : "arrow.up.circle.fill"
                                opacity: actionButton.enabled ? 1 : 0.4
                            }
                            background: Rectangle {
                                radius: width / 2
                                color: "transparent"
                                border.width: actionButton.visualFocus ? 2 : 0
                                border.color: chatStyle.accent
                            }
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            onClicked: streaming ? root.viewModel.cancelStreaming() : root.viewModel.sendMessage()
                        }
                    }
                }
            }
        }
    }
}
