#include "Features/Settings/Commands/PromptTextDocument.h"

#include "Features/Commands/IconCatalogue.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QUrlQuery>

using PromptTemplate::ContextVariable;

namespace {

constexpr qreal pillHeight = 20;
constexpr qreal labelLeft = 23;
constexpr qreal labelRightPadding = 7;
// Drawn at twice the size, so pills stay sharp on a scaled screen.
constexpr qreal pillScale = 2;

QFont pillFont()
{
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

// The template text of a run of document characters: pills give their
// token, paragraph and line separators a line feed.
void appendPlain(QString& out, QStringView text, const QTextCharFormat& format)
{
    const QString token = format.property(PromptTextDocument::variableProperty).toString();
    for (QChar c : text) {
        if (c == QChar::ObjectReplacementCharacter && !token.isEmpty())
            out += token;
        else if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            out += QLatin1Char('\n');
        else
            out += c;
    }
}

} // namespace

PromptTextDocument::PromptTextDocument(QObject* parent)
    : QObject(parent)
{
}

void PromptTextDocument::setDocument(QTextDocument* document)
{
    if (m_document == document)
        return;
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    m_document = document;
    if (document) {
        // A document reports where it changed only once it has a layout.
        document->documentLayout();
        connect(document, &QTextDocument::contentsChange, this, &PromptTextDocument::contentsChange);
    }
}

QString PromptTextDocument::pillImageName(const ContextVariable& variable, const QColor& accent)
{
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QStringLiteral("kelm-pill"));
    url.setPath(QLatin1Char('/') + variable.icon + QLatin1Char('/') + variable.label);
    url.setQuery(accent.name(QColor::HexRgb).mid(1));
    return url.toString(QUrl::FullyEncoded);
}

QImage PromptTextDocument::renderPill(const QString& imageName)
{
    const QUrl url(imageName);
    const QString path = url.path(QUrl::FullyDecoded);
    const qsizetype slash = path.indexOf(QLatin1Char('/'), 1);
    if (slash < 0)
        return {};
    const QString icon = path.mid(1, slash - 1);
    const QString label = path.mid(slash + 1);
    const QColor accent(QLatin1Char('#') + url.query());
    return renderPill(icon, label, accent.isValid() ? accent : QColor(QStringLiteral("#0a84ff")));
}

QImage PromptTextDocument::renderPill(const QString& icon, const QString& label, const QColor& accent)
{
    const QFont font = pillFont();
    const qreal labelWidth = QFontMetricsF(font).horizontalAdvance(label);
    const QSizeF size(std::ceil(labelWidth + labelLeft + labelRightPadding), pillHeight);
    QImage image((size * pillScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(pillScale);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), size), pillHeight / 2, pillHeight / 2);
    painter.fillPath(shape, accent);

    // The symbol in white: drawn black into a layer, then coloured in.
    const QString source = IconCatalogue::symbolSource(icon);
    if (!source.isEmpty()) {
        QSvgRenderer svg(source.mid(3)); // without "qrc"
        if (svg.isValid()) {
            QImage glyph(QSize(12, 12) * pillScale, QImage::Format_ARGB32_Premultiplied);
            glyph.fill(Qt::transparent);
            {
                QPainter glyphPainter(&glyph);
                glyphPainter.setRenderHint(QPainter::Antialiasing);
                svg.render(&glyphPainter);
                glyphPainter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
                glyphPainter.fillRect(glyph.rect(), Qt::white);
            }
            glyph.setDevicePixelRatio(pillScale);
            painter.drawImage(QPointF(7, 4), glyph);
        }
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(labelLeft, 0, labelWidth + 1, pillHeight), Qt::AlignLeft | Qt::AlignVCenter, label);
    return image;
}

QTextCharFormat PromptTextDocument::pillFormat(const ContextVariable& variable) const
{
    const QString name = pillImageName(variable, m_accent);
    QImage image;
    if (m_document) {
        // Kept in the document, so any reader of it finds the picture.
        const QUrl url(name);
        if (m_document->resource(QTextDocument::ImageResource, url).isNull()) {
            image = renderPill(variable.icon, variable.label, m_accent);
            m_document->addResource(QTextDocument::ImageResource, url, image);
        } else {
            image = m_document->resource(QTextDocument::ImageResource, url).value<QImage>();
        }
    }
    QTextImageFormat format;
    format.setName(name);
    if (!image.isNull()) {
        format.setWidth(image.width() / image.devicePixelRatio());
        format.setHeight(image.height() / image.devicePixelRatio());
    }
    format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    format.setProperty(variableProperty, variable.variable);
    format.setToolTip(variable.variable);
    return format;
}

void PromptTextDocument::insertRun(QTextCursor& cursor, const QString& text)
{
    for (const PromptTemplate::Segment& segment : PromptTemplate::segments(text)) {
        if (segment.variable)
            cursor.insertText(QString(QChar::ObjectReplacementCharacter), pillFormat(*segment.variable));
        else
            cursor.insertText(text.mid(segment.start, segment.length), QTextCharFormat());
    }
}

