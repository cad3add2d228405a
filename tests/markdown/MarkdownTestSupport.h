#pragma once

#include "Features/Markdown/MarkdownBlock.h"

#include <QString>
#include <QStringList>

#include <ostream>

// One line per block, readable in a table of cases:
//   "P text", "H2 text", "CODE(py) a⏎b", "HR",
//   "TABLE l,r | a,b | 1,2" (alignments, header, then each row),
// behind the containers: "> " for a quote, the marker and a space for the
// first row of a list item ("[ ] "/"[x] " for task items), "_ " for later rows
// of an item. Inline text is what the rich text shows (via QTextDocument);
// a hard line break (or any line break the reader sees) shows as "⏎".
QString plainOfRichText(const QString& richText);
QString describe(const MarkdownBlock& block);
QStringList describe(const QList<MarkdownBlock>& blocks);

// Lets gtest print QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os);
void PrintTo(const QStringList& s, std::ostream* os);
