/*
 * Converts an HTML page into the named parts of a DOCX package, ready to be zipped. Qt parses the
 * HTML into a QTextDocument, then Writer walks its frames, tables and paragraphs and emits
 * WordprocessingML through XmlText. That walk hands out the ids of links and lists, so documentXml
 * has to run before relationshipsXml and numberingXml, which write those ids out. The styles,
 * content types and package relationships are constant texts whose names must agree with what
 * Writer and packageParts use. Two counters measure the text in the markup and in the imported
 * document, so that a caller can tell how much was lost.
 */
#include "Features/SystemTools/DocxWriter.h"

#include <QColor>
#include <QHash>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include <cmath>
#include <memory>

namespace {

// Readers compare namespace names character by character. The constant parts further down spell
// some of them out again, and both spellings must stay the same.
const QString wNs = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString rNs = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString relsNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString hyperlinkType = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink");

constexpr int pageWidthTwips = 12240;  // 612 pt
constexpr int pageHeightTwips = 15840; // 792 pt
constexpr int marginTwips = 1080;      // 54 pt
// A point is 20 twips, so this is 12240 - 2160 = 10080 twips, or 504 points. Tables divide it
// among their columns.
constexpr int textWidthTwips = pageWidthTwips - 2 * marginTwips;

// A document that never loads a resource: images and style sheets named by
// the markup stay unread, whether local files or remote addresses.
class SealedTextDocument : public QTextDocument {
protected:
    // An invalid QVariant tells Qt that the resource isn't there. An image then remains as a
    // placeholder character only, which writeRuns and documentCharacters both leave out.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Characters XML 1.0 can't carry are dropped.
QString xmlSafe(QStringView text)
{
    // A single forbidden character would make the whole part ill-formed, and a reader would refuse
    // the file. The loop works on UTF-16 units, so the two halves of a surrogate pair pass through
    // unchanged.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            continue;
        if (u == 0xFFFE || u == 0xFFFF)
            continue;
        out += c;
    }
    return out;
}

QString listFormatName(QTextListFormat::Style style)
{
    // The names are WordprocessingML number formats. Discs, circles, squares and undefined styles
    // share the default, and numberingXml compares with "bullet" to choose between a symbol and a
    // number.
    switch (style) {
    case QTextListFormat::ListDecimal: return QStringLiteral("decimal");
    case QTextListFormat::ListLowerAlpha: return QStringLiteral("lowerLetter");
    case QTextListFormat::ListUpperAlpha: return QStringLiteral("upperLetter");
    case QTextListFormat::ListLowerRoman: return QStringLiteral("lowerRoman");
    case QTextListFormat::ListUpperRoman: return QStringLiteral("upperRoman");
    default: return QStringLiteral("bullet");
    }
}

QString bulletText(QTextListFormat::Style style)
{
    // Asked only for styles that listFormatName calls "bullet", so the default stands for the disc
    // and for undefined styles.
    switch (style) {
    case QTextListFormat::ListCircle: return QStringLiteral("◦");
    case QTextListFormat::ListSquare: return QStringLiteral("▪");
    default: return QStringLiteral("•");
    }
}

bool isMonospace(const QTextCharFormat& format)
{
    // The flag alone is not enough, since a page may merely name a font. Names are compared in
    // lower case and by part, so "Courier New", "DejaVu Sans Mono" and "Consolas" all match; an
    // empty list gives false.
    if (format.fontFixedPitch())
        return true;
    const QStringList families = format.fontFamilies().toStringList();
    for (const QString& family : families) {
        const QString lower = family.toLower();
        if (lower.contains(QLatin1String("mono")) || lower.contains(QLatin1String("courier"))
            || lower == QLatin1String("monospace") || lower.contains(QLatin1String("consol")))
            return true;
    }
    return false;
}

// XML for the parts' fixed vocabulary: names are written as given (with
// their prefixes), text and attribute values escaped, an element with nothing
// in it closed as "<x/>". QXmlStreamWriter looked up namespaces and encoded
// and copied every small piece on each call, which cost more than all the
// rest of the writing.
class XmlText {
public:
    XmlText()
    {
        m_text.reserve(1 << 16);
        // The declared encoding has to agree with bytes(), which converts the text to UTF-8.
        m_text += QLatin1String(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)");
    }

