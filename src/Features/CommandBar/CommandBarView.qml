import QtQuick
import Kelm.Chat 1.0
import Kelm.CommandBar 1.0
import "../Chat"

// The command bar's content: chat, error row, "/" suggestions, input row,
// action list and footer. State and rules live in the view model; every
// colour comes from the chat views' scheme (the system palette).
Item {
    id: root
    required property QtObject viewModel
    required property QtObject panel

    // The height the panel should have; read once when the panel is made.
    readonly property real contentHeight: stack.implicitHeight
    property bool showShortcuts: false
    property bool chatWanted: false
    property int shortcutIndex: 0
    property var shortcutList: []
    // The chat views, once loaded (null before).
    readonly property Item transcript: chatLoader.item
    // The rows that always keep their height, with their separators.
    readonly property real fixedRowsHeight: (errorRow.visible ? errorRow.height + 1 : 0)
        + inputRow.height + popupArea.height + 1 + footerRow.height + 1
    // Everything but the chat, with the separators of the rows shown.
    readonly property real otherRowsHeight: fixedRowsHeight + (suggestions.visible ? suggestions.height + 1 : 0)

    ChatStyle { id: chatStyle }

    Accessible.role: Accessible.Dialog
    Accessible.name: "Kelm command bar"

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
        else if (id === "mic") viewModel.toggleRecording()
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
        // Without a usable model the press still asks: the speech service
        // then says what is missing and where to get it.
        else if (action === "toggleMic") { dismissShortcuts(); if (!viewModel.isSpeechTranscribing) viewModel.toggleRecording() }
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
        function onShownFramePresented() { root.chatWanted = true }
    }

    // Opaque, so that the text keeps its contrast over any desktop.
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: chatStyle.window
        border.color: chatStyle.separator
    }

    Column {
        id: stack
        width: 600
        onImplicitHeightChanged: root.viewModel.reportHeight(implicitHeight)
        Component.onCompleted: root.viewModel.reportHeight(implicitHeight)

        // Chat: the chat views, as the chat window draws them.
        Item {
            id: chatRow
            objectName: "chatRow"
            visible: root.viewModel.hasContent
            width: parent.width
            // 60 to 380, and never so tall that the rest of the bar falls
            // out of the panel's 500 (the "/" list leaves it its 60).
            height: visible ? Math.max(60, Math.min(380, 500 - root.otherRowsHeight,
                                                    chatLoader.item ? chatLoader.item.listView.contentHeight
                                                                      + chatLoader.item.listView.topMargin
                                                                      + chatLoader.item.listView.bottomMargin
                                                                    : 0)) : 0
            // Built after the bar's first frame, in pieces between frames,
            // so that the empty bar shows without them; at once when the bar
            // opens on a chat or a question is sent meanwhile.
            Loader {
                id: chatLoader
                anchors.fill: parent
                active: root.viewModel.hasContent || root.chatWanted
                asynchronous: !root.viewModel.hasContent
                source: "CommandBarChat.qml"
                onLoaded: item.session = Qt.binding(function() { return root.viewModel.session })
            }
        }
        Rectangle { visible: chatRow.visible; width: parent.width; height: 1; color: chatStyle.separator }

        // Error row
        Item {
            id: errorRow
            objectName: "errorRow"
            visible: root.viewModel.errorMessage.length > 0
            width: parent.width
            height: visible ? Math.max(errorText.implicitHeight, 16) + 12 : 0
            Accessible.role: Accessible.AlertMessage
            Accessible.name: root.viewModel.errorMessage
            Accessible.ignored: !visible
            ChatIcon {
                id: warnIcon
                x: 12; anchors.verticalCenter: parent.verticalCenter
                // Icons of rows not shown are not loaded: the empty bar reads
                // no image.
                symbol: errorRow.visible ? "exclamationmark.triangle.fill" : ""
                size: 12
                color: chatStyle.warning
            }
            Text {
                id: errorText
                objectName: "errorText"
                anchors.left: warnIcon.right; anchors.leftMargin: 6
                anchors.right: closeError.left; anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: root.viewModel.errorMessage
                textFormat: Text.PlainText
                color: chatStyle.secondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            ChatIcon {
                id: closeError
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                symbol: errorRow.visible ? "xmark.circle.fill" : ""
                size: 12
                Accessible.role: Accessible.Button
                Accessible.name: "Dismiss error"
                Accessible.onPressAction: root.viewModel.clearError()
                MouseArea { anchors.fill: parent; onClicked: root.viewModel.clearError() }
            }
        }
        Rectangle { visible: errorRow.visible; width: parent.width; height: 1; color: chatStyle.separator }

        // Suggestions: as many rows as the panel has room for; the rest
        // scroll, and the selected row is kept in view.
        ListView {
            id: suggestions
            objectName: "suggestions"
            readonly property real rowHeight: 30
            visible: root.viewModel.showCommandSuggestions
            width: parent.width
            height: visible ? root.viewModel.suggestionsHeight(count * rowHeight + topMargin + bottomMargin,
                                                               root.fixedRowsHeight, chatRow.visible) : 0
            topMargin: 4; bottomMargin: 4
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.viewModel.suggestions
            function keepSelectedInView() {
                const selected = root.viewModel.selectedCommandIndex
                if (selected >= 0 && selected < count)
                    positionViewAtIndex(selected, ListView.Contain)
            }
            onHeightChanged: keepSelectedInView()
            onCountChanged: keepSelectedInView()
            Connections {
                target: root.viewModel
                function onSelectedCommandIndexChanged() { suggestions.keepSelectedInView() }
            }
            Accessible.role: Accessible.List
            Accessible.name: "Commands"
            Accessible.ignored: !visible
            delegate: Rectangle {
                required property int index
                required property var modelData
                width: suggestions.width
                height: suggestions.rowHeight
                color: index === root.viewModel.selectedCommandIndex
                       ? Qt.rgba(chatStyle.accent.r, chatStyle.accent.g, chatStyle.accent.b, 0.2) : "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name + ", " + modelData.mode
                Accessible.selected: index === root.viewModel.selectedCommandIndex
                ChatIcon {
                    id: cmdIcon
                    x: 12; anchors.verticalCenter: parent.verticalCenter
                    visible: modelData.icon.length > 0 && status === Image.Ready
                    symbol: modelData.icon
                    size: 12
                    color: chatStyle.secondary
                }
                Text {
                    x: cmdIcon.visible ? 32 : 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.name
                    textFormat: Text.PlainText
                    font.family: chatStyle.monoFamily; font.pixelSize: 13
                    color: chatStyle.primary
                }
                Text {
                    anchors.right: parent.right; anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.mode
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: chatStyle.secondary
                }
                MouseArea { anchors.fill: parent; onClicked: root.viewModel.executeCommandAt(index) }
            }
            // Where the view stands in a list longer than the room; on the
            // list itself, not on its scrolling content.
            Rectangle {
                parent: suggestions
                visible: suggestions.contentHeight > suggestions.height
                x: suggestions.width - width - 3
                y: suggestions.visibleArea.yPosition * suggestions.height
                width: 3
                height: Math.max(12, suggestions.visibleArea.heightRatio * suggestions.height)
                radius: 1.5
                color: chatStyle.tertiary
                opacity: 0.6
            }
        }
        Rectangle { visible: suggestions.visible; width: parent.width; height: 1; color: chatStyle.separator }

        // Input row
        Item {
            id: inputRow
            width: parent.width
            height: 48
            // The microphone, while speech-to-text can be used: a spinner
            // while transcribing, red while recording.
            Item {
                id: micButton
                objectName: "micButton"
                visible: root.viewModel.speechReady
                width: visible ? 24 : 0
                height: 24
                anchors.left: parent.left; anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                // Its own file: the bar opens without Qt Quick Controls.
                Loader {
                    anchors.fill: parent
                    active: root.viewModel.isSpeechTranscribing
                    source: "CommandBarSpinner.qml"
                }
                ChatIcon {
                    anchors.centerIn: parent
                    visible: !root.viewModel.isSpeechTranscribing
                    symbol: micButton.visible ? "mic" : ""
                    size: 16
                    color: root.viewModel.isSpeechRecording ? chatStyle.red : chatStyle.secondary
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !root.viewModel.isSpeechTranscribing
                    onClicked: { root.dismissShortcuts(); root.viewModel.toggleRecording() }
                }
                Accessible.role: Accessible.Button
                Accessible.name: "Voice Input"
            }
            // A plain TextInput with its own placeholder: the first bar needs
            // no Qt Quick Controls.
            TextInput {
                id: input
                objectName: "commandInput"
                anchors.left: micButton.visible ? micButton.right : parent.left
                anchors.leftMargin: micButton.visible ? 8 : 12
                anchors.right: sendButton.left; anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                padding: 4
                color: chatStyle.primary
                selectionColor: chatStyle.accent
                selectedTextColor: chatStyle.textOnAccent
                selectByMouse: true
                clip: true
                // Whatever is pasted or typed is sent whole: the default
                // limit would cut it at 32,767 characters without a word.
                maximumLength: 2147483647
                font.pixelSize: 15
                Accessible.role: Accessible.EditableText
                Accessible.name: "Ask Kelm"
                Accessible.description: placeholder.text
                text: root.viewModel.inputText
                Text {
                    id: placeholder
                    x: input.leftPadding
                    y: input.topPadding
                    width: input.width - input.leftPadding - input.rightPadding
                    visible: input.length === 0 && input.preeditText.length === 0
                    text: "Ask anything or type / for commands..."
                    color: chatStyle.tertiary
                    font: input.font
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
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
                    else if (ctrl && event.key === Qt.Key_M) { root.dismissShortcuts(); root.viewModel.toggleRecording(); event.accepted = true }
                }
            }
            ChatIcon {
                id: sendButton
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                size: 20
                visible: root.viewModel.isStreaming || root.viewModel.inputText.length > 0
                symbol: !visible ? "" : root.viewModel.isStreaming ? "stop.circle.fill" : "arrow.up.circle.fill"
                Accessible.role: Accessible.Button
                Accessible.name: root.viewModel.isStreaming ? "Stop" : "Send"
                Accessible.onPressAction: root.viewModel.isStreaming ? root.viewModel.cancelStreaming() : root.submit()
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.viewModel.isStreaming ? root.viewModel.cancelStreaming() : root.submit()
                }
            }
        }

        // Action list: moves in from the bottom edge and fades, on a spring.
        Item {
            id: popupArea
            property real reveal: root.showShortcuts ? 1 : 0
            Behavior on reveal {
                SpringAnimation {
                    spring: root.showShortcuts ? 4.2 : 5.5
                    damping: root.showShortcuts ? 0.38 : 0.45
                    epsilon: 0.01
                }
            }
            width: parent.width
            height: root.showShortcuts || reveal > 0.02 ? popupColumn.implicitHeight + 1 : 0
            visible: height > 0
            clip: true
            Rectangle { width: parent.width; height: 1; color: chatStyle.separator; opacity: 0.5 }
            Column {
                id: popupColumn
                objectName: "shortcutsPopup"
                y: 1 + (1 - Math.min(popupArea.reveal, 1)) * 16
                opacity: Math.max(0, Math.min(popupArea.reveal, 1))
                width: parent.width
                spacing: 2
                topPadding: 4; bottomPadding: 4
                Accessible.role: Accessible.List
                Accessible.name: "Actions"
                Accessible.ignored: !root.showShortcuts
                Repeater {
                    model: popupArea.visible ? root.shortcutList : []
                    Rectangle {
                        id: shortcutRow
                        readonly property bool selected: index === root.shortcutIndex
                        x: 6
                        width: popupColumn.width - 12
                        height: 30
                        radius: 6
                        color: selected ? chatStyle.accent : "transparent"
                        Accessible.role: Accessible.MenuItem
                        Accessible.name: modelData.label
                        Accessible.description: modelData.shortcut
                        Accessible.selected: selected
                        Accessible.onPressAction: { root.dismissShortcuts(); root.runShortcut(modelData.id) }
                        ChatIcon {
                            id: rowIcon
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18
                            size: 12
                            symbol: modelData.icon
                            color: shortcutRow.selected ? chatStyle.textOnAccent : chatStyle.secondary
                        }
                        Text {
                            x: 38; anchors.verticalCenter: parent.verticalCenter
                            text: modelData.label
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            color: shortcutRow.selected ? chatStyle.textOnAccent : chatStyle.primary
                        }
                        ShortcutBadge {
                            anchors.right: parent.right; anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            keys: root.viewModel.badgeKeys(modelData.shortcut)
                            highlighted: shortcutRow.selected
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: { root.dismissShortcuts(); root.runShortcut(modelData.id) }
                        }
                    }
                }
            }
        }

        // Footer
        Rectangle { width: parent.width; height: 1; color: chatStyle.separator; opacity: 0.5 }
        Item {
            id: footerRow
            objectName: "footerRow"
            width: parent.width
            height: 30
            // Drawn, not read from a file: the empty bar shows no image.
            AppLogo {
                objectName: "footerLogo"
                x: 12; anchors.verticalCenter: parent.verticalCenter
                width: 18; height: 18
                desaturated: true
                opacity: 0.6
                Accessible.ignored: true
            }
            Row {
                id: actionsRow
                anchors.right: parent.right; anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Accessible.role: Accessible.Button
                Accessible.name: "Actions"
                Accessible.onPressAction: root.toggleShortcuts()
                Text { text: "Actions"; font.pixelSize: 10; color: chatStyle.tertiary; anchors.verticalCenter: parent.verticalCenter }
                ShortcutBadge { keys: root.viewModel.badgeKeys("Ctrl+K") }
            }
            MouseArea {
                anchors.fill: actionsRow
                onClicked: root.toggleShortcuts()
            }
        }
    }
}
