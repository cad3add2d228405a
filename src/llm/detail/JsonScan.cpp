/*
 * Checks a JSON text once with a recursive-descent scanner, then answers lookups by skipping over
 * the raw bytes. parse() runs the check functions from the outermost value inwards and hands out a
 * Value, a pair of pointers into the caller's text. The lookups rely on that check and do not
 * repeat it, so a Value must come from parsed text, and that text must stay alive and unchanged
 * while the Value is in use. Text is decoded only in toString().
 */
#include "llm/detail/JsonScan.h"

#include <QByteArray>
#include <cstring>
#include <limits>

namespace llm::detail::json {

namespace {

// Bounds the recursion between checkValue() and checkContainer(), so deep nesting fails the parse
// instead of exhausting the stack. The outermost value has depth 0; a value inside 257 containers
// has depth 257 and is refused.
constexpr int maxDepth = 256;

inline bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Validating scanner: each returns the end of what it read, or nullptr.
const char* checkValue(const char* p, const char* end, int depth);

// Expects p on the opening quote. An escaped character is stepped over together with its
// backslash, so \" does not end the string.
const char* checkString(const char* p, const char* end)
{
    ++p; // opening quote
    while (p < end) {
        // Like Qt's reader, tolerate raw control characters and unknown
        // escapes inside strings: some servers send them, and they cannot
        // change the structure.
        const char c = *p;
        if (c == '"')
            return p + 1;
        if (c == '\\') {
            if (++p >= end)
                return nullptr;
            if (*p == 'u') {
                // p is on the 'u', so five bytes must remain: the letter and four hex digits.
                // hex4() later reads them without a check.
                if (end - p < 5)
                    return nullptr;
                for (int i = 1; i <= 4; ++i)
                    if (hexValue(p[i]) < 0)
                        return nullptr;
                p += 5;
            } else {
                ++p;
            }
            continue;
        }
        ++p;
    }
    return nullptr;
}

// Reads the longest number at p and leaves the rest to the caller: "01" ends after the 0, and the
// leftover 1 then fails as neither a separator nor a closing bracket. A point or exponent needs at
// least one digit after it.
const char* checkNumber(const char* p, const char* end)
{
    if (p < end && *p == '-')
        ++p;
    if (p >= end)
        return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && isDigit(*p))
            ++p;
    } else {
        return nullptr;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !isDigit(*p))
            return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p >= end || !isDigit(*p))
            return nullptr;
        while (p < end && isDigit(*p))
            ++p;
    }
    return p;
}

const char* checkLiteral(const char* p, const char* end, const char* word, size_t len)
{
    // The length is compared first, so memcmp never reads past end.
    if (size_t(end - p) < len || std::memcmp(p, word, len) != 0)
        return nullptr;
    return p + len;
}

// Reads an object or array from its opening bracket. A trailing comma is refused: after it an
// object needs a quote, and in an array checkValue() finds no value at the bracket.
const char* checkContainer(const char* p, const char* end, int depth, bool object)
{
    const char close = object ? '}' : ']';
    p = skipSpace(p + 1, end);
    if (p < end && *p == close)
        return p + 1;
    while (p < end) {
        if (object) {
            if (*p != '"' || !(p = checkString(p, end)))
                return nullptr;
            p = skipSpace(p, end);
            if (p >= end || *p != ':')
                return nullptr;
            p = skipSpace(p + 1, end);
        }
        if (!(p = checkValue(p, end, depth + 1)))
            return nullptr;
        p = skipSpace(p, end);
        if (p >= end)
            return nullptr;
        if (*p == close)
            return p + 1;
        if (*p != ',')
            return nullptr;
        p = skipSpace(p + 1, end);
    }
    return nullptr;
}

const char* checkValue(const char* p, const char* end, int depth)
{
    if (p >= end || depth > maxDepth)
        return nullptr;
    switch (*p) {
    case '{': return checkContainer(p, end, depth, true);
    case '[': return checkContainer(p, end, depth, false);
    case '"': return checkString(p, end);
    case 't': return checkLiteral(p, end, "true", 4);
    case 'f': return checkLiteral(p, end, "false", 5);
    case 'n': return checkLiteral(p, end, "null", 4);
    default: return checkNumber(p, end);
    }
}

// Writes one code point as one to four bytes; 0x20AC becomes E2 82 AC. Surrogates must be combined
// or replaced beforehand, as toString() does.
void appendUtf8(QByteArray& out, uint cp)
{
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

uint hex4(const char* p)
{
    return uint(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]));
}

} // namespace