    // Leaves the tag unfinished, as in "<w:p", so that attributes can follow. The name is kept as
    // a bare pointer until the matching end(), so it must outlive the element; the string literals
    // used here do.
    void start(const char* name)
    {
        openTag(name);
        m_open.append(name);
    }
    // For an element without content: attributes may follow, but no end() belongs to it. The next
    // call that writes something else closes it with "/>".
    void empty(const char* name)
    {
        openTag(name);
        m_emptyTag = true;
    }
    // Valid only straight after start(), empty() or another attribute; nothing checks this. The
    // name is copied at once, so unlike in start() it may point into a temporary.
    void attribute(const char* name, QStringView value)
    {
        m_text += u' ';
        m_text += QLatin1StringView(name);
        m_text += QLatin1String("=\"");
        escape(value, true);
        m_text += u'"';
    }
    void characters(QStringView text)
    {
        // The pending tag is finished even when the text is empty, so such an element comes out as
        // "<x></x>" and not as "<x/>". Forbidden characters are not dropped here: callers pass the
        // text through xmlSafe where that is needed.
        closeTag();
        escape(text, false);
    }
    void end()
    {
        const char* name = m_open.takeLast();
        // A pending tag is either the element's own, which becomes "<w:rPr/>", or that of an empty
        // child. In the second case closeTag finishes the child first, giving
        // "<w:rPr><w:b/></w:rPr>". Without the m_emptyTag test the parent's end tag would be lost.
        if (m_inTag && !m_emptyTag) {
            m_text += QLatin1String("/>");
            m_inTag = false;
            return;
        }
        closeTag();
        m_text += QLatin1String("</");
        m_text += QLatin1StringView(name);
        m_text += u'>';
    }
    // The last call on an object: it adds to the text, so calling it twice would not give the same
    // bytes. Every started element must have been ended before.
    QByteArray bytes()
    {
        closeTag();
        m_text += u'\n';
        return m_text.toUtf8();
    }

private:
    void openTag(const char* name)
    {
        // Finishing the previous tag here is what gives a parent its ">" when its first child
        // begins.
        closeTag();
        m_text += u'<';
        m_text += QLatin1StringView(name);
        m_inTag = true;
    }
    void closeTag()
    {
        if (!m_inTag)
            return;
        m_text += m_emptyTag ? QLatin1String("/>") : QLatin1String(">");
        m_inTag = false;
        m_emptyTag = false;
    }
    void escape(QStringView text, bool inAttribute)
    {
        // Marks the start of the stretch not yet copied, so ordinary text is appended in whole
        // pieces. For "a<b" the loop appends "a" and "&lt;" and moves this to 2; the line after
        // the loop adds "b".
        qsizetype plain = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            QLatin1StringView entity;
            switch (text[i].unicode()) {
            case u'&': entity = QLatin1StringView("&amp;"); break;
            case u'<': entity = QLatin1StringView("&lt;"); break;
            case u'>': entity = QLatin1StringView("&gt;"); break;
            case u'"': entity = inAttribute ? QLatin1StringView("&quot;") : QLatin1StringView(); break;
            // White space in a value, and a carriage return anywhere, only
            // survives a reader's normalising as a character reference.
            case u'\t': entity = inAttribute ? QLatin1StringView("&#9;") : QLatin1StringView(); break;
            case u'\n': entity = inAttribute ? QLatin1StringView("&#10;") : QLatin1StringView(); break;
            case u'\r': entity = QLatin1StringView("&#13;"); break;
            default: break;
            }
            // A null entity means that the character needs no replacement and stays in the current
            // stretch.
            if (entity.isNull())
                continue;
            m_text += text.mid(plain, i - plain);
            m_text += entity;
            plain = i + 1;
        }
        m_text += text.mid(plain);
    }

    QString m_text;
    QList<const char*> m_open; // names of the elements still open
    // True while a tag has been written without its closing bracket. m_emptyTag is only set during
    // that time, and closeTag clears both together.
    bool m_inTag = false;
    bool m_emptyTag = false;
};

// Serves one document once: its XML text, links and lists pile up over the walk. It keeps a
// reference, so the document must outlive it.
class Writer {
public:
    explicit Writer(const QTextDocument& document)
        : m_document(document)
    {
    }

    QByteArray documentXml();
    QByteArray relationshipsXml() const;
    QByteArray numberingXml() const;

private:
    // The style is copied during the walk, so numberingXml can do without the QTextList itself.
    struct ListInfo {
        int id = 0;
        QTextListFormat::Style style = QTextListFormat::ListDisc;
    };

    void writeFrame(QTextFrame* frame);
    void writeFrameContent(QTextFrame::iterator it);
    void writeTable(QTextTable* table);
    void writeParagraph(const QTextBlock& block);
    void writeRunProperties(const QTextCharFormat& format, bool inHyperlink);
    void writeRuns(const QTextFragment& fragment, bool inHyperlink);
    int hyperlinkId(const QString& target);
    int listId(QTextList* list);

