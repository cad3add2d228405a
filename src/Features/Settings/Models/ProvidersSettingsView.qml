import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"

// The "Models" tab: the providers on the left, the selected one's form on
// the right, "+" opens the add sheet, "−" deletes the selected provider and
// its key at once.
Item {
    id: root

    // The application state; the pane reads the store from it.
    property AppState appState
    readonly property alias viewModel: providersModel

    implicitWidth: 780
    implicitHeight: 540

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)

    ProvidersViewModel {
        id: providersModel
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
                objectName: "providerList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: providersModel
                selectedRow: providersModel.selectedRow
                Accessible.name: "Models"
                onRowActivated: row => providersModel.select(row.providerId)
                onRowDeleteRequested: row => {
                    providersModel.select(row.providerId)
                    providersModel.deleteSelected()
                }
                boundsBehavior: Flickable.StopAtBounds
                topMargin: 6
                leftMargin: 8
                rightMargin: 8
                ScrollBar.vertical: ScrollBar { }

                header: Label {
                    width: ListView.view.width - 16
                    text: "Models"
                    font.pixelSize: 11
                    font.bold: true
                    color: root.secondaryText
                    leftPadding: 8
                    bottomPadding: 4
                }

                delegate: RecordRow {
                    id: row
                    required property string providerId
                    required property string displayName
                    required property string typeName
                    required property url iconSource
                    required property bool isCustom
                    required property bool isActive
                    required property bool deleting
                    required property string accessibleName

                    objectName: "providerRow"
                    highlightColor: pal.highlight
                    width: ListView.view.width - 16
                    height: 40
                    opacity: deleting ? 0.5 : 1
                    onClicked: providersModel.select(providerId)
                    Accessible.name: accessibleName

                    contentItem: RowLayout {
                        spacing: 8
                        ProviderIcon {
                            size: 20
                            source: row.iconSource
                            isCustom: row.isCustom
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Label {
                                Layout.fillWidth: true
                                text: row.displayName
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: pal.windowText
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.typeName
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: root.secondaryText
                            }
                        }
                        IconImage {
                            visible: row.isActive
                            objectName: "activeMark"
                            source: "qrc:/Resources/icons/checkmark.svg"
                            sourceSize: Qt.size(11, 11)
                            color: root.secondaryText
                        }
                    }
                }
            }

            Label {
                objectName: "paneError"
                Layout.fillWidth: true
                Layout.margins: 8
                visible: providersModel.errorText.length > 0
                text: providersModel.errorText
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
                    objectName: "addProviderButton"
                    flat: true
                    icon.source: "qrc:/Resources/icons/plus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Add Provider"
                    onClicked: root.openAddSheet()
                }
                ToolButton {
                    objectName: "deleteProviderButton"
                    flat: true
                    enabled: providersModel.canDelete
                    icon.source: "qrc:/Resources/icons/minus.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: "Delete Provider"
                    onClicked: providersModel.deleteSelected()
                }
                Item { Layout.fillWidth: true }
            }
        }

        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: root.separator }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // A fresh form for each selected provider.
            Repeater {
                model: providersModel.hasSelection && providersModel.selectionReadable
                       ? [providersModel.selectedProviderId] : []
                delegate: ProviderDetailView {
                    required property string modelData
                    anchors.fill: parent
                    appState: root.appState
                    providerId: modelData
                }
            }

            Label {
                objectName: "unreadableProvider"
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 420)
                visible: providersModel.hasSelection && !providersModel.selectionReadable
                text: providersModel.unreadableText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: root.secondaryText
            }

            Label {
                objectName: "noSelection"
                anchors.centerIn: parent
                visible: !providersModel.hasSelection
                text: "No Provider Selected"
                color: root.secondaryText
            }
        }
    }

    // Built afresh for each opening.
    Loader {
        id: addSheet
        active: false
        sourceComponent: AddProviderView {
            providers: providersModel
            onClosed: addSheet.active = false
        }
        onLoaded: item.open()
    }
    readonly property var addSheetItem: addSheet.item
}
