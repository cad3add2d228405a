import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// The form of one MCP server: its settings (saved as typed; they reach the
// connection on "Reconnect"), OAuth for a remote server, the connection's
// status and the discovered tools with a switch each.
Item {
    id: root

    property AppState appState
    property string serverId
    readonly property alias viewModel: detail

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property font monoFont: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })
    readonly property color errorColor: "#d70015"

    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true

    MCPServerDetailViewModel {
        id: detail
        appState: root.appState
        serverId: root.serverId
    }

    component FieldLabel: Label {
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        Layout.preferredWidth: 110
        horizontalAlignment: Text.AlignRight
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 16

            Item { implicitHeight: 4 }

            FormSection {
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                GridLayout {
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 10
                    rowSpacing: 8

                    FieldLabel { text: "Name:" }
                    TextField {
                        objectName: "serverNameField"
                        Layout.fillWidth: true
                        text: detail.name
                        onTextEdited: detail.name = text
                        Accessible.name: "Name"
                    }

                    FieldLabel { text: "Type:" }
                    Label {
                        objectName: "serverTypeLabel"
                        Layout.fillWidth: true
                        text: detail.typeLabel
                        textFormat: Text.PlainText
                    }

                    FieldLabel { visible: !detail.isRemote; text: "Command:" }
                    TextField {
                        objectName: "serverCommandField"
                        Layout.fillWidth: true
                        visible: !detail.isRemote
                        font: root.monoFont
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        text: detail.command
                        onTextEdited: detail.command = text
                        Accessible.name: "Command"
                    }

                    FieldLabel { visible: !detail.isRemote; text: "Arguments:" }
                    TextField {
                        objectName: "serverArgumentsField"
                        Layout.fillWidth: true
                        visible: !detail.isRemote
                        font: root.monoFont
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        text: detail.arguments
                        onTextEdited: detail.arguments = text
                        Accessible.name: "Arguments"
                    }

                    FieldLabel {
                        visible: !detail.isRemote
                        Layout.alignment: Qt.AlignRight | Qt.AlignTop
                        Layout.topMargin: 6
                        text: "Environment:"
                    }
                    LinesEditor {
                        objectName: "environmentEditor"
                        Layout.fillWidth: true
                        visible: !detail.isRemote
                        accessibleName: "Environment"
                        text: detail.environmentVars
                        shownText: detail.environmentShown
                        masked: detail.environmentMasked
                        hasSecrets: detail.environmentHasSecrets
                        revealed: detail.environmentRevealed
                        onEdited: value => detail.environmentVars = value
                        onRevealToggled: shown => detail.environmentRevealed = shown
                    }

                    FieldLabel { visible: detail.isRemote; text: "URL:" }
                    TextField {
                        objectName: "serverUrlField"
                        Layout.fillWidth: true
                        visible: detail.isRemote
                        font: root.monoFont
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                        text: detail.url
                        onTextEdited: detail.url = text
                        Accessible.name: "URL"
                    }

                    FieldLabel { visible: detail.isRemote; text: "Transport:" }
                    ComboBox {
                        objectName: "serverTransportPicker"
                        Layout.fillWidth: true
                        visible: detail.isRemote
                        model: ["HTTP", "SSE"]
                        currentIndex: detail.transportType
                        onActivated: index => detail.transportType = index
                        Accessible.name: "Transport"
                    }

                    FieldLabel {
                        visible: detail.isRemote
                        Layout.alignment: Qt.AlignRight | Qt.AlignTop
                        Layout.topMargin: 6
                        text: "Headers:"
                    }
                    LinesEditor {
                        objectName: "headersEditor"
                        Layout.fillWidth: true
                        visible: detail.isRemote
                        accessibleName: "Headers"
                        text: detail.headers
                        shownText: detail.headersShown
                        masked: detail.headersMasked
                        hasSecrets: detail.headersHasSecrets
                        revealed: detail.headersRevealed
                        onEdited: value => detail.headers = value
                        onRevealToggled: shown => detail.headersRevealed = shown
                    }

                    Item { implicitWidth: 1 }
                    Switch {
                        objectName: "serverEnabledSwitch"
                        text: "Enabled"
                        checked: detail.isEnabled
                        onToggled: detail.isEnabled = checked
                    }
                }

                Label {
                    objectName: "serverStoreError"
                    Layout.fillWidth: true
                    visible: detail.storeError.length > 0
                    text: detail.storeError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: root.errorColor
                }
            }

            FormSection {
                title: "OAuth"
                visible: detail.isRemote
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                MCPServerOAuthSection {
                    Layout.fillWidth: true
                    detail: root.viewModel
                }
            }

            FormSection {
                title: "Status"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ConnectionDot {
                        objectName: "statusDot"
                        status: detail.status
                    }
                    Label {
                        objectName: "statusText"
                        Layout.fillWidth: true
                        text: detail.statusText
                        textFormat: Text.PlainText
                        color: root.secondaryText
                        wrapMode: Text.Wrap
                    }
                    Button {
                        objectName: "reconnectButton"
                        text: "Reconnect"
                        enabled: detail.canReconnect
                        onClicked: detail.reconnect()
                    }
                }
            }

            FormSection {
                title: "Tools"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                Label {
                    objectName: "noToolsDiscovered"
                    visible: detail.tools.length === 0
                    text: "No tools discovered"
                    font.pixelSize: 11
                    color: root.secondaryText
                }

                Repeater {
                    model: detail.tools
                    delegate: RowLayout {
                        id: toolRow
                        required property var modelData
                        objectName: "detailToolRow"
                        Layout.fillWidth: true
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: toolRow.modelData.name
                                textFormat: Text.PlainText
                                font: root.monoFont
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: toolRow.modelData.description.length > 0
                                text: toolRow.modelData.description
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: root.secondaryText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                        Switch {
                            objectName: "detailToolSwitch"
                            checked: toolRow.modelData.enabled
                            onToggled: detail.setToolEnabled(toolRow.modelData.name, checked)
                            Accessible.name: toolRow.modelData.name
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "refreshToolsButton"
                        text: "Refresh Tools"
                        enabled: detail.canRefreshTools
                        onClicked: detail.refreshTools()
                    }
                }
            }

            Item { implicitHeight: 8 }
        }
    }
}