    const QTextDocument& m_document;
    XmlText m_xml;
    bool m_lastWasParagraph = false; // a table cell must end with a paragraph
    QList<QString> m_hyperlinks;          // rId = index + 3
    QHash<QTextList*, ListInfo> m_lists;  // numId per list
    // Holds the lists in the order of first use, with ids 1, 2, 3 and so on. Iterating over the
    // hash instead would give no fixed order.
    QList<ListInfo> m_listOrder;
};

QByteArray Writer::documentXml()
{
    m_xml.start("w:document");
    m_xml.attribute("xmlns:w", wNs);
    m_xml.attribute("xmlns:r", rNs);
    m_xml.start("w:body");
    writeFrameContent(m_document.rootFrame()->begin());

    // The page set-up must be the last child of the body, so it follows the content. Attributes
    // belong to the tag opened just before them, here the page size and then the margins.
    m_xml.start("w:sectPr");
    m_xml.empty("w:pgSz");
    m_xml.attribute("w:w", QString::number(pageWidthTwips));
    m_xml.attribute("w:h", QString::number(pageHeightTwips));
    m_xml.empty("w:pgMar");
    // The joined name is a temporary that lives until the end of the statement, which is enough
    // because attribute() copies it.
    for (const char* side : {"top", "right", "bottom", "left"})
        m_xml.attribute((QByteArray("w:") + side).constData(), QString::number(marginTwips));
    m_xml.attribute("w:header", QStringLiteral("720"));
    m_xml.attribute("w:footer", QStringLiteral("720"));
    m_xml.attribute("w:gutter", QStringLiteral("0"));
    m_xml.end(); // sectPr

    m_xml.end(); // body
    m_xml.end(); // document
    return m_xml.bytes();
}

void Writer::writeFrameContent(QTextFrame::iterator it)
{
    // Each position holds either a child frame or a block, in reading order. Taking an iterator
    // lets the root frame, a nested frame and a table cell share this loop; nested tables come
    // back here through writeFrame and writeTable.
    for (; !it.atEnd(); ++it) {
        if (QTextFrame* child = it.currentFrame())
            writeFrame(child);
        else if (it.currentBlock().isValid())
            writeParagraph(it.currentBlock());
    }
}

void Writer::writeFrame(QTextFrame* frame)
{
    // A table is a kind of frame in Qt, so it has to be told apart by a cast. Other frames get no
    // element of their own: their content joins the surrounding flow.
    if (auto* table = qobject_cast<QTextTable*>(frame))
        writeTable(table);
    else
        writeFrameContent(frame->begin());
}

void Writer::writeTable(QTextTable* table)
{
    const int rows = table->rows();
    const int columns = table->columns();
    // Returns before anything is written, and also keeps the division by the column count below
    // from dividing by zero.
    if (rows == 0 || columns == 0)
        return;
    m_xml.start("w:tbl");
    m_xml.start("w:tblPr");
    m_xml.empty("w:tblStyle");
    m_xml.attribute("w:val", QStringLiteral("KelmTable"));
    m_xml.empty("w:tblW");
    // With the type "pct" the width is in fiftieths of a percent, so 5000 means 100 %.
    m_xml.attribute("w:w", QStringLiteral("5000"));
    m_xml.attribute("w:type", QStringLiteral("pct"));
    m_xml.end(); // tblPr

    // Columns are all equally wide and the remainder is dropped: 3 columns get 3360 twips each,
    // while 11 get 916 and leave 4 over.
    const int columnWidth = textWidthTwips / columns;
    m_xml.start("w:tblGrid");
    for (int c = 0; c < columns; ++c) {
        m_xml.empty("w:gridCol");
        m_xml.attribute("w:w", QString::number(columnWidth));
    }
    m_xml.end(); // tblGrid

    const int headerRows = table->format().headerRowCount();
    for (int r = 0; r < rows; ++r) {
        m_xml.start("w:tr");
        if (r < headerRows) {
            m_xml.start("w:trPr");
            m_xml.empty("w:tblHeader");
            m_xml.end();
        }
        // The step is the cell's span, added at the end of the body. Taking at least 1 guarantees
        // that the loop moves on.
        for (int c = 0; c < columns;) {
            // cellAt answers with the covering cell for any grid position, so a cell that spans
            // rows turns up again in each of them. Its own row then lies above r.
            const QTextTableCell cell = table->cellAt(r, c);
            const int span = std::max(1, cell.columnSpan());
            const bool continued = cell.row() < r; // covered by a cell from a row above
            m_xml.start("w:tc");
            m_xml.start("w:tcPr");
            m_xml.empty("w:tcW");
            m_xml.attribute("w:w", QString::number(columnWidth * span));
            m_xml.attribute("w:type", QStringLiteral("dxa"));
            if (span > 1) {
                m_xml.empty("w:gridSpan");
                m_xml.attribute("w:val", QString::number(span));
            }
            // A cell over two rows gets "restart" in the first and a bare vMerge in the second,
            // which means "continue". Both rows need a w:tc, or the columns after it would shift.
            if (cell.rowSpan() > 1 || continued) {
                m_xml.empty("w:vMerge");
                if (!continued)
                    m_xml.attribute("w:val", QStringLiteral("restart"));
            }
            m_xml.end(); // tcPr
            // Reset for each cell, or a paragraph in the cell before would count for this one.
            m_lastWasParagraph = false;
            if (!continued)
                writeFrameContent(cell.begin());
            // Applies to continued cells, which have no content, and to cells that end in a nested
            // table. Word reports a file as damaged when a cell does not end with a paragraph.
            if (!m_lastWasParagraph)
                m_xml.empty("w:p");
            m_xml.end(); // tc
            c += span;
        }
        m_xml.end(); // tr
    }
    m_xml.end(); // tbl
    // The cells have just set this to true. If this table is the last thing in an outer cell, that
    // cell must still add its closing paragraph.
    m_lastWasParagraph = false;
}

