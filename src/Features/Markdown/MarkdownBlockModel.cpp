#include "Features/Markdown/MarkdownBlockModel.h"

#include "Features/Markdown/CodeBlockText.h"

#include <QFontInfo>
#include <QGuiApplication>

namespace {

QString kindName(MarkdownBlockKind kind)
{
    switch (kind) {
    case MarkdownBlockKind::Paragraph: return QStringLiteral("paragraph");
    case MarkdownBlockKind::Heading: return QStringLiteral("heading");
    case MarkdownBlockKind::CodeBlock: return QStringLiteral("code");
    case MarkdownBlockKind::Table: return QStringLiteral("table");
    case MarkdownBlockKind::ThematicBreak: return QStringLiteral("rule");
    }
    return {};
}

QString taskName(MarkdownTaskState task)
{
    switch (task) {
    case MarkdownTaskState::None: return QStringLiteral("none");
    case MarkdownTaskState::Open: return QStringLiteral("open");
    case MarkdownTaskState::Done: return QStringLiteral("done");
    }
    return {};
}

QString alignmentName(MarkdownColumnAlignment a)
{
    switch (a) {
    case MarkdownColumnAlignment::Left: return QStringLiteral("left");
    case MarkdownColumnAlignment::Center: return QStringLiteral("center");
    case MarkdownColumnAlignment::Right: return QStringLiteral("right");
    case MarkdownColumnAlignment::Default: break;
    }
    return QStringLiteral("default");
}

QString cssColor(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Whether two texts have a different number of lines, without counting all of
// a long text when one only extends the other (streamed code).
bool lineCountDiffers(const QString& a, const QString& b)
{
    const QStringView shorter = a.size() <= b.size() ? QStringView(a) : QStringView(b);
    const QStringView longer = a.size() <= b.size() ? QStringView(b) : QStringView(a);
    if (longer.startsWith(shorter))
        return longer.sliced(shorter.size()).contains(QLatin1Char('\n'));
    return a.count(QLatin1Char('\n')) != b.count(QLatin1Char('\n'));
}

// The roles whose value differs between two versions of a row, so a view
// re-reads only those (a growing paragraph: its text and revision).
QList<int> changedRoles(const MarkdownBlock& a, const MarkdownBlock& b)
{
    if (a.kind != b.kind)
        return {};   // a different delegate: every role
    QList<int> roles{MarkdownBlockModel::RevisionRole};
    if (a.richText != b.richText)
        roles << MarkdownBlockModel::RichTextRole;
    if (a.headingLevel != b.headingLevel)
        roles << MarkdownBlockModel::HeadingLevelRole << MarkdownBlockModel::FontScaleRole;
    if (a.containers != b.containers)
        roles << MarkdownBlockModel::ContainersRole << MarkdownBlockModel::QuoteDepthRole << MarkdownBlockModel::ListDepthRole;
    if (a.language != b.language)
        roles << MarkdownBlockModel::LanguageRole << MarkdownBlockModel::HeaderLabelRole;
    if (a.code != b.code) {
        roles << MarkdownBlockModel::CodeRole << MarkdownBlockModel::DrawnCodeRole;
        if (lineCountDiffers(a.code, b.code))
            roles << MarkdownBlockModel::LineNumbersRole << MarkdownBlockModel::LineCountRole;
    }
    if (a.table.header != b.table.header)
        roles << MarkdownBlockModel::TableHeaderRole;
    if (a.table.rows != b.table.rows)
        roles << MarkdownBlockModel::TableRowsRole;
    if (a.table.header != b.table.header || a.table.rows != b.table.rows)
        roles << MarkdownBlockModel::TableCellsRole;
    if (a.table.alignments != b.table.alignments)
        roles << MarkdownBlockModel::TableAlignmentsRole << MarkdownBlockModel::TableColumnCountRole;
    return roles;
}

}

MarkdownBlockModel::MarkdownBlockModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_font(QGuiApplication::font())
{
    m_document.setStyle(currentStyle());
}

int MarkdownBlockModel::bodyPixelSize() const
{
    return qMax(1, QFontInfo(m_font).pixelSize());
}

MarkdownStyle MarkdownBlockModel::currentStyle() const
{
    MarkdownStyle style;
    style.fontPixelSize = bodyPixelSize();
    style.inlineCodeBackground = cssColor(m_codeBackground);
    return style;
}

void MarkdownBlockModel::setMarkdown(const QString& markdown)
{
    if (!m_complete) {
        if (m_pendingMarkdown != markdown) {
            m_pendingMarkdown = markdown;
            emit markdownChanged();
        }
        return;
    }
    if (markdown.size() == m_document.text().size() && markdown == m_document.text())
        return;
    apply(m_document.setText(markdown));
    emit markdownChanged();
}

void MarkdownBlockModel::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    if (m_complete)
        apply(m_document.setStyle(currentStyle()));
    emit fontChanged();
}

void MarkdownBlockModel::setInlineCodeBackground(const QColor& color)
{
    if (color == m_codeBackground)
        return;
    m_codeBackground = color;
    if (m_complete)
        apply(m_document.setStyle(currentStyle()));
    emit inlineCodeBackgroundChanged();
}

