#include "Features/TextInsertion/TerminalText.h"

namespace TerminalText {

namespace {

constexpr char16_t kEscape = 0x1b;
constexpr char16_t kBell = 0x07;

bool isC1(char16_t c)
{
    return c >= 0x80 && c <= 0x9f;
}

bool isDroppedControl(char16_t c)
{
    if (c == u'\t' || c == u'\n' || c == u'\r')
        return false;
    return c < 0x20 || c == 0x7f || isC1(c);
}

// The index just past the escape sequence that starts at `start` (an ESC).
qsizetype endOfEscape(QStringView text, qsizetype start)
{
    qsizetype i = start + 1;
    if (i >= text.size())
        return i;
    const char16_t kind = text[i].unicode();
    if (kind == u'[') {
        // CSI: parameters and intermediates, then one final byte.
        ++i;
        while (i < text.size() && text[i].unicode() >= 0x20 && text[i].unicode() <= 0x3f)
            ++i;
        return i < text.size() && text[i].unicode() >= 0x40 && text[i].unicode() <= 0x7e ? i + 1 : i;
    }
    if (kind == u']' || kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_') {
        // A string sequence: up to BEL or ESC \ (the string terminator), or
        // the text's end.
        ++i;
        while (i < text.size()) {
            const char16_t c = text[i].unicode();
            if (c == kBell)
                return i + 1;
            if (c == kEscape)
                return i + 1 < text.size() && text[i + 1] == u'\\' ? i + 2 : i + 1;
            ++i;
        }
        return i;
    }
    // ESC, intermediates, one final character (ESC 7, ESC ( B, ESC c).
    while (i < text.size() && text[i].unicode() >= 0x20 && text[i].unicode() <= 0x2f)
        ++i;
    return i < text.size() && text[i].unicode() >= 0x30 && text[i].unicode() <= 0x7e ? i + 1 : i;
}

} // namespace

QString inert(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        if (c == kEscape) {
            i = endOfEscape(text, i);
            continue;
        }
        if (!isDroppedControl(c))
            out.append(text[i]);
        ++i;
    }
    return out;
}

} // namespace TerminalText
