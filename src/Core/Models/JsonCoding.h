#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Why a JSON document could not be decoded into one of Kelm's value types.
struct DecodingError {
    enum Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    Kind kind = dataCorrupted;
    QString description;
};

inline void setDecodingError(DecodingError* error, DecodingError::Kind kind, const QString& description)
{
    if (error && error->description.isEmpty()) {
        error->kind = kind;
        error->description = description;
    }
}

namespace JsonCoding {

// The JSON type of a value, for error texts ("a string", "null", ...).
QString typeName(const QJsonValue& value);

// Compact UTF-8 bytes of a document whose top level is an array or object.
QByteArray compact(const QJsonArray& array);
QByteArray compact(const QJsonObject& object);

// Appends `text` as a JSON string (quoted, escaped, UTF-8) in one pass: for
// long texts, where building a QJsonValue and writing it out would cost
// several passes and copies.
void appendString(QByteArray& out, QStringView text);

// Parses bytes whose top level must be an array (or object). Absent when the
// bytes are not JSON or the top level has another type.
std::optional<QJsonArray> parseArray(const QByteArray& bytes, DecodingError* error = nullptr);
std::optional<QJsonObject> parseObject(const QByteArray& bytes, DecodingError* error = nullptr);

// A required string member: missing, null or of another type fails.
std::optional<QString> requiredString(const QJsonObject& object, const QString& key, DecodingError* error);

// Texts compare by canonical equivalence: "é" precomposed equals "e" followed
// by the combining acute accent.
bool canonicallyEqual(const QString& a, const QString& b);

} // namespace JsonCoding

inline QString jsonTypeName(const QJsonValue& value)
{
    return JsonCoding::typeName(value);
}
