import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// "Export Commands": tick the commands that go into a bundle. Servers of the
// ticked commands whose definitions may hold a key are named, with the
// choice to leave them out.
Dialog {
    id: sheet

    // Named for a screen reader; the sheet shows its own heading.
    title: "Export Commands"
    header: null

    property CommandExportSheetModel exportModel: null
    signal exportRequested()

    modal: true
    focus: true
    width: 440
    padding: 20
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: sheet.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.65)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property bool darkPalette: pal.window.hslLightness < 0.5

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            text: "Export Commands"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize + 1
            Accessible.role: Accessible.Heading
        }
        Label {
            Layout.fillWidth: true
            text: "Choose one or more commands to export as a JSON bundle."
            wrapMode: Text.Wrap
            color: sheet.secondaryText
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 260
            color: pal.base
            border.width: 1
            border.color: sheet.separator
            radius: 4

            ListView {
                id: list
                objectName: "exportList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                model: sheet.exportModel
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { }
                Accessible.role: Accessible.List
                Accessible.name: "Commands to export"

                delegate: ItemDelegate {
                    id: row
                    required property string commandId
                    required property string name
                    required property string slashLabel
                    required property bool ticked

                    objectName: "exportRow"
                    width: ListView.view.width
                    topPadding: 4
                    bottomPadding: 4
                    focusPolicy: Qt.NoFocus
                    Accessible.ignored: true
                    onClicked: box.toggle()

                    contentItem: RowLayout {
                        spacing: 6
                        CheckBox {
                            id: box
                            objectName: "exportCheck"
                            checked: row.ticked
                            Accessible.name: row.name
                            onCheckedChanged: {
                                if (checked !== row.ticked)
                                    sheet.exportModel.setChecked(row.commandId, checked)
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: pal.text
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.slashLabel
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.family: "monospace"
                                font.pixelSize: 11
                                color: Qt.rgba(pal.text.r, pal.text.g, pal.text.b, 0.65)
                            }
                        }
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: "MCP server definitions are exported without saved tokens or secrets."
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: sheet.secondaryText
        }

        // Definitions that may hold a key anyway (in a URL or a command line).
        ColumnLayout {
            objectName: "exportWarnings"
            Layout.fillWidth: true
            visible: sheet.exportModel && sheet.exportModel.warnings.length > 0
            spacing: 6

            RowLayout {
                spacing: 6
                IconImage {
                    source: "qrc:/Resources/icons/exclamationmark.triangle.svg"
                    sourceSize: Qt.size(14, 14)
                    color: sheet.darkPalette ? "#ff9f0a" : "#c93400"
                }
                Label {
                    Layout.fillWidth: true
                    text: "These servers' definitions may hold a key or token:"
                    font.bold: true
                    wrapMode: Text.Wrap
                }
            }
            Repeater {
                model: sheet.exportModel ? sheet.exportModel.warnings : []
                delegate: Label {
                    required property var modelData
                    objectName: "exportWarning"
                    Layout.fillWidth: true
                    text: "\u201C" + modelData.name + "\u201D: " + modelData.reasons
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                }
            }
            CheckBox {
                objectName: "leaveOutWarned"
                text: "Leave these servers out of the bundle"
                checked: sheet.exportModel ? sheet.exportModel.leaveOutWarned : true
                onToggled: sheet.exportModel.leaveOutWarned = checked
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: sheet.close()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "exportButton"
                text: "Export"
                highlighted: true
                enabled: sheet.exportModel && sheet.exportModel.canExport
                onClicked: {
                    sheet.exportRequested()
                    sheet.close()
                }
            }
        }
    }
}
