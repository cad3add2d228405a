import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0

// The selected command's form in the commands pane: name, slash name,
// prompt and output mode, each stored as it changes.
Item {
    id: root

    property AppState appState
    property string commandId
    readonly property alias viewModel: editor

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: root.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)

    CommandEditorModel {
        id: editor
        appState: root.appState
        commandId: root.commandId
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 20
        columns: 2
        columnSpacing: 10
        rowSpacing: 10

        Label { text: "Name:"; Layout.alignment: Qt.AlignRight | Qt.AlignVCenter }
        TextField {
            objectName: "commandNameField"
            Layout.fillWidth: true
            text: editor.name
            Accessible.name: "Name"
            onTextEdited: editor.name = text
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

        Label { text: "Prompt:"; Layout.alignment: Qt.AlignRight | Qt.AlignTop; Layout.topMargin: 6 }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            TextArea {
                id: promptArea
                objectName: "commandPromptField"
                text: editor.prompt
                wrapMode: TextEdit.Wrap
                font.family: "monospace"
                Accessible.name: "Prompt"
                onTextChanged: {
                    if (activeFocus && text !== editor.prompt)
                        editor.prompt = text
                }
            }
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

        Label {
            objectName: "editorError"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            visible: editor.errorText.length > 0
            text: editor.errorText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: pal.window.hslLightness < 0.5 ? "#ff6961" : "#c4001a"
        }
    }
}
