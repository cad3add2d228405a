import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../MCP"

// The "General" tab: the prompts with their editor sheet, and the log
// folder. Showing the tab applies the stored speech choices to the speech
// manager.
Item {
    id: root

    property AppState appState: null
    readonly property alias viewModel: general

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)

    GeneralSettingsViewModel {
        id: general
        appState: root.appState
    }

    // Each time the pane is shown.
    onVisibleChanged: if (visible && appState) general.appear()
    Component.onCompleted: if (visible && appState) general.appear()

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.margins: 20
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 16

            FormSection {
                objectName: "promptsSection"
                title: "Prompts"

                Repeater {
                    model: [
                        { target: "system", title: "System Prompt",
                          caption: "Global instructions applied to both freeform chat and commands." },
                        { target: "defaultCommandBar", title: "Default Command Bar Prompt",
                          caption: "Extra instructions used only when you open the command bar without selecting a specific command." }
                    ]
                    RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 12

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 8
                            Label {
                                text: modelData.title
                                font.bold: true
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.caption
                                wrapMode: Text.WordWrap
                                color: root.secondaryText
                                font.pointSize: Qt.application.font.pointSize - 1
                            }
                        }
                        Button {
                            objectName: "editPrompt_" + modelData.target
                            Layout.alignment: Qt.AlignTop
                            text: "Edit Prompt"
                            icon.source: "qrc:/Resources/icons/pencil.svg"
                            Accessible.name: "Edit Prompt: " + modelData.title
                            onClicked: general.openPromptEditor(modelData.target)
                        }
                    }
                }
            }

            FormSection {
                objectName: "diagnosticsSection"
                title: "Diagnostics"

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: "Logs:"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        TextEdit {
                            objectName: "logsPath"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: general.logsPath
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            color: root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - 1
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Button {
                            objectName: "openLogsFolder"
                            Layout.alignment: Qt.AlignRight
                            text: "Open Logs Folder"
                            onClicked: general.openLogsFolder()
                        }
                    }
                }
            }
        }
    }

    // The prompt editor: every change goes to the record at once; "Done"
    // only closes it.
    Popup {
        id: editor
        objectName: "promptEditorSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, root.width - 40)
        height: Math.min(420, root.height - 40)
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: general.promptEditorTarget.length > 0
        padding: 20

        onOpened: promptArea.forceActiveFocus()

        ColumnLayout {
            anchors.fill: parent
            spacing: 12

            Label {
                text: "Edit Prompt"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize + 2
                Accessible.role: Accessible.Heading
            }

            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    id: promptArea
                    objectName: "promptText"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    Accessible.name: "Prompt"
                    // Follows the record while the user isn't typing in it.
                    Binding on text {
                        value: general.editedPrompt
                        when: !promptArea.activeFocus || general.editedPrompt !== promptArea.text
                        restoreMode: Binding.RestoreNone
                    }
                    onTextChanged: if (general.promptEditorTarget.length > 0) general.editedPrompt = text
                }
            }

            Flow {
                objectName: "variableChips"
                Layout.fillWidth: true
                spacing: 6
                visible: general.showsContextVariables
                Repeater {
                    model: general.contextVariables
                    Button {
                        required property var modelData
                        text: modelData.label
                        flat: true
                        font.pointSize: Qt.application.font.pointSize - 1
                        Accessible.name: "Insert " + modelData.label
                        onClicked: {
                            promptArea.insert(promptArea.cursorPosition, modelData.token)
                            promptArea.forceActiveFocus()
                        }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "promptEditorDone"
                    text: "Done"
                    highlighted: true
                    onClicked: general.closePromptEditor()
                }
            }
        }
    }
}
