import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"

// The "OAuth" group of a remote server's form: the switch, whether tokens
// are stored, "Authorize" (sign-in in the system browser) and "Revoke", and
// the optional client settings under "Advanced".
ColumnLayout {
    id: section

    required property MCPServerDetailViewModel detail

    spacing: 8

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property font monoFont: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })

    Switch {
        objectName: "oauthEnabledSwitch"
        text: "Enable OAuth"
        checked: section.detail.oauthEnabled
        onToggled: section.detail.oauthEnabled = checked
    }

    RowLayout {
        Layout.fillWidth: true
        visible: section.detail.oauthEnabled
        spacing: 8
        Rectangle {
            objectName: "oauthDot"
            width: 8
            height: 8
            radius: 4
            color: section.detail.oauthIsAuthorized ? "#34c759" : "#8e8e93"
        }
        Label {
            objectName: "oauthStatusText"
            Layout.fillWidth: true
            text: section.detail.oauthStatusText
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: section.secondaryText
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "revokeButton"
            visible: section.detail.oauthIsAuthorized
            text: "Revoke"
            onClicked: section.detail.revoke()
        }
        Button {
            objectName: "authorizeButton"
            text: "Authorize"
            highlighted: true
            enabled: !section.detail.oauthIsAuthorizing
            onClicked: section.detail.authorize()
        }
    }

    RowLayout {
        objectName: "authorizingRow"
        visible: section.detail.oauthEnabled && section.detail.oauthIsAuthorizing
        spacing: 6
        BusyIndicator {
            running: parent.visible
            implicitWidth: 18
            implicitHeight: 18
        }
        Label {
            text: "Authorizing..."
            font.pixelSize: 11
            color: section.secondaryText
        }
    }

    Label {
        objectName: "oauthErrorText"
        Layout.fillWidth: true
        visible: section.detail.oauthEnabled && section.detail.oauthError.length > 0
        text: section.detail.oauthError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        // A red that reads on a light and on a dark window.
        color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
    }

    AbstractButton {
        id: advancedToggle
        objectName: "advancedToggle"
        visible: section.detail.oauthEnabled
        checkable: true
        checked: section.detail.oauthShowAdvanced
        onToggled: section.detail.oauthShowAdvanced = checked
        Accessible.role: Accessible.Button
        Accessible.name: "Advanced"
        padding: 2
        contentItem: RowLayout {
            spacing: 4
            IconImage {
                source: section.detail.oauthShowAdvanced ? "qrc:/Resources/icons/chevron.down.svg"
                                                          : "qrc:/Resources/icons/chevron.right.svg"
                sourceSize: Qt.size(10, 10)
                color: section.secondaryText
            }
            Label { text: "Advanced" }
        }
        background: null
    }

    GridLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 14
        visible: section.detail.oauthEnabled && section.detail.oauthShowAdvanced
        columns: 2
        columnSpacing: 10
        rowSpacing: 8

        Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Client ID:" }
        TextField {
            objectName: "oauthClientIdField"
            Layout.fillWidth: true
            font: section.monoFont
            placeholderText: "Auto (dynamic registration)"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: section.detail.oauthClientId
            onTextEdited: section.detail.oauthClientId = text
            Accessible.name: "Client ID"
        }

        Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Client Secret:" }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            // A SecretField: a masked TextField loses its accessible name.
            SecretField {
                id: secretField
                objectName: "oauthClientSecretField"
                property bool revealed: false
                Layout.fillWidth: true
                font: section.monoFont
                placeholderText: "Optional"
                echoMode: revealed ? TextInput.Normal : TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                text: section.detail.oauthClientSecret
                onTextEdited: section.detail.oauthClientSecret = text
                onEditingFinished: section.detail.commitOAuthClientSecret()
                Accessible.name: "Client Secret"
            }
            ToolButton {
                objectName: "revealSecretButton"
                flat: true
                checkable: true
                checked: secretField.revealed
                onToggled: secretField.revealed = checked
                icon.source: secretField.revealed ? "qrc:/Resources/icons/eye.slash.svg" : "qrc:/Resources/icons/eye.svg"
                icon.width: 14
                icon.height: 14
                icon.color: pal.windowText
                Accessible.name: secretField.revealed ? "Hide Client Secret" : "Show Client Secret"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
            }
        }

        Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Scopes:" }
        TextField {
            objectName: "oauthScopesField"
            Layout.fillWidth: true
            font: section.monoFont
            placeholderText: "openid profile (optional)"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: section.detail.oauthScopes
            onTextEdited: section.detail.oauthScopes = text
            Accessible.name: "Scopes"
        }

        Label { Layout.alignment: Qt.AlignRight | Qt.AlignVCenter; text: "Auth Server URL:" }
        TextField {
            objectName: "oauthAuthServerUrlField"
            Layout.fillWidth: true
            font: section.monoFont
            placeholderText: "Auto-discover"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            text: section.detail.oauthAuthServerUrl
            onTextEdited: section.detail.oauthAuthServerUrl = text
            Accessible.name: "Auth Server URL"
        }
    }
}
