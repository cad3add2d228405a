import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelm.Settings 1.0
import "../MCP"
import "../Commands"
import "../Controls/TabFocus.js" as TabFocus

// The "General" tab: the two global shortcuts, the speech-to-text model and
// microphone, the prompts with their editor sheet, the permissions Kelm
// needs, and the log folder. Showing the tab applies the stored speech
// choices to the speech manager; while it is shown the permission rows and
// the microphone list are read again every two seconds.
Item {
    id: root

    property AppState appState: null
    readonly property alias viewModel: general
    readonly property SpeechToTextSection speech: general.speech
    readonly property PermissionsSection permissions: general.permissions

    // The window's own text colour, so that a dark palette is followed.
    Label { id: paletteProbe; visible: false }
    readonly property color secondaryText: Qt.rgba(paletteProbe.color.r, paletteProbe.color.g, paletteProbe.color.b, 0.65)
    readonly property color tertiaryText: Qt.rgba(paletteProbe.color.r, paletteProbe.color.g, paletteProbe.color.b, 0.45)
    // The label column is as wide as its widest label in the window's font,
    // so a larger desktop font never cuts one.
    readonly property var columnLabels: ["Show Command Bar:", "Voice Paste:", "Model:", "Variant:", "Input:", "Status:",
                                         "Accessibility:", "Screen Recording:", "Microphone:"]
    readonly property int labelWidth: widestLabelWidth(labelMetrics.font)
    FontMetrics { id: labelMetrics; font: paletteProbe.font }
    function widestLabelWidth(font) {
        return Math.ceil(Math.max(...columnLabels.map(label => labelMetrics.advanceWidth(label)))) + 2
    }

    GeneralSettingsViewModel {
        id: general
        appState: root.appState
        shown: root.visible && root.appState !== null
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.margins: 20
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 16

            FormSection {
                objectName: "shortcutsSection"
                title: "Shortcuts"

                Repeater {
                    model: [
                        { name: "showCommandBar", label: "Show Command Bar:" },
                        { name: "voicePaste", label: "Voice Paste:" }
                    ]
                    ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Label {
                                objectName: "shortcutLabel"
                                text: modelData.label
                                textFormat: Text.PlainText
                                Layout.preferredWidth: root.labelWidth
                                horizontalAlignment: Text.AlignRight
                            }
                            ShortcutRecorder {
                                recorderName: "recorder_" + modelData.name
                                label: general.shortcutLabels[modelData.name] || ""
                                accessibleName: modelData.label
                                record: function(key, modifiers) { return general.recordShortcut(modelData.name, key, modifiers) }
                                onCleared: general.clearShortcut(modelData.name)
                                // Kelm's own shortcuts let go of their keys while
                                // the user types new ones.
                                onRecordingChanged: general.setRecording(recording)
                            }
                            Item { Layout.fillWidth: true }
                        }
                        Label {
                            objectName: "shortcutMessage_" + modelData.name
                            visible: text.length > 0
                            text: general.shortcutMessages[modelData.name] || ""
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            Layout.leftMargin: root.labelWidth + 12
                            wrapMode: Text.WordWrap
                            color: root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - 1
                        }
                    }
                }
            }

            FormSection {
                objectName: "speechSection"
                title: "Speech to Text"

                RowLayout {
                    spacing: 12
                    Label { text: "Model:"; Layout.preferredWidth: root.labelWidth; horizontalAlignment: Text.AlignRight }
                    ComboBox {
                        objectName: "speechModelPicker"
                        Layout.preferredWidth: 260
                        model: speech.modelLabels
                        currentIndex: speech.modelIndex
                        enabled: speech.modelPickersEnabled
                        Accessible.name: "Speech Model"
                        onActivated: index => speech.chooseModel(index)
                    }
                }
                RowLayout {
                    visible: speech.showsVariant
                    spacing: 12
                    Label { text: "Variant:"; Layout.preferredWidth: root.labelWidth; horizontalAlignment: Text.AlignRight }
                    ComboBox {
                        objectName: "whisperVariantPicker"
                        Layout.preferredWidth: 260
                        model: speech.variantLabels
                        currentIndex: speech.variantIndex
                        enabled: speech.modelPickersEnabled
                        Accessible.name: "Whisper Variant"
                        onActivated: index => speech.chooseVariant(index)
                    }
                }
                RowLayout {
                    spacing: 12
                    Label { text: "Input:"; Layout.preferredWidth: root.labelWidth; horizontalAlignment: Text.AlignRight }
                    ComboBox {
                        id: microphonePicker
                        objectName: "microphonePicker"
                        Layout.preferredWidth: 260
                        model: speech.microphoneLabels
                        currentIndex: speech.microphoneIndex
                        enabled: speech.microphonePickerEnabled
                        Accessible.name: "Microphone"
                        // The names come from the sound server (a Bluetooth
                        // headset names itself): drawn as plain text.
                        delegate: ItemDelegate {
                            required property int index
                            required property var modelData
                            objectName: "microphoneOption"
                            text: modelData
                            width: ListView.view ? ListView.view.width : implicitWidth
                            highlighted: microphonePicker.highlightedIndex === index
                            contentItem: Label {
                                text: modelData
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        onActivated: index => speech.chooseMicrophone(index)
                    }
                }
                RowLayout {
                    spacing: 12
                    Label {
                        text: "Status:"
                        Layout.preferredWidth: root.labelWidth
                        Layout.alignment: Qt.AlignTop
                        horizontalAlignment: Text.AlignRight
                    }
                    ColumnLayout {
                        objectName: "speechStatus"
                        Layout.fillWidth: true
                        spacing: 4

                        // notDownloaded: which model, what it is, and the download.
                        Label {
                            visible: speech.status === "notDownloaded"
                            text: speech.modelTitle
                            textFormat: Text.PlainText
                            color: root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - 1
                        }
                        Label {
                            visible: speech.status !== "downloading"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: speech.modelDescription
                            textFormat: Text.PlainText
                            color: speech.status === "notDownloaded" ? root.tertiaryText : root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - (speech.status === "notDownloaded" ? 2 : 1)
                        }
                        Label {
                            visible: speech.status !== "downloading" && speech.variantDescription.length > 0
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: speech.variantDescription
                            textFormat: Text.PlainText
                            color: root.tertiaryText
                            font.pointSize: Qt.application.font.pointSize - 2
                        }
                        Button {
                            objectName: "downloadModel"
                            visible: speech.status === "notDownloaded"
                            text: "Download Model"
                            onClicked: speech.downloadModel()
                        }

                        // downloading: what the manager says it is doing.
                        RowLayout {
                            visible: speech.status === "downloading"
                            spacing: 6
                            BusyIndicator {
                                running: parent.visible
                                Layout.preferredWidth: 18
                                Layout.preferredHeight: 18
                            }
                            Label {
                                objectName: "speechProgress"
                                text: speech.statusText
                                textFormat: Text.PlainText
                                color: root.secondaryText
                                font.pointSize: Qt.application.font.pointSize - 1
                            }
                        }

                        // ready: the size on disk and "Remove".
                        RowLayout {
                            visible: speech.status === "ready"
                            Layout.fillWidth: true
                            spacing: 6
                            StatusSymbol { kind: "granted" }
                            Label { objectName: "speechReady"; text: "Ready" }
                            Label {
                                objectName: "speechSize"
                                visible: speech.status === "ready" && speech.sizeOnDisk.length > 0
                                text: "(" + speech.sizeOnDisk + ")"
                                textFormat: Text.PlainText
                                color: root.secondaryText
                                font.pointSize: Qt.application.font.pointSize - 1
                            }
                            Item { Layout.fillWidth: true }
                            Button {
                                objectName: "removeModel"
                                text: "Remove"
                                palette.buttonText: "#d93025"
                                onClicked: speech.removeModel()
                            }
                        }

                        // error: the failure, and "Retry".
                        RowLayout {
                            visible: speech.status === "error"
                            Layout.fillWidth: true
                            spacing: 6
                            StatusSymbol { kind: "error"; Layout.alignment: Qt.AlignTop }
                            Label {
                                objectName: "speechError"
                                Layout.fillWidth: true
                                text: speech.statusText
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                color: root.secondaryText
                                font.pointSize: Qt.application.font.pointSize - 1
                            }
                        }
                        Button {
                            objectName: "retryModel"
                            visible: speech.status === "error"
                            text: "Retry"
                            onClicked: speech.downloadModel()
                        }
                    }
                }
            }

            FormSection {
                objectName: "promptsSection"
                title: "Prompts"

                Repeater {
                    model: [
                        { target: "system", title: "System Prompt",
                          caption: "Global instructions applied to both freeform chat and commands." },
                        { target: "defaultCommandBar", title: "Default Command Bar Prompt",
                          caption: "Extra instructions used only when you open the command bar without selecting a specific command." }
                    ]
                    RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 12

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 8
                            Label {
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.bold: true
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.caption
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                color: root.secondaryText
                                font.pointSize: Qt.application.font.pointSize - 1
                            }
                        }
                        Button {
                            objectName: "editPrompt_" + modelData.target
                            Layout.alignment: Qt.AlignTop
                            text: "Edit Prompt"
                            icon.source: "qrc:/Resources/icons/pencil.svg"
                            Accessible.name: "Edit Prompt: " + modelData.title
                            onClicked: general.openPromptEditor(modelData.target)
                        }
                    }
                }
            }

            FormSection {
                objectName: "permissionsSection"
                title: "Permissions"

                Repeater {
                    model: [
                        { key: "accessibility", label: "Accessibility:", need: "Required for text capture" },
                        { key: "screenRecording", label: "Screen Recording:", need: "Required for {{ocr}} variable" },
                        { key: "microphone", label: "Microphone:", need: "Required for speech-to-text" }
                    ]
                    ColumnLayout {
                        id: permissionRow
                        required property var modelData
                        readonly property string state: modelData.key === "accessibility"
                            ? (permissions.accessibilityGranted ? "granted" : "needed")
                            : modelData.key === "screenRecording"
                            ? (permissions.screenRecordingGranted ? "granted" : "needed")
                            : (permissions.microphoneStatus === "authorized" ? "granted"
                               : permissions.microphoneStatus === "denied" ? "denied" : "needed")
                        readonly property string guidance: modelData.key === "accessibility"
                            ? permissions.accessibilityGuidance
                            : modelData.key === "screenRecording" ? permissions.screenRecordingGuidance
                            : permissions.microphoneGuidance
                        Layout.fillWidth: true
                        spacing: 4

                        RowLayout {
                            objectName: "permission_" + permissionRow.modelData.key
                            Layout.fillWidth: true
                            spacing: 12
                            Accessible.role: Accessible.Row
                            Accessible.name: permissionRow.modelData.label + " " + permissionRow.state
                            Label {
                                text: permissionRow.modelData.label
                                textFormat: Text.PlainText
                                Layout.preferredWidth: root.labelWidth
                                horizontalAlignment: Text.AlignRight
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                StatusSymbol {
                                    kind: permissionRow.state === "granted" ? "granted"
                                        : permissionRow.state === "denied" ? "denied" : "warning"
                                }
                                Label {
                                    objectName: "permissionState_" + permissionRow.modelData.key
                                    text: permissionRow.state === "granted" ? "Granted"
                                        : permissionRow.state === "denied" ? "Denied" : permissionRow.modelData.need
                                    textFormat: Text.PlainText
                                }
                                Item { Layout.fillWidth: true }
                                Button {
                                    objectName: "grant_" + permissionRow.modelData.key
                                    visible: permissionRow.state === "needed"
                                    text: "Grant..."
                                    onClicked: {
                                        if (permissionRow.modelData.key === "accessibility")
                                            permissions.grantAccessibility()
                                        else if (permissionRow.modelData.key === "screenRecording")
                                            permissions.grantScreenRecording()
                                        else
                                            permissions.grantMicrophone()
                                    }
                                }
                                Button {
                                    objectName: "openSettings_" + permissionRow.modelData.key
                                    visible: permissionRow.state === "denied"
                                    text: "Open Settings..."
                                    onClicked: permissions.openMicrophoneSettings()
                                }
                            }
                        }
                        Label {
                            objectName: "permissionGuidance_" + permissionRow.modelData.key
                            visible: text.length > 0
                            text: permissionRow.guidance
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            Layout.leftMargin: root.labelWidth + 12
                            wrapMode: Text.WordWrap
                            color: root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - 1
                        }
                    }
                }
            }

            FormSection {
                objectName: "diagnosticsSection"
                title: "Diagnostics"

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: "Logs:"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        TextEdit {
                            objectName: "logsPath"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: general.logsPath
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            color: root.secondaryText
                            font.pointSize: Qt.application.font.pointSize - 1
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Button {
                            objectName: "openLogsFolder"
                            Layout.alignment: Qt.AlignRight
                            text: "Open Logs Folder"
                            onClicked: general.openLogsFolder()
                        }
                    }
                }
            }
        }
    }

    // The prompt editor: every change goes to the record at once; "Done"
    // only closes it.
    Dialog {
        id: editor
        objectName: "promptEditorSheet"
        // Named for a screen reader; the sheet shows its own heading.
        title: "Edit Prompt"
        header: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, root.width - 40)
        height: Math.min(420, root.height - 40)
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: general.promptEditorTarget.length > 0
        padding: 20

        onOpened: promptArea.forceActiveFocus()

        ColumnLayout {
            anchors.fill: parent
            spacing: 12

            Label {
                text: "Edit Prompt"
                font.bold: true
                font.pointSize: Qt.application.font.pointSize + 2
                Accessible.role: Accessible.Heading
            }

            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    id: promptArea
                    objectName: "promptText"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    Accessible.name: "Prompt"
                    // Tab and Ctrl+Tab move the focus, as in every other
                    // field; a prompt has no use for tab characters.
                    Keys.onPressed: event => TabFocus.moveOnTab(promptArea, event)
                    // Follows the record while the user isn't typing in it.
                    Binding on text {
                        value: general.editedPrompt
                        when: !promptArea.activeFocus || general.editedPrompt !== promptArea.text
                        restoreMode: Binding.RestoreNone
                    }
                    onTextChanged: if (general.promptEditorTarget.length > 0) general.editedPrompt = text
                }
            }

            Flow {
                objectName: "variableChips"
                Layout.fillWidth: true
                spacing: 6
                visible: general.showsContextVariables
                Repeater {
                    model: general.contextVariables
                    Button {
                        id: chip
                        required property var modelData
                        text: modelData.label
                        flat: true
                        font.pointSize: Qt.application.font.pointSize - 1
                        // The label as written: a button's own label reads
                        // "&" as a mnemonic mark ("Date & Time").
                        contentItem: Label {
                            text: chip.text
                            textFormat: Text.PlainText
                            font: chip.font
                            color: chip.palette.buttonText
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        Accessible.name: "Insert " + modelData.label
                        onClicked: {
                            promptArea.insert(promptArea.cursorPosition, modelData.token)
                            promptArea.forceActiveFocus()
                        }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "promptEditorDone"
                    text: "Done"
                    highlighted: true
                    onClicked: general.closePromptEditor()
                }
            }
        }
    }
}
