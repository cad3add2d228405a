#include "Features/SystemTools/DocxWriter.h"

#include <QColor>
#include <QHash>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QXmlStreamWriter>

#include <cmath>
#include <memory>

namespace {

const QString wNs = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString rNs = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString relsNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString hyperlinkType = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink");

constexpr int pageWidthTwips = 12240;  // 612 pt
constexpr int pageHeightTwips = 15840; // 792 pt
constexpr int marginTwips = 1080;      // 54 pt
constexpr int textWidthTwips = pageWidthTwips - 2 * marginTwips;

// A document that never loads a resource: images and style sheets named by
// the markup stay unread, whether local files or remote addresses.
class SealedTextDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Characters XML 1.0 can't carry are dropped.
QString xmlSafe(QStringView text)
{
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
    switch (style) {
    case QTextListFormat::ListCircle: return QStringLiteral("◦");
    case QTextListFormat::ListSquare: return QStringLiteral("▪");
    default: return QStringLiteral("•");
    }
}

bool isMonospace(const QTextCharFormat& format)
{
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

class Writer {
public:
    explicit Writer(const QTextDocument& document)
        : m_document(document)
        , m_xml(&m_body)
    {
    }

    QByteArray documentXml();
    QByteArray relationshipsXml() const;
    QByteArray numberingXml() const;

private:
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
    QByteArray m_body;
    QXmlStreamWriter m_xml;
    bool m_lastWasParagraph = false; // a table cell must end with a paragraph
    QList<QString> m_hyperlinks;          // rId = index + 3
    QHash<QTextList*, ListInfo> m_lists;  // numId per list
    QList<ListInfo> m_listOrder;
};

QByteArray Writer::documentXml()
{
    m_xml.writeStartDocument(QStringLiteral("1.0"), true);
    m_xml.writeNamespace(wNs, QStringLiteral("w"));
    m_xml.writeNamespace(rNs, QStringLiteral("r"));
    m_xml.writeStartElement(wNs, QStringLiteral("document"));
    m_xml.writeStartElement(wNs, QStringLiteral("body"));
    writeFrameContent(m_document.rootFrame()->begin());

    m_xml.writeStartElement(wNs, QStringLiteral("sectPr"));
    m_xml.writeEmptyElement(wNs, QStringLiteral("pgSz"));
    m_xml.writeAttribute(wNs, QStringLiteral("w"), QString::number(pageWidthTwips));
    m_xml.writeAttribute(wNs, QStringLiteral("h"), QString::number(pageHeightTwips));
    m_xml.writeEmptyElement(wNs, QStringLiteral("pgMar"));
    for (const char* side : {"top", "right", "bottom", "left"})
        m_xml.writeAttribute(wNs, QString::fromLatin1(side), QString::number(marginTwips));
    m_xml.writeAttribute(wNs, QStringLiteral("header"), QStringLiteral("720"));
    m_xml.writeAttribute(wNs, QStringLiteral("footer"), QStringLiteral("720"));
    m_xml.writeAttribute(wNs, QStringLiteral("gutter"), QStringLiteral("0"));
    m_xml.writeEndElement(); // sectPr

    m_xml.writeEndElement(); // body
    m_xml.writeEndElement(); // document
    m_xml.writeEndDocument();
    return m_body;
}

void Writer::writeFrameContent(QTextFrame::iterator it)
{
    for (; !it.atEnd(); ++it) {
        if (QTextFrame* child = it.currentFrame())
            writeFrame(child);
        else if (it.currentBlock().isValid())
            writeParagraph(it.currentBlock());
    }
}

void Writer::writeFrame(QTextFrame* frame)
{
    if (auto* table = qobject_cast<QTextTable*>(frame))
        writeTable(table);
    else
        writeFrameContent(frame->begin());
}

void Writer::writeTable(QTextTable* table)
{
    const int rows = table->rows();
    const int columns = table->columns();
    if (rows == 0 || columns == 0)
        return;
    m_xml.writeStartElement(wNs, QStringLiteral("tbl"));
    m_xml.writeStartElement(wNs, QStringLiteral("tblPr"));
    m_xml.writeEmptyElement(wNs, QStringLiteral("tblStyle"));
    m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("KelmTable"));
    m_xml.writeEmptyElement(wNs, QStringLiteral("tblW"));
    m_xml.writeAttribute(wNs, QStringLiteral("w"), QStringLiteral("5000"));
    m_xml.writeAttribute(wNs, QStringLiteral("type"), QStringLiteral("pct"));
    m_xml.writeEndElement(); // tblPr

    const int columnWidth = textWidthTwips / columns;
    m_xml.writeStartElement(wNs, QStringLiteral("tblGrid"));
    for (int c = 0; c < columns; ++c) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("gridCol"));
        m_xml.writeAttribute(wNs, QStringLiteral("w"), QString::number(columnWidth));
    }
    m_xml.writeEndElement(); // tblGrid

    const int headerRows = table->format().headerRowCount();
    for (int r = 0; r < rows; ++r) {
        m_xml.writeStartElement(wNs, QStringLiteral("tr"));
        if (r < headerRows) {
            m_xml.writeStartElement(wNs, QStringLiteral("trPr"));
            m_xml.writeEmptyElement(wNs, QStringLiteral("tblHeader"));
            m_xml.writeEndElement();
        }
        for (int c = 0; c < columns;) {
            const QTextTableCell cell = table->cellAt(r, c);
            const int span = std::max(1, cell.columnSpan());
            const bool continued = cell.row() < r; // covered by a cell from a row above
            m_xml.writeStartElement(wNs, QStringLiteral("tc"));
            m_xml.writeStartElement(wNs, QStringLiteral("tcPr"));
            m_xml.writeEmptyElement(wNs, QStringLiteral("tcW"));
            m_xml.writeAttribute(wNs, QStringLiteral("w"), QString::number(columnWidth * span));
            m_xml.writeAttribute(wNs, QStringLiteral("type"), QStringLiteral("dxa"));
            if (span > 1) {
                m_xml.writeEmptyElement(wNs, QStringLiteral("gridSpan"));
                m_xml.writeAttribute(wNs, QStringLiteral("val"), QString::number(span));
            }
            if (cell.rowSpan() > 1 || continued) {
                m_xml.writeEmptyElement(wNs, QStringLiteral("vMerge"));
                if (!continued)
                    m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("restart"));
            }
            m_xml.writeEndElement(); // tcPr
            m_lastWasParagraph = false;
            if (!continued)
                writeFrameContent(cell.begin());
            if (!m_lastWasParagraph)
                m_xml.writeEmptyElement(wNs, QStringLiteral("p"));
            m_xml.writeEndElement(); // tc
            c += span;
        }
        m_xml.writeEndElement(); // tr
    }
    m_xml.writeEndElement(); // tbl
    m_lastWasParagraph = false;
}

