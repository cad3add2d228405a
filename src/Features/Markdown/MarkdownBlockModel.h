#pragma once

#include "Features/Markdown/MarkdownDocument.h"

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QQmlParserStatus>

#include <chrono>
#include <optional>

// The rows of MarkdownContent: one per leaf block of `markdown`, keyed by
// position, each with a revision. Setting a longer `markdown` that starts
// with the previous one re-renders only the last top-level block, and the
// model signals exactly what changed: dataChanged for a row whose content
// differs, rowsInserted/rowsRemoved at the end.
//
// A large change is taken a slice at a time, a few milliseconds of slices per
// turn of the event loop, so that the interface keeps answering while a long
// stored answer is read in (`caughtUp` is false meanwhile). A text that another model has
// just shown (the streamed answer, now a stored message) is taken over from
// it without parsing it again.
//
// A long text in another buffer than the shown one (a live answer grown
// elsewhere) is checked to start with the shown text by a worker, so no
// update reads the whole text on the interface thread; the rows wait for
// the check, then grow or are made anew.
class MarkdownBlockModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    // The body font: inline code and heading sizes follow from it.
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(int bodyPixelSize READ bodyPixelSize NOTIFY fontChanged)
    Q_PROPERTY(QColor inlineCodeBackground READ inlineCodeBackground WRITE setInlineCodeBackground NOTIFY inlineCodeBackgroundChanged)
    // Colours of the table parts' rich text.
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY textColorChanged)
    // The width rows are laid out at (for the height hints).
    Q_PROPERTY(qreal layoutWidth READ layoutWidth WRITE setLayoutWidth NOTIFY layoutWidthChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Why the rest of the text is plain: "" (it is not), "size", "longLine", "nesting".
    Q_PROPERTY(QString cut READ cutName NOTIFY cutChanged)
    // The width the widest row would take, guessed from rows too long to
    // fit any bubble (0 when none is): rows that are not laid out yet can't
    // tell their own.
    Q_PROPERTY(qreal wideRowWidth READ wideRowWidth NOTIFY wideRowWidthChanged)
    // Whether the rows show all of `markdown` yet.
    Q_PROPERTY(bool caughtUp READ caughtUp NOTIFY caughtUpChanged)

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
        PartRole,                      // which part of its block the row is (0: the first)
        LastPartRole,
        FirstLineRole,                 // code: the number of the part's first line
        TableColumnsRole,              // a table part's columns: [rich text, one paragraph per row]
        TableColumnWidthsRole,         // [px]: the whole table's, so every part lines up
        TableWidthRole,                // the table's width in pixels, cell padding included
        TableLinesRole,                // its rows, the header's included
        TableFirstBodyRowRole,         // the index in the table of its first body row
        PlainTextRole,                 // a plain part's text; a note's text
        HeightHintRole,                // a guess of the row's height at `layoutWidth`, before it is laid out
    };
    Q_ENUM(Role)

    // A long text is read in slices of this many characters, as many in one
    // turn of the event loop as fit in `turnBudget`.
    static constexpr qsizetype sliceCharacters = 16 * 1024;
    static constexpr std::chrono::milliseconds turnBudget{8};
    // Texts of this size or more are shared between models.
    static constexpr qsizetype shareFromCharacters = 64 * 1024;
    // A shown text of this size or more is compared with a text in another
    // buffer by a worker.
    static constexpr qsizetype checkAsideCharacters = 512 * 1024;

    explicit MarkdownBlockModel(QObject* parent = nullptr);
    ~MarkdownBlockModel() override;

    QString markdown() const { return m_complete ? m_target : m_pendingMarkdown; }
    bool caughtUp() const { return m_caughtUp; }
    void setMarkdown(const QString& markdown);

    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    int bodyPixelSize() const;

    QColor inlineCodeBackground() const { return m_codeBackground; }
    void setInlineCodeBackground(const QColor& color);

    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor& color);
    qreal layoutWidth() const { return m_layoutWidth; }
    void setLayoutWidth(qreal width);

    int count() const { return int(m_rows.size()); }
    QString cutName() const;
    qreal wideRowWidth() const { return m_wideRowWidth; }

    const MarkdownBlock& block(int row) const { return m_rows.at(row); }
    // The raw code of the code block that a row is part of (what Copy puts
    // on the clipboard: every part of it); empty for any other row.
    Q_INVOKABLE QString codeAt(int row) const;
    // The sideways scroll shared by the parts of a block (a wide table, a
    // code block with long lines), so they move as one.
    Q_INVOKABLE qreal scrollX(int row) const;
    Q_INVOKABLE void setScrollX(int row, qreal x);
    // The widest cell of each column over every part of the table `row` is in.
    QList<int> tableColumnWidths(int row) const;
    // One row's height guess at `layoutWidth`.
    qreal heightHint(int row) const;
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
    void textColorChanged();
    void layoutWidthChanged();
    void countChanged();
    void cutChanged();
    void wideRowWidthChanged();
    void caughtUpChanged();
    // The parts of the block starting at `firstRow` scrolled sideways.
    void scrollXChanged(int firstRow);

private:
    MarkdownStyle currentStyle() const;
    void measureFont();
    // `shareRows`: the document is shared with another model, whose rows a
    // model without rows takes as they are.
    void apply(const MarkdownDocumentChange& change, bool shareRows = false);
    enum class Slice { done, more, waiting };
    void catchUp();
    Slice catchUpSlice();
    std::optional<bool> targetExtendsShown();
    void restyle();
    bool adoptEqualDocument(const QString& text);
    void replaceDocument(const MarkdownDocument& document);
    void setCaughtUp(bool caughtUp);
    void releaseDocument();
    int firstRowOfBlock(int row) const;
    QStringList tableColumns(int row) const;
    qreal tableWidth(int row) const;
    qreal rowWidthGuess(int row) const;
    void updateWideRowWidth(const QList<int>& rows, bool all);

    MarkdownDocument m_document;
    QString m_pendingMarkdown;
    QString m_target;                 // what the rows are catching up with
    // Whether `target` starts with the first `shownLength` characters of
    // `shown`: absent while a worker finds out. Both texts are held, so
    // their buffers stay as they were checked.
    struct PrefixCheck {
        QString target;
        QString shown;
        qsizetype shownLength = 0;
        std::optional<bool> extends;
    };
    std::optional<PrefixCheck> m_prefixCheck;
    bool m_caughtUp = true;
    bool m_catchUpQueued = false;
    QList<MarkdownBlock> m_rows;
    QList<quint64> m_revisions;
    QFont m_font;
    qreal m_lineSpacing = 0;
    qreal m_averageCharWidth = 0;
    QColor m_codeBackground = QColor(0, 0, 0, 20);
    QColor m_textColor = QColor(Qt::black);
    qreal m_layoutWidth = 600;
    bool m_complete = true;
    MarkdownDocument::Cut m_cut = MarkdownDocument::Cut::none;
    qreal m_wideRowWidth = 0;
    QList<MarkdownRowMeasure> m_measures;
    QList<qreal> m_rowWidthGuesses;
    QHash<int, qreal> m_scrollX;                       // by a block's first row
    mutable QHash<int, QList<int>> m_tableWidths;      // by a table's first row
};
