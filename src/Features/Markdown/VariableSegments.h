#pragma once

#include <QColor>
#include <QList>
#include <QString>

// The pieces of a prompt's text as VariableAwareText draws it: plain runs and
// chips for the double-brace variables still standing in it.
struct VariableSegment {
    enum class Kind { Text, Variable };
    int id = 0;              // position in the list
    Kind kind = Kind::Text;
    QString text;            // Text: the run, verbatim
    QString symbol;          // Variable: the symbol name of its icon
    QString label;           // Variable: the chip's label

    bool operator==(const VariableSegment&) const = default;
};

struct VariableChip {
    QString token;
    QString symbol;
    QString label;
};

namespace VariableSegments {

// The known variables, in display order.
const QList<VariableChip>& chipTable();

// Splits `text` at every "{{word}}" token (word characters in the Unicode
// sense). Known tokens become their chip; any other token becomes a chip with
// the symbol "questionmark.circle" and the token itself as label. Empty text
// gives no segments.
QList<VariableSegment> segments(const QString& text);

struct RichTextStyle {
    QColor accent = QColor(0x35, 0x84, 0xe4);
    int fontPixelSize = 14;   // the surrounding (body) size
};

// The caption size of a chip's label and icon for a body size.
int captionPixelSize(int bodyPixelSize);

// One rich-text run: plain runs verbatim (spaces and line breaks kept, no
// Markdown), each chip as its tinted symbol, a space and its label in the
// accent colour at caption size, semibold.
QString richText(const QList<VariableSegment>& segments, const RichTextStyle& style);

}
