/*
 * Passes calls from QML on to the code that does the work: link questions go to MarkdownLinks,
 * tinted icons to SymbolIcons, and only the clipboard is handled here. The object holds no state
 * of its own, so calls may come in any order.
 */
#include "Features/Markdown/MarkdownActions.h"

#include "Features/Markdown/MarkdownLinks.h"
#include "Features/Markdown/SymbolIcons.h"

#include <QClipboard>
#include <QGuiApplication>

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
