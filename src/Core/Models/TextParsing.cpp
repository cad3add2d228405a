/*
 * Classifies characters by Unicode category, for trimming and for detecting control characters.
 */
#include "Core/Models/TextParsing.h"

namespace TextParsing {

bool isSpaceOrTab(QChar c)
{
    // The tab needs its own test because Unicode classes it as a control character, not a space
    // separator.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

bool containsControlCharacter(QStringView text)
{
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace TextParsing
