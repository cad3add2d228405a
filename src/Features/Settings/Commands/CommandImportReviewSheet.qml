import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0

// "Import Commands": what a bundle holds and, server by server, what the
// import would install. Each server shows exactly what it would run (its
// command line) or connect to (URL and transport); a new server is
// installed only when ticked, and one whose URL Kelm won't use says why in
// place of its tick.
Dialog {
    id: sheet

    // Named for a screen reader; the sheet shows its own heading.
    title: "Import Commands"
    header: null

    property CommandImportReviewModel review: null
    signal importRequested()

    modal: true
    focus: true
    width: 520
    // At most the window's height less a margin; the middle scrolls.
    height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - 40 : implicitHeight)
    padding: 20
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    // The colours of the window's controls, so custom text matches them.
    readonly property var pal: sheet.palette
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.65)
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property bool darkPalette: pal.window.hslLightness < 0.5
    readonly property color warningText: darkPalette ? "#ff9f0a" : "#a32a00"

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            text: "Import Commands"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize + 1
            Accessible.role: Accessible.Heading
        }
        Label {
            Layout.fillWidth: true
            text: "Review the commands and any MCP servers they depend on before importing."
            wrapMode: Text.Wrap
            color: sheet.secondaryText
        }

        // One list for the commands, then the servers, whose rows are made
        // only as they come into view (a bundle may hold tens of thousands
        // of commands and 200 servers).
        ListView {
            id: reviewList
            objectName: "reviewList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: contentHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            spacing: 8
            model: sheet.review ? sheet.review.reviewRows : null
            // The rows stop short of the scroll bar, so it never covers their text.
            readonly property real rowWidth: width - (listBar.visible ? listBar.width + 6 : 0)

            // Shown whenever there is more below, so no server goes unseen.
            ScrollBar.vertical: ScrollBar {
                id: listBar
                policy: reviewList.contentHeight > reviewList.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }

            header: Label {
                objectName: "reviewCommands"
                width: reviewList.rowWidth
                bottomPadding: 8
                text: "Commands"
                font.bold: true
                Accessible.role: Accessible.Heading
            }

            delegate: Item {
                id: reviewRow
                required property string rowKind
                required property int ownIndex
                required property string name
                required property string toolsLine
                required property string builtInTools
                required property bool runsShell
                required property string nameNote
                required property string requiredTools
                required property string kind
                required property string commandLine
                required property string url
                required property string transport
                required property bool oauth
                required property bool installed
                required property bool installedEnabled
                required property bool shouldInstall
                required property bool enableExisting
                required property bool fingerprintMatches
                required property string refusal
                required property string hint
                width: reviewList.rowWidth
                implicitHeight: rowLoader.item ? rowLoader.item.implicitHeight : 0
                Loader {
                    id: rowLoader
                    width: parent.width
                    sourceComponent: reviewRow.rowKind === "server" ? serverCard : commandRow
                }

                Component {
                    id: commandRow
                    ColumnLayout {
                        readonly property string name: reviewRow.name
                        readonly property string toolsLine: reviewRow.toolsLine
                        readonly property string builtInTools: reviewRow.builtInTools
                        readonly property bool runsShell: reviewRow.runsShell
                        readonly property string nameNote: reviewRow.nameNote
                        objectName: "reviewCommand"
                        width: parent ? parent.width : 0
                        spacing: 2

                        Label {
                            objectName: "commandName"
                            Layout.fillWidth: true
                            text: name
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                        }
                        Label {
                            objectName: "nameNote"
                            Layout.fillWidth: true
                            visible: nameNote.length > 0
                            text: nameNote
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            font.pixelSize: 11
                            color: sheet.secondaryText
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: toolsLine.length > 0
                            text: toolsLine
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: sheet.secondaryText
                        }
                        Label {
                            objectName: "builtInTools"
                            Layout.fillWidth: true
                            visible: builtInTools.length > 0
                            text: "Built-in tools: " + builtInTools
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            font.pixelSize: 11
                            color: sheet.secondaryText
                        }
                        RowLayout {
                            objectName: "shellWarning"
                            Layout.fillWidth: true
                            visible: runsShell
                            spacing: 6
                            IconImage {
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 1
                                source: "qrc:/Resources/icons/exclamationmark.triangle.svg"
                                sourceSize: Qt.size(12, 12)
                                color: sheet.warningText
                            }
                            Label {
                                Layout.fillWidth: true
                                // A wrapped label's own width would be its unwrapped line.
                                Layout.preferredWidth: 1
                                text: "Can run shell commands on this computer: \u201Cshell\u201D is offered to this command even while it is switched off in the Tools settings."
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                color: sheet.warningText
                            }
                        }
                    }
                }

                Component {
                    id: serverCard
                    Rectangle {
                        id: card
                        readonly property int index: reviewRow.ownIndex
                        readonly property string name: reviewRow.name
                        readonly property string requiredTools: reviewRow.requiredTools
                        readonly property string kind: reviewRow.kind
                        readonly property string commandLine: reviewRow.commandLine
                        readonly property string url: reviewRow.url
                        readonly property string transport: reviewRow.transport
                        readonly property bool oauth: reviewRow.oauth
                        readonly property bool installed: reviewRow.installed
                        readonly property bool installedEnabled: reviewRow.installedEnabled
                        readonly property bool shouldInstall: reviewRow.shouldInstall
                        readonly property bool enableExisting: reviewRow.enableExisting
                        readonly property bool fingerprintMatches: reviewRow.fingerprintMatches
                        readonly property string refusal: reviewRow.refusal
                        readonly property string hint: reviewRow.hint
                        objectName: "serverCard"
                        width: parent ? parent.width : 0
                        implicitHeight: cardColumn.implicitHeight + 20
                        radius: 8
                        color: sheet.darkPalette ? Qt.rgba(1, 1, 1, 0.05) : Qt.rgba(0, 0, 0, 0.04)
                        Accessible.role: Accessible.Grouping
                        Accessible.name: name

                        ColumnLayout {
                            id: cardColumn
                            anchors.fill: parent
                            anchors.margins: 10
                            spacing: 6

                            RowLayout {
                                Layout.fillWidth: true
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        Layout.fillWidth: true
                                        text: card.name
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 1
                                        text: card.requiredTools
                                        textFormat: Text.PlainText
                                        font.pixelSize: 11
                                        color: sheet.secondaryText
                                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                    }
                                }
                                Label {
                                    objectName: "installedLabel"
                                    visible: card.installed
                                    text: card.installedEnabled ? "Installed" : "Installed, switched off"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    font.weight: Font.Medium
                                    color: sheet.secondaryText
                                }
                                CheckBox {
                                    objectName: "enableCheck"
                                    visible: card.installed && !card.installedEnabled
                                    text: "Enable"
                                    checked: card.enableExisting
                                    Accessible.name: "Enable " + card.name
                                    onToggled: sheet.review.setEnableExisting(card.index, checked)
                                }
                                CheckBox {
                                    objectName: "installCheck"
                                    visible: !card.installed && card.refusal.length === 0
                                    checked: card.shouldInstall
                                    Accessible.name: "Install " + card.name
                                    onToggled: sheet.review.setShouldInstall(card.index, checked)
                                }
                            }

                            // Exactly what would run, or where it would connect.
                            Label {
                                objectName: "serverTarget"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: card.kind === "local"
                                      ? "Runs: " + card.commandLine
                                      : "Connects to: " + card.url + " (" + card.transport
                                        + (card.oauth ? ", OAuth" : "") + ")"
                                textFormat: Text.PlainText
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                font.family: "monospace"
                                font.pixelSize: 11
                            }

                            Label {
                                objectName: "serverHint"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                visible: card.hint.length > 0
                                text: card.hint
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                color: card.fingerprintMatches && card.refusal.length === 0
                                       ? sheet.secondaryText : sheet.warningText
                            }
                        }
                    }
                }
            }

            // The servers' heading, before the first of them.
            section.property: "rowKind"
            section.delegate: Column {
                required property string section
                width: reviewList.rowWidth
                visible: section === "server"
                height: visible ? implicitHeight : 0
                topPadding: 8
                bottomPadding: 8
                spacing: 16

                Rectangle {
                    width: parent.width
                    height: 1
                    color: sheet.separator
                }
                Label {
                    objectName: "reviewServers"
                    text: "MCP Servers"
                    font.bold: true
                    Accessible.role: Accessible.Heading
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: "OAuth tokens, client secrets, custom headers, and environment secrets are not included in shared bundles."
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: sheet.secondaryText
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
                objectName: "importButton"
                text: "Import"
                highlighted: true
                onClicked: {
                    sheet.importRequested()
                    sheet.close()
                }
            }
        }
    }
}
