import QtQuick
import QtQuick.Controls
import "../Markdown"

// The command bar's content: chat, error row, "/" suggestions, input row,
// action list and footer. State and rules live in the view model.
Item {
    id: root
    required property QtObject viewModel
    required property QtObject panel

    // The height the panel should have; read once when the panel is made.
    readonly property real contentHeight: stack.implicitHeight
    property bool showShortcuts: false
    property int shortcutIndex: 0
    property var shortcutList: []
    readonly property color primaryText: "#f2f2f4"
    readonly property color secondaryText: Qt.rgba(1, 1, 1, 0.6)
    readonly property color accent: "#3d7cf5"

    function refreshShortcuts() { shortcutList = viewModel.shortcutItems() }
    function toggleShortcuts() {
        refreshShortcuts()
        showShortcuts = !showShortcuts
        if (showShortcuts)
            shortcutIndex = 0
    }
    function dismissShortcuts() { showShortcuts = false }
    function runShortcut(id) {
        if (id === "new") viewModel.requestNewChat()
        else if (id === "paste") viewModel.pasteLastAssistantMessage()
        else if (id === "mic") viewModel.startRecording()
        else if (id === "commands") { viewModel.inputText = "/"; viewModel.onInputChanged() }
        else if (id === "hide") viewModel.requestDismiss()
    }
    function executeSelectedShortcut() {
        refreshShortcuts()
        if (shortcutIndex < 0 || shortcutIndex >= shortcutList.length)
            return
        const id = shortcutList[shortcutIndex].id
        dismissShortcuts()
        runShortcut(id)
    }
    function submit() {
        const trimmed = viewModel.inputText.trim()
        if (showShortcuts && trimmed.length === 0) {
            executeSelectedShortcut()
            return
        }
        if (showShortcuts)
            dismissShortcuts()
        viewModel.submit()
    }
    function arrowUp() {
        if (showShortcuts) { refreshShortcuts(); shortcutIndex = viewModel.wrapUp(shortcutIndex, shortcutList.length) }
        else viewModel.moveCommandSelectionUp()
    }
    function arrowDown() {
        if (showShortcuts) { refreshShortcuts(); shortcutIndex = viewModel.wrapDown(shortcutIndex, shortcutList.length) }
        else viewModel.moveCommandSelectionDown()
    }
    function performAction(action) {
        if (action === "newChat") viewModel.requestNewChat()
        else if (action === "toggleShortcuts") toggleShortcuts()
        else if (action === "toggleMic") { dismissShortcuts(); if (viewModel.speechReady) viewModel.startRecording() }
        else if (action === "pasteToApp") viewModel.pasteLastAssistantMessage()
    }

    Connections {
        target: root.viewModel
        function onShortcutActionTriggered(action) { root.performAction(action) }
        function onHasContentChanged() { root.refreshShortcuts() }
    }
    Connections {
        target: root.panel
        function onFocusRequested() { input.forceActiveFocus() }
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(0.13, 0.13, 0.15, 0.94)
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }

    Column {
        id: stack
        width: 600
        onImplicitHeightChanged: root.viewModel.reportHeight(implicitHeight)
        Component.onCompleted: root.viewModel.reportHeight(implicitHeight)

        // Chat
        Item {
            visible: root.viewModel.hasContent && (chatColumn.implicitHeight > 0)
            width: parent.width
            height: visible ? Math.max(60, Math.min(380, chatColumn.implicitHeight + 16)) : 0
            Flickable {
                id: chatFlick
                anchors.fill: parent
                anchors.margins: 8
                clip: true
                contentWidth: width
                contentHeight: chatColumn.implicitHeight
                onContentHeightChanged: contentY = Math.max(0, contentHeight - height)
                Column {
                    id: chatColumn
                    objectName: "chatColumn"
                    width: chatFlick.width
                    spacing: 8
                    Repeater {
                        model: root.viewModel.chatItems
                        Rectangle {
                            width: chatColumn.width
                            height: bubble.implicitHeight + 12
                            radius: 8
                            color: modelData.role === "user" ? Qt.rgba(0.24, 0.49, 0.96, 0.25) : "transparent"
                            MarkdownContent {
                                id: bubble
                                x: 8; y: 6
                                width: parent.width - 16
                                content: modelData.text
                                textColor: root.primaryText
                            }
                        }
                    }
                    Item {
                        visible: root.viewModel.isStreaming
                        width: chatColumn.width
                        height: visible ? Math.max(streamingText.implicitHeight, 20) + 12 : 0
                        MarkdownContent {
                            id: streamingText
                            objectName: "streamingAnswer"
                            x: 8; y: 6
                            width: parent.width - 16
                            content: root.viewModel.streamingText
                            textColor: root.primaryText
                        }
                        BusyIndicator {
                            visible: root.viewModel.streamingText.length === 0
                            running: visible
                            width: 20; height: 20
                            x: 8; y: 6
                        }
                    }
                }
            }
        }
        Rectangle { visible: root.viewModel.hasContent; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

        // Error row
        Item {
            visible: root.viewModel.errorMessage.length > 0
            width: parent.width
            height: visible ? Math.max(errorText.implicitHeight, 16) + 12 : 0
            Text {
                id: warnIcon
                x: 12; anchors.verticalCenter: parent.verticalCenter
                text: "⚠"; color: "#f5c542"; font.pixelSize: 12
            }
            Text {
                id: errorText
                objectName: "errorText"
                anchors.left: warnIcon.right; anchors.leftMargin: 6
                anchors.right: closeError.left; anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: root.viewModel.errorMessage
                color: root.secondaryText
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            Text {
                id: closeError
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "✕"; color: root.secondaryText; font.pixelSize: 12
                MouseArea { anchors.fill: parent; onClicked: root.viewModel.clearError() }
            }
        }
        Rectangle { visible: root.viewModel.errorMessage.length > 0; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

        // Suggestions
        Column {
            id: suggestions
            objectName: "suggestions"
            visible: root.viewModel.showCommandSuggestions
            width: parent.width
            topPadding: 4; bottomPadding: 4
            Repeater {
                model: root.viewModel.suggestions
                Rectangle {
                    width: suggestions.width
                    height: 30
                    color: index === root.viewModel.selectedCommandIndex ? Qt.rgba(0.24, 0.49, 0.96, 0.2) : "transparent"
                    Image {
                        id: cmdIcon
                        x: 12; anchors.verticalCenter: parent.verticalCenter
                        visible: modelData.icon.length > 0 && status === Image.Ready
                        source: modelData.icon.length > 0 ? "qrc:/Resources/icons/" + modelData.icon + ".svg" : ""
                        sourceSize: Qt.size(12, 12)
                    }
                    Text {
                        x: cmdIcon.visible ? 32 : 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.name
                        font.family: "monospace"; font.pixelSize: 13
                        color: root.primaryText
                    }
                    Text {
                        anchors.right: parent.right; anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.mode
                        font.pixelSize: 11
                        color: root.secondaryText
                    }
                    MouseArea { anchors.fill: parent; onClicked: root.viewModel.executeCommandAt(index) }
                }
            }
        }
        Rectangle { visible: suggestions.visible; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

        // Input row
        Item {
            width: parent.width
            height: 48
            TextField {
                id: input
                objectName: "commandInput"
                anchors.left: parent.left; anchors.leftMargin: 12
                anchors.right: sendButton.left; anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: "Ask anything or type / for commands..."
                placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                color: root.primaryText
                font.pixelSize: 15
                background: Item {}
                text: root.viewModel.inputText
                onTextEdited: {
                    root.viewModel.inputText = text
                    if (root.showShortcuts && text.trim().length > 0)
                        root.dismissShortcuts()
                    root.viewModel.onInputChanged()
                }
                Keys.onPressed: (event) => {
                    const ctrl = (event.modifiers & Qt.ControlModifier) !== 0
                    const listShown = root.viewModel.showCommandSuggestions || root.showShortcuts
                    if (!ctrl && listShown && event.key === Qt.Key_Up) { root.arrowUp(); event.accepted = true; return }
                    if (!ctrl && listShown && event.key === Qt.Key_Down) { root.arrowDown(); event.accepted = true; return }
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        if (ctrl) root.viewModel.pasteLastAssistantMessage()
                        else root.submit()
                        event.accepted = true
                        return
                    }
                    if (ctrl && event.key === Qt.Key_N) { root.viewModel.requestNewChat(); event.accepted = true }
                    else if (ctrl && event.key === Qt.Key_K) { root.toggleShortcuts(); event.accepted = true }
                    else if (ctrl && event.key === Qt.Key_M) { root.dismissShortcuts(); root.viewModel.startRecording(); event.accepted = true }
                }
            }
            Text {
                id: sendButton
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: 16
                visible: root.viewModel.isStreaming || root.viewModel.inputText.length > 0
                text: root.viewModel.isStreaming ? "■" : "↑"
                color: root.viewModel.isStreaming ? root.secondaryText : root.accent
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.viewModel.isStreaming ? root.viewModel.cancelStreaming() : root.submit()
                }
            }
        }

        // Action list
        Rectangle { visible: root.showShortcuts; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.04) }
        Column {
            id: popup
            objectName: "shortcutsPopup"
            visible: root.showShortcuts
            width: parent.width
            spacing: 2
            topPadding: 4; bottomPadding: 4
            Repeater {
                model: root.showShortcuts ? root.shortcutList : []
                Rectangle {
                    x: 6
                    width: popup.width - 12
                    height: 30
                    radius: 6
                    color: index === root.shortcutIndex ? root.accent : "transparent"
                    Text {
                        x: 10; anchors.verticalCenter: parent.verticalCenter
                        text: modelData.label
                        font.pixelSize: 13
                        color: index === root.shortcutIndex ? "white" : root.primaryText
                    }
                    ShortcutBadge {
                        anchors.right: parent.right; anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        keys: root.viewModel.badgeKeys(modelData.shortcut)
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: { root.dismissShortcuts(); root.runShortcut(modelData.id) }
                    }
                }
            }
        }

        // Footer
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.04) }
        Item {
            width: parent.width
            height: 30
            Image {
                x: 12; anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/Resources/AppLogo.svg"
                sourceSize: Qt.size(18, 18)
                width: 18; height: 18
                opacity: 0.6
            }
            Row {
                id: actionsRow
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Text { text: "Actions"; font.pixelSize: 10; color: Qt.rgba(1, 1, 1, 0.45); anchors.verticalCenter: parent.verticalCenter }
                ShortcutBadge { keys: root.viewModel.badgeKeys("Ctrl+K") }
            }
            MouseArea {
                anchors.fill: actionsRow
                onClicked: root.toggleShortcuts()
            }
        }
    }
}
