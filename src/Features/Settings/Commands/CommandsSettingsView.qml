import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"

// The "Commands" tab: the saved commands on the left with add, delete,
// export and import; the selected command's editor on the right. The export
// sheet, the import review sheet and the "Command Sharing" alert belong to
// the pane.
Item {
    id: root

    property AppState appState
    readonly property alias viewModel: commandsModel

    implicitWidth: 780
    implicitHeight: 540

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: root.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property bool darkPalette: pal.window.hslLightness < 0.5

    function tintColor(tint) {
        if (tint === "orange")
            return darkPalette ? "#ff9f0a" : "#c93400"
        if (tint === "blue")
            return darkPalette ? "#409cff" : "#0062cc"
        return pal.windowText
    }

    CommandsViewModel {
        id: commandsModel
        appState: root.appState
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.preferredWidth: 200
            Layout.maximumWidth: 200
            Layout.minimumWidth: 200
            Layout.fillHeight: true
            spacing: 0

            RecordList {
                id: list
                objectName: "commandList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: commandsModel
                selectedRow: commandsModel.selectedRow
                onRowActivated: row => commandsModel.select(row.commandId)
                onRowDeleteRequested: row => {
                    commandsModel.select(row.commandId)
                    commandsModel.deleteSelected()
                }
                boundsBehavior: Flickable.StopAtBounds
                topMargin: 6
                leftMargin: 8
                rightMargin: 8
                ScrollBar.vertical: ScrollBar { }
                Accessible.name: "Commands"

                header: Label {
                    width: ListView.view.width - 16
                    text: "Commands"
                    font.pixelSize: 11
                    font.bold: true
                    color: root.secondaryText
                    leftPadding: 8
                    bottomPadding: 4
                }

                delegate: RecordRow {
                    id: row
                    required property string commandId
                    required property string name
                    required property url iconSource
                    required property string iconTint

                    objectName: "commandRow"
                    highlightColor: pal.highlight
                    width: ListView.view.width - 16
                    height: 30
                    Accessible.name: name
                    onClicked: commandsModel.select(commandId)

                    contentItem: RowLayout {
                        spacing: 8
                        IconImage {
                            objectName: "commandIcon"
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 16
                            fillMode: Image.PreserveAspectFit
                            source: row.iconSource
                            sourceSize: Qt.size(16, 16)
                            color: root.tintColor(row.iconTint)
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: pal.windowText
                        }
                    }
                }
            }

            Label {
                objectName: "paneError"
                Layout.fillWidth: true
                Layout.margins: 8
                visible: commandsModel.errorText.length > 0
                text: commandsModel.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: root.darkPalette ? "#ff6961" : "#c4001a"
            }

            Label {
                objectName: "paneNotice"
                Layout.fillWidth: true
                Layout.margins: 8
                visible: commandsModel.noticeText.length > 0
                text: commandsModel.noticeText
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font.pixelSize: 11
                color: root.secondaryText
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: root.separator }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                spacing: 8

                ToolButton {
                    objectName: "addCommandButton"
                    flat: true
                    icon.source: "qrc:/Resources/icons/plus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Add Command"
                    onClicked: addSheet.active = true
                }
                ToolButton {
                    objectName: "deleteCommandButton"
                    flat: true
                    enabled: commandsModel.hasSelection
                    icon.source: "qrc:/Resources/icons/minus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Delete Command"
                    onClicked: commandsModel.deleteSelected()
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "exportCommandsButton"
                    flat: true
                    enabled: commandsModel.count > 0
                    icon.source: "qrc:/Resources/icons/square.and.arrow.up.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Export Commands"
                    onClicked: commandsModel.openExportSheet()
                }
                ToolButton {
                    objectName: "importCommandsButton"
                    flat: true
                    icon.source: "qrc:/Resources/icons/square.and.arrow.down.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Import Commands"
                    onClicked: commandsModel.beginImport()
                }
                Item { Layout.fillWidth: true }
            }
        }

        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: root.separator }

        // The detail: a fresh editor for each selected command.
        Item {
            objectName: "commandDetail"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Repeater {
                model: commandsModel.hasSelection ? [commandsModel.selectedCommandId] : []
                delegate: CommandEditorView {
                    required property string modelData
                    anchors.fill: parent
                    appState: root.appState
                    commandId: modelData
                }
            }

            Label {
                objectName: "noSelection"
                anchors.centerIn: parent
                visible: !commandsModel.hasSelection
                text: "No Command Selected"
                color: root.secondaryText
            }
        }
    }

    // Built afresh for each opening.
    Loader {
        id: addSheet
        active: false
        sourceComponent: AddCommandView {
            outputModes: commandsModel.outputModes
            onCreate: (name, prompt, outputMode, icon) => commandsModel.addCommand(name, prompt, outputMode, icon)
            onClosed: addSheet.active = false
        }
        onLoaded: item.open()
    }
    readonly property var addSheetItem: addSheet.item

    Loader {
        id: exportSheet
        active: commandsModel.exportSheet !== null
        sourceComponent: CommandExportSheet {
            exportModel: commandsModel.exportSheet
            onExportRequested: commandsModel.exportSelected()
            onClosed: commandsModel.closeExportSheet()
        }
        onLoaded: item.open()
    }
    readonly property var exportSheetItem: exportSheet.item

    Loader {
        id: importSheet
        active: commandsModel.importReview !== null
        sourceComponent: CommandImportReviewSheet {
            review: commandsModel.importReview
            onImportRequested: commandsModel.applyImport()
            onClosed: commandsModel.cancelImport()
        }
        onLoaded: item.open()
    }
    readonly property var importSheetItem: importSheet.item

    // "Command Sharing": every sharing failure, one at a time.
    Dialog {
        id: alert
        objectName: "sharingAlert"
        title: "Command Sharing"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: 360
        closePolicy: Popup.CloseOnEscape
        onClosed: commandsModel.dismissAlert()
        Connections {
            target: commandsModel
            function onAlertTextChanged() {
                if (commandsModel.alertText.length > 0)
                    alert.open()
                else
                    alert.close()
            }
        }

        Label {
            objectName: "sharingAlertText"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: "Command Sharing"
            Accessible.description: text
            width: parent.width
            text: commandsModel.alertText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "alertOkButton"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            onRejected: alert.close()
        }
    }
}
