#include "Features/Markdown/MarkdownActions.h"

#include "Features/Markdown/MarkdownLinks.h"
#include "Features/Markdown/SymbolIcons.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

MarkdownActions::MarkdownActions(QObject* parent)
    : QObject(parent)
{
}

void MarkdownActions::copyText(const QString& text) const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

bool MarkdownActions::openLink(const QString& link) const
{
    return MarkdownLinks::open(link);
}

bool MarkdownActions::isOpenableLink(const QString& link) const
{
    return MarkdownLinks::isOpenable(link);
}

QUrl MarkdownActions::iconUrl(const QString& symbol) const
{
    return iconUrlForSymbol(symbol);
}

QUrl MarkdownActions::tintedIconUrl(const QString& symbol, const QColor& color, int pixelSize) const
{
    return SymbolIcons::tintedUrl(symbol, color, pixelSize);
}

void MarkdownActions::applyLineSpacing(QQuickTextDocument* document, qreal extraPixels) const
{
    if (!document || !document->textDocument())
        return;
    // Only blocks that lack the spacing are touched: a view may call this on
    // every text change, and a change that alters nothing emits nothing.
    const qreal spacing = qMax<qreal>(0, extraPixels);
    QTextDocument* doc = document->textDocument();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat current = block.blockFormat();
        if (current.lineHeightType() == QTextBlockFormat::LineDistanceHeight && qFuzzyCompare(current.lineHeight() + 1, spacing + 1))
            continue;
        QTextBlockFormat format;
        format.setLineHeight(spacing, QTextBlockFormat::LineDistanceHeight);
        QTextCursor(block).mergeBlockFormat(format);
    }
}
