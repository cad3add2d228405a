#include "Core/Text/ControlCharacters.h"

namespace ControlCharacters {

bool isHidden(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (c) {
    case 0x061C: // Arabic letter mark
    case 0x200E: // left-to-right mark
    case 0x200F: // right-to-left mark
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return true;
    default:
        break;
    }
    return (c >= 0x202A && c <= 0x202E)  // embeddings and overrides
        || (c >= 0x2066 && c <= 0x2069); // isolates
}

QString shownVisibly(QStringView text)
{
    // Every hidden character lies in the Basic Multilingual Plane, so the
    // text is read by UTF-16 unit: a surrogate is never one of them.
    qsizetype first = 0;
    while (first < text.size() && !isHidden(text[first].unicode()))
        ++first;
    if (first == text.size())
        return text.toString();

    QString out = text.left(first).toString();
    out.reserve(text.size() + 16);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!isHidden(c)) {
            out.append(text[i]);
            continue;
        }
        switch (c) {
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        default:
            out.append(QLatin1String("\\u{"))
                .append(QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')))
                .append(QLatin1Char('}'));
        }
    }
    return out;
}

} // namespace ControlCharacters
