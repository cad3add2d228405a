#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

class QTextDocument;

// A small Office Open XML (DOCX) writer over Qt's rich-text import: headings,
// paragraphs (alignment, indentation), bold, italic, underlined, struck and
// monospaced runs, text colour and size, line breaks, bullet and numbered
// lists (nested), tables (with merged cells) and links. Images and anything
// else the import doesn't keep are left out.
namespace DocxWriter {

// Imports HTML with Qt's reader. Resources (images, style sheets) are never
// loaded: no local file and nothing from the network is read.
void importHtml(QTextDocument& document, const QString& html);

// The package's files, in the order they go into the archive: the content
// types first, then the relationships, the document, its styles and
// numbering, and the core properties (the page's title).
QList<std::pair<QString, QByteArray>> packageParts(const QTextDocument& document);
QList<std::pair<QString, QByteArray>> packageParts(const QString& html);

} // namespace DocxWriter
