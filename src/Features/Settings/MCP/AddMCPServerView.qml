import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls/ButtonKeys.js" as ButtonKeys

// The add-server sheet: a name, local (a command line) or remote (a URL and
// its transport). Escape cancels; Return in a field adds once the form is
// complete, Return on a button presses it.
Dialog {
    id: sheet

    // Named for a screen reader; the sheet shows its own heading.
    title: "Add MCP Server"
    header: null

    property alias servers: form.servers
    readonly property alias viewModel: form

    modal: true
    focus: true
    width: 480
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property font monoFont: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })

    AddMCPServerViewModel {
        id: form
        onAdded: sheet.close()
    }

    function confirm() {
        if (form.isValid)
            form.add()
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

            Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Name:" }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                text: form.name
                onTextEdited: form.name = text
                onAccepted: sheet.confirm()
                Accessible.name: "Name"
            }

            Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Type:" }
            ComboBox {
                objectName: "typePicker"
                Layout.fillWidth: true
                model: ["Local (stdio)", "Remote (HTTP)"]
                currentIndex: form.serverType
                onActivated: index => form.serverType = index
                Accessible.name: "Type"
            }

            Label {
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: !form.isRemote
                text: "Command:"
            }
            TextField {
                objectName: "commandField"
                Layout.fillWidth: true
                visible: !form.isRemote
                font: sheet.monoFont
                placeholderText: "npx"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: form.command
                onTextEdited: form.command = text
                onAccepted: sheet.confirm()
                Accessible.name: "Command"
            }

            Label {
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: !form.isRemote
                text: "Arguments:"
            }
            TextField {
                objectName: "argumentsField"
                Layout.fillWidth: true
                visible: !form.isRemote
                font: sheet.monoFont
                placeholderText: "@modelcontextprotocol/server-filesystem /tmp"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: form.arguments
                onTextEdited: form.arguments = text
                onAccepted: sheet.confirm()
                Accessible.name: "Arguments"
            }

            Label {
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: form.isRemote
                text: "URL:"
            }
            TextField {
                objectName: "urlField"
                Layout.fillWidth: true
                visible: form.isRemote
                font: sheet.monoFont
                placeholderText: "https://mcp.example.com/mcp"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: form.url
                onTextEdited: form.url = text
                onAccepted: sheet.confirm()
                Accessible.name: "URL"
            }

            Label {
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: form.isRemote
                text: "Transport:"
            }
            ComboBox {
                objectName: "transportPicker"
                Layout.fillWidth: true
                visible: form.isRemote
                model: ["HTTP", "SSE"]
                currentIndex: form.transportType
                onActivated: index => form.transportType = index
                Accessible.name: "Transport"
            }
        }

        Label {
            objectName: "duplicateMessage"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 12
            visible: form.isDuplicate
            text: "A server with this name or URL already exists."
            wrapMode: Text.Wrap
            font.pixelSize: 11
            // A red that reads on a light and on a dark window.
            color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
        }

        Label {
            objectName: "addError"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 12
            visible: form.errorText.length > 0
            text: form.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            // A red that reads on a light and on a dark window.
            color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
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
                objectName: "confirmAddButton"
                text: "Add Server"
                highlighted: true
                enabled: form.isValid
                onClicked: sheet.confirm()
            }
        }
    }
}
