#pragma once

#include "Features/Markdown/MarkdownBlockModel.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QString>

// Keeps the document of a plain-text, non-wrapping TextEdit equal to `text`,
// with `lineSpacing` extra pixels between lines, and reports the width of its
// longest line. When the new text only adds to the old one (code streaming
// in), just the added part is inserted and measured, so the view lays out the
// new lines instead of the whole block again. (A TextEdit left to find its own
// width lays out its whole text on every change.)
//
// The text comes either from `text` or, for a code block of MarkdownContent,
// straight from the row `row` of `blocks` (its drawn code or its line
// numbers): streamed code then never passes through QML properties.
class CodeTextSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(MarkdownBlockModel* blocks READ blocks WRITE setBlocks NOTIFY blocksChanged)
    Q_PROPERTY(int row READ row WRITE setRow NOTIFY rowChanged)
    Q_PROPERTY(Part part READ part WRITE setPart NOTIFY partChanged)
    Q_PROPERTY(qreal lineSpacing READ lineSpacing WRITE setLineSpacing NOTIFY lineSpacingChanged)
    Q_PROPERTY(qreal naturalWidth READ naturalWidth NOTIFY naturalWidthChanged)

public:
    enum class Part { DrawnCode, LineNumbers };
    Q_ENUM(Part)

    explicit CodeTextSync(QObject* parent = nullptr);

    QQuickTextDocument* document() const { return m_document; }
    void setDocument(QQuickTextDocument* document);
    QString text() const { return m_text; }
    void setText(const QString& text);
    qreal lineSpacing() const { return m_lineSpacing; }
    void setLineSpacing(qreal spacing);
    qreal naturalWidth() const { return m_naturalWidth; }
    MarkdownBlockModel* blocks() const { return m_blocks; }
    void setBlocks(MarkdownBlockModel* blocks);
    int row() const { return m_row; }
    void setRow(int row);
    Part part() const { return m_part; }
    void setPart(Part part);

    // How the last update was made (for tests): true when text was appended.
    bool lastUpdateAppended() const { return m_lastAppended; }

signals:
    void documentChanged();
    void textChanged();
    void lineSpacingChanged();
    void naturalWidthChanged();
    void blocksChanged();
    void rowChanged();
    void partChanged();

private:
    void pullFromBlocks();
    void sync(bool force);
    void applySpacingFrom(int firstBlock);
    void measureFrom(int firstBlock, bool reset);

    QPointer<QQuickTextDocument> m_document;
    QString m_text;
    QString m_shown;       // what the document holds, as we last set it
    int m_shownRevision = -1;
    qreal m_lineSpacing = 0;
    qreal m_naturalWidth = 0;
    QPointer<MarkdownBlockModel> m_blocks;
    QMetaObject::Connection m_dataChanged, m_reset;
    int m_row = -1;
    Part m_part = Part::DrawnCode;
    bool m_lastAppended = false;
};
