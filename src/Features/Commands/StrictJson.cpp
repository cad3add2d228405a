/*
 * Walks the bytes once with a recursive-descent parser that builds no values and only moves m_pos
 * forward past what it accepts. run() reads one value; value() picks a reader by the first byte,
 * and object() and array() call back into value() with a greater depth. A reader that returns
 * false has recorded a reason through fail(), and its callers pass the false straight up. Strings
 * are decoded only for object keys, so that repeats can be found.
 */
#include "Features/Commands/StrictJson.h"

#include <QSet>

namespace {

class Checker {
public:
    Checker(const QByteArray& bytes, int maxDepth)
        : m_data(bytes.constData())
        , m_size(bytes.size())
        , m_maxDepth(maxDepth)
    {
    }

    bool run(QString* reason)
    {
        // The mark is skipped by moving m_pos, so reported offsets still count its three bytes.
        if (m_size >= 3 && quint8(m_data[0]) == 0xEF && quint8(m_data[1]) == 0xBB && quint8(m_data[2]) == 0xBF)
            m_pos = 3;
        skipSpace();
        bool ok = value(0);
        if (ok) {
            skipSpace();
            if (m_pos != m_size)
                ok = fail(QStringLiteral("text follows the end of the document"));
        }
        // The reasons are fixed texts without a percent sign, so the second arg() finds only its
        // own placeholder.
        if (!ok && reason)
            *reason = QStringLiteral("%1 at byte %2").arg(m_reason).arg(m_failedAt);
        return ok;
    }

private:
    bool fail(const QString& why)
    {
        // The first failure wins, and its offset is where m_pos stands at the call. A reader that
        // wants another place reported must move m_pos before failing.
        if (m_reason.isEmpty()) {
            m_reason = why;
            m_failedAt = m_pos;
        }
        return false;
    }

    bool atEnd() const { return m_pos >= m_size; }
    // Gives a zero byte at the end, which matches no JSON token, so callers can compare without a
    // bounds check. A real zero byte in the text looks the same, which is why the error paths ask
    // atEnd() to choose their message.
    char peek() const { return atEnd() ? '\0' : m_data[m_pos]; }

