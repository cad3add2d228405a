/*
 * Converts between JSON bytes and Qt's JSON values, and writes long strings straight into a byte
 * buffer. parseArray and parseObject share one parsing step and then check the top level;
 * requiredString reads a member of an object. These three report failure as nullopt and put the
 * reason into the optional error, where the first description stays because setDecodingError skips
 * an error already filled in.
 */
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
    // Undefined is what Qt returns for a missing member; it leaves the switch and reads as
    // "nothing".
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

// Alternates two steps until the input ends: copy a run of plain ASCII as one block, then encode
// the one character that stopped the run. Bytes already in `out` are kept, so a caller can build a
// larger document around the string.
void appendString(QByteArray& out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    // Room for the two quotes and some escapes; text that needs more only makes the buffer grow
    // again.
    out.reserve(out.size() + text.size() + text.size() / 16 + 2);
    out.append('"');
    const char16_t* p = text.utf16();
    const char16_t* end = p + text.size();
    while (p < end) {
        // A run that needs nothing but copying.
        const char16_t* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\')
            ++p;
        if (p > run) {
            const qsizetype n = p - run;
            const qsizetype at = out.size();
            // The resize comes before data() is taken, since it may move the buffer.
            out.resize(at + n);
            char* dst = out.data() + at;
            for (qsizetype i = 0; i < n; ++i)
                dst[i] = char(run[i]);
        }
        if (p >= end)
            break;
        const char16_t c = *p++;
        switch (c) {
        case u'"': out.append("\\\""); break;
        case u'\\': out.append("\\\\"); break;
        case u'\b': out.append("\\b"); break;
        case u'\f': out.append("\\f"); break;
        case u'\n': out.append("\\n"); break;
        case u'\r': out.append("\\r"); break;
        case u'\t': out.append("\\t"); break;
        default:
            if (c < 0x20) {
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(escaped, 6);
            } else {
                // A character outside ASCII: UTF-8, a lone surrogate as U+FFFD.
                char32_t code = c;
                // The next unit is consumed only when it completes a pair: D83D DE00 becomes
                // U+1F600. After a lone surrogate it stays for the next round and is encoded on
                // its own.
                if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p))
                    code = QChar::surrogateToUcs4(c, *p++);
                else if (QChar::isSurrogate(c))
                    code = 0xfffd;
                char bytes[4];
                int n = 0;
                // ASCII has been handled by now, so the shortest form has two bytes: U+00E9 gives
                // C3 A9, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80. The last byte is the
                // same step for all lengths.
                if (code < 0x800) {
                    bytes[n++] = char(0xc0 | (code >> 6));
                } else if (code < 0x10000) {
                    bytes[n++] = char(0xe0 | (code >> 12));
                    bytes[n++] = char(0x80 | ((code >> 6) & 0x3f));
                } else {
                    bytes[n++] = char(0xf0 | (code >> 18));
                    bytes[n++] = char(0x80 | ((code >> 12) & 0x3f));
                    bytes[n++] = char(0x80 | ((code >> 6) & 0x3f));
                }
                bytes[n++] = char(0x80 | (code & 0x3f));
                out.append(bytes, n);
            }
        }
    }
    out.append('"');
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
    // A QJsonDocument holds either an array or an object, so the error text can name the other
    // one.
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
    // Null is tested before the type, so that it gets its own error kind instead of counting as a
    // mismatch.
    if (value.isNull()) {
        setDecodingError(error, DecodingError::valueNotFound,
                         QStringLiteral("Expected a string value for key \"%1\" but found null instead.").arg(key));
        return std::nullopt;
    }
    if (!value.isString()) {
        // arg() with two values fills both places in one pass, so a key that itself contains "%2"
        // is shown as it is.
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
    // Full decomposition brings both spellings to one form. It is canonical only: the ligature "ﬁ"
    // still differs from "fi", and case counts.
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

} // namespace JsonCoding
