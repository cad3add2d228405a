#pragma once

#include "Features/Markdown/MarkdownDocument.h"

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QQmlParserStatus>

// The rows of MarkdownContent: one per leaf block of `markdown`, keyed by
// position, each with a revision. Setting a longer `markdown` that starts
// with the previous one re-renders only the last top-level block, and the
// model signals exactly what changed: dataChanged for a row whose content
// differs, rowsInserted/rowsRemoved at the end.
class MarkdownBlockModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    // The body font: inline code and heading sizes follow from it.
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(int bodyPixelSize READ bodyPixelSize NOTIFY fontChanged)
    Q_PROPERTY(QColor inlineCodeBackground READ inlineCodeBackground WRITE setInlineCodeBackground NOTIFY inlineCodeBackgroundChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,   // "paragraph", "heading", "code", "table", "rule"
        RevisionRole,
        RichTextRole,
        HeadingLevelRole,
        FontScaleRole,                 // heading size against the body
        ContainersRole,                // [{kind: "quote"|"item", marker, task: "none"|"open"|"done", showsMarker}]
        QuoteDepthRole,
        ListDepthRole,
        LanguageRole,
        HeaderLabelRole,               // language or "code"
        CodeRole,                      // raw code, what Copy puts on the clipboard
        DrawnCodeRole,
        LineNumbersRole,               // "1\n2\n…"
        LineCountRole,
        TableHeaderRole,               // [rich text]
        TableRowsRole,                 // [[rich text]]
        TableCellsRole,                // [rich text]: header, then the rows, row by row
        TableAlignmentsRole,           // ["left"|"center"|"right"|"default"]
        TableColumnCountRole,
    };
    Q_ENUM(Role)

    explicit MarkdownBlockModel(QObject* parent = nullptr);

    QString markdown() const { return m_complete ? m_document.text() : m_pendingMarkdown; }
    void setMarkdown(const QString& markdown);

    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    int bodyPixelSize() const;

    QColor inlineCodeBackground() const { return m_codeBackground; }
    void setInlineCodeBackground(const QColor& color);

    int count() const { return int(m_rows.size()); }

    const MarkdownBlock& block(int row) const { return m_rows.at(row); }
    // The raw code of a code-block row (what Copy puts on the clipboard);
    // empty for any other row.
    Q_INVOKABLE QString codeAt(int row) const;
    quint64 revision(int row) const { return m_revisions.at(row); }
    const MarkdownDocument& document() const { return m_document; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void classBegin() override;
    void componentComplete() override;

signals:
    void markdownChanged();
    void fontChanged();
    void inlineCodeBackgroundChanged();
    void countChanged();

private:
    MarkdownStyle currentStyle() const;
    void sync();
    void apply(const MarkdownDocumentChange& change);

    MarkdownDocument m_document;
    QString m_pendingMarkdown;
    QList<MarkdownBlock> m_rows;
    QList<quint64> m_revisions;
    QFont m_font;
    QColor m_codeBackground = QColor(0, 0, 0, 20);
    bool m_complete = true;
};
