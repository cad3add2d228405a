import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"

// The form of one provider. Name, model and base URL are stored as they are
// typed; the key is written to the keychain by its button; "Active Provider"
// switches every other provider off.
Item {
    id: root

    property AppState appState
    property string providerId
    readonly property alias viewModel: detail

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color secondaryText: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
    readonly property font monoFont: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })

    ProviderDetailViewModel {
        id: detail
        appState: root.appState
        providerId: root.providerId
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        GridLayout {
            id: form
            width: parent.width
            columns: 2
            columnSpacing: 10
            rowSpacing: 10

            // Padding of 20 on every side.
            Item { Layout.columnSpan: 2; implicitHeight: 10 }

            Label {
                Layout.leftMargin: 20
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                text: "Display Name:"
            }
            TextField {
                objectName: "displayNameField"
                Accessible.name: "Display Name"
                Layout.fillWidth: true
                Layout.rightMargin: 20
                text: detail.displayName
                onTextEdited: detail.displayName = text
            }

            Label {
                Layout.leftMargin: 20
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                text: "Type:"
            }
            Label {
                objectName: "typeLabel"
                Layout.fillWidth: true
                Layout.rightMargin: 20
                text: detail.typeName
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }

            Label {
                Layout.leftMargin: 20
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: detail.showsBaseURL
                text: "Base URL:"
            }
            TextField {
                objectName: "baseURLField"
                Accessible.name: "Base URL"
                Layout.fillWidth: true
                Layout.rightMargin: 20
                visible: detail.showsBaseURL
                font: root.monoFont
                text: detail.baseURL
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                onTextEdited: detail.baseURL = text
            }

            Label {
                Layout.leftMargin: 20
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                text: "API Key:"
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 20
                spacing: 4
                SecretField {
                    id: keyField
                    objectName: "apiKeyField"
                    Accessible.name: "API Key"
                    property bool revealed: false
                    Layout.fillWidth: true
                    font: root.monoFont
                    // Masked, also while typed; shown only when asked.
                    echoMode: revealed ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: detail.apiKey
                    onTextEdited: detail.apiKey = text
                }
                ToolButton {
                    objectName: "revealKeyButton"
                    flat: true
                    checkable: true
                    checked: keyField.revealed
                    onToggled: keyField.revealed = checked
                    icon.source: keyField.revealed ? "qrc:/Resources/icons/eye.slash.svg" : "qrc:/Resources/icons/eye.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: keyField.revealed ? "Hide API Key" : "Show API Key"
                    ToolTip.visible: hovered
                    ToolTip.text: Accessible.name
                }
            }

            Item { implicitWidth: 1 }
            RowLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 20
                Label {
                    objectName: "keyError"
                    Layout.fillWidth: true
                    visible: detail.keyError.length > 0
                    text: detail.keyError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    // A red that reads on a light and on a dark window.
                    color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
                }
                Item { Layout.fillWidth: true; visible: detail.keyError.length === 0 }
                Button {
                    objectName: "saveKeyButton"
                    text: detail.keyButtonText
                    enabled: detail.canSaveKey
                    onClicked: detail.saveApiKey()
                }
            }

            Label {
                Layout.leftMargin: 20
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                text: "Model ID:"
            }
            TextField {
                objectName: "modelField"
                Accessible.name: "Model ID"
                Layout.fillWidth: true
                Layout.rightMargin: 20
                font: root.monoFont
                text: detail.selectedModel
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                onTextEdited: detail.selectedModel = text
            }

            Item { implicitWidth: 1 }
            Switch {
                objectName: "activeSwitch"
                Layout.rightMargin: 20
                text: "Active Provider"
                checked: detail.isActive
                onToggled: detail.isActive = checked
            }

            Item { implicitWidth: 1; visible: detail.storeError.length > 0 }
            Label {
                objectName: "storeError"
                Layout.fillWidth: true
                Layout.rightMargin: 20
                visible: detail.storeError.length > 0
                text: detail.storeError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                // A red that reads on a light and on a dark window.
                color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
            }

            Item { Layout.columnSpan: 2; implicitHeight: 10 }
        }
    }
}
