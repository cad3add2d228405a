#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// What the chat views do outside the chat: copy a message, open a
// screenshot in the default viewer, and the small rules of their buttons.
class ChatActions : public QObject {
    Q_OBJECT

public:
    // Opens a local file; returns whether the desktop took it.
    using Opener = std::function<bool(const QString& path)>;

    explicit ChatActions(QObject* parent = nullptr);

    // Puts the full stored content on the clipboard as plain text.
    Q_INVOKABLE void copyText(const QString& text);
    // Writes the bytes to a private file and opens it; nothing is opened
    // when the write failed. Returns whether a viewer was asked to open it.
    Q_INVOKABLE bool openScreenshot(const QByteArray& bytes);
    // The unfolded tool group after a press on chip `index` (-1: none).
    Q_INVOKABLE int toggledGroup(int expanded, int index, bool running) const;

    void setOpener(Opener opener) { m_opener = std::move(opener); }
    void setScreenshotBase(const QString& base) { m_base = base; }
    QString lastScreenshotPath() const { return m_lastPath; }

private:
    Opener m_opener;
    QString m_base;
    QString m_lastPath;
};