int Writer::listId(QTextList* list)
{
    // Paragraphs of the same list must share one id, or each item would start again at 1. The
    // pointer can serve as a key because the document owns its lists and outlives the writer.
    auto it = m_lists.find(list);
    if (it != m_lists.end())
        return it->id;
    ListInfo info;
    // Ids start at 1 because a numId of 0 means "no numbering" in WordprocessingML.
    info.id = int(m_listOrder.size()) + 1;
    info.style = list->format().style();
    m_lists.insert(list, info);
    m_listOrder.append(info);
    return info.id;
}

int Writer::hyperlinkId(const QString& target)
{
    // Links with the same target share one relationship.
    qsizetype index = m_hyperlinks.indexOf(target);
    if (index < 0) {
        m_hyperlinks.append(target);
        index = m_hyperlinks.size() - 1;
    }
    // The styles and numbering parts hold rId1 and rId2, so the first link is rId3.
    // relationshipsXml adds the same 3, and the two must change together.
    return int(index) + 3;
}

void Writer::writeParagraph(const QTextBlock& block)
{
    const QTextBlockFormat format = block.blockFormat();
    m_xml.start("w:p");
    // The format prescribes the order of these children: style, numbering, border, indent,
    // alignment. Anything new has to go into its proper place.
    m_xml.start("w:pPr");
    const int heading = format.headingLevel();
    QTextList* list = block.textList();
    // The level is 0 for ordinary text. A heading inside a list item takes the heading style but
    // still gets its numbering below.
    if (heading >= 1 && heading <= 6) {
        m_xml.empty("w:pStyle");
        m_xml.attribute("w:val", QStringLiteral("Heading%1").arg(heading));
    } else if (list) {
        m_xml.empty("w:pStyle");
        m_xml.attribute("w:val", QStringLiteral("ListParagraph"));
    } else if (format.nonBreakableLines()) {
        m_xml.empty("w:pStyle");
        m_xml.attribute("w:val", QStringLiteral("PreformattedText"));
    }
    if (list) {
        // Qt gives an outermost list the indent 1, while Word counts levels from 0. numberingXml
        // defines levels 0 to 8, so a list nested 12 deep is written at level 8 instead of 11.
        const int level = std::clamp(list->format().indent() - 1, 0, 8);
        m_xml.start("w:numPr");
        m_xml.empty("w:ilvl");
        m_xml.attribute("w:val", QString::number(level));
        m_xml.empty("w:numId");
        m_xml.attribute("w:val", QString::number(listId(list)));
        m_xml.end(); // numPr
    }
    // Qt marks the block of an <hr> with this property. It is drawn as the lower border of an
    // otherwise ordinary paragraph.
    if (format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
        m_xml.start("w:pBdr");
        m_xml.empty("w:bottom");
        m_xml.attribute("w:val", QStringLiteral("single"));
        m_xml.attribute("w:sz", QStringLiteral("6"));
        m_xml.attribute("w:space", QStringLiteral("1"));
        m_xml.attribute("w:color", QStringLiteral("auto"));
        m_xml.end();
    }
    const double indentPixels = format.leftMargin() + format.indent() * m_document.indentWidth();
    // At 96 pixels to the inch a pixel is 1440 / 96 = 15 twips, so 40 pixels become 600. List
    // items are left out because their indent comes from the numbering level.
    if (!list && indentPixels > 0) {
        m_xml.empty("w:ind");
        m_xml.attribute("w:left", QString::number(qRound(indentPixels * 15)));
    }
    // Left and unset alignment write nothing and fall to the default.
    switch (format.alignment() & Qt::AlignHorizontal_Mask) {
    case Qt::AlignHCenter:
        m_xml.empty("w:jc");
        m_xml.attribute("w:val", QStringLiteral("center"));
        break;
    case Qt::AlignRight:
        m_xml.empty("w:jc");
        m_xml.attribute("w:val", QStringLiteral("right"));
        break;
    case Qt::AlignJustify:
        m_xml.empty("w:jc");
        m_xml.attribute("w:val", QStringLiteral("both"));
        break;
    default: break;
    }
    m_xml.end(); // pPr

    // The target of the w:hyperlink that is open at the moment, empty when there is none. Qt
    // starts a new fragment wherever the format changes, so a link with one bold word arrives in
    // pieces; equal targets keep them in a single element.
    QString openLink;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const QTextCharFormat charFormat = fragment.charFormat();
        QString href = charFormat.isAnchor() ? charFormat.anchorHref() : QString();
        if (href.startsWith(u'#'))
            href.clear(); // a place in the page, which the document doesn't have
        // The old link is ended before the new one is started, so two adjoining links stand side
        // by side and do not nest.
        if (href != openLink) {
            if (!openLink.isEmpty())
                m_xml.end(); // hyperlink
            openLink = href;
            if (!href.isEmpty()) {
                m_xml.start("w:hyperlink");
                m_xml.attribute("r:id", QStringLiteral("rId%1").arg(hyperlinkId(href)));
            }
        }
        writeRuns(fragment, !openLink.isEmpty());
    }
    // A link that reaches the end of the paragraph is still open here. Without this the end()
    // below would close the link instead of the paragraph.
    if (!openLink.isEmpty())
        m_xml.end();
    m_xml.end(); // p
    m_lastWasParagraph = true;
}