int Writer::listId(QTextList* list)
{
    auto it = m_lists.find(list);
    if (it != m_lists.end())
        return it->id;
    ListInfo info;
    info.id = int(m_listOrder.size()) + 1;
    info.style = list->format().style();
    m_lists.insert(list, info);
    m_listOrder.append(info);
    return info.id;
}

int Writer::hyperlinkId(const QString& target)
{
    qsizetype index = m_hyperlinks.indexOf(target);
    if (index < 0) {
        m_hyperlinks.append(target);
        index = m_hyperlinks.size() - 1;
    }
    return int(index) + 3;
}

void Writer::writeParagraph(const QTextBlock& block)
{
    const QTextBlockFormat format = block.blockFormat();
    m_xml.writeStartElement(wNs, QStringLiteral("p"));
    m_xml.writeStartElement(wNs, QStringLiteral("pPr"));
    const int heading = format.headingLevel();
    QTextList* list = block.textList();
    if (heading >= 1 && heading <= 6) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("pStyle"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("Heading%1").arg(heading));
    } else if (list) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("pStyle"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("ListParagraph"));
    } else if (format.nonBreakableLines()) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("pStyle"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("PreformattedText"));
    }
    if (list) {
        const int level = std::clamp(list->format().indent() - 1, 0, 8);
        m_xml.writeStartElement(wNs, QStringLiteral("numPr"));
        m_xml.writeEmptyElement(wNs, QStringLiteral("ilvl"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QString::number(level));
        m_xml.writeEmptyElement(wNs, QStringLiteral("numId"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QString::number(listId(list)));
        m_xml.writeEndElement(); // numPr
    }
    if (format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth)) {
        m_xml.writeStartElement(wNs, QStringLiteral("pBdr"));
        m_xml.writeEmptyElement(wNs, QStringLiteral("bottom"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("single"));
        m_xml.writeAttribute(wNs, QStringLiteral("sz"), QStringLiteral("6"));
        m_xml.writeAttribute(wNs, QStringLiteral("space"), QStringLiteral("1"));
        m_xml.writeAttribute(wNs, QStringLiteral("color"), QStringLiteral("auto"));
        m_xml.writeEndElement();
    }
    const double indentPixels = format.leftMargin() + format.indent() * m_document.indentWidth();
    if (!list && indentPixels > 0) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("ind"));
        m_xml.writeAttribute(wNs, QStringLiteral("left"), QString::number(qRound(indentPixels * 15)));
    }
    switch (format.alignment() & Qt::AlignHorizontal_Mask) {
    case Qt::AlignHCenter:
        m_xml.writeEmptyElement(wNs, QStringLiteral("jc"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("center"));
        break;
    case Qt::AlignRight:
        m_xml.writeEmptyElement(wNs, QStringLiteral("jc"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("right"));
        break;
    case Qt::AlignJustify:
        m_xml.writeEmptyElement(wNs, QStringLiteral("jc"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("both"));
        break;
    default: break;
    }
    m_xml.writeEndElement(); // pPr

    QString openLink;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const QTextCharFormat charFormat = fragment.charFormat();
        QString href = charFormat.isAnchor() ? charFormat.anchorHref() : QString();
        if (href.startsWith(u'#'))
            href.clear(); // a place in the page, which the document doesn't have
        if (href != openLink) {
            if (!openLink.isEmpty())
                m_xml.writeEndElement(); // hyperlink
            openLink = href;
            if (!href.isEmpty()) {
                m_xml.writeStartElement(wNs, QStringLiteral("hyperlink"));
                m_xml.writeAttribute(rNs, QStringLiteral("id"), QStringLiteral("rId%1").arg(hyperlinkId(href)));
            }
        }
        writeRuns(fragment, !openLink.isEmpty());
    }
    if (!openLink.isEmpty())
        m_xml.writeEndElement();
    m_xml.writeEndElement(); // p
    m_lastWasParagraph = true;
}

void Writer::writeRunProperties(const QTextCharFormat& format, bool inHyperlink)
{
    m_xml.writeStartElement(wNs, QStringLiteral("rPr"));
    if (inHyperlink) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("rStyle"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("Hyperlink"));
    }
    if (isMonospace(format)) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("rFonts"));
        for (const char* slot : {"ascii", "hAnsi", "cs"})
            m_xml.writeAttribute(wNs, QString::fromLatin1(slot), QStringLiteral("Liberation Mono"));
    }
    if (format.fontWeight() > QFont::Medium)
        m_xml.writeEmptyElement(wNs, QStringLiteral("b"));
    if (format.fontItalic())
        m_xml.writeEmptyElement(wNs, QStringLiteral("i"));
    if (format.fontStrikeOut())
        m_xml.writeEmptyElement(wNs, QStringLiteral("strike"));
    if (!inHyperlink && format.foreground().style() != Qt::NoBrush) {
        const QColor color = format.foreground().color();
        if (color.isValid()) {
            m_xml.writeEmptyElement(wNs, QStringLiteral("color"));
            m_xml.writeAttribute(wNs, QStringLiteral("val"), color.name().mid(1).toUpper());
        }
    }
    const double points = format.fontPointSize();
    if (points > 0) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("sz"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QString::number(qRound(points * 2)));
    }
    if (!inHyperlink && format.fontUnderline()) {
        m_xml.writeEmptyElement(wNs, QStringLiteral("u"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("single"));
    }
    switch (format.verticalAlignment()) {
    case QTextCharFormat::AlignSuperScript:
        m_xml.writeEmptyElement(wNs, QStringLiteral("vertAlign"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("superscript"));
        break;
    case QTextCharFormat::AlignSubScript:
        m_xml.writeEmptyElement(wNs, QStringLiteral("vertAlign"));
        m_xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("subscript"));
        break;
    default: break;
    }
    m_xml.writeEndElement(); // rPr
}

