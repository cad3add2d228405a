/*
 * Keeps a text document equal to one derived text of a code block, and measures its widest line.
 * The text comes from setText() directly or from pullFromBlocks(), which derives it from the
 * model's row whenever the model, row or part changes. sync() then appends the new tail if it can
 * and otherwise replaces everything; m_shown and m_shownRevision record what was last put in and
 * tell the two cases apart. Text set while there is no document is kept and shown once one is set.
 */
#include "Features/Markdown/CodeTextSync.h"

#include "Features/Markdown/CodeBlockText.h"
#include "Features/Markdown/MarkdownBlockModel.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

CodeTextSync::CodeTextSync(QObject* parent)
    : QObject(parent)
{
}

void CodeTextSync::setDocument(QQuickTextDocument* document)
{
    if (document == m_document)
        return;
    m_document = document;
    // Forced, because the recorded text and revision belong to the previous document and say
    // nothing about this one.
    sync(true);
    emit documentChanged();
}

void CodeTextSync::setText(const QString& text)
{
    if (text.size() == m_text.size() && text == m_text)
        return;
    m_text = text;
    sync(false);
    emit textChanged();
}

void CodeTextSync::setBlocks(MarkdownBlockModel* blocks)
{
    if (blocks == m_blocks)
        return;
    disconnect(m_dataChanged);
    disconnect(m_reset);
    m_blocks = blocks;
    if (m_blocks) {
        m_dataChanged = connect(m_blocks, &QAbstractItemModel::dataChanged, this,
                                [this](const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
                                    // One change may span many rows; those that don't include this
                                    // row would only derive the same text again.
                                    if (m_row < first.row() || m_row > last.row())
                                        return;
                                    const int role = m_part == Part::DrawnCode ? MarkdownBlockModel::DrawnCodeRole
                                                                               : MarkdownBlockModel::LineNumbersRole;
                                    // An empty role list means that any role may have changed.
                                    if (roles.isEmpty() || roles.contains(role))
                                        pullFromBlocks();
                                });
        m_reset = connect(m_blocks, &QAbstractItemModel::modelReset, this, &CodeTextSync::pullFromBlocks);
    }
    pullFromBlocks();
    emit blocksChanged();
}

void CodeTextSync::setRow(int row)
{
    if (row == m_row)
        return;
    m_row = row;
    pullFromBlocks();
    emit rowChanged();
}

void CodeTextSync::setPart(Part part)
{
    if (part == m_part)
        return;
    m_part = part;
    pullFromBlocks();
    emit partChanged();
}

void CodeTextSync::pullFromBlocks()
{
    // The text stays as it was while the row is out of range, for instance before the model and
    // the row have both been set.
    if (!m_blocks || m_row < 0 || m_row >= m_blocks->count())
        return;
    const QString& code = m_blocks->block(m_row).code;
    if (m_part == Part::DrawnCode) {
        setText(CodeBlockText::drawnCode(code));
        return;
    }
    setText(CodeBlockText::lineNumbers(code, m_blocks->block(m_row).firstLine));
}

void CodeTextSync::setLineSpacing(qreal spacing)
{
    spacing = qMax<qreal>(0, spacing);
    // qFuzzyCompare() is of no use when one side is 0, which is a valid spacing here; adding 1 to
    // both sides avoids that.
    if (qFuzzyCompare(spacing + 1, m_lineSpacing + 1))
        return;
    m_lineSpacing = spacing;
    applySpacingFrom(0);
    emit lineSpacingChanged();
}

void CodeTextSync::sync(bool force)
{
    QTextDocument* doc = m_document ? m_document->textDocument() : nullptr;
    if (!doc)
        return;
    // Append only when the document still holds exactly what we put there.
    const bool untouched = !force && doc->revision() == m_shownRevision;
    // A block that grows from "a\nb" to "a\nb\nc" takes this path and only "\nc" is inserted, so
    // the lines already laid out are left alone.
    if (untouched && m_text.size() > m_shown.size() && QStringView(m_text).startsWith(m_shown)) {
        // The last existing block, not the one after it: the added text may continue its line, so
        // it has to be measured again.
        const int firstNewBlock = doc->blockCount() - 1;
        QTextCursor cursor(doc);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringView(m_text).sliced(m_shown.size()).toString());
        m_lastAppended = true;
        // New blocks inherit the last block's format, spacing included.
        applySpacingFrom(firstNewBlock);
        measureFrom(firstNewBlock, false);
    } else {
        doc->setPlainText(m_text);
        m_lastAppended = false;
        applySpacingFrom(0);
        measureFrom(0, true);
    }
    m_shown = m_text;
    // Taken after the text and the spacing are in, since both edits raise the revision.
    m_shownRevision = doc->revision();
}

void CodeTextSync::measureFrom(int firstBlock, bool reset)
{
    QTextDocument* doc = m_document ? m_document->textDocument() : nullptr;
    if (!doc)
        return;
    // An append can't make an earlier line narrower, so the old width is a valid start. Replaced
    // text may be narrower throughout and is measured from 0.
    qreal width = reset ? 0 : m_naturalWidth;
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    for (QTextBlock block = doc->findBlockByNumber(qMax(0, firstBlock)); block.isValid(); block = block.next()) {
        layout->blockBoundingRect(block);   // lays the block out if it is not yet
        const QTextLayout* lines = block.layout();
        for (int i = 0; lines && i < lines->lineCount(); ++i)
            width = qMax(width, lines->lineAt(i).naturalTextWidth());
    }
    if (!qFuzzyCompare(width + 1, m_naturalWidth + 1)) {
        m_naturalWidth = width;
        emit naturalWidthChanged();
    }
}

void CodeTextSync::applySpacingFrom(int firstBlock)
{
    QTextDocument* doc = m_document ? m_document->textDocument() : nullptr;
    if (!doc)
        return;
    QTextBlock block = doc->findBlockByNumber(qMax(0, firstBlock));
    // Skips the blocks that already have the spacing. When all of them do, no edit is made and the
    // revision stays the same.
    while (block.isValid()) {
        const QTextBlockFormat f = block.blockFormat();
        if (f.lineHeightType() != QTextBlockFormat::LineDistanceHeight
            || !qFuzzyCompare(f.lineHeight() + 1, m_lineSpacing + 1))
            break;
        block = block.next();
    }
    if (!block.isValid())
        return;
    // One edit for every block from there on.
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    QTextBlockFormat format;
    format.setLineHeight(m_lineSpacing, QTextBlockFormat::LineDistanceHeight);
    // Merging sets just the line height and leaves the blocks' other format properties as they
    // are.
    cursor.mergeBlockFormat(format);
    // The format edit raised the revision. Left unrecorded after a change of spacing alone, it
    // would make the next sync() replace the whole text instead of appending.
    m_shownRevision = doc->revision();
}
