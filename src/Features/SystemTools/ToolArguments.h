#pragma once

#include "llm/Message.h"

#include <QString>

#include <optional>

// The readers with which every built-in tool reads its arguments. A value is
// missing when the input is not an object, when the key is absent, or when
// the member has another JSON kind than the reader's: no reader converts
// between kinds ("7" is no integer, 1 is no boolean, null is nothing).
namespace SystemTools {

// A JSON string, as it is (not trimmed; "" is a present value).
std::optional<QString> extractString(const llm::JsonValue& input, const QString& key);
// A JSON number truncated toward zero (7.9 gives 7, -7.9 gives -7); a number
// that is not finite or lies outside the signed 64-bit range is missing.
std::optional<qint64> extractInt(const llm::JsonValue& input, const QString& key);
// A JSON number.
std::optional<double> extractDouble(const llm::JsonValue& input, const QString& key);
// A JSON boolean.
std::optional<bool> extractBool(const llm::JsonValue& input, const QString& key);

} // namespace SystemTools
