/*
 * Looks up one named member of a tool's JSON input and hands it back only when its JSON kind fits
 * the reader that was called. The four readers share member(), which deals with input that is no
 * object and with absent keys, and then test the kind themselves. A failed lookup ends as
 * std::nullopt, so the caller chooses the default, as in value_or(10).
 */
#include "Features/SystemTools/ToolArguments.h"

#include <QJsonObject>
#include <QVariant>

#include <cmath>

namespace SystemTools {

namespace {

std::optional<QJsonValue> member(const llm::JsonValue& input, const QString& key)
{
    if (!input.isObject())
        return std::nullopt;
    const QJsonObject object = input.toObject();
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return std::nullopt;
    // Copied out, since `object` ends with this function. A JSON null counts as found here; the
    // reader's kind test rejects it.
    return it.value();
}

} // namespace

std::optional<QString> extractString(const llm::JsonValue& input, const QString& key)
{
    const std::optional<QJsonValue> value = member(input, key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->toString();
}

std::optional<qint64> extractInt(const llm::JsonValue& input, const QString& key)
{
    const std::optional<QJsonValue> value = member(input, key);
    if (!value || !value->isDouble())
        return std::nullopt;
    // Integers parsed from JSON text keep all 64 bits; going through a double
    // would round the largest ones out of range.
    const QVariant raw = value->toVariant();
    // 9007199254740993 (2^53 + 1) comes back exact this way; as a double it would be
    // 9007199254740992.
    if (raw.typeId() == QMetaType::LongLong)
        return raw.toLongLong();
    const double number = value->toDouble();
    // 2^63 is the first double beyond the range; -2^63 itself fits.
    constexpr double limit = 9223372036854775808.0;
    // Must come before the cast: converting a double outside the range of qint64 is undefined.
    // 1e19 stops here.
    if (!std::isfinite(number) || number >= limit || number < -limit)
        return std::nullopt;
    return static_cast<qint64>(std::trunc(number));
}

std::optional<double> extractDouble(const llm::JsonValue& input, const QString& key)
{
    const std::optional<QJsonValue> value = member(input, key);
    if (!value || !value->isDouble())
        return std::nullopt;
    return value->toDouble();
}

std::optional<bool> extractBool(const llm::JsonValue& input, const QString& key)
{
    const std::optional<QJsonValue> value = member(input, key);
    if (!value || !value->isBool())
        return std::nullopt;
    return value->toBool();
}

} // namespace SystemTools
