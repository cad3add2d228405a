/*
 * Finds double-brace tokens in a text and writes the result as HTML. segments walks the matches
 * once, storing the text between them as plain runs and each match as a chip looked up in
 * chipTable; richText then turns that list, in order, into spans and icons. A known chip keeps its
 * label but not its token, so the source text cannot be rebuilt from the segments.
 */
#include "Features/Markdown/VariableSegments.h"

#include "Features/Markdown/MarkdownParser.h"
#include "Features/Markdown/SymbolIcons.h"

#include <QRegularExpression>

#include <cmath>

namespace VariableSegments {

const QList<VariableChip>& chipTable()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Tokens include their braces and are compared whole, with case.
    static const QList<VariableChip> table = {
        {QStringLiteral("{{selectedText}}"), QStringLiteral("text.cursor"), QStringLiteral("Selected Text")},
        {QStringLiteral("{{clipboardContent}}"), QStringLiteral("doc.on.clipboard"), QStringLiteral("Clipboard")},
        {QStringLiteral("{{screenshot}}"), QStringLiteral("camera.viewfinder"), QStringLiteral("Screenshot")},
        {QStringLiteral("{{ocr}}"), QStringLiteral("eye"), QStringLiteral("OCR")},
        {QStringLiteral("{{windowContent}}"), QStringLiteral("macwindow"), QStringLiteral("Window Content")},
        {QStringLiteral("{{currentDate}}"), QStringLiteral("calendar"), QStringLiteral("Date & Time")},
        {QStringLiteral("{{transcript}}"), QStringLiteral("mic"), QStringLiteral("Voice Transcript")},
    };
    return table;
}

QList<VariableSegment> segments(const QString& text)
{
    QList<VariableSegment> out;
    if (text.isEmpty())
        return out;

    // \w in the Unicode sense, as the word characters of the original matcher.
    static const QRegularExpression token(QStringLiteral("\\{\\{\\w+\\}\\}"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    // The id comes from the list's size at this moment, so the 0 the callers pass is overwritten.
    auto append = [&out](VariableSegment s) {
        s.id = int(out.size());
        out.append(std::move(s));
    };
    // If the pattern did not compile, the whole text still shows as one plain run.
    if (!token.isValid()) {
        append({0, VariableSegment::Kind::Text, text, {}, {}});
        return out;
    }

    // The cursor is the end of the last match. "Hi {{ocr}}!" gives "Hi " as id 0, the chip from 3
    // to 10 as id 1, and "!" as id 2.
    qsizetype cursor = 0;
    QRegularExpressionMatchIterator it = token.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart();
        // Skipped for a token at the very start or right behind another, so no empty run is
        // stored.
        if (start > cursor)
            append({0, VariableSegment::Kind::Text, text.mid(cursor, start - cursor), {}, {}});
        const QString matched = m.captured();
        // Starts out as the unknown chip, and a match in the table replaces symbol and label.
        // "{{foo}}" finds none and keeps itself as label.
        VariableSegment chip{0, VariableSegment::Kind::Variable, {}, QStringLiteral("questionmark.circle"), matched};
        for (const VariableChip& row : chipTable()) {
            if (row.token == matched) {
                chip.symbol = row.symbol;
                chip.label = row.label;
                break;
            }
        }
        append(std::move(chip));
        cursor = m.capturedEnd();
    }
    if (cursor < text.size())
        append({0, VariableSegment::Kind::Text, text.mid(cursor), {}, {}});
    return out;
}

int captionPixelSize(int bodyPixelSize)
{
    // A body size of 14 gives 11.9, rounded to 12; the result is at least 1.
    return qMax(1, int(std::lround(bodyPixelSize * 0.85)));
}

QString richText(const QList<VariableSegment>& segments, const RichTextStyle& style)
{
    const int caption = captionPixelSize(style.fontPixelSize);
    const QString accent = style.accent.name(QColor::HexRgb);
    QString out;
    for (const VariableSegment& s : segments) {
        if (s.kind == VariableSegment::Kind::Text) {
            out += QStringLiteral("<span style=\"white-space:pre-wrap\">%1</span>")
                       .arg(MarkdownParser::escapeHtml(s.text));
            continue;
        }
        const QUrl icon = SymbolIcons::tintedUrl(s.symbol, style.accent, caption);
        // A symbol without an icon gives an invalid URL, and the chip is then its label alone.
        if (icon.isValid()) {
            // The URL holds the colour's # as %23, which arg reads as marker 23. The caption still
            // lands in both %2 places, because arg fills the lowest marker first.
            out += QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%2\" style=\"vertical-align:middle\"/>")
                       .arg(MarkdownParser::escapeHtml(icon.toString(QUrl::FullyEncoded)))
                       .arg(caption);
        }
        // The label goes in last, so that a percent sign in it cannot be taken for a marker. The
        // non-breaking space keeps icon and label on one line.
        out += QStringLiteral("<span style=\"color:%1; font-size:%2px; font-weight:600\">&nbsp;%3</span>")
                   .arg(accent)
                   .arg(caption)
                   .arg(MarkdownParser::escapeHtml(s.label));
    }
    return out;
}

}
