import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../Controls"
import "../Controls/ButtonKeys.js" as ButtonKeys

// The add-provider sheet: pick a kind from the grid, type the key, the model
// and (for a custom endpoint) the base URL. Escape or "Cancel" cancels, also
// while the add waits on the keychain; Return in a field adds once the form
// is complete, Return on a button presses it. The kinds are one stop of the
// Tab chain, moved through with the arrow keys.
Dialog {
    id: sheet

    property alias providers: form.providers
    readonly property alias viewModel: form

    // Named for a screen reader; the sheet shows its own heading.
    title: "Add Provider"
    header: null
    modal: true
    focus: true
    width: 480
    padding: 0
    anchors.centerIn: Overlay.overlay
    closePolicy: Popup.NoAutoClose

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    SystemPalette { id: pal; colorGroup: SystemPalette.Active }
    readonly property color separator: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.15)
    readonly property font monoFont: Qt.font({ family: "monospace", pointSize: Qt.application.font.pointSize })

    AddProviderViewModel {
        id: form
        onAdded: sheet.close()
    }

    function confirm() {
        if (form.canAdd)
            form.add()
    }

    // An add that waits on the keychain is given up: nothing is added.
    function cancel() {
        form.cancel()
        sheet.close()
    }

    // Moves the kind selection by `step` tiles and the focus with it.
    function moveKind(step) {
        const next = form.selectedKind + step
        if (next < 0 || next >= kindTiles.count)
            return
        form.selectedKind = next
        kindTiles.itemAt(form.selectedKind).forceActiveFocus(Qt.TabFocusReason)
    }

    Shortcut {
        sequence: "Escape"
        enabled: sheet.opened
        onActivated: sheet.cancel()
    }

    contentItem: ColumnLayout {
        spacing: 0

        // Return presses the focused button; a field's own accept is the
        // sheet's default action.
        Keys.onReturnPressed: event => ButtonKeys.pressFocusedButton(Window.activeFocusItem, event)
        Keys.onEnterPressed: event => ButtonKeys.pressFocusedButton(Window.activeFocusItem, event)

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 20
            spacing: 12

            Label {
                text: "Select Provider"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize + 1
            }

            GridLayout {
                id: kindGrid
                objectName: "kindGrid"
                Layout.fillWidth: true
                columns: 3
                rowSpacing: 8
                columnSpacing: 8
                Accessible.role: Accessible.Grouping
                Accessible.name: "Provider"

                Repeater {
                    id: kindTiles
                    model: form.kinds
                    // Radio buttons to a screen reader, the selected kind
                    // checked; drawn as tiles.
                    delegate: RadioButton {
                        id: tile
                        required property var modelData
                        required property int index
                        readonly property bool isSelected: form.selectedKind === index

                        objectName: "kindTile"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 10
                        Layout.minimumWidth: 10
                        topPadding: 8
                        bottomPadding: 8
                        leftPadding: 4
                        rightPadding: 4
                        // Only the selected kind is a stop of the Tab chain; the
                        // arrow keys move through the others, as in a group
                        // of radio buttons.
                        focusPolicy: isSelected ? Qt.StrongFocus : Qt.ClickFocus
                        autoExclusive: false
                        checked: isSelected
                        indicator: null
                        spacing: 0
                        Accessible.name: modelData.name
                        Accessible.selected: isSelected
                        onClicked: form.selectedKind = index
                        Keys.onLeftPressed: sheet.moveKind(-1)
                        Keys.onRightPressed: sheet.moveKind(1)
                        Keys.onUpPressed: sheet.moveKind(-kindGrid.columns)
                        Keys.onDownPressed: sheet.moveKind(kindGrid.columns)

                        background: Rectangle {
                            radius: 6
                            color: tile.isSelected ? Qt.rgba(pal.highlight.r, pal.highlight.g, pal.highlight.b, 0.2)
                                                   : Qt.rgba(1, 1, 1, 0.05)
                            border.width: tile.visualFocus ? 2.5 : tile.isSelected ? 1.5 : 0.5
                            border.color: tile.isSelected || tile.visualFocus ? pal.highlight : sheet.separator
                        }

                        contentItem: Item {
                            implicitHeight: Math.max(16, name.implicitHeight)
                            RowLayout {
                                anchors.centerIn: parent
                                width: Math.min(implicitWidth, parent.width)
                                spacing: 6
                                ProviderIcon {
                                    size: 16
                                    source: tile.modelData.iconSource
                                    isCustom: tile.modelData.isCustom
                                }
                                Label {
                                    id: name
                                    Layout.fillWidth: true
                                    text: tile.modelData.name
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                            }
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                implicitHeight: 1
                color: sheet.separator
            }

            Label { visible: form.showsBaseURL; text: "Base URL"; font.pixelSize: 11 }
            TextField {
                objectName: "baseURLField"
                Layout.fillWidth: true
                visible: form.showsBaseURL
                font: sheet.monoFont
                placeholderText: "https://api.example.com/v1"
                Accessible.name: "Base URL"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: form.baseURL
                onTextEdited: form.baseURL = text
                onAccepted: sheet.confirm()
            }

            Label { text: "API Key"; font.pixelSize: 11 }
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                SecretField {
                    id: keyField
                    objectName: "apiKeyField"
                    property bool revealed: false
                    Layout.fillWidth: true
                    font: sheet.monoFont
                    Accessible.name: "API Key"
                    echoMode: revealed ? TextInput.Normal : TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: form.apiKey
                    onTextEdited: form.apiKey = text
                    onAccepted: sheet.confirm()
                    // A key filled in from another provider is replaced by
                    // what the user types or pastes, never appended to.
                    Keys.onPressed: event => {
                        event.accepted = false
                        if (form.keyPrefilledFrom.length === 0)
                            return
                        const erases = event.key === Qt.Key_Backspace || event.key === Qt.Key_Delete
                        const types = event.text.length > 0 && event.text >= " "
                                      && !(event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                        if (erases || types || event.matches(StandardKey.Paste) || event.matches(StandardKey.Cut))
                            form.apiKey = ""
                        event.accepted = erases
                    }
                }
                ToolButton {
                    flat: true
                    checkable: true
                    checked: keyField.revealed
                    onToggled: keyField.revealed = checked
                    icon.source: keyField.revealed ? "qrc:/Resources/icons/eye.slash.svg" : "qrc:/Resources/icons/eye.svg"
                    icon.width: 14
                    icon.height: 14
                    icon.color: pal.windowText
                    Accessible.name: keyField.revealed ? "Hide API Key" : "Show API Key"
                }
            }

            Label {
                objectName: "keyPrefillNote"
                Layout.fillWidth: true
                visible: form.keyPrefilledFrom.length > 0
                text: "The API Key of “" + form.keyPrefilledFrom + "” is filled in; typing replaces it."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                opacity: 0.75
            }

            Label { text: "Model ID"; font.pixelSize: 11 }
            TextField {
                objectName: "modelField"
                Layout.fillWidth: true
                font: sheet.monoFont
                placeholderText: form.modelPlaceholder
                Accessible.name: "Model ID"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: form.model
                onTextEdited: form.model = text
                onAccepted: sheet.confirm()
            }

            // Why "Add Provider" is still disabled.
            Label {
                objectName: "missingFields"
                Layout.fillWidth: true
                visible: text.length > 0 && form.errorText.length === 0
                text: form.missingText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                opacity: 0.75
            }

            Label {
                objectName: "addError"
                Layout.fillWidth: true
                visible: form.errorText.length > 0
                text: form.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                // A red that reads on a light and on a dark window.
                color: palette.window.hslLightness < 0.5 ? "#ff7b72" : "#d70015"
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.separator }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16

            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: sheet.cancel()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "confirmAddButton"
                text: "Add Provider"
                highlighted: true
                enabled: form.canAdd
                onClicked: sheet.confirm()
            }
        }
    }
}
