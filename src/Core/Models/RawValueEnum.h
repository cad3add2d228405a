#pragma once

#include "Core/Models/JsonCoding.h"

#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>

// Enumerations whose cases carry a fixed text raw value: the text the store
// and every JSON document hold for the case. An enumeration opts in by
// specialising RawValueTable with `rawValues` (cases in declaration order, the
// enumerators numbered 0, 1, 2 ...) and a `typeName` for decoding errors.
template <typename E>
struct RawValueTable;

template <typename E>
concept RawValueEnum = requires {
    RawValueTable<E>::rawValues.size();
    RawValueTable<E>::typeName;
};

// The raw value of a case.
template <RawValueEnum E>
QString rawValue(E value)
{
    const auto& table = RawValueTable<E>::rawValues;
    const auto index = static_cast<std::size_t>(value);
    return index < table.size() ? table[index].toString() : QString();
}

// The case whose raw value is exactly `text` (case-sensitive, no trimming);
// absent for any other text.
template <RawValueEnum E>
std::optional<E> fromRawValue(QStringView text)
{
    const auto& table = RawValueTable<E>::rawValues;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <RawValueEnum E>
constexpr auto allCases()
{
    constexpr std::size_t n = RawValueTable<E>::rawValues.size();
    std::array<E, n> cases{};
    for (std::size_t i = 0; i < n; ++i)
        cases[i] = static_cast<E>(i);
    return cases;
}

// JSON: a single string holding the raw value.
template <RawValueEnum E>
QJsonValue toJson(E value)
{
    return QJsonValue(rawValue(value));
}

// Decodes a JSON string through fromRawValue. A string that names no case is
// a dataCorrupted error, any other JSON type a typeMismatch error.
template <RawValueEnum E>
std::optional<E> enumFromJson(const QJsonValue& json, DecodingError* error = nullptr)
{
    if (!json.isString()) {
        setDecodingError(error, DecodingError::typeMismatch,
                         QStringLiteral("Expected to decode %1 but found %2 instead.")
                             .arg(QLatin1String(RawValueTable<E>::typeName), jsonTypeName(json)));
        return std::nullopt;
    }
    const QString text = json.toString();
    if (auto value = fromRawValue<E>(text))
        return value;
    setDecodingError(error, DecodingError::dataCorrupted,
                     QStringLiteral("Cannot initialize %1 from invalid String value %2")
                         .arg(QLatin1String(RawValueTable<E>::typeName), text));
    return std::nullopt;
}