    void skipSpace()
    {
        while (!atEnd()) {
            const char c = m_data[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    bool literal(const char* word)
    {
        // m_pos moves along with the word, so "trux" is reported at its fourth byte. Letters after
        // a full match, as in "truex", are left for the caller, which expects a separator or the
        // end there.
        for (const char* w = word; *w; ++w, ++m_pos) {
            if (atEnd() || m_data[m_pos] != *w)
                return fail(QStringLiteral("an unknown word"));
        }
        return true;
    }

    bool value(int depth)
    {
        if (atEnd())
            return fail(QStringLiteral("the document ends too early"));
        // Only objects and arrays add to the depth. With a limit of 2, [[1]] passes and [[[1]]]
        // fails at its third bracket.
        switch (peek()) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    bool object(int depth)
    {
        // Tested before any recursion, so the limit also bounds how deep the call stack can grow
        // on hostile nesting.
        if (depth > m_maxDepth)
            return fail(QStringLiteral("values are nested too deeply"));
        ++m_pos; // {
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
            return true;
        }
        // One set for each object, so a nested object may use a key of its parent again.
        QSet<QString> keys;
        for (;;) {
            skipSpace();
            // Also reached after a comma, so a trailing comma, as in {"a":1,}, fails here for want
            // of a key.
            if (peek() != '"')
                return fail(atEnd() ? QStringLiteral("the document ends too early") : QStringLiteral("a key is missing"));
            const qsizetype keyAt = m_pos;
            QString key;
            if (!string(&key))
                return false;
            if (keys.contains(key)) {
                // Steps back to the key's opening quote for the report: {"a":1,"a":2} fails at
                // byte 7.
                m_pos = keyAt;
                return fail(QStringLiteral("a key is repeated in an object"));
            }
            keys.insert(key);
            skipSpace();
            if (peek() != ':')
                return fail(atEnd() ? QStringLiteral("the document ends too early") : QStringLiteral("a colon is missing"));
            ++m_pos;
            skipSpace();
            if (!value(depth))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            return fail(atEnd() ? QStringLiteral("the document ends too early")
                                : QStringLiteral("a comma or closing brace is missing"));
        }
    }

    bool array(int depth)
    {
        if (depth > m_maxDepth)
            return fail(QStringLiteral("values are nested too deeply"));
        ++m_pos; // [
        skipSpace();
        if (peek() == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            // After a comma a value must follow. In [1,] the closing bracket goes to number(),
            // which refuses it.
            skipSpace();
            if (!value(depth))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            return fail(atEnd() ? QStringLiteral("the document ends too early")
                                : QStringLiteral("a comma or closing bracket is missing"));
        }
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool hex4(char16_t* unit)
    {
        if (m_pos + 4 > m_size)
            return fail(QStringLiteral("the document ends too early"));
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(m_data[m_pos + i]);
            if (h < 0)
                return fail(QStringLiteral("a \\u escape is malformed"));
            // For 00e9 the value runs 0, 0, 14, then 14 * 16 + 9 = 233.
            v = v * 16 + h;
        }
        m_pos += 4;
        *unit = char16_t(v);
        return true;
    }

    // Reads one string; `out` (optional) receives its decoded text, which
    // the duplicate-key check compares.
    bool string(QString* out)
    {
        ++m_pos; // "
        qsizetype runStart = m_pos;
        // Copies the raw bytes since runStart. Runs end only at a quote or a backslash, both
        // single ASCII bytes, so a multi-byte UTF-8 character is never cut in two.
        auto flush = [&] {
            if (out && m_pos > runStart)
                out->append(QString::fromUtf8(m_data + runStart, m_pos - runStart));
        };
        for (;;) {
            if (atEnd())
                return fail(QStringLiteral("the document ends too early"));
            const char c = m_data[m_pos];
            if (c == '"') {
                flush();
                ++m_pos;
                return true;
            }
            // The cast is needed where char is signed: bytes from 0x80 up would be negative there
            // and be refused as control characters.
            if (quint8(c) < 0x20)
                return fail(QStringLiteral("a string holds a raw control character"));
            if (c != '\\') {
                ++m_pos;
                continue;
            }
            // Must come before m_pos passes the backslash, or the backslash would be copied into
            // the text.
            flush();
            ++m_pos;
            if (atEnd())
                return fail(QStringLiteral("the document ends too early"));
            const char e = m_data[m_pos++];
            char16_t decoded = 0;
            switch (e) {
            case '"': decoded = u'"'; break;
            case '\\': decoded = u'\\'; break;
            case '/': decoded = u'/'; break;
            case 'b': decoded = u'\b'; break;
            case 'f': decoded = u'\f'; break;
            case 'n': decoded = u'\n'; break;
            case 'r': decoded = u'\r'; break;
            case 't': decoded = u'\t'; break;
            case 'u': {
                if (!hex4(&decoded))
                    return false;
                // A low half is legal only directly after a high one, and that case consumes it
                // below. One met here has no partner.
                if (QChar::isLowSurrogate(decoded))
                    return fail(QStringLiteral("a string holds an unpaired surrogate"));
                if (QChar::isHighSurrogate(decoded)) {
                    char16_t low = 0;
                    if (m_pos + 2 > m_size || m_data[m_pos] != '\\' || m_data[m_pos + 1] != 'u')
                        return fail(QStringLiteral("a string holds an unpaired surrogate"));
                    m_pos += 2;
                    if (!hex4(&low))
                        return false;
                    if (!QChar::isLowSurrogate(low))
                        return fail(QStringLiteral("a string holds an unpaired surrogate"));
                    if (out) {
                        out->append(QChar(decoded));
                        out->append(QChar(low));
                    }
                    runStart = m_pos;
                    // Both halves are already stored, so this skips the shared append after the
                    // switch.
                    continue;
                }
                break;
            }
            default: return fail(QStringLiteral("a string holds an unknown escape"));
            }
            if (out)
                out->append(QChar(decoded));
            runStart = m_pos;
        }
    }

    // Takes as many digits as there are and is false when there are none. It records no reason, so
    // the caller must call fail().
    bool digits()
    {
        const qsizetype start = m_pos;
        while (!atEnd() && m_data[m_pos] >= '0' && m_data[m_pos] <= '9')
            ++m_pos;
        return m_pos > start;
    }

    bool number()
    {
        const QString bad = QStringLiteral("a value is malformed");
        if (peek() == '-')
            ++m_pos;
        // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
        // refuses the 1.
        if (peek() == '0') {
            ++m_pos;
        } else if (!digits()) {
            return fail(bad);
        }
        // A point or an exponent needs at least one digit after it, so "1." and "1e+" fail.
        if (peek() == '.') {
            ++m_pos;
            if (!digits())
                return fail(bad);
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!digits())
                return fail(bad);
        }
        return true;
    }

    // Borrowed from the caller's byte array, which must outlive the checker.
    const char* m_data;
    qsizetype m_size;
    int m_maxDepth;
    qsizetype m_pos = 0;
    // Empty means that nothing has failed yet, so every reason must have text.
    QString m_reason;
    qsizetype m_failedAt = 0;
};

} // namespace

bool StrictJson::check(const QByteArray& bytes, QString* reason, int maxDepth)
{
    // A new checker for each call, since position and failure are not reset between runs.
    return Checker(bytes, maxDepth).run(reason);
}
