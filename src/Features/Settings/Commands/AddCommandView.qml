import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls/ButtonKeys.js" as ButtonKeys

// The sheet that creates a command: an icon, a name, a prompt and an output
// mode. "Create Command" hands them over as typed (nothing trimmed) and
// closes; Return in the name field creates, Escape cancels. Shortcut, provider, sampling and tools are set
// afterwards in the editor.
Dialog {
    id: sheet

    // Named for a screen reader; the sheet shows its own heading.
    title: "New Command"
    header: null

    // The new command's fields, as the pane stores them.
    signal create(string name, string prompt, int outputMode, string icon)

    property alias name: nameField.text
    property string prompt: "{{selectedText}}"
    property string icon
    property alias outputMode: outputPicker.currentIndex
    // The output modes' texts, in order.
    property var outputModes: []

    modal: true
    focus: true
    width: 480
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: sheet.palette
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property bool canCreate: nameField.text.length > 0

    function confirm() {
        if (!canCreate)
            return
        sheet.create(nameField.text, sheet.prompt, outputPicker.currentIndex, sheet.icon)
        sheet.close()
    }

    onOpened: nameField.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 0

        // Return presses the focused button; a field's own accept is the
        // sheet's default action.
        Keys.onReturnPressed: event => ButtonKeys.pressFocusedButton(Window.activeFocusItem, event)
        Keys.onEnterPressed: event => ButtonKeys.pressFocusedButton(Window.activeFocusItem, event)

        GridLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            columns: 2
            columnSpacing: 10
            rowSpacing: 10

            Label { text: "Name:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                IconPickerButton {
                    id: iconPicker
                    icon: sheet.icon
                    onIconPicked: name => sheet.icon = name
                }
                TextField {
                    id: nameField
                    objectName: "newCommandName"
                    Layout.fillWidth: true
                    Accessible.name: "Name"
                    onAccepted: sheet.confirm()
                }
            }

            Label { text: "Prompt:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            Button {
                objectName: "newCommandEditPrompt"
                text: "Edit Prompt"
                icon.source: "qrc:/Resources/icons/symbols/pencil.svg"
                icon.width: 14
                icon.height: 14
                onClicked: promptSheet.open()
            }

            Label { text: "Output:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
            ComboBox {
                id: outputPicker
                objectName: "newCommandOutput"
                Layout.fillWidth: true
                model: sheet.outputModes
                currentIndex: 1 // Show in Chat
                Accessible.name: "Output"
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.separator }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16

            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: sheet.close()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "createCommandButton"
                text: "Create Command"
                highlighted: true
                enabled: sheet.canCreate
                onClicked: sheet.confirm()
            }
        }
    }

    PromptEditorSheet {
        id: promptSheet
        objectName: "newCommandPromptSheet"
        prompt: sheet.prompt
        showsContextVariables: true
        onPromptEdited: text => sheet.prompt = text
    }
}
