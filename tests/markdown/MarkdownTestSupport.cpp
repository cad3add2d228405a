/*
 * Turns parsed Markdown blocks into one-line strings that tests can compare with literals. A
 * block's containers are written first as prefixes, then its kind decides the body. Rich text
 * passes through a QTextDocument on the way, so that tags and entities are gone and only the
 * visible text is compared. The list overload calls the single-block one for each entry, and the
 * PrintTo overloads show such strings when a comparison fails.
 */
#include "MarkdownTestSupport.h"

#include <QTextDocument>

// Paragraph ends and line breaks come out as the same mark: "<p>a</p><p>b</p>" and "a<br>b" both
// give "a⏎b". Non-breaking spaces become plain ones, so expected texts can be typed normally.
QString plainOfRichText(const QString& richText)
{
    QTextDocument doc;
    doc.setHtml(richText);
    QString text = doc.toPlainText();
    text.replace(QChar::LineSeparator, QStringLiteral("⏎"));
    text.replace(QLatin1Char('\n'), QStringLiteral("⏎"));
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    return text;
}

static QString alignmentLetter(MarkdownColumnAlignment a)
{
    switch (a) {
    case MarkdownColumnAlignment::Left: return QStringLiteral("l");
    case MarkdownColumnAlignment::Center: return QStringLiteral("c");
    case MarkdownColumnAlignment::Right: return QStringLiteral("r");
    case MarkdownColumnAlignment::Default: break;
    }
    return QStringLiteral("-");
}

QString describe(const MarkdownBlock& b)
{
    QString out;
    for (const MarkdownContainer& c : b.containers) {
        // The order of these checks matters. showsMarker is tested before task, so a later row of
        // a task item gives "_ " and not a second box.
        if (c.kind == MarkdownContainer::Kind::Quote) {
            out += QStringLiteral("> ");
        } else if (!c.showsMarker) {
            out += QStringLiteral("_ ");
        } else if (c.task == MarkdownTaskState::Open) {
            out += QStringLiteral("[ ] ");
        } else if (c.task == MarkdownTaskState::Done) {
            out += QStringLiteral("[x] ");
        } else {
            out += c.marker + QLatin1Char(' ');
        }
    }
    switch (b.kind) {
    case MarkdownBlockKind::Paragraph:
        out += QStringLiteral("P ") + plainOfRichText(b.richText);
        break;
    case MarkdownBlockKind::Heading:
        out += QStringLiteral("H%1 ").arg(b.headingLevel) + plainOfRichText(b.richText);
        break;
    case MarkdownBlockKind::CodeBlock:
        // replace() changes the string in place and b is const, so it works on a copy of the code.
        out += QStringLiteral("CODE(%1) ").arg(b.language) + QString(b.code).replace(QLatin1Char('\n'), QStringLiteral("⏎"));
        break;
    case MarkdownBlockKind::ThematicBreak:
        out += QStringLiteral("HR");
        break;
    case MarkdownBlockKind::Table: {
        QStringList aligns;
        for (MarkdownColumnAlignment a : b.table.alignments)
            aligns.append(alignmentLetter(a));
        QStringList parts{aligns.join(QLatin1Char(','))};
        QStringList header;
        for (const QString& h : b.table.header)
            header.append(plainOfRichText(h));
        parts.append(header.join(QLatin1Char(',')));
        for (const QStringList& row : b.table.rows) {
            QStringList cells;
            for (const QString& c : row)
                cells.append(plainOfRichText(c));
            parts.append(cells.join(QLatin1Char(',')));
        }
        out += QStringLiteral("TABLE ") + parts.join(QStringLiteral(" | "));
        break;
    }
    }
    return out;
}

QStringList describe(const QList<MarkdownBlock>& blocks)
{
    QStringList out;
    for (const MarkdownBlock& b : blocks)
        out.append(describe(b));
    return out;
}

// gtest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as QString, here the global one.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// Writes one entry per line, so that the lists of a failed comparison can be read against each
// other block by block.
void PrintTo(const QStringList& s, std::ostream* os)
{
    *os << "[\n";
    for (const QString& line : s)
        *os << "  \"" << line.toStdString() << "\"\n";
    *os << "]";
}