void MarkdownBlockModel::classBegin()
{
    // Created by QML: wait for every property before the first parse.
    m_complete = false;
}

void MarkdownBlockModel::componentComplete()
{
    m_complete = true;
    apply(m_document.setStyle(currentStyle()));
    apply(m_document.setText(m_pendingMarkdown));
    m_pendingMarkdown.clear();
}

void MarkdownBlockModel::apply(const MarkdownDocumentChange& change)
{
    const QList<MarkdownBlock>& blocks = m_document.blocks();
    const QList<quint64>& revisions = m_document.revisions();
    const int oldCount = int(m_rows.size());
    const int newCount = int(blocks.size());

    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        m_rows.resize(newCount);
        m_revisions.resize(newCount);
        endRemoveRows();
    }

    // Changed rows, each told with the roles that changed; neighbours with
    // the same roles are told together.
    const QList<int>& changed = change.changedRows;
    qsizetype i = 0;
    while (i < changed.size()) {
        const int first = changed.at(i);
        const QList<int> roles = changedRoles(m_rows.at(first), blocks.at(first));
        m_rows[first] = blocks.at(first);
        m_revisions[first] = revisions.at(first);
        int last = first;
        ++i;
        while (i < changed.size() && changed.at(i) == last + 1
               && changedRoles(m_rows.at(changed.at(i)), blocks.at(changed.at(i))) == roles) {
            last = changed.at(i);
            m_rows[last] = blocks.at(last);
            m_revisions[last] = revisions.at(last);
            ++i;
        }
        emit dataChanged(index(first), index(last), roles);
    }

    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        for (int row = oldCount; row < newCount; ++row) {
            m_rows.append(blocks.at(row));
            m_revisions.append(revisions.at(row));
        }
        endInsertRows();
    }
    if (newCount != oldCount)
        emit countChanged();
}

QString MarkdownBlockModel::codeAt(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_rows.at(row).kind != MarkdownBlockKind::CodeBlock)
        return {};
    return m_rows.at(row).code;
}

int MarkdownBlockModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MarkdownBlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const MarkdownBlock& b = m_rows.at(index.row());
    switch (role) {
    case KindRole: return kindName(b.kind);
    case RevisionRole: return m_revisions.at(index.row());
    case RichTextRole: return b.richText;
    case HeadingLevelRole: return b.headingLevel;
    case FontScaleRole: return MarkdownStyling::headingScale(b.kind == MarkdownBlockKind::Heading ? b.headingLevel : 0);
    case ContainersRole: {
        QVariantList list;
        for (const MarkdownContainer& c : b.containers) {
            list.append(QVariantMap{
                {QStringLiteral("kind"), c.kind == MarkdownContainer::Kind::Quote ? QStringLiteral("quote") : QStringLiteral("item")},
                {QStringLiteral("marker"), c.marker},
                {QStringLiteral("task"), taskName(c.task)},
                {QStringLiteral("showsMarker"), c.showsMarker},
            });
        }
        return list;
    }
    case QuoteDepthRole: return b.quoteDepth();
    case ListDepthRole: return b.listDepth();
    case LanguageRole: return b.language;
    case HeaderLabelRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::headerLabel(b.language) : QString();
    case CodeRole: return b.code;
    case DrawnCodeRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::drawnCode(b.code) : QString();
    case LineNumbersRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::lineNumbers(b.code) : QString();
    case LineCountRole: return b.kind == MarkdownBlockKind::CodeBlock ? CodeBlockText::lineCount(b.code) : 0;
    case TableHeaderRole: return b.table.header;
    case TableRowsRole: {
        QVariantList rows;
        for (const QStringList& r : b.table.rows)
            rows.append(r);
        return rows;
    }
    case TableCellsRole: {
        QStringList cells = b.table.header;
        for (const QStringList& r : b.table.rows)
            cells += r;
        return cells;
    }
    case TableAlignmentsRole: {
        QStringList names;
        for (MarkdownColumnAlignment a : b.table.alignments)
            names.append(alignmentName(a));
        return names;
    }
    case TableColumnCountRole: return b.table.columnCount();
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {RevisionRole, "revision"},
        {RichTextRole, "richText"},
        {HeadingLevelRole, "headingLevel"},
        {FontScaleRole, "fontScale"},
        {ContainersRole, "containers"},
        {QuoteDepthRole, "quoteDepth"},
        {ListDepthRole, "listDepth"},
        {LanguageRole, "language"},
        {HeaderLabelRole, "headerLabel"},
        {CodeRole, "code"},
        {DrawnCodeRole, "drawnCode"},
        {LineNumbersRole, "lineNumbers"},
        {LineCountRole, "lineCount"},
        {TableHeaderRole, "tableHeader"},
        {TableRowsRole, "tableRows"},
        {TableCellsRole, "tableCells"},
        {TableAlignmentsRole, "tableAlignments"},
        {TableColumnCountRole, "tableColumnCount"},
    };
}
