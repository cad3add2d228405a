import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Chat"

// The transcripts window's content: what voice paste and commands have
// transcribed, newest first, with a search field and a source picker.
Item {
    id: root

    required property var transcripts

    implicitWidth: 640
    implicitHeight: 520

    ChatStyle { id: chatStyle }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            TextField {
                objectName: "transcriptSearch"
                Layout.fillWidth: true
                placeholderText: "Search transcripts"
                text: root.transcripts.searchText
                onTextEdited: root.transcripts.searchText = text
            }
            // The "Source" picker: one segment per filter.
            Row {
                objectName: "sourcePicker"
                Accessible.role: Accessible.PageTabList
                Accessible.name: "Source"
                Repeater {
                    model: root.transcripts.sourceFilterLabels
                    delegate: Button {
                        required property int index
                        required property string modelData
                        text: modelData
                        checkable: true
                        checked: root.transcripts.sourceFilter === index
                        onClicked: root.transcripts.sourceFilter = index
                    }
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "transcriptList"
                anchors.fill: parent
                clip: true
                spacing: 4
                visible: count > 0
                model: root.transcripts
                ScrollBar.vertical: ScrollBar {}

                delegate: Item {
                    id: row
                    required property string transcriptId
                    required property string text
                    required property string collapsedText
                    required property bool hasMore
                    required property bool isExpanded
                    required property string dateText
                    required property string timeText
                    required property string durationText
                    required property string sourceText
                    width: ListView.view.width
                    height: column.implicitHeight + 8

                    ColumnLayout {
                        id: column
                        anchors { left: parent.left; right: parent.right; top: parent.top; topMargin: 4; rightMargin: 8 }
                        spacing: 6

                        RowLayout {
                            Layout.fillWidth: true
                            ColumnLayout {
                                spacing: 2
                                Label {
                                    text: row.dateText + " " + row.timeText
                                    textFormat: Text.PlainText
                                    font.pointSize: Qt.application.font.pointSize - 1
                                    color: chatStyle.secondary
                                }
                                Row {
                                    spacing: 8
                                    Row {
                                        spacing: 3
                                        ChatIcon { symbol: "clock"; size: 10; color: chatStyle.tertiary; anchors.verticalCenter: parent.verticalCenter }
                                        Label { text: row.durationText; font.pointSize: Qt.application.font.pointSize - 2; color: chatStyle.tertiary }
                                    }
                                    Row {
                                        spacing: 3
                                        ChatIcon { symbol: "tag"; size: 10; color: chatStyle.tertiary; anchors.verticalCenter: parent.verticalCenter }
                                        Label { text: row.sourceText; font.pointSize: Qt.application.font.pointSize - 2; color: chatStyle.tertiary }
                                    }
                                }
                            }
                            Item { Layout.fillWidth: true }
                            ToolButton {
                                objectName: "copyTranscript"
                                flat: true
                                implicitWidth: 26; implicitHeight: 26
                                ToolTip.visible: hovered
                                ToolTip.text: "Copy to clipboard"
                                Accessible.name: "Copy to clipboard"
                                contentItem: Item { ChatIcon { anchors.centerIn: parent; symbol: "doc.on.doc"; size: 14; color: chatStyle.secondary } }
                                onClicked: root.transcripts.copy(row.transcriptId)
                            }
                            ToolButton {
                                objectName: "deleteTranscript"
                                flat: true
                                implicitWidth: 26; implicitHeight: 26
                                ToolTip.visible: hovered
                                ToolTip.text: "Delete transcript"
                                Accessible.name: "Delete transcript"
                                contentItem: Item { ChatIcon { anchors.centerIn: parent; symbol: "trash"; size: 14; color: chatStyle.red } }
                                onClicked: root.transcripts.deleteTranscript(row.transcriptId)
                            }
                        }

                        TextEdit {
                            Layout.fillWidth: true
                            Layout.topMargin: 2
                            visible: row.isExpanded
                            text: row.text
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            color: chatStyle.primary
                            selectionColor: chatStyle.accent
                            selectedTextColor: chatStyle.textOnAccent
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.topMargin: 2
                            visible: !row.isExpanded
                            text: row.collapsedText
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideNone
                            clip: true
                            color: chatStyle.primary
                        }
                        Button {
                            objectName: "toggleTranscript"
                            visible: row.isExpanded || row.hasMore
                            flat: true
                            text: row.isExpanded ? "Show less" : "Show more..."
                            font.pointSize: Qt.application.font.pointSize - 1
                            contentItem: Text { text: parent.text; font: parent.font; color: chatStyle.accentText }
                            onClicked: root.transcripts.toggleExpanded(row.transcriptId)
                        }
                    }

                    Rectangle {
                        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                        height: 1
                        color: chatStyle.separator
                    }
                }
            }

            // Nothing stored at all, whatever the search or filter.
            Column {
                objectName: "noTranscripts"
                anchors.centerIn: parent
                spacing: 8
                visible: !root.transcripts.hasTranscripts
                ChatIcon { symbol: "waveform"; size: 36; color: chatStyle.secondary; anchors.horizontalCenter: parent.horizontalCenter }
                Label { text: "No Transcripts"; color: chatStyle.primary; font.bold: true; font.pointSize: Qt.application.font.pointSize + 3; anchors.horizontalCenter: parent.horizontalCenter }
                Label { text: "Voice paste transcripts will appear here."; color: chatStyle.secondary; anchors.horizontalCenter: parent.horizontalCenter }
            }

            // Transcripts exist, none matches.
            Column {
                objectName: "noSearchResults"
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 420)
                spacing: 8
                visible: root.transcripts.hasTranscripts && list.count === 0
                ChatIcon { symbol: "magnifyingglass"; size: 36; anchors.horizontalCenter: parent.horizontalCenter }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: root.transcripts.searchText.length > 0
                          ? "No Results for \u201C" + root.transcripts.searchText + "\u201D" : "No Results"
                    textFormat: Text.PlainText
                    font.bold: true
                    font.pointSize: Qt.application.font.pointSize + 3
                    color: chatStyle.primary
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Check the spelling or try a new search."
                    color: chatStyle.secondary
                }
            }
        }
    }
}