const char* skipSpace(const char* p, const char* end)
{
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

// Expects p on the first byte of a checked value. Brackets are only counted, not matched by kind,
// because checkContainer() has already proved the nesting.
const char* skipChecked(const char* p, const char* end)
{
    const char c = *p;
    if (c == '"') {
        ++p;
        for (;;) {
            const char* q = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
            if (!q)
                return end;
            // The quote ends the string unless an odd run of backslashes escapes it.
            const char* s = q;
            while (s > p && s[-1] == '\\')
                --s;
            // In "a\\" two backslashes stand before the last quote, an even run, so the string
            // ends there. In "a\"b" the run is one, so the search goes on behind that quote.
            if (((q - s) & 1) == 0)
                return q + 1;
            p = q + 1;
        }
    }
    if (c == '{' || c == '[') {
        int depth = 0;
        while (p < end) {
            const char ch = *p;
            // Strings are skipped whole, so brackets inside them do not change the depth.
            if (ch == '"') {
                p = skipChecked(p, end);
                continue;
            }
            if (ch == '{' || ch == '[') {
                ++depth;
            } else if (ch == '}' || ch == ']') {
                if (--depth == 0)
                    return p + 1;
            }
            ++p;
        }
        return end;
    }
    while (p < end && !isSpace(*p) && *p != ',' && *p != '}' && *p != ']')
        ++p;
    return p;
}

// On failure *out is left as it was. Empty or blank text fails, since checkValue() needs at least
// one byte.
bool parse(QByteArrayView data, Value* out)
{
    const char* b = skipSpace(data.data(), data.data() + data.size());
    const char* end = data.data() + data.size();
    const char* e = checkValue(b, end, 0);
    if (!e || skipSpace(e, end) != end)
        return false;
    *out = Value(b, e);
    return true;
}

// Walks the members in order and returns the first match, even if the key occurs again later. Keys
// are compared as written, so one spelled with escapes does not match its decoded form.
Value Value::member(std::string_view key) const
{
    if (!isObject())
        return {};
    const char* p = skipSpace(m_b + 1, m_e);
    while (p < m_e && *p == '"') {
        const char* keyEnd = skipChecked(p, m_e);
        // The span includes both quotes: "id" takes 4 bytes, less 2 gives the key length.
        const bool match = size_t(keyEnd - p - 2) == key.size() && std::memcmp(p + 1, key.data(), key.size()) == 0;
        p = skipSpace(keyEnd, m_e);
        p = skipSpace(p + 1, m_e); // the colon
        const char* vEnd = skipChecked(p, m_e);
        if (match)
            return Value(p, vEnd);
        p = skipSpace(vEnd, m_e);
        if (p >= m_e || *p != ',')
            break;
        p = skipSpace(p + 1, m_e);
    }
    return {};
}

bool Value::isString(std::string_view text) const
{
    return isString() && size_t(m_e - m_b - 2) == text.size() && std::memcmp(m_b + 1, text.data(), text.size()) == 0;
}

QString Value::toString() const
{
    if (!isString())
        return {};
    const char* p = m_b + 1;
    const char* end = m_e - 1;
    if (!std::memchr(p, '\\', size_t(end - p)))
        return QString::fromUtf8(p, end - p);
    // Decode escapes into a reused UTF-8 buffer, then convert once.
    thread_local QByteArray buffer;
    // Each thread has its own buffer, as decoding can also run on a worker thread.
    buffer.resize(0);
    while (p < end) {
        const char* bs = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
        if (!bs) {
            buffer.append(p, end - p);
            break;
        }
        buffer.append(p, bs - p);
        p = bs + 1;
        const char c = *p++;
        switch (c) {
        case 'b': buffer.append('\b'); break;
        case 'f': buffer.append('\f'); break;
        case 'n': buffer.append('\n'); break;
        case 'r': buffer.append('\r'); break;
        case 't': buffer.append('\t'); break;
        case 'u': {
            uint cp = hex4(p);
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                const uint low = hex4(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xFFFD; // a lone surrogate
            appendUtf8(buffer, cp);
            break;
        }
        default: buffer.append(c); break; // '"', '\\', '/' and unknown escapes
        }
    }
    return QString::fromUtf8(buffer);
}

qint64 Value::toInt(qint64 fallback) const
{
    if (!isNumber())
        return fallback;
    const char* p = m_b;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    qint64 v = 0;
    while (p < m_e && isDigit(*p)) {
        // Stops before v * 10 + 9 could overflow. The largest magnitude accepted is
        // 9223372036854775799; longer numbers give the fallback.
        if (v > (std::numeric_limits<qint64>::max() - 9) / 10)
            return fallback;
        v = v * 10 + (*p++ - '0');
    }
    // This goes by the spelling, not the value: 1.0 and 1e3 give the fallback too.
    if (p != m_e) // a fraction or exponent: not an integer
        return fallback;
    return negative ? -v : v;
}

} // namespace llm::detail::json