void PromptTextDocument::load(const QString& text)
{
    if (!m_document)
        return;
    m_updating = true;
    m_pending = false;
    // Not an edit of the user's: nothing to undo back to.
    const bool undo = m_document->isUndoRedoEnabled();
    m_document->setUndoRedoEnabled(false);
    m_document->clear();
    QTextCursor cursor(m_document);
    insertRun(cursor, text);
    m_document->setUndoRedoEnabled(undo);
    m_updating = false;
}

QString PromptTextDocument::plainText() const
{
    if (!m_document)
        return {};
    return plainText(0, m_document->characterCount() - 1);
}

QString PromptTextDocument::plainText(int start, int end) const
{
    QString out;
    if (!m_document || end <= start)
        return out;
    // A block's line feed (its separator, just before it) counts when it
    // lies inside [start, end).
    for (QTextBlock block = m_document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        if (block.position() > start)
            out += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int from = std::max(fragment.position(), start);
            const int to = std::min(fragment.position() + fragment.length(), end);
            if (from >= to)
                continue;
            const QString text = fragment.text();
            appendPlain(out, QStringView(text).mid(from - fragment.position(), to - from), fragment.charFormat());
        }
    }
    return out;
}

void PromptTextDocument::setAccentColor(const QColor& color)
{
    if (!color.isValid() || color == m_accent)
        return;
    m_accent = color;
    if (!m_document)
        return;
    // Redraw the pills in place: a format change, not an edit to undo.
    m_updating = true;
    const bool undo = m_document->isUndoRedoEnabled();
    m_document->setUndoRedoEnabled(false);
    // Only the pills themselves: text typed after a pill may carry its
    // properties but is no picture.
    QList<std::pair<int, const ContextVariable*>> pills;
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString token = fragment.charFormat().property(variableProperty).toString();
            const ContextVariable* row = PromptTemplate::findContextVariable(token);
            if (!row)
                continue;
            const QString text = fragment.text();
            for (qsizetype i = 0; i < text.size(); ++i)
                if (text[i] == QChar::ObjectReplacementCharacter)
                    pills.append({fragment.position() + int(i), row});
        }
    }
    for (const auto& [position, row] : pills) {
        QTextCursor cursor(m_document);
        cursor.setPosition(position);
        cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
        cursor.setCharFormat(pillFormat(*row));
    }
    m_document->setUndoRedoEnabled(undo);
    m_updating = false;
}

void PromptTextDocument::formPills(int start, int end)
{
    if (!m_document)
        return;
    const QTextBlock first = m_document->findBlock(start);
    const QTextBlock last = m_document->findBlock(std::max(start, end));
    if (!first.isValid())
        return;
    const QTextBlock stop = last.isValid() ? last.next() : QTextBlock();
    // Tokens never span lines; look at the changed lines only, from the
    // last so that earlier positions stay valid.
    QList<QTextBlock> blocks;
    for (QTextBlock block = first; block.isValid() && block != stop; block = block.next())
        blocks.prepend(block);
    bool joined = false;
    QTextCursor cursor(m_document);
    for (const QTextBlock& block : blocks) {
        const QString text = block.text();
        const QList<PromptTemplate::Segment> tokens = PromptTemplate::knownTokens(text);
        for (auto it = tokens.crbegin(); it != tokens.crend(); ++it) {
            if (!joined) {
                cursor.joinPreviousEditBlock();
                joined = true;
            }
            cursor.setPosition(block.position() + int(it->start));
            cursor.setPosition(block.position() + int(it->start + it->length), QTextCursor::KeepAnchor);
            cursor.insertText(QString(QChar::ObjectReplacementCharacter), pillFormat(*it->variable));
        }
    }
    if (joined)
        cursor.endEditBlock();
}

void PromptTextDocument::contentsChange(int position, int removed, int added)
{
    Q_UNUSED(removed);
    if (m_updating || !m_document)
        return;
    // Pills form on the next turn of the event loop, outside the document's
    // own change handling, where the text view follows every change.
    if (m_pending) {
        m_dirtyStart.setPosition(std::min(m_dirtyStart.position(), position));
        m_dirtyEnd.setPosition(std::max(m_dirtyEnd.position(), std::min(position + added, m_document->characterCount() - 1)));
        return;
    }
    m_pending = true;
    m_dirtyStart = QTextCursor(m_document);
    m_dirtyStart.setPosition(position);
    m_dirtyEnd = QTextCursor(m_document);
    m_dirtyEnd.setPosition(std::min(position + added, m_document->characterCount() - 1));
    QMetaObject::invokeMethod(this, &PromptTextDocument::flush, Qt::QueuedConnection);
}

void PromptTextDocument::flush()
{
    if (!m_pending || !m_document)
        return;
    m_pending = false;
    // A change with steps left to redo came from undo or redo: it puts back
    // what was there, and a pill formed now would stop the next undo from
    // going further back. Only the user's own edits form pills.
    if (m_document->availableRedoSteps() == 0) {
        m_updating = true;
        formPills(m_dirtyStart.position(), m_dirtyEnd.position());
        m_updating = false;
    }
    m_dirtyStart = QTextCursor();
    m_dirtyEnd = QTextCursor();
    emit textEdited(plainText());
}
