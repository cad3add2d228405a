#include "Features/TextCapture/CaptureText.h"

#include "Core/Chat/AnswerSegments.h"

#include <QTextBoundaryFinder>

namespace CaptureText {

int graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString cutToGraphemes(const QString& text, int limit)
{
    return AnswerSegments::firstCharacters(text, limit);
}

std::optional<QString> normalized(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString t = text->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

QString withoutEmbeddedObjects(const QString& text)
{
    if (!text.contains(QChar(0xFFFC)))
        return text;
    QString out = text;
    out.remove(QChar(0xFFFC));
    return out;
}

} // namespace CaptureText