void Writer::writeRunProperties(const QTextCharFormat& format, bool inHyperlink)
{
    // These children have a prescribed order too, from the style and fonts down to the vertical
    // alignment. A run without any special format gets an empty "<w:rPr/>".
    m_xml.start("w:rPr");
    if (inHyperlink) {
        m_xml.empty("w:rStyle");
        m_xml.attribute("w:val", QStringLiteral("Hyperlink"));
    }
    if (isMonospace(format)) {
        m_xml.empty("w:rFonts");
        for (const char* slot : {"ascii", "hAnsi", "cs"})
            m_xml.attribute((QByteArray("w:") + slot).constData(), QStringLiteral("Liberation Mono"));
    }
    // Medium is weight 500, so bold begins above it, for instance at 600; there are no steps in
    // between.
    if (format.fontWeight() > QFont::Medium)
        m_xml.empty("w:b");
    if (format.fontItalic())
        m_xml.empty("w:i");
    if (format.fontStrikeOut())
        m_xml.empty("w:strike");
    // Colour and underline set on the run would override the Hyperlink style, so linked text
    // leaves both to that style.
    if (!inHyperlink && format.foreground().style() != Qt::NoBrush) {
        const QColor color = format.foreground().color();
        if (color.isValid()) {
            m_xml.empty("w:color");
            // QColor names a colour "#d1d5db"; the format wants "D1D5DB", without the hash.
            m_xml.attribute("w:val", color.name().mid(1).toUpper());
        }
    }
    const double points = format.fontPointSize();
    // The size is 0 when the fragment sets none in points, and then the paragraph style decides.
    // The unit is half a point, so 10.5 points are written as 21.
    if (points > 0) {
        m_xml.empty("w:sz");
        m_xml.attribute("w:val", QString::number(qRound(points * 2)));
    }
    if (!inHyperlink && format.fontUnderline()) {
        m_xml.empty("w:u");
        m_xml.attribute("w:val", QStringLiteral("single"));
    }
    switch (format.verticalAlignment()) {
    case QTextCharFormat::AlignSuperScript:
        m_xml.empty("w:vertAlign");
        m_xml.attribute("w:val", QStringLiteral("superscript"));
        break;
    case QTextCharFormat::AlignSubScript:
        m_xml.empty("w:vertAlign");
        m_xml.attribute("w:val", QStringLiteral("subscript"));
        break;
    default: break;
    }
    m_xml.end(); // rPr
}

