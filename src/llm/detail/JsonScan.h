#pragma once
// A validating, non-allocating view of one JSON document, for the hot path
// of stream decoding: parse() checks the whole text once, then members and
// elements are found by skipping over the raw text, and only the strings a
// caller asks for are decoded. Rare, complex events still go through
// QJsonDocument.
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <string_view>

namespace llm::detail::json {

class Value
{
public:
    Value() = default;
    Value(const char* begin, const char* end)
        : m_b(begin)
        , m_e(end)
    {
    }

    bool isValid() const { return m_b != nullptr; }
    bool isObject() const { return isValid() && *m_b == '{'; }
    bool isArray() const { return isValid() && *m_b == '['; }
    bool isString() const { return isValid() && *m_b == '"'; }
    bool isNull() const { return isValid() && *m_b == 'n'; }
    bool isNumber() const { return isValid() && (*m_b == '-' || (*m_b >= '0' && *m_b <= '9')); }

    // An object's member; invalid when absent or when this is no object.
    Value member(std::string_view key) const;
    // Calls f(std::string_view key, Value) for each member of an object, in
    // order (keys undecoded).
    template<typename F>
    void forEachMember(F&& f) const;
    // Calls f(Value) for each element of an array.
    template<typename F>
    void forEachElement(F&& f) const;

    // A string's decoded text (empty for anything else).
    QString toString() const;
    // A string that is exactly text (compared undecoded; fine for plain ASCII keys and tags).
    bool isString(std::string_view text) const;
    // An integral number, or fallback.
    qint64 toInt(qint64 fallback) const;

    QByteArrayView raw() const { return isValid() ? QByteArrayView(m_b, m_e - m_b) : QByteArrayView(); }

private:
    const char* m_b = nullptr;
    const char* m_e = nullptr;
};

// Checks that data holds one well-formed JSON value (with nothing after it
// but white space) and gives it.
bool parse(QByteArrayView data, Value* out);

// Internal: the end of the value starting at p (which parse() has checked).
const char* skipChecked(const char* p, const char* end);
const char* skipSpace(const char* p, const char* end);

template<typename F>
void Value::forEachMember(F&& f) const
{
    if (!isObject())
        return;
    const char* p = skipSpace(m_b + 1, m_e);
    while (p < m_e && *p == '"') {
        const char* keyEnd = skipChecked(p, m_e);
        const std::string_view key(p + 1, size_t(keyEnd - p - 2));
        p = skipSpace(keyEnd, m_e);
        p = skipSpace(p + 1, m_e); // the colon
        const char* vEnd = skipChecked(p, m_e);
        f(key, Value(p, vEnd));
        p = skipSpace(vEnd, m_e);
        if (p >= m_e || *p != ',')
            return;
        p = skipSpace(p + 1, m_e);
    }
}

template<typename F>
void Value::forEachElement(F&& f) const
{
    if (!isArray())
        return;
    const char* p = skipSpace(m_b + 1, m_e);
    if (p < m_e && *p == ']')
        return;
    while (p < m_e) {
        const char* vEnd = skipChecked(p, m_e);
        f(Value(p, vEnd));
        p = skipSpace(vEnd, m_e);
        if (p >= m_e || *p != ',')
            return;
        p = skipSpace(p + 1, m_e);
    }
}

} // namespace llm::detail::json
