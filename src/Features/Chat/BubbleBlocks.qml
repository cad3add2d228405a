import QtQuick
import "../Markdown"
import Kelm.Chat 1.0

// The blocks of one bubble, one row per block of `blocks` (a
// BubbleBlockModel). `live`: the answer being streamed (reasoning unfolded
// and marked live).
Column {
    id: root
    property var blocks
    property bool live: false
    property font bodyFont: Qt.application.font
    // The widest block's natural width (the bubble sizes to it).
    property real naturalWidth: 0
    spacing: 6

    function updateNaturalWidth() {
        let w = 0
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (item && item.visible)
                w = Math.max(w, item.naturalWidth)
        }
        naturalWidth = Math.ceil(w)
    }

    Repeater {
        id: repeater
        model: root.blocks
        onItemAdded: Qt.callLater(root.updateNaturalWidth)
        onItemRemoved: Qt.callLater(root.updateNaturalWidth)
        delegate: Item {
            id: block
            required property string kind
            required property string text
            required property string label
            required property string lineCountLabel
            required property var groups
            required property url imageUrl
            required property var imageData
            required property bool shown
            readonly property real naturalWidth: loader.item ? (loader.item.naturalWidth !== undefined ? loader.item.naturalWidth : loader.item.implicitWidth) : 0
            onNaturalWidthChanged: Qt.callLater(root.updateNaturalWidth)
            visible: shown
            width: root.width
            height: shown && loader.item ? loader.item.height : 0

            Loader {
                id: loader
                width: parent.width
                // An empty text block is made anyway (hidden): streamed text
                // fills it without building a view on its first character.
                active: block.shown || block.kind === "markdown"
                sourceComponent: block.kind === "markdown" ? markdown
                               : block.kind === "reasoning" ? reasoning
                               : block.kind === "toolCalls" ? toolCalls
                               : block.kind === "variableText" ? variableText
                               : block.kind === "screenshot" ? screenshot
                               : contextBlock
            }
            Component {
                id: markdown
                MarkdownContent { width: block.width; content: block.text; font: root.bodyFont }
            }
            Component {
                id: reasoning
                ReasoningBlock {
                    objectName: "reasoningBlock"
                    readonly property real naturalWidth: 320
                    width: block.width
                    reasoning: block.text
                    isStreaming: root.live
                    lineCountLabel: block.lineCountLabel
                }
            }
            Component {
                id: toolCalls
                ToolCallsBlock {
                    objectName: "toolCallsBlock"
                    readonly property real naturalWidth: 320
                    width: block.width
                    groups: block.groups
                }
            }
            Component {
                id: variableText
                VariableAwareText { width: block.width; text: block.text; font: root.bodyFont }
            }
            Component {
                id: screenshot
                ScreenshotThumbnail { imageUrl: block.imageUrl; imageData: block.imageData }
            }
            Component {
                id: contextBlock
                ContextBlockView {
                    readonly property real naturalWidth: 320
                    width: block.width
                    label: block.label
                    content: block.text
                    lineCountLabel: block.lineCountLabel
                }
            }
        }
    }
}