void Writer::writeRuns(const QTextFragment& fragment, bool inHyperlink)
{
    const QString text = fragment.text();
    m_xml.start("w:r");
    writeRunProperties(fragment.charFormat(), inHyperlink);
    qsizetype start = 0;
    const auto flush = [&](qsizetype end) {
        // Skips empty pieces, so two breaks in a row leave no empty text element between them.
        if (end <= start)
            return;
        m_xml.start("w:t");
        // Without this a reader may drop spaces at the edges of the piece, and "one " followed by
        // a bold "two" would run together.
        m_xml.attribute("xml:space", QStringLiteral("preserve"));
        m_xml.characters(xmlSafe(QStringView(text).mid(start, end - start)));
        m_xml.end();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Qt stores a <br> as a line separator inside the block, so it ends a line here but not
        // the paragraph.
        if (c == QChar::LineSeparator || c == u'\n' || c == u'\r') {
            flush(i);
            m_xml.empty("w:br");
            start = i + 1;
        } else if (c == u'\t') {
            flush(i);
            m_xml.empty("w:tab");
            start = i + 1;
        } else if (c == QChar::ObjectReplacementCharacter) { // an image: left out
            flush(i);
            start = i + 1;
        }
    }
    flush(text.size());
    m_xml.end(); // r
}

QByteArray Writer::relationshipsXml() const
{
    XmlText xml;
    xml.start("Relationships");
    xml.attribute("xmlns", relsNs);
    const auto relationship = [&](const QString& id, const QString& type, const QString& target, bool external) {
        xml.empty("Relationship");
        xml.attribute("Id", id);
        xml.attribute("Type", type);
        xml.attribute("Target", target);
        // Marks an address outside the package. Without it a reader would look for a part of that
        // name inside the file.
        if (external)
            xml.attribute("TargetMode", QStringLiteral("External"));
    };
    // Targets are relative to the folder of the document part, so "styles.xml" means
    // "word/styles.xml" in packageParts.
    relationship(QStringLiteral("rId1"),
                 QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"),
                 QStringLiteral("styles.xml"), false);
    relationship(QStringLiteral("rId2"),
                 QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering"),
                 QStringLiteral("numbering.xml"), false);
    for (qsizetype i = 0; i < m_hyperlinks.size(); ++i)
        relationship(QStringLiteral("rId%1").arg(i + 3), hyperlinkType, xmlSafe(m_hyperlinks[i]), true);
    xml.end();
    return xml.bytes();
}

QByteArray Writer::numberingXml() const
{
    XmlText xml;
    xml.start("w:numbering");
    xml.attribute("xmlns:w", wNs);
    // One abstract numbering per list, so each list counts from 1.
    for (const ListInfo& list : m_listOrder) {
        xml.start("w:abstractNum");
        xml.attribute("w:abstractNumId", QString::number(list.id));
        xml.empty("w:multiLevelType");
        xml.attribute("w:val", QStringLiteral("hybridMultilevel"));
        // All nine levels get the same format, because a nested list is a QTextList with its own
        // id and its paragraphs pick the one level that fits their depth.
        const QString format = listFormatName(list.style);
        for (int level = 0; level < 9; ++level) {
            xml.start("w:lvl");
            xml.attribute("w:ilvl", QString::number(level));
            xml.empty("w:start");
            xml.attribute("w:val", QStringLiteral("1"));
            xml.empty("w:numFmt");
            xml.attribute("w:val", format);
            xml.empty("w:lvlText");
            // arg replaces only the "%1" inside "%%1.", so level 0 gives "%1." and level 2 gives
            // "%3.". Word reads what remains as the place for that level's counter.
            xml.attribute("w:val",
                               format == QLatin1String("bullet") ? bulletText(list.style)
                                                                 : QStringLiteral("%%1.").arg(level + 1));
            xml.empty("w:lvlJc");
            xml.attribute("w:val", QStringLiteral("left"));
            xml.start("w:pPr");
            xml.empty("w:ind");
            // Each level moves 720 twips, or 36 points, further in: level 2 stands at 2160. The
            // hanging 360 sets the marker 18 points to the left of the text.
            xml.attribute("w:left", QString::number(720 * (level + 1)));
            xml.attribute("w:hanging", QStringLiteral("360"));
            xml.end(); // pPr
            xml.end(); // lvl
        }
        xml.end(); // abstractNum
    }
    // A second loop, because every w:abstractNum must come before the first w:num. Paragraphs
    // refer to the w:num, which points to the definition with the same number.
    for (const ListInfo& list : m_listOrder) {
        xml.start("w:num");
        xml.attribute("w:numId", QString::number(list.id));
        xml.empty("w:abstractNumId");
        xml.attribute("w:val", QString::number(list.id));
        xml.end();
    }
    xml.end();
    return xml.bytes();
}

