import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls/TabFocus.js" as TabFocus

// "Edit Prompt": the prompt template with its context variables drawn as
// pills, and a row of chips that put a variable in or take it out. Every
// edit is reported at once (promptEdited); "Done" only closes.
Dialog {
    id: sheet

    // Named for a screen reader; the sheet shows its own heading.
    title: "Edit Prompt"
    header: null

    // The template being edited; set by the owner, which stores each edit.
    property string prompt
    property bool showsContextVariables: true
    signal promptEdited(string prompt)

    readonly property alias editorModel: editorModel
    readonly property alias textArea: textArea

    modal: true
    focus: true
    width: 600
    height: 440
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    readonly property var pal: sheet.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.65)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property color faint: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.05)

    PromptEditorModel {
        id: editorModel
        prompt: sheet.prompt
        accentColor: sheet.pal.highlight
        onPromptEdited: text => sheet.promptEdited(text)
    }

    onOpened: textArea.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Label {
                text: "Edit Prompt"
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            Item { Layout.fillWidth: true }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: sheet.faint

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    TextArea {
                        id: textArea
                        objectName: "promptEditor"
                        // Rich text, so the pills (inline images) are drawn; the
                        // template itself is plain text, read back by the model.
                        textFormat: TextEdit.RichText
                        wrapMode: TextEdit.Wrap
                        font.family: "monospace"
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 10
                        bottomPadding: 10
                        selectByMouse: true
                        persistentSelection: true
                        background: null
                        Accessible.name: "Prompt"
                        Component.onCompleted: editorModel.textDocument = textArea.textDocument

                        // A copy gives the template's tokens, not the pictures.
                        // Tab and Ctrl+Tab move the focus, as in every other
                        // field; a prompt has no use for tab characters.
                        Keys.onPressed: event => {
                            if (TabFocus.moveOnTab(textArea, event))
                                return
                            if (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)) {
                                editorModel.copy(textArea.selectionStart, textArea.selectionEnd)
                                if (event.matches(StandardKey.Cut))
                                    textArea.remove(textArea.selectionStart, textArea.selectionEnd)
                                event.accepted = true
                            }
                        }
                    }
                }

                Rectangle {
                    visible: sheet.showsContextVariables
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    implicitHeight: 1
                    color: sheet.separator
                    opacity: 0.4
                }

                Flow {
                    objectName: "variableChips"
                    visible: sheet.showsContextVariables
                    Layout.fillWidth: true
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    spacing: 6

                    Repeater {
                        model: editorModel.chips
                        delegate: AbstractButton {
                            id: chip
                            required property var modelData
                            required property int index
                            objectName: "chip:" + modelData.label
                            checkable: false
                            checked: modelData.on
                            Accessible.role: Accessible.CheckBox
                            Accessible.name: modelData.label
                            Accessible.checked: modelData.on
                            padding: 4
                            leftPadding: 8
                            rightPadding: 8
                            focusPolicy: Qt.TabFocus
                            onClicked: editorModel.toggleChip(index)

                            readonly property color content: modelData.on ? "white" : sheet.secondaryText

                            contentItem: Row {
                                spacing: 4
                                IconImage {
                                    anchors.verticalCenter: parent.verticalCenter
                                    source: chip.modelData.icon
                                    sourceSize.width: 10
                                    sourceSize.height: 10
                                    color: chip.content
                                }
                                Label {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: chip.modelData.label
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: chip.content
                                }
                            }
                            background: Rectangle {
                                radius: height / 2
                                color: chip.modelData.on ? sheet.pal.highlight : sheet.faint
                                border.width: 0.5
                                border.color: chip.modelData.on ? sheet.pal.highlight : sheet.separator
                            }
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.separator }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Item { Layout.fillWidth: true }
            Button {
                objectName: "doneButton"
                text: "Done"
                highlighted: true
                onClicked: sheet.close()
            }
        }
    }
}
