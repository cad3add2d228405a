/*
 * Derives what a code block's view shows from its raw text: label, line numbers and tab-free code.
 */
#include "Features/Markdown/CodeBlockText.h"

namespace CodeBlockText {

QString headerLabel(const QString& language)
{
    return language.isEmpty() ? QStringLiteral("code") : language;
}

int lineCount(const QString& raw)
{
    return int(raw.count(QLatin1Char('\n'))) + 1;
}

// Follows lineCount(), so "a\nb\n" with firstLine 9 gives "9\n10\n11", the last number standing
// for the empty piece after the final line break.
QString lineNumbers(const QString& raw, int firstLine)
{
    const int count = lineCount(raw);
    QString out;
    out.reserve(count * 4);
    for (int i = firstLine; i < firstLine + count; ++i) {
        if (i > firstLine)
            out += QLatin1Char('\n');
        out += QString::number(i);
    }
    return out;
}

QString drawnCode(const QString& raw)
{
    if (!raw.contains(QLatin1Char('\t')))
        return raw;
    constexpr int kTabWidth = 4;
    QString out;
    out.reserve(raw.size() + raw.size() / 4);
    int column = 0;
    for (QChar c : raw) {
        if (c == QLatin1Char('\t')) {
            // At column 5 this is 4 - 1 = 3 spaces, up to column 8; at column 4 it is a full 4.
            const int spaces = kTabWidth - column % kTabWidth;
            out += QString(spaces, QLatin1Char(' '));
            column += spaces;
        } else if (c == QLatin1Char('\n')) {
            out += c;
            column = 0;
        } else {
            out += c;
            // A surrogate pair takes one column, not two.
            if (!c.isLowSurrogate())
                ++column;
        }
    }
    return out;
}

}
