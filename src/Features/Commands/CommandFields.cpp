/*
 * Converts between a command's fields and the texts of the command editor, character by character
 * and independent of the locale.
 */
#include "Features/Commands/CommandFields.h"

#include <limits>

namespace CommandFields {

QString slashName(const QString& name)
{
    return QLatin1Char('/') + name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

std::optional<qint64> parseInteger(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Refuses before the next step could overflow: after 922337203685477580 an 8 still fits
        // and gives the lowest value, a 9 does not.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart: 9223372036854775808 is accepted with a
        // minus sign only.
        if (value == lowest)
            return std::nullopt;
        return -value;
    }
    return value;
}

QString sliderText(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

} // namespace CommandFields
