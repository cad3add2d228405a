import QtQuick
import Kelm.Markdown 1.0

// One piece of an answer written in Markdown: one row per leaf block (long
// blocks in parts), drawn by MarkdownBlockView. Only the rows on screen, or
// near it, are made: an answer of any length costs a few screens of views.
// While an answer streams, `content` grows and only the rows of its last
// block are told to change.
Item {
    id: root

    // An alias, not a copy: each streamed update goes straight to the model
    // without becoming a JavaScript string (whose size would drive garbage
    // collections over every row's objects).
    property alias content: markdownModel.markdown
    // The body text style of the surrounding bubble.
    property font font: Qt.application.font
    property color textColor: systemPalette.text
    readonly property alias blockModel: markdownModel
    readonly property alias blockCount: markdownModel.count
    readonly property alias rows: column
    // Width the content would take without wrapping (a bubble sizes to it).
    property real naturalWidth: 0

    implicitWidth: naturalWidth
    implicitHeight: column.implicitHeight

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

    MarkdownBlockModel {
        id: markdownModel
        font: root.font
        textColor: root.textColor
        layoutWidth: root.width
        inlineCodeBackground: Qt.rgba(root.textColor.r, root.textColor.g, root.textColor.b, 0.08)
        onCountChanged: root.rowCountChanged()
        onWideRowWidthChanged: root.recomputeNaturalWidth()
    }

    // The widest row, kept up to date without walking every row on each
    // streamed update: only a row that was the widest and got narrower, or a
    // removal, makes it look again, at the rows made so far (an answer of
    // 100,000 rows has made a few hundred at most). Rows not made yet count
    // with the model's guess.
    property var rowWidths: ({})        // by row, for rows made at least once
    property int knownCount: 0
    function rowWidthChanged(index, width) {
        const old = rowWidths[index] || 0
        rowWidths[index] = width
        if (width >= naturalWidth)
            naturalWidth = Math.ceil(width)
        else if (old >= naturalWidth)
            recomputeNaturalWidth()
    }
    function rowCountChanged() {
        const count = markdownModel.count
        const grew = count >= knownCount
        knownCount = count
        if (grew)
            naturalWidth = Math.max(naturalWidth, Math.ceil(markdownModel.wideRowWidth))
        else
            recomputeNaturalWidth()
    }
    function recomputeNaturalWidth() {
        const count = markdownModel.count
        let w = markdownModel.wideRowWidth
        for (const key in rowWidths) {
            if (Number(key) >= count)
                delete rowWidths[key]
            else
                w = Math.max(w, rowWidths[key])
        }
        naturalWidth = Math.ceil(w)
    }

    LazyColumn {
        id: column
        width: root.width
        spacing: 6
        joinRole: "part"
        heightHintRole: "heightHint"
        reuseRole: "kind"
        model: markdownModel
        delegate: MarkdownBlockView {
            blocks: markdownModel
            bodyFont: root.font
            bodyPixelSize: markdownModel.bodyPixelSize
            textColor: root.textColor
            onNaturalWidthChanged: root.rowWidthChanged(index, naturalWidth)
            // Made, or given to another row.
            onIndexChanged: root.rowWidthChanged(index, naturalWidth)
            Component.onCompleted: root.rowWidthChanged(index, naturalWidth)
        }
    }
}