void Writer::writeRuns(const QTextFragment& fragment, bool inHyperlink)
{
    const QString text = fragment.text();
    m_xml.writeStartElement(wNs, QStringLiteral("r"));
    writeRunProperties(fragment.charFormat(), inHyperlink);
    qsizetype start = 0;
    const auto flush = [&](qsizetype end) {
        if (end <= start)
            return;
        m_xml.writeStartElement(wNs, QStringLiteral("t"));
        m_xml.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
        m_xml.writeCharacters(xmlSafe(QStringView(text).mid(start, end - start)));
        m_xml.writeEndElement();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QChar::LineSeparator || c == u'\n' || c == u'\r') {
            flush(i);
            m_xml.writeEmptyElement(wNs, QStringLiteral("br"));
            start = i + 1;
        } else if (c == u'\t') {
            flush(i);
            m_xml.writeEmptyElement(wNs, QStringLiteral("tab"));
            start = i + 1;
        } else if (c == QChar::ObjectReplacementCharacter) { // an image: left out
            flush(i);
            start = i + 1;
        }
    }
    flush(text.size());
    m_xml.writeEndElement(); // r
}

QByteArray Writer::relationshipsXml() const
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeDefaultNamespace(relsNs);
    xml.writeStartElement(relsNs, QStringLiteral("Relationships"));
    const auto relationship = [&](const QString& id, const QString& type, const QString& target, bool external) {
        xml.writeEmptyElement(relsNs, QStringLiteral("Relationship"));
        xml.writeAttribute(QStringLiteral("Id"), id);
        xml.writeAttribute(QStringLiteral("Type"), type);
        xml.writeAttribute(QStringLiteral("Target"), target);
        if (external)
            xml.writeAttribute(QStringLiteral("TargetMode"), QStringLiteral("External"));
    };
    relationship(QStringLiteral("rId1"),
                 QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"),
                 QStringLiteral("styles.xml"), false);
    relationship(QStringLiteral("rId2"),
                 QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering"),
                 QStringLiteral("numbering.xml"), false);
    for (qsizetype i = 0; i < m_hyperlinks.size(); ++i)
        relationship(QStringLiteral("rId%1").arg(i + 3), hyperlinkType, xmlSafe(m_hyperlinks[i]), true);
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

