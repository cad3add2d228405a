#pragma once

#include <QColor>
#include <QObject>
#include <QUrl>

// What the Markdown views ask of C++: the clipboard, opening links under the
// link policy and symbol icons.
// Reached from QML as the singleton `MarkdownActions`.
class MarkdownActions : public QObject {
    Q_OBJECT
public:
    explicit MarkdownActions(QObject* parent = nullptr);

    // Clears the clipboard and puts `text` on it as plain text.
    Q_INVOKABLE void copyText(const QString& text) const;
    // Opens a clicked link when the link policy allows it; false otherwise.
    Q_INVOKABLE bool openLink(const QString& link) const;
    Q_INVOKABLE bool isOpenableLink(const QString& link) const;

    Q_INVOKABLE QUrl iconUrl(const QString& symbol) const;
    Q_INVOKABLE QUrl tintedIconUrl(const QString& symbol, const QColor& color, int pixelSize) const;
};
