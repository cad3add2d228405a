#pragma once

#include "Features/Commands/PromptTemplate.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

// Shows a prompt template in a text document with every known context
// variable drawn as one inline pill, and gives back the template's plain
// text with its "{{name}}" tokens.
//
// A pill is an object-replacement character carrying an image format whose
// `variableProperty` holds its token. Pills form where the user's edits
// complete a token: only the changed lines are looked at, and the change is
// joined to the user's own edit, so one undo takes back both and the caret
// (a cursor of the document) stays where the user was.
class PromptTextDocument : public QObject {
    Q_OBJECT
public:
    static constexpr int variableProperty = QTextFormat::UserProperty + 26;

    explicit PromptTextDocument(QObject* parent = nullptr);

    // Follows `document` from now on (null: none).
    void setDocument(QTextDocument* document);
    QTextDocument* document() const { return m_document.data(); }

    // Replaces the whole content with `text`, tokens drawn as pills.
    void load(const QString& text);
    // The template: pills turned back into their tokens, paragraphs into
    // line feeds.
    QString plainText() const;
    // The template text of the characters [start, end) of the document.
    QString plainText(int start, int end) const;

    // Forms the pills of the changes so far and reports the text now,
    // instead of on the next turn of the event loop.
    void flush();

    // The pills' colour; existing pills are drawn again in it.
    void setAccentColor(const QColor& color);
    QColor accentColor() const { return m_accent; }

    // Turns the known tokens typed into [start, end) (widened to whole
    // lines) into pills. Called on every change of the document; public
    // for the benchmark.
    void formPills(int start, int end);

    // The image name of a pill ("image://kelm-pill/<icon>/<label>?<colour>").
    static QString pillImageName(const PromptTemplate::ContextVariable& variable, const QColor& accent);
    // The pill drawn for an image name made by pillImageName.
    static QImage renderPill(const QString& imageName);
    static QImage renderPill(const QString& icon, const QString& label, const QColor& accent);

signals:
    // After each change that the template's text follows (not after load).
    void textEdited(const QString& plain);

private:
    void contentsChange(int position, int removed, int added);
    QTextCharFormat pillFormat(const PromptTemplate::ContextVariable& variable) const;
    void insertRun(QTextCursor& cursor, const QString& text);

    QPointer<QTextDocument> m_document;
    QColor m_accent{QStringLiteral("#0a84ff")};
    bool m_updating = false;
    bool m_pending = false;
    // The lines changed since the last flush (cursors follow later edits).
    QTextCursor m_dirtyStart;
    QTextCursor m_dirtyEnd;
};
