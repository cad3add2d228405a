import QtQuick
import QtQuick.Controls
import "../Chat"
import Kelm.Chat 1.0
import Kelm.ChatHistory 1.0

// The chat-history window's content: the conversations by day on the left
// (searchable; right-click to delete), the chat pane on the right. By
// keyboard: the composer has the focus at open; Tab and Shift+Tab go round
// the toolbar, the list, the composer, the model picker and Send/Stop; the
// arrow keys move in the list and Return opens; Escape stops an answer.
Item {
    id: root
    required property ChatHistoryViewModel viewModel
    implicitWidth: 900
    implicitHeight: 600
    ChatStyle { id: chatStyle }

    // The keyboard's mark on a toolbar button.
    component FocusRing: Rectangle {
        anchors.fill: parent
        radius: 5
        color: "transparent"
        border.width: 2
        border.color: chatStyle.accent
    }

    Component.onCompleted: {
        viewModel.appear()
        detail.focusComposer()
    }
    Keys.onEscapePressed: event => event.accepted = detail.stopAnswer()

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
                            text: "Search conversations"
                            ToolTip.visible: hovered
                            ToolTip.text: text
                            Accessible.name: text
                            focusPolicy: Qt.StrongFocus
                            contentItem: ChatIcon { symbol: "magnifyingglass"; size: 15 }
                            FocusRing { visible: parent.visualFocus }
                            Keys.onReturnPressed: clicked()
                            onClicked: root.viewModel.toggleSearch()
                        }
                        ToolButton {
                            objectName: "newChatButton"
                            width: 26; height: 26
                            text: "New Chat"
                            ToolTip.visible: hovered
                            ToolTip.text: text
                            Accessible.name: text
                            focusPolicy: Qt.StrongFocus
                            contentItem: ChatIcon { symbol: "square.and.pencil"; size: 15 }
                            FocusRing { visible: parent.visualFocus }
                            Keys.onReturnPressed: clicked()
                            onClicked: {
                                root.viewModel.newChat()
                                detail.focusComposer()
                            }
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
                            Accessible.name: placeholderText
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
                    // Tab reaches the list (on the open conversation, else
                    // the first); the arrow keys move its ring, Return or
                    // Space opens the conversation under it.
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    highlightFollowsCurrentItem: false
                    currentIndex: -1
                    Accessible.role: Accessible.List
                    Accessible.name: "Conversations"
                    function selectedRow() {
                        for (let i = 0; i < count; ++i) {
                            const row = itemAtIndex(i)
                            if (row && row.isSelected)
                                return i
                        }
                        return -1
                    }
                    onActiveFocusChanged: {
                        if (activeFocus && currentIndex < 0 && count > 0)
                            currentIndex = Math.max(0, selectedRow())
                    }
                    onCountChanged: if (currentIndex >= count) currentIndex = count - 1
                    onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
                    Keys.onPressed: event => {
                        if (!currentItem)
                            return
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                            event.accepted = true
                            root.viewModel.select(currentItem.conversationId)
                        } else if (event.key === Qt.Key_Home) {
                            event.accepted = true
                            currentIndex = 0
                        } else if (event.key === Qt.Key_End) {
                            event.accepted = true
                            currentIndex = count - 1
                        }
                    }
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
                        readonly property bool showsFocusRing: ListView.isCurrentItem && conversationList.activeFocus
                        width: conversationList.width - 16
                        height: 30
                        radius: 6
                        color: isSelected ? Qt.rgba(chatStyle.accent.r, chatStyle.accent.g, chatStyle.accent.b, 0.25) : "transparent"
                        border.width: showsFocusRing ? 2 : 0
                        border.color: chatStyle.accent
                        Accessible.role: Accessible.ListItem
                        Accessible.name: title
                        Accessible.selectable: true
                        Accessible.selected: isSelected
                        Accessible.focusable: true
                        Accessible.focused: showsFocusRing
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
                id: detail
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
