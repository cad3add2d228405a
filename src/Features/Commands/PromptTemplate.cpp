/*
 * Finds "{{word}}" tokens by one left-to-right scan and edits prompts by plain text search.
 * knownTokens() asks tokenEndAt() for the shape of a token and findContextVariable() for its
 * meaning, and segments() fills the gaps between the results with text runs. The insert and remove
 * functions skip the scanner and work on a copy of the prompt. Nothing is shared but the constant
 * table, whose rows the returned segments point to.
 */
#include "Features/Commands/PromptTemplate.h"

namespace PromptTemplate {

namespace {

bool isWordCharacter(QChar c)
{
    // \w of the regular expression engines: letters, marks, digits,
    // connector punctuation.
    return c.isLetterOrNumber() || c.isMark() || c.category() == QChar::Punctuation_Connector;
}

// A line feed is not blank here, so trimming around a removed token can't join two lines.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// The end of the "{{word}}" token that starts at `at`, or -1.
qsizetype tokenEndAt(QStringView text, qsizetype at)
{
    const qsizetype n = text.size();
    // Both braces must fit, so a lone brace at the very end fails before the second index is read.
    if (at + 1 >= n || text[at] != QLatin1Char('{') || text[at + 1] != QLatin1Char('{'))
        return -1;
    qsizetype i = at + 2;
    const qsizetype wordStart = i;
    while (i < n && isWordCharacter(text[i]))
        ++i;
    // Refuses an empty name, as in "{{}}", and a word that two closing braces don't follow at
    // once, as in "{{a b}}".
    if (i == wordStart || i + 1 >= n || text[i] != QLatin1Char('}') || text[i + 1] != QLatin1Char('}'))
        return -1;
    return i + 2;
}

} // namespace

const QList<ContextVariable>& contextVariables()
{
    // Built on the first call and never changed afterwards, so pointers to its rows stay valid
    // while the program runs.
    static const QList<ContextVariable> table{
        {QStringLiteral("{{selectedText}}"), QStringLiteral("text.cursor"), QStringLiteral("Selected Text")},
        {QStringLiteral("{{clipboardContent}}"), QStringLiteral("doc.on.clipboard"), QStringLiteral("Clipboard")},
        {QStringLiteral("{{screenshot}}"), QStringLiteral("camera.viewfinder"), QStringLiteral("Screenshot")},
        {QStringLiteral("{{ocr}}"), QStringLiteral("eye"), QStringLiteral("OCR")},
        {QStringLiteral("{{windowContent}}"), QStringLiteral("macwindow"), QStringLiteral("Window Content")},
        {QStringLiteral("{{appContext}}"), QStringLiteral("globe"), QStringLiteral("App Context")},
        {QStringLiteral("{{currentDate}}"), QStringLiteral("calendar"), QStringLiteral("Date & Time")},
        {QStringLiteral("{{transcript}}"), QStringLiteral("mic"), QStringLiteral("Voice Transcript")},
    };
    return table;
}

const ContextVariable* findContextVariable(QStringView token)
{
    for (const ContextVariable& row : contextVariables())
        if (row.variable == token)
            return &row;
    return nullptr;
}

// Offsets count from the start of `text`. A token-shaped word missing from the table is skipped
// whole and leaves no segment.
QList<Segment> knownTokens(QStringView text)
{
    QList<Segment> out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i + 1 < n) {
        // Matches are found left to right and never overlap, as a regular
        // expression search would: a failed start moves on by one.
        const qsizetype end = tokenEndAt(text, i);
        // Moving by one matters for "{{{ocr}}": offset 0 fails on the third brace, and offset 1
        // gives the token, of length 7.
        if (end < 0) {
            ++i;
            continue;
        }
        if (const ContextVariable* row = findContextVariable(text.mid(i, end - i)))
            out.append(Segment{i, end - i, row});
        i = end;
    }
    return out;
}

QList<Segment> segments(QStringView text)
{
    QList<Segment> out;
    qsizetype last = 0;
    // `last` is the end of the previous token. A text run is added only when the gap is not empty,
    // so adjacent tokens have no empty segment between them and the lengths add up to the whole
    // text.
    for (const Segment& token : knownTokens(text)) {
        if (token.start > last)
            out.append(Segment{last, token.start - last, nullptr});
        out.append(token);
        last = token.start + token.length;
    }
    if (last < text.size())
        out.append(Segment{last, text.size() - last, nullptr});
    return out;
}

bool containsVariable(const QString& prompt, const ContextVariable& variable)
{
    return prompt.contains(variable.variable);
}

QString insertVariable(const QString& prompt, const ContextVariable& variable)
{
    QString out = prompt;
    if (!out.isEmpty() && !out.endsWith(QLatin1Char(' ')) && !out.endsWith(QLatin1Char('\n')))
        out += QLatin1Char(' ');
    return out + variable.variable;
}

QString removeVariable(const QString& prompt, const ContextVariable& variable)
{
    QString out = prompt;
    const QString& token = variable.variable;
    // From the last occurrence backwards, so earlier offsets stay valid.
    qsizetype at = out.lastIndexOf(token);
    // Each round widens the token to the blanks around it, from `left` to `right`, and replaces
    // that span at once. In "a {{ocr}} b" the token starts at 2, the span is 1 to 10, and one
    // space replaces it, giving "a b".
    while (at >= 0) {
        qsizetype left = at;
        while (left > 0 && isBlank(out[left - 1]))
            --left;
        qsizetype right = at + token.size();
        while (right < out.size() && isBlank(out[right]))
            ++right;
        // Judged after the blanks are skipped, so an indented token still counts as the first
        // thing on its line. The end of the line is tested first below, so a line holding only the
        // token loses its indentation too but keeps its line feed.
        const bool atLineStart = left == 0 || out[left - 1] == QLatin1Char('\n');
        const bool atLineEnd = right == out.size() || out[right] == QLatin1Char('\n');
        const QString before = out.mid(left, at - left);
        const QString after = out.mid(at + token.size(), right - at - token.size());
        QString replacement;
        if (atLineEnd)
            replacement.clear(); // nothing follows on the line: no trailing blanks
        else if (atLineStart)
            replacement = left == 0 ? QString() : before; // keep a line's indentation
        else if (before.size() + after.size() <= 1)
            replacement = before + after;
        else
            replacement = QStringLiteral(" ");
        out.replace(left, right - left, replacement);
        // The guard is needed because lastIndexOf() reads a start of -1 as the last character,
        // which would begin the search again from the end.
        at = left > 0 ? out.lastIndexOf(token, left - 1) : -1;
    }
    return out;
}

} // namespace PromptTemplate