// The style ids must match the names written by Writer, such as "Heading1" or "KelmTable". Sizes
// are in half points and line spacing in 240ths of a line: 24 and 360 give 12 points at 1.5 lines,
// the same as the body text in the HTML template.
const char stylesXml[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:docDefaults>
<w:rPrDefault><w:rPr><w:rFonts w:ascii="Liberation Sans" w:hAnsi="Liberation Sans" w:eastAsia="Liberation Sans" w:cs="Liberation Sans"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>
<w:pPrDefault><w:pPr><w:spacing w:after="240" w:line="360" w:lineRule="auto"/></w:pPr></w:pPrDefault>
</w:docDefaults>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:after="360" w:line="288" w:lineRule="auto"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="48"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:after="240" w:line="288" w:lineRule="auto"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="36"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="heading 3"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:after="240" w:line="288" w:lineRule="auto"/><w:outlineLvl w:val="2"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="28"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading4"><w:name w:val="heading 4"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="3"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="24"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading5"><w:name w:val="heading 5"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="4"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="22"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading6"><w:name w:val="heading 6"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="5"/></w:pPr><w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="20"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/><w:basedOn w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="60"/><w:contextualSpacing/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="PreformattedText"><w:name w:val="Preformatted Text"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:rPr><w:rFonts w:ascii="Liberation Mono" w:hAnsi="Liberation Mono" w:cs="Liberation Mono"/><w:sz w:val="20"/></w:rPr></w:style>
<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr></w:style>
<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
<w:style w:type="table" w:styleId="KelmTable"><w:name w:val="Kelm Table"/><w:basedOn w:val="TableNormal"/><w:pPr><w:spacing w:after="0"/></w:pPr><w:tblPr><w:tblBorders><w:insideH w:val="single" w:sz="4" w:space="0" w:color="D1D5DB"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="D1D5DB"/></w:tblBorders><w:tblCellMar><w:top w:w="160" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="160" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
</w:styles>
)";

// Every part in the package needs a type here. The relationship parts get theirs by extension, the
// others by name, so a new or renamed part means a change here as well.
const char contentTypesXml[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>
)";

// A reader starts from this part to find the main document, so the targets must be the names used
// in packageParts.
const char packageRelsXml[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/></Relationships>
)";

QByteArray corePropertiesXml(const QString& title)
{
    const QString cp = QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
    const QString dc = QStringLiteral("http://purl.org/dc/elements/1.1/");
    XmlText xml;
    xml.start("cp:coreProperties");
    xml.attribute("xmlns:cp", cp);
    xml.attribute("xmlns:dc", dc);
    xml.start("dc:title");
    // The title arrives as plain text with its entities already resolved by the HTML import, so it
    // is escaped afresh here.
    xml.characters(xmlSafe(title));
    xml.end();
    xml.start("dc:creator");
    xml.characters(u"Kelm");
    xml.end();
    xml.end();
    return xml.bytes();
}

} // namespace

