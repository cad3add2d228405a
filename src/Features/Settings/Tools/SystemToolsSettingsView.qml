import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// The "Tools" tab: a card per built-in category, then a card per MCP
// server (by name). A card's header counts its switched-on tools and
// switches them all; pressing the header shows its tools, each with a
// switch. These switches decide what the next request may offer.
Item {
    id: root

    property AppState appState
    readonly property alias viewModel: cards

    implicitWidth: 780
    implicitHeight: 540

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property color tertiaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.45)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)

    SystemToolsViewModel {
        id: cards
        appState: root.appState
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            id: column
            x: 20
            width: scroller.availableWidth - 40
            spacing: 12

            Item { implicitHeight: 8 }

            Repeater {
                model: cards
                delegate: Rectangle {
                    id: card
                    required property string cardKey
                    required property bool isServer
                    required property string title
                    required property string iconSource
                    required property string status
                    required property string statusText
                    required property int enabledCount
                    required property int totalCount
                    required property string countText
                    required property bool allEnabled
                    required property bool hasTools
                    required property var tools
                    required property bool expanded

                    objectName: isServer ? "serverCard" : "categoryCard"
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight
                    radius: 8
                    color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.035)
                    border.width: 0.5
                    border.color: root.separator
                    clip: true

                    ColumnLayout {
                        id: cardColumn
                        width: parent.width
                        spacing: 0

                        AbstractButton {
                            id: header
                            objectName: "cardHeader"
                            Layout.fillWidth: true
                            leftPadding: 12
                            rightPadding: 12
                            topPadding: 8
                            bottomPadding: 8
                            onClicked: cards.toggleExpanded(card.cardKey)
                            Accessible.role: Accessible.Button
                            Accessible.name: card.title + (card.isServer ? ", MCP, " + card.statusText : "")
                                             + (card.hasTools ? ", " + card.countText + " tools on" : "")
                            Accessible.description: card.expanded ? "Expanded" : "Collapsed"
                            background: null

                            contentItem: RowLayout {
                                spacing: 8
                                Item {
                                    Layout.preferredWidth: 12
                                    Layout.preferredHeight: 12
                                    IconImage {
                                        anchors.centerIn: parent
                                        source: card.expanded ? "qrc:/Resources/icons/chevron.down.svg"
                                                              : "qrc:/Resources/icons/chevron.right.svg"
                                        sourceSize: Qt.size(10, 10)
                                        color: root.secondaryText
                                    }
                                }
                                Rectangle {
                                    objectName: "cardStatusDot"
                                    visible: card.isServer
                                    width: 7
                                    height: 7
                                    radius: 3.5
                                    color: card.status === "connected" ? "#34c759"
                                         : card.status === "connecting" ? "#ff9500"
                                         : card.status === "error" ? "#ff3b30"
                                         : "#8e8e93"
                                }
                                IconImage {
                                    visible: !card.isServer
                                    source: card.iconSource
                                    sourceSize: Qt.size(14, 14)
                                    color: pal.windowText
                                }
                                Label {
                                    objectName: "cardTitle"
                                    text: card.title
                                    textFormat: Text.PlainText
                                    font.pixelSize: 13
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideRight
                                    Layout.maximumWidth: 360
                                }
                                Label {
                                    visible: card.isServer
                                    text: "MCP"
                                    font.pixelSize: 10
                                    font.weight: Font.Medium
                                    color: root.secondaryText
                                    leftPadding: 5
                                    rightPadding: 5
                                    topPadding: 1
                                    bottomPadding: 1
                                    background: Rectangle {
                                        radius: 3
                                        color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.09)
                                    }
                                }
                                Item { Layout.fillWidth: true }
                                Label {
                                    objectName: "cardCount"
                                    visible: card.hasTools
                                    text: card.countText
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: root.secondaryText
                                }
                                Switch {
                                    objectName: "cardSwitch"
                                    visible: card.hasTools
                                    checked: card.allEnabled
                                    padding: 0
                                    scale: 0.8
                                    onToggled: cards.setAllEnabled(card.cardKey, checked)
                                    Accessible.name: "All " + card.title + " tools"
                                }
                            }
                        }

                        ColumnLayout {
                            id: body
                            objectName: "cardBody"
                            Layout.fillWidth: true
                            Layout.preferredHeight: card.expanded ? implicitHeight : 0
                            visible: card.expanded || Layout.preferredHeight > 0
                            clip: true
                            spacing: 0
                            Behavior on Layout.preferredHeight {
                                NumberAnimation { duration: 200; easing.type: Easing.InOutQuad }
                            }

                            Label {
                                objectName: "noToolsAvailable"
                                visible: card.isServer && !card.hasTools
                                text: "No tools available"
                                font.pixelSize: 12
                                color: root.tertiaryText
                                leftPadding: 40
                                rightPadding: 40
                                bottomPadding: 8
                            }

                            Repeater {
                                model: card.tools
                                delegate: ColumnLayout {
                                    id: toolEntry
                                    required property var modelData
                                    required property int index
                                    Layout.fillWidth: true
                                    spacing: 0

                                    RowLayout {
                                        objectName: "toolRow"
                                        Layout.fillWidth: true
                                        Layout.leftMargin: 40
                                        Layout.rightMargin: 16
                                        Layout.topMargin: 6
                                        Layout.bottomMargin: 6
                                        ColumnLayout {
                                            Layout.fillWidth: true
                                            spacing: 2
                                            Label {
                                                Layout.fillWidth: true
                                                text: toolEntry.modelData.name
                                                textFormat: Text.PlainText
                                                font.family: "monospace"
                                                font.pixelSize: 12
                                                elide: Text.ElideRight
                                            }
                                            Label {
                                                Layout.fillWidth: true
                                                visible: toolEntry.modelData.description.length > 0
                                                text: toolEntry.modelData.description
                                                textFormat: Text.PlainText
                                                font.pixelSize: 11
                                                color: root.secondaryText
                                                elide: Text.ElideRight
                                                maximumLineCount: 1
                                            }
                                        }
                                        Switch {
                                            objectName: "toolSwitch"
                                            checked: toolEntry.modelData.enabled
                                            padding: 0
                                            scale: 0.8
                                            onToggled: cards.setToolEnabled(card.cardKey, toolEntry.modelData.name, checked)
                                            Accessible.name: toolEntry.modelData.name
                                        }
                                    }
                                    Rectangle {
                                        visible: toolEntry.index < card.tools.length - 1
                                        Layout.fillWidth: true
                                        Layout.leftMargin: 40
                                        implicitHeight: 1
                                        color: root.separator
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Item { implicitHeight: 8 }
        }
    }
}
