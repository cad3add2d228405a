import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The updater's own window: "Checking for updates…", then the answer, with
// the page of a newer version one click away. An ApplicationWindow: its
// controls take the window's palette, the desktop's (a plain Window leaves
// them on the style's light one).
ApplicationWindow {
    id: window

    required property QtObject updater
    // Read through these: the updater may go away before the window at exit.
    readonly property bool checking: updater ? updater.checking : false
    readonly property bool updateAvailable: updater ? updater.updateAvailable : false
    readonly property string statusText: updater ? updater.statusText : ""

    title: "Software Update"
    flags: Qt.Dialog
    width: 420
    height: Math.max(140, content.implicitHeight + 32)
    minimumWidth: 360
    color: pal.window

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            spacing: 12
            Image {
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                Layout.alignment: Qt.AlignTop
                source: "qrc:/Resources/AppLogo.svg"
                sourceSize: Qt.size(96, 96)
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    text: window.checking ? "Checking for Updates"
                          : window.updateAvailable ? "A new version of Kelm is available"
                          : "Software Update"
                    textFormat: Text.PlainText
                    font.bold: true
                }
                Label {
                    objectName: "updateStatus"
                    Layout.fillWidth: true
                    text: window.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
                BusyIndicator {
                    visible: window.checking
                    running: visible
                    implicitWidth: 24
                    implicitHeight: 24
                }
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "openDownloadPageButton"
                visible: window.updateAvailable
                text: "Open Download Page"
                highlighted: true
                onClicked: {
                    if (window.updater)
                        window.updater.openDownloadPage()
                    window.close()
                }
            }
            Button {
                objectName: "closeUpdateButton"
                text: window.updateAvailable ? "Later" : "OK"
                onClicked: window.close()
            }
        }
    }
}