namespace DocxWriter {

void importHtml(QTextDocument& document, const QString& html)
{
    // Every import goes through importableHtml, so the document never sees a link tag.
    document.setHtml(importableHtml(html));
}

QString importableHtml(const QString& html)
{
    // The lookahead wants a space, "/" or ">" after the name, so a tag like "<linked>" is left
    // alone. Only the tags go: text between a start and an end tag stays. Being static, the
    // pattern is compiled once.
    static const QRegularExpression link(QStringLiteral(R"(<link(?=[\s/>])[^>]*>|</link\s*>)"),
                                         QRegularExpression::CaseInsensitiveOption);
    if (!html.contains(link))
        return html;
    QString cleaned = html;
    cleaned.remove(link);
    return cleaned;
}

qsizetype visibleCharacters(QStringView html)
{
    // Elements whose content no reader shows as text.
    static const QLatin1StringView hidden[] = {QLatin1StringView("title"), QLatin1StringView("style"),
                                               QLatin1StringView("script")};
    // mid() stops at the end of the text, so near the end the slice is merely shorter and compares
    // as different; no separate bounds check is needed.
    const auto startsWithAt = [&](qsizetype at, QLatin1StringView word) {
        return html.mid(at, word.size()).compare(word, Qt::CaseInsensitive) == 0;
    };
    qsizetype count = 0;
    qsizetype i = 0;
    const qsizetype n = html.size();
    while (i < n) {
        const QChar c = html[i];
        if (c == u'<' && i + 1 < n) {
            const QChar next = html[i + 1];
            // Comments come before the general tag case, because they may contain ">": in "<!-- a
            // > b -->" the tag rule would stop too early. An unclosed comment hides the rest of
            // the page.
            if (startsWithAt(i, QLatin1StringView("<!--"))) {
                const qsizetype end = html.indexOf(QLatin1StringView("-->"), i + 4);
                i = end < 0 ? n : end + 3;
                continue;
            }
            // A "<" followed by anything else, as in "a < b", is text and is counted as a
            // character below.
            if (next.isLetter() || next == u'/' || next == u'!' || next == u'?') {
                qsizetype end = html.indexOf(u'>', i + 1);
                end = end < 0 ? n : end + 1;
                for (const QLatin1StringView name : hidden) {
                    const qsizetype after = i + 1 + name.size();
                    // The name must be followed by ">" or white space, so "<titlebar>" is not
                    // taken for a title.
                    if (startsWithAt(i + 1, name) && after < n && (html[after] == u'>' || html[after].isSpace())) {
                        const QString close = QStringLiteral("</") + name;
                        // The search starts behind the opening tag. If the element is never
                        // closed, everything after it counts as hidden.
                        const qsizetype closing = html.indexOf(close, end, Qt::CaseInsensitive);
                        if (closing >= 0) {
                            const qsizetype closeEnd = html.indexOf(u'>', closing);
                            end = closeEnd < 0 ? n : closeEnd + 1;
                        } else {
                            end = n;
                        }
                        break;
                    }
                }
                i = end;
                continue;
            }
        }
        if (c == u'&') {
            // A character reference: "&amp;", "&#38;", "&#x26;".
            qsizetype j = i + 1;
            // The limit keeps a stray "&" from being followed far into the text. Without a ";" at
            // the end it is an ordinary character, so "AT&T" counts 4 while "&amp;" counts 1.
            while (j < n && j - i <= 32 && (html[j].isLetterOrNumber() || html[j] == u'#'))
                ++j;
            if (j < n && j > i + 1 && html[j] == u';') {
                const QStringView name = html.mid(i + 1, j - i - 1);
                // Non-breaking spaces count for nothing here because isSpace() is true for them in
                // documentCharacters; otherwise the two totals would drift apart.
                const bool space = name == u"nbsp" || name == u"#160" || name.compare(u"#xa0", Qt::CaseInsensitive) == 0;
                if (!space)
                    ++count;
                i = j + 1;
                continue;
            }
        }
        // A character outside the basic plane, such as an emoji, is a surrogate pair; skipping the
        // second half counts it once. documentCharacters uses the same rule.
        if (!c.isSpace() && !c.isLowSurrogate())
            ++count;
        ++i;
    }
    return count;
}

qsizetype documentCharacters(const QTextDocument& document)
{
    qsizetype count = 0;
    // Walking the blocks also reaches those inside tables and frames. List markers are not part of
    // a block's text, so they are not counted, just as the markup count doesn't see them.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        for (const QChar c : text) {
            // Qt writes an object (an image) as U+FFFC: no text of its own.
            if (!c.isSpace() && !c.isLowSurrogate() && c != QChar::ObjectReplacementCharacter)
                ++count;
        }
    }
    return count;
}

QList<std::pair<QString, QByteArray>> packageParts(const QTextDocument& document)
{
    // A fresh writer for each call, since ids and text from an earlier walk would carry over.
    Writer writer(document);
    const QByteArray body = writer.documentXml(); // collects links and lists first
    return {
        {QStringLiteral("[Content_Types].xml"), QByteArray(contentTypesXml)},
        {QStringLiteral("_rels/.rels"), QByteArray(packageRelsXml)},
        {QStringLiteral("word/document.xml"), body},
        {QStringLiteral("word/_rels/document.xml.rels"), writer.relationshipsXml()},
        {QStringLiteral("word/styles.xml"), QByteArray(stylesXml)},
        {QStringLiteral("word/numbering.xml"), writer.numberingXml()},
        {QStringLiteral("docProps/core.xml"), corePropertiesXml(document.metaInformation(QTextDocument::DocumentTitle))},
    };
}

QList<std::pair<QString, QByteArray>> packageParts(const QString& html, qsizetype* keptCharacters)
{
    SealedTextDocument document;
    importHtml(document, html);
    // Counts the very document that the parts are written from, so the number tells what the
    // import kept. The pointer may be null when the caller doesn't need it.
    if (keptCharacters)
        *keptCharacters = documentCharacters(document);
    return packageParts(document);
}

} // namespace DocxWriter
