import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"

// The "MCP" tab: the servers on the left with their connection dots, the
// selected one's form on the right; "+" opens the add sheet, "−" deletes the
// selected server (its connection, keychain items and record) at once.
Item {
    id: root

    property AppState appState
    readonly property alias viewModel: serversModel

    implicitWidth: 780
    implicitHeight: 540

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)

    MCPServersViewModel {
        id: serversModel
        appState: root.appState
    }

    function openAddSheet() {
        addSheet.active = true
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
                objectName: "serverList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: serversModel
                selectedRow: serversModel.selectedRow
                onRowActivated: row => serversModel.select(row.serverId)
                onRowDeleteRequested: row => {
                    serversModel.select(row.serverId)
                    serversModel.deleteSelected()
                }
                boundsBehavior: Flickable.StopAtBounds
                topMargin: 6
                leftMargin: 8
                rightMargin: 8
                ScrollBar.vertical: ScrollBar { }
                Accessible.name: "MCP Servers"

                header: Label {
                    width: ListView.view.width - 16
                    text: "MCP Servers"
                    font.pixelSize: 11
                    font.bold: true
                    color: root.secondaryText
                    leftPadding: 8
                    bottomPadding: 4
                }

                delegate: RecordRow {
                    id: row
                    required property string serverId
                    required property string name
                    required property string typeText
                    required property bool isRemote
                    required property string status
                    required property string statusText
                    required property bool readable
                    required property bool deleting

                    objectName: "serverRow"
                    highlightColor: pal.highlight
                    width: ListView.view.width - 16
                    height: 40
                    onClicked: serversModel.select(serverId)
                    Accessible.name: name + ", " + typeText + ", " + statusText
                    opacity: deleting ? 0.5 : 1

                    contentItem: RowLayout {
                        spacing: 8
                        ConnectionDot {
                            objectName: "serverDot"
                            status: row.status
                        }
                        Item {
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 16
                            IconImage {
                                anchors.centerIn: parent
                                source: !row.readable ? "qrc:/Resources/icons/questionmark.circle.svg"
                                        : row.isRemote ? "qrc:/Resources/icons/globe.svg" : "qrc:/Resources/icons/terminal.svg"
                                sourceSize: Qt.size(15, 15)
                                color: root.secondaryText
                            }
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Label {
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: pal.windowText
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.typeText
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: root.secondaryText
                            }
                        }
                    }
                }
            }

            Label {
                objectName: "paneError"
                Layout.fillWidth: true
                Layout.margins: 8
                visible: serversModel.errorText.length > 0
                text: serversModel.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                // A red that reads on a light and on a dark window.
                color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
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
                    objectName: "addServerButton"
                    flat: true
                    icon.source: "qrc:/Resources/icons/plus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Add Server"
                    onClicked: root.openAddSheet()
                }
                ToolButton {
                    objectName: "deleteServerButton"
                    flat: true
                    enabled: serversModel.canDelete
                    icon.source: "qrc:/Resources/icons/minus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Delete Server"
                    onClicked: serversModel.deleteSelected()
                }
                Item { Layout.fillWidth: true }
            }
        }

        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: root.separator }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // A fresh form for each selected server: what was half-typed or
            // expanded in one never carries over to another.
            Repeater {
                model: serversModel.hasSelection && serversModel.selectionReadable
                       ? [serversModel.selectedServerId] : []
                delegate: MCPServerDetailView {
                    required property string modelData
                    anchors.fill: parent
                    appState: root.appState
                    serverId: modelData
                }
            }

            Label {
                objectName: "unreadableServer"
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 420)
                visible: serversModel.hasSelection && !serversModel.selectionReadable
                text: serversModel.unreadableText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: root.secondaryText
            }

            Label {
                objectName: "noSelection"
                anchors.centerIn: parent
                visible: !serversModel.hasSelection
                text: "No Server Selected"
                color: root.secondaryText
            }
        }
    }

    // Built afresh for each opening.
    Loader {
        id: addSheet
        active: false
        sourceComponent: AddMCPServerView {
            servers: serversModel
            onClosed: addSheet.active = false
        }
        onLoaded: item.open()
    }
    readonly property var addSheetItem: addSheet.item
}
