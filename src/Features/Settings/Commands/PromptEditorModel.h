#pragma once

#include "Features/Settings/Commands/PromptTextDocument.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <QQuickTextDocument>

// The prompt editor sheet's model: the template shown in the sheet's text
// area with its context variables as pills, and the row of chips that put a
// variable in or take it out. The sheet owns no copy of the prompt: each
// edit is reported at once through promptEdited, and a prompt set from
// outside replaces the text (unless it is the text already shown).
class PromptEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickTextDocument* textDocument READ textDocument WRITE setTextDocument NOTIFY textDocumentChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY accentColorChanged)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY promptChanged)

public:
    explicit PromptEditorModel(QObject* parent = nullptr);

    QQuickTextDocument* textDocument() const { return m_textDocument.data(); }
    void setTextDocument(QQuickTextDocument* document);

    QString prompt() const { return m_prompt; }
    void setPrompt(const QString& prompt);

    QColor accentColor() const { return m_text.accentColor(); }
    void setAccentColor(const QColor& color);

    // One entry per context variable, in table order: variable, label,
    // icon (a resource URL), on.
    QVariantList chips() const;
    // Takes the chip's variable out of the prompt when it is in, else adds it.
    Q_INVOKABLE void toggleChip(int index);

    // The template text of the document's characters [start, end): what a
    // copy of that selection gives.
    Q_INVOKABLE QString templateText(int start, int end) const;
    // Puts that text on the clipboard.
    Q_INVOKABLE void copy(int start, int end) const;

    PromptTextDocument& text() { return m_text; }

signals:
    void textDocumentChanged();
    void promptChanged();
    void accentColorChanged();
    // Every change the user or a chip made, with the whole new template.
    void promptEdited(const QString& prompt);

private:
    void edited(const QString& plain);

    QPointer<QQuickTextDocument> m_textDocument;
    PromptTextDocument m_text;
    QString m_prompt;
};