QByteArray Writer::numberingXml() const
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeNamespace(wNs, QStringLiteral("w"));
    xml.writeStartElement(wNs, QStringLiteral("numbering"));
    // One abstract numbering per list, so each list counts from 1.
    for (const ListInfo& list : m_listOrder) {
        xml.writeStartElement(wNs, QStringLiteral("abstractNum"));
        xml.writeAttribute(wNs, QStringLiteral("abstractNumId"), QString::number(list.id));
        xml.writeEmptyElement(wNs, QStringLiteral("multiLevelType"));
        xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("hybridMultilevel"));
        const QString format = listFormatName(list.style);
        for (int level = 0; level < 9; ++level) {
            xml.writeStartElement(wNs, QStringLiteral("lvl"));
            xml.writeAttribute(wNs, QStringLiteral("ilvl"), QString::number(level));
            xml.writeEmptyElement(wNs, QStringLiteral("start"));
            xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("1"));
            xml.writeEmptyElement(wNs, QStringLiteral("numFmt"));
            xml.writeAttribute(wNs, QStringLiteral("val"), format);
            xml.writeEmptyElement(wNs, QStringLiteral("lvlText"));
            xml.writeAttribute(wNs, QStringLiteral("val"),
                               format == QLatin1String("bullet") ? bulletText(list.style)
                                                                 : QStringLiteral("%%1.").arg(level + 1));
            xml.writeEmptyElement(wNs, QStringLiteral("lvlJc"));
            xml.writeAttribute(wNs, QStringLiteral("val"), QStringLiteral("left"));
            xml.writeStartElement(wNs, QStringLiteral("pPr"));
            xml.writeEmptyElement(wNs, QStringLiteral("ind"));
            xml.writeAttribute(wNs, QStringLiteral("left"), QString::number(720 * (level + 1)));
            xml.writeAttribute(wNs, QStringLiteral("hanging"), QStringLiteral("360"));
            xml.writeEndElement(); // pPr
            xml.writeEndElement(); // lvl
        }
        xml.writeEndElement(); // abstractNum
    }
    for (const ListInfo& list : m_listOrder) {
        xml.writeStartElement(wNs, QStringLiteral("num"));
        xml.writeAttribute(wNs, QStringLiteral("numId"), QString::number(list.id));
        xml.writeEmptyElement(wNs, QStringLiteral("abstractNumId"));
        xml.writeAttribute(wNs, QStringLiteral("val"), QString::number(list.id));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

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

const char contentTypesXml[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>
)";

const char packageRelsXml[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/></Relationships>
)";

QByteArray corePropertiesXml(const QString& title)
{
    const QString cp = QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
    const QString dc = QStringLiteral("http://purl.org/dc/elements/1.1/");
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeNamespace(cp, QStringLiteral("cp"));
    xml.writeNamespace(dc, QStringLiteral("dc"));
    xml.writeStartElement(cp, QStringLiteral("coreProperties"));
    xml.writeTextElement(dc, QStringLiteral("title"), xmlSafe(title));
    xml.writeTextElement(dc, QStringLiteral("creator"), QStringLiteral("Kelm"));
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

} // namespace

namespace DocxWriter {

void importHtml(QTextDocument& document, const QString& html)
{
    document.setHtml(html);
}

QList<std::pair<QString, QByteArray>> packageParts(const QTextDocument& document)
{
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

QList<std::pair<QString, QByteArray>> packageParts(const QString& html)
{
    SealedTextDocument document;
    importHtml(document, html);
    return packageParts(document);
}

} // namespace DocxWriter
