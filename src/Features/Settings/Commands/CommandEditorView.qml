import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0

// The selected command's editor in the commands pane: name and icon, slash
// name, shortcut, prompt, output mode, provider and sampling, tools. Each
// change is stored at once; there is no Save button.
Item {
    id: root

    property AppState appState
    property string commandId
    readonly property alias viewModel: editor
    readonly property alias promptSheet: promptSheet
    readonly property alias iconPicker: iconPicker

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: root.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color errorColor: pal.window.hslLightness < 0.5 ? "#ff6961" : "#c4001a"

    CommandEditorModel {
        id: editor
        appState: root.appState
        commandId: root.commandId
    }

    ScrollView {
        id: scroller
        objectName: "editorScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        GridLayout {
            id: form
            width: scroller.availableWidth - 40
            x: 20
            y: 20
            columns: 2
            columnSpacing: 10
            rowSpacing: 10

            Label { text: "Name:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    objectName: "commandNameField"
                    Layout.fillWidth: true
                    text: editor.name
                    Accessible.name: "Name"
                    onTextEdited: editor.name = text
                }
                IconPickerButton {
                    id: iconPicker
                    icon: editor.icon
                    onIconPicked: name => editor.icon = name
                }
            }

            Label { text: "Slash command:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            Label {
                objectName: "slashName"
                Layout.fillWidth: true
                text: editor.slashName
                textFormat: Text.PlainText
                font.family: "monospace"
                elide: Text.ElideRight
            }

            Label { text: "Hotkey:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Button {
                    objectName: "addHotkeyButton"
                    visible: editor.hotkeyIdentifier.length === 0
                    text: "Add Hotkey"
                    onClicked: editor.addHotkey()
                }
                ShortcutRecorder {
                    visible: editor.hotkeyIdentifier.length > 0
                    label: editor.shortcutLabel
                    record: (key, modifiers) => editor.recordShortcut(key, modifiers)
                    onCleared: editor.clearShortcut()
                    onRecordingChanged: editor.setRecording(recording)
                }
                Label {
                    objectName: "shortcutMessage"
                    visible: editor.shortcutMessage.length > 0
                    Layout.fillWidth: true
                    text: editor.shortcutMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: root.errorColor
                }
            }

            Label { text: "Prompt:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            Button {
                objectName: "editPromptButton"
                text: "Edit Prompt"
                icon.source: "qrc:/Resources/icons/symbols/pencil.svg"
                icon.width: 14
                icon.height: 14
                onClicked: promptSheet.open()
            }

            Label { text: "Output:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            ComboBox {
                objectName: "commandOutputPicker"
                Layout.fillWidth: true
                model: editor.outputModes
                currentIndex: editor.outputMode
                Accessible.name: "Output"
                onActivated: index => editor.outputMode = index
            }

            // --- Model -------------------------------------------------------
            Label {
                Layout.columnSpan: 2
                Layout.topMargin: 8
                text: "Model"
                font.bold: true
                Accessible.role: Accessible.Heading
            }

            Label { text: "Provider:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            ComboBox {
                objectName: "providerPicker"
                Layout.fillWidth: true
                model: editor.providerNames
                currentIndex: editor.providerIndex
                displayText: currentIndex < 0 ? "Deleted provider" : currentText
                Accessible.name: "Provider"
                onActivated: index => editor.providerIndex = index
            }

            Label { text: "Temperature:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            SamplingSlider {
                objectName: "temperatureSlider"
                from: 0; to: 2; stepSize: 0.1
                value: editor.temperature
                valueText: editor.temperatureText
                textWidth: 32
                accessibleName: "Temperature"
                onMoved: v => editor.temperature = v
            }

            Button {
                id: advancedToggle
                objectName: "advancedToggle"
                Layout.columnSpan: 2
                flat: true
                checkable: true
                text: (checked ? "\u25BE " : "\u25B8 ") + "Advanced"
                Accessible.name: "Advanced"
                onToggled: if (checked) editor.reloadMaxTokensText()
            }

            Label { visible: advancedToggle.checked; text: "Max Output Tokens:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            ColumnLayout {
                visible: advancedToggle.checked
                spacing: 2
                TextField {
                    objectName: "maxTokensField"
                    Layout.preferredWidth: 100
                    placeholderText: "Default"
                    text: editor.maxTokensText
                    Accessible.name: "Max Output Tokens"
                    onTextEdited: editor.maxTokensText = text
                }
                Label {
                    objectName: "maxTokensError"
                    visible: editor.maxTokensError.length > 0
                    text: editor.maxTokensError
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: root.errorColor
                }
            }

            Label { visible: advancedToggle.checked; text: "Top P:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            SamplingSlider {
                visible: advancedToggle.checked
                objectName: "topPSlider"
                from: 0; to: 1; stepSize: 0.05
                value: editor.topP
                valueText: editor.topPText
                textWidth: 38
                accessibleName: "Top P"
                onMoved: v => editor.topP = v
            }

            Label { visible: advancedToggle.checked; text: "Top K:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            TextField {
                visible: advancedToggle.checked
                objectName: "topKField"
                Layout.preferredWidth: 100
                placeholderText: "Default"
                text: editor.topKText
                Accessible.name: "Top K"
                onTextEdited: editor.topKText = text
            }

            Label { visible: advancedToggle.checked; text: "Frequency Penalty:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            SamplingSlider {
                visible: advancedToggle.checked
                objectName: "frequencyPenaltySlider"
                from: -1; to: 1; stepSize: 0.1
                value: editor.frequencyPenalty
                valueText: editor.frequencyPenaltyText
                textWidth: 38
                accessibleName: "Frequency Penalty"
                onMoved: v => editor.frequencyPenalty = v
            }

            Label { visible: advancedToggle.checked; text: "Presence Penalty:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            SamplingSlider {
                visible: advancedToggle.checked
                objectName: "presencePenaltySlider"
                from: -1; to: 1; stepSize: 0.1
                value: editor.presencePenalty
                valueText: editor.presencePenaltyText
                textWidth: 38
                accessibleName: "Presence Penalty"
                onMoved: v => editor.presencePenalty = v
            }

            // --- Tools -------------------------------------------------------
            Label {
                Layout.columnSpan: 2
                Layout.topMargin: 8
                text: "Tools"
                font.bold: true
                Accessible.role: Accessible.Heading
            }

            Switch {
                objectName: "enableToolsSwitch"
                Layout.columnSpan: 2
                text: "Enable Tools"
                checked: editor.toolsEnabled
                onToggled: editor.toolsEnabled = checked
            }

            CommandToolsPicker {
                objectName: "toolsPicker"
                visible: editor.toolsEnabled
                Layout.columnSpan: 2
                Layout.fillWidth: true
                editor: editor
            }

            Label {
                objectName: "editorError"
                Layout.columnSpan: 2
                Layout.fillWidth: true
                visible: editor.errorText.length > 0
                text: editor.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: root.errorColor
            }

            Item { Layout.columnSpan: 2; implicitHeight: 12 }
        }
    }

    PromptEditorSheet {
        id: promptSheet
        objectName: "promptSheet"
        prompt: editor.prompt
        showsContextVariables: true
        onPromptEdited: text => editor.prompt = text
    }
}
