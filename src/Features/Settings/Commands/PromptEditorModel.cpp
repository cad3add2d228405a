/*
 * Keeps one prompt string in step between its owner, a text document that shows pills, and a list
 * of toggle chips. A prompt set from outside is loaded into the document, while typing comes back
 * through textEdited into edited(). Both paths stop when the text equals the stored prompt, which
 * keeps an update from circling. promptChanged follows every change, but promptEdited only those
 * made here, by typing or by a chip.
 */
#include "Features/Settings/Commands/PromptEditorModel.h"

#include "Features/Commands/IconCatalogue.h"
#include "Features/Commands/PromptTemplate.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickTextDocument>

namespace {

// Serves the pills to the text view, which asks for the image named in each
// pill's format.
class PillImageProvider : public QQuickImageProvider {
public:
    PillImageProvider()
        : QQuickImageProvider(QQuickImageProvider::Image)
    {
    }

    QImage requestImage(const QString& id, QSize* size, const QSize&) override
    {
        // The engine hands over only the part of the URL after the provider's name, so the prefix
        // is put back before rendering.
        const QImage image = PromptTextDocument::renderPill(QStringLiteral("image://kelm-pill/") + id);
        // Reports the size in logical pixels: an image 40 pixels wide at ratio 2 counts as 20.
        if (size)
            *size = image.size() / image.devicePixelRatio();
        return image;
    }
};

} // namespace

PromptEditorModel::PromptEditorModel(QObject* parent)
    : QObject(parent)
{
    connect(&m_text, &PromptTextDocument::textEdited, this, &PromptEditorModel::edited);
}

void PromptEditorModel::setTextDocument(QQuickTextDocument* document)
{
    if (m_textDocument == document)
        return;
    m_textDocument = document;
    if (document) {
        // The engine takes ownership of the provider. Looking it up by name first lets several
        // editors on one engine share it.
        if (QQmlEngine* engine = qmlEngine(document->parent()); engine && !engine->imageProvider(QStringLiteral("kelm-pill")))
            engine->addImageProvider(QStringLiteral("kelm-pill"), new PillImageProvider);
    }
    m_text.setDocument(document ? document->textDocument() : nullptr);
    // Fills the new document with a prompt that may have been set while none was attached, when
    // setPrompt() could only store it.
    m_text.load(m_prompt);
    emit textDocumentChanged();
}

void PromptEditorModel::setPrompt(const QString& prompt)
{
    if (prompt == m_prompt)
        return;
    m_prompt = prompt;
    // The editor's own report coming back changes nothing on screen.
    if (m_text.document() && m_text.plainText() != prompt)
        m_text.load(prompt);
    emit promptChanged();
}

void PromptEditorModel::setAccentColor(const QColor& color)
{
    if (color == m_text.accentColor())
        return;
    m_text.setAccentColor(color);
    emit accentColorChanged();
}

QVariantList PromptEditorModel::chips() const
{
    QVariantList out;
    for (const PromptTemplate::ContextVariable& row : PromptTemplate::contextVariables()) {
        const bool on = PromptTemplate::containsVariable(m_prompt, row);
        out.append(QVariantMap{
            {QStringLiteral("variable"), row.variable},
            {QStringLiteral("label"), row.label},
            {QStringLiteral("icon"), IconCatalogue::symbolSource(on ? QStringLiteral("checkmark") : row.icon)},
            {QStringLiteral("on"), on},
        });
    }
    return out;
}

void PromptEditorModel::toggleChip(int index)
{
    const auto& rows = PromptTemplate::contextVariables();
    if (index < 0 || index >= rows.size())
        return;
    const auto& row = rows[index];
    const QString next = PromptTemplate::containsVariable(m_prompt, row) ? PromptTemplate::removeVariable(m_prompt, row)
                                                                        : PromptTemplate::insertVariable(m_prompt, row);
    // setPrompt() updates the document but emits only promptChanged, so the edit is reported
    // separately.
    setPrompt(next);
    emit promptEdited(next);
}

QString PromptEditorModel::templateText(int start, int end) const
{
    // A selection dragged backwards arrives reversed: start 9 and end 4 read the range 4 to 9.
    return m_text.plainText(std::min(start, end), std::max(start, end));
}

void PromptEditorModel::copy(int start, int end) const
{
    const QString text = templateText(start, end);
    // An empty selection leaves the clipboard's content alone.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void PromptEditorModel::edited(const QString& plain)
{
    if (plain == m_prompt)
        return;
    m_prompt = plain;
    emit promptChanged();
    emit promptEdited(plain);
}
