/*
 * Derives two things from one text: the segments served as model rows, and the rich-text string
 * built from those segments. A new text rebuilds both, while a new colour or font rebuilds only
 * the string, since the segments hold no style. Between classBegin and componentComplete the
 * setters store values and notify but build nothing, so creation from QML costs one build however
 * many properties it sets.
 */
#include "Features/Markdown/VariableAwareTextModel.h"

#include "Features/Markdown/SymbolIcons.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlEngine>

VariableAwareTextModel::VariableAwareTextModel(QObject* parent)
    : QAbstractListModel(parent)
    , m_font(QGuiApplication::font())
{
    // QFontInfo gives the resolved pixel size even for a font set in points, where
    // QFont::pixelSize returns -1.
    m_style.fontPixelSize = qMax(1, QFontInfo(m_font).pixelSize());
}

void VariableAwareTextModel::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    if (m_complete) {
        // The order matters: the rich text is made from the segments, so they must be current
        // first.
        rebuildSegments();
        rebuildRichText();
    }
    emit textChanged();
}

void VariableAwareTextModel::setAccentColor(const QColor& color)
{
    if (color == m_style.accent)
        return;
    m_style.accent = color;
    if (m_complete)
        rebuildRichText();
    emit accentColorChanged();
}

void VariableAwareTextModel::setFont(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    m_style.fontPixelSize = qMax(1, QFontInfo(m_font).pixelSize());
    // Only the pixel size reaches the rich text. A font that differs in weight alone yields the
    // same string, and richTextChanged is then not emitted.
    if (m_complete)
        rebuildRichText();
    emit fontChanged();
}

void VariableAwareTextModel::rebuildSegments()
{
    // Taken before the reset, because count reads the list about to be replaced. Views are told of
    // the reset even when the count stays the same.
    const int oldCount = count();
    beginResetModel();
    m_segments = VariableSegments::segments(m_text);
    endResetModel();
    if (count() != oldCount)
        emit countChanged();
}

void VariableAwareTextModel::rebuildRichText()
{
    const QString rich = VariableSegments::richText(m_segments, m_style);
    if (rich == m_richText)
        return;
    m_richText = rich;
    emit richTextChanged();
}

void VariableAwareTextModel::classBegin()
{
    m_complete = false;
    // The chips' tinted symbols come from an image provider of the engine;
    // it must be there before the view asks for the first one.
    SymbolIcons::installProvider(qmlEngine(this));
}

void VariableAwareTextModel::componentComplete()
{
    // Builds unconditionally, as the setters skipped their rebuilds while the flag was false.
    m_complete = true;
    rebuildSegments();
    rebuildRichText();
}

int VariableAwareTextModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_segments.size());
}

QVariant VariableAwareTextModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_segments.size())
        return {};
    // The id, text, symbol and label roles pass the segment's fields on as they are, so a chip has
    // an empty text and a plain run an empty symbol and label.
    const VariableSegment& s = m_segments.at(index.row());
    const bool chip = s.kind == VariableSegment::Kind::Variable;
    switch (role) {
    case SegmentIdRole: return s.id;
    case KindRole: return chip ? QStringLiteral("variable") : QStringLiteral("text");
    case TextRole: return s.text;
    case SymbolRole: return s.symbol;
    case LabelRole: return s.label;
    case IconUrlRole: return chip ? iconUrlForSymbol(s.symbol) : QUrl();
    default: return {};
    }
}

QHash<int, QByteArray> VariableAwareTextModel::roleNames() const
{
    return {
        {SegmentIdRole, "segmentId"},
        {KindRole, "kind"},
        {TextRole, "text"},
        {SymbolRole, "symbol"},
        {LabelRole, "label"},
        {IconUrlRole, "iconUrl"},
    };
}
