import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0

// The "About" tab: logo, name, tagline, version, the update controls and the
// links to the privacy policy and terms.
Item {
    id: root

    // The updater of this build; null when the build has none.
    property UpdaterController updater: null
    readonly property alias viewModel: about

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    // Still at least 4.5:1 on the window in a light and a dark palette.
    readonly property color tertiaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.55)

    AboutViewModel {
        id: about
        updater: root.updater
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 40
        spacing: 16

        Image {
            objectName: "appLogo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 128
            Layout.preferredHeight: 128
            source: "qrc:/Resources/AppLogo.svg"
            sourceSize: Qt.size(256, 256)
            smooth: true
            mipmap: true
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kelm"
            font.bold: true
            font.pointSize: Qt.application.font.pointSize * 2
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "AI at your fingertips"
            color: root.secondaryText
            font.pointSize: Qt.application.font.pointSize + 1
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 4
            Label {
                objectName: "versionLabel"
                text: about.versionText
                textFormat: Text.PlainText
                color: root.tertiaryText
                font.pixelSize: 11
            }
            Label {
                objectName: "buildLabel"
                visible: about.buildText.length > 0
                text: about.buildText
                textFormat: Text.PlainText
                color: root.tertiaryText
                font.pixelSize: 11
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            spacing: 8
            // A build without an update feed says so instead of offering
            // controls that would do nothing.
            Label {
                objectName: "noUpdaterLabel"
                Layout.alignment: Qt.AlignHCenter
                visible: !about.hasUpdater
                text: "This build has no updater"
            }
            Button {
                objectName: "checkForUpdatesButton"
                Layout.alignment: Qt.AlignHCenter
                visible: about.hasUpdater
                text: "Check for Updates"
                onClicked: about.checkForUpdates()
            }
            CheckBox {
                objectName: "automaticChecksBox"
                Layout.alignment: Qt.AlignHCenter
                visible: about.hasUpdater
                text: "Automatically check for updates"
                checked: about.automaticallyChecksForUpdates
                onToggled: about.automaticallyChecksForUpdates = checked
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            spacing: 16
            visible: about.showsPrivacyLink || about.showsTermsLink

            Label {
                objectName: "privacyLink"
                visible: about.showsPrivacyLink
                text: "Privacy Policy"
                color: palette.link
                font.pixelSize: 11
                font.underline: privacyArea.containsMouse
                MouseArea {
                    id: privacyArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: about.openPrivacyPolicy()
                }
            }
            Label {
                objectName: "termsLink"
                visible: about.showsTermsLink
                text: "Terms of Service"
                color: palette.link
                font.pixelSize: 11
                font.underline: termsArea.containsMouse
                MouseArea {
                    id: termsArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: about.openTerms()
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
