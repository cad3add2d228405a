#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// The context variables a prompt template may name, and the edits the prompt
// editor makes on the stored form (plain text with "{{name}}" tokens).
namespace PromptTemplate {

struct ContextVariable {
    QString variable; // the whole token, braces included
    QString icon;     // symbol name
    QString label;
};

// The eight variables in chip order; lookups search from the top.
const QList<ContextVariable>& contextVariables();
// The row whose token is exactly `token` (case-sensitive), or null.
const ContextVariable* findContextVariable(QStringView token);

// One piece of a template: plain text, or a known token (variable set).
struct Segment {
    qsizetype start = 0;  // UTF-16 offset in the template
    qsizetype length = 0; // UTF-16 units
    const ContextVariable* variable = nullptr;
};

// The template cut into text runs and known tokens, left to right. A
// double-braced word that names no known variable stays in a text run, and
// so does a token with anything but word characters inside its braces.
QList<Segment> segments(QStringView text);

// The known tokens of `text`, as segments, left to right.
QList<Segment> knownTokens(QStringView text);

// A chip is on while the prompt holds its token anywhere.
bool containsVariable(const QString& prompt, const ContextVariable& variable);

// Appends the token, after one space unless the prompt is empty or ends in
// a space or a line feed.
QString insertVariable(const QString& prompt, const ContextVariable& variable);

// Removes every occurrence of the token. Only where a token was are spaces
// tidied: the spaces on both sides become one space between words, and
// disappear at the start or end of the text or a line (indentation before a
// token at a line's start is kept). The rest of the prompt is left as it is.
QString removeVariable(const QString& prompt, const ContextVariable& variable);

} // namespace PromptTemplate
