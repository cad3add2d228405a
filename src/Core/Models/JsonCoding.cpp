#include "Core/Models/JsonCoding.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace JsonCoding {

QString typeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

QByteArray compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

namespace {
std::optional<QJsonDocument> parse(const QByteArray& bytes, DecodingError* error)
{
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        setDecodingError(error, DecodingError::dataCorrupted,
                         QStringLiteral("The given data was not valid JSON: %1").arg(parseError.errorString()));
        return std::nullopt;
    }
    return document;
}
} // namespace

std::optional<QJsonArray> parseArray(const QByteArray& bytes, DecodingError* error)
{
    auto document = parse(bytes, error);
    if (!document)
        return std::nullopt;
    if (!document->isArray()) {
        setDecodingError(error, DecodingError::typeMismatch,
                         QStringLiteral("Expected to decode an array but found an object instead."));
        return std::nullopt;
    }
    return document->array();
}

std::optional<QJsonObject> parseObject(const QByteArray& bytes, DecodingError* error)
{
    auto document = parse(bytes, error);
    if (!document)
        return std::nullopt;
    if (!document->isObject()) {
        setDecodingError(error, DecodingError::typeMismatch,
                         QStringLiteral("Expected to decode an object but found an array instead."));
        return std::nullopt;
    }
    return document->object();
}

std::optional<QString> requiredString(const QJsonObject& object, const QString& key, DecodingError* error)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd()) {
        setDecodingError(error, DecodingError::keyNotFound, QStringLiteral("No value associated with key \"%1\".").arg(key));
        return std::nullopt;
    }
    const QJsonValue value = it.value();
    if (value.isNull()) {
        setDecodingError(error, DecodingError::valueNotFound,
                         QStringLiteral("Expected a string value for key \"%1\" but found null instead.").arg(key));
        return std::nullopt;
    }
    if (!value.isString()) {
        setDecodingError(error, DecodingError::typeMismatch,
                         QStringLiteral("Expected to decode a string for key \"%1\" but found %2 instead.")
                             .arg(key, typeName(value)));
        return std::nullopt;
    }
    return value.toString();
}

bool canonicallyEqual(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

} // namespace JsonCoding
