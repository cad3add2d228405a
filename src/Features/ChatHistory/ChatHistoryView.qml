import QtQuick
import QtQuick.Controls
import "../Chat"
import Kelm.Chat 1.0
import Kelm.ChatHistory 1.0

// The chat-history window's content: the conversations by day on the left
// (searchable; right-click to delete), the chat pane on the right.
Item {
    id: root
    required property ChatHistoryViewModel viewModel
    implicitWidth: 900
    implicitHeight: 600
    ChatStyle { id: chatStyle }

    Component.onCompleted: viewModel.appear()

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal

        Rectangle {
            id: sidebar
            SplitView.minimumWidth: 200
            SplitView.preferredWidth: 240
            SplitView.maximumWidth: 320
            color: Qt.darker(chatStyle.palette.window, 1.03)

            Column {
                anchors.fill: parent

                // Toolbar
                Item {
                    width: parent.width
                    height: 38
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        ToolButton {
                            objectName: "searchButton"
                            width: 26; height: 26
                            ToolTip.visible: hovered
                            ToolTip.text: "Search conversations"
                            contentItem: ChatIcon { symbol: "magnifyingglass"; size: 15 }
                            onClicked: root.viewModel.toggleSearch()
                        }
                        ToolButton {
                            objectName: "newChatButton"
                            width: 26; height: 26
                            ToolTip.visible: hovered
                            ToolTip.text: "New Chat"
                            contentItem: ChatIcon { symbol: "square.and.pencil"; size: 15 }
                            onClicked: root.viewModel.newChat()
                        }
                    }
                }

                // Search bar
                Rectangle {
                    visible: root.viewModel.isSearching
                    width: parent.width
                    height: visible ? searchRow.height + 16 : 0
                    color: Qt.rgba(chatStyle.primary.r, chatStyle.primary.g, chatStyle.primary.b, 0.04)
                    Row {
                        id: searchRow
                        x: 8; y: 8
                        width: parent.width - 16
                        spacing: 6
                        ChatIcon { symbol: "magnifyingglass"; size: 12; anchors.verticalCenter: parent.verticalCenter }
                        TextField {
                            id: searchField
                            objectName: "searchField"
                            width: searchRow.width - 18 - clearButton.width - cancelButton.width - 18
                            placeholderText: "Search conversations"
                            font.pixelSize: 13
                            background: null
                            padding: 2
                            text: root.viewModel.searchText
                            onTextEdited: root.viewModel.searchText = text
                        }
                        Item {
                            id: clearButton
                            width: root.viewModel.searchText.length > 0 ? 14 : 0
                            height: 14
                            visible: width > 0
                            anchors.verticalCenter: parent.verticalCenter
                            ChatIcon { anchors.centerIn: parent; symbol: "xmark.circle.fill"; size: 12 }
                            MouseArea { anchors.fill: parent; onClicked: root.viewModel.clearSearch() }
                        }
                        Text {
                            id: cancelButton
                            text: "Cancel"
                            font.pixelSize: 12
                            color: chatStyle.secondary
                            anchors.verticalCenter: parent.verticalCenter
                            MouseArea { anchors.fill: parent; onClicked: root.viewModel.cancelSearch() }
                        }
                    }
                    onVisibleChanged: if (visible) searchField.forceActiveFocus()
                }

                ListView {
                    id: conversationList
                    objectName: "conversationList"
                    width: parent.width
                    height: parent.height - y
                    clip: true
                    model: root.viewModel
                    leftMargin: 8
                    rightMargin: 8
                    ScrollBar.vertical: ScrollBar {}
                    section.property: "section"
                    section.delegate: Item {
                        required property string section
                        width: conversationList.width - 16
                        height: 28
                        Text {
                            x: 8
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 4
                            text: parent.section
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: chatStyle.secondary
                        }
                    }
                    delegate: Rectangle {
                        id: rowItem
                        required property string conversationId
                        required property string title
                        required property bool isSelected
                        width: conversationList.width - 16
                        height: 30
                        radius: 6
                        color: isSelected ? Qt.rgba(chatStyle.accent.r, chatStyle.accent.g, chatStyle.accent.b, 0.25) : "transparent"
                        Text {
                            x: 8
                            width: parent.width - 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: rowItem.title
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 13
                            color: chatStyle.primary
                        }
                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.LeftButton | Qt.RightButton
                            onClicked: (mouse) => {
                                if (mouse.button === Qt.RightButton)
                                    rowMenu.popup()
                                else
                                    root.viewModel.select(rowItem.conversationId)
                            }
                        }
                        Menu {
                            id: rowMenu
                            MenuItem {
                                text: "Delete"
                                onTriggered: root.viewModel.deleteConversation(rowItem.conversationId)
                            }
                        }
                    }
                }
            }
        }

        Item {
            SplitView.fillWidth: true
            ChatDetailView {
                anchors.fill: parent
                visible: root.viewModel.chat !== null
                viewModel: root.viewModel.chat
            }
            Column {
                anchors.centerIn: parent
                spacing: 8
                visible: root.viewModel.chat === null
                ChatIcon { anchors.horizontalCenter: parent.horizontalCenter; symbol: "bubble.left.and.bubble.right"; size: 36 }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "No Conversation Selected"; font.pixelSize: 17; font.weight: Font.DemiBold; color: chatStyle.primary }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Select a conversation or start a new one"; font.pixelSize: 13; color: chatStyle.secondary }
            }
        }
    }
}
