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
// loaded: no local file and nothing from the network is read. The elements
// Qt's reader mishandles are taken out first (importableHtml).
void importHtml(QTextDocument& document, const QString& html);

// The markup without its link elements (style sheets, icons), which belong
// in a page's head: Qt's reader holds one open in a body, and everything
// after it is lost.
QString importableHtml(const QString& html);

// The characters other than white space that a reader of `html` sees: the
// text outside tags, comments, the title, scripts and style sheets, with a
// character reference counting as one (a no-break space as white space).
qsizetype visibleCharacters(QStringView html);

// The characters other than white space in the document's text.
qsizetype documentCharacters(const QTextDocument& document);

// The package's files, in the order they go into the archive: the content
// types first, then the relationships, the document, its styles and
// numbering, and the core properties (the page's title).
QList<std::pair<QString, QByteArray>> packageParts(const QTextDocument& document);
// `keptCharacters`, when given, receives documentCharacters of the import.
QList<std::pair<QString, QByteArray>> packageParts(const QString& html, qsizetype* keptCharacters = nullptr);

} // namespace DocxWriter
