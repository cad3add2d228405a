/*
 * Cuts a byte stream into lines, gathers their fields and hands over an event at each blank line.
 * feed() finds the line ends and gives whole lines to processLine(), which fills the buffers or
 * calls dispatch(). A line cut off by the end of a chunk waits in m_line. After an overflow,
 * feed() and finish() return false until reset().
 */
#include "llm/SseParser.h"

#include <algorithm>
#include <cstring>

namespace llm {

SseParser::SseParser(Handler handler, qsizetype maxEventBytes)
    : m_handler(std::move(handler))
    , m_maxEventBytes(maxEventBytes)
{
}

void SseParser::reset()
{
    m_line.resize(0);
    m_data.resize(0);
    m_event.resize(0);
    m_hasData = false;
    m_skipLeadingLF = false;
    m_firstLine = true;
    m_overflow = false;
    m_idBuffer.clear();
    m_lastEventId.clear();
    m_retry.reset();
    m_idChanged = false;
}

// Call this after reset(), not before, since reset() clears both ids.
void SseParser::setLastEventId(const QByteArray& id)
{
    m_idBuffer = id;
    m_lastEventId = id;
    m_idChanged = false;
}

static inline qsizetype findLineEnd(const char* p, qsizetype from, qsizetype n)
{
    // Most streams use LF: find it fast, then look for an earlier CR in
    // the (short) line before it.
    const void* lf = std::memchr(p + from, '\n', size_t(n - from));
    const qsizetype end = lf ? static_cast<const char*>(lf) - p : n;
    const void* cr = std::memchr(p + from, '\r', size_t(end - from));
    if (cr)
        return static_cast<const char*>(cr) - p;
    // In "a\rb\n" the LF is at 3 and the CR at 1, so the result is 1; -1 means the line goes on in
    // the next chunk.
    return lf ? end : -1;
}

bool SseParser::feed(QByteArrayView chunk)
{
    if (m_overflow)
        return false;
    const char* p = chunk.data();
    const qsizetype n = chunk.size();
    qsizetype pos = 0;
    // Drops the second half of a split CRLF, which would otherwise count as a blank line and end
    // the event early. An empty chunk leaves the flag set.
    if (m_skipLeadingLF && n > 0) {
        m_skipLeadingLF = false;
        if (p[0] == '\n')
            pos = 1;
    }
    while (pos < n) {
        const qsizetype eol = findLineEnd(p, pos, n);
        if (eol < 0) {
            // Tested before the append, so the held line never grows past the limit.
            if (m_line.size() + (n - pos) > m_maxEventBytes) {
                m_overflow = true;
                return false;
            }
            m_line.append(p + pos, n - pos);
            break;
        }
        // A line that lies wholly in this chunk is parsed in place, without a copy.
        if (m_line.isEmpty()) {
            processLine(QByteArrayView(p + pos, eol - pos));
        } else {
            m_line.append(p + pos, eol - pos);
            processLine(m_line);
            m_line.resize(0);
        }
        if (m_overflow)
            return false;
        qsizetype next = eol + 1;
        if (p[eol] == '\r') {
            if (next < n) {
                if (p[next] == '\n')
                    ++next;
            } else {
                m_skipLeadingLF = true;
            }
        }
        pos = next;
    }
    return true;
}

bool SseParser::finish()
{
    if (m_overflow)
        return false;
    if (!m_line.isEmpty()) {
        processLine(m_line);
        m_line.resize(0);
    }
    // Does nothing more than settle the id when no data or event type is pending.
    dispatch();
    m_skipLeadingLF = false;
    return !m_overflow;
}

void SseParser::processLine(QByteArrayView line)
{
    if (m_firstLine) {
        m_firstLine = false;
        // A UTF-8 byte order mark can only open the stream; left in, it would become part of the
        // first field name.
        if (line.startsWith("\xEF\xBB\xBF"))
            line = line.sliced(3);
    }
    if (line.isEmpty()) {
        dispatch();
        return;
    }
    if (line.front() == ':')
        return;
    const qsizetype colon = line.indexOf(':');
    // A line without a colon is a field name with an empty value, so a bare "data" still adds an
    // empty data line.
    QByteArrayView field = colon < 0 ? line : line.first(colon);
    QByteArrayView value;
    if (colon >= 0) {
        value = line.sliced(colon + 1);
        // Only one space is dropped: "data:  x" keeps the second.
        if (!value.isEmpty() && value.front() == ' ')
            value = value.sliced(1);
    }
    if (field == "data") {
        // The extra 1 allows for the joining line break and is counted for the first line too.
        if (m_data.size() + value.size() + 1 > m_maxEventBytes) {
            m_overflow = true;
            return;
        }
        // Tests the flag, not the buffer size, so two empty data lines give "\n".
        if (m_hasData)
            m_data.append('\n');
        m_data.append(value.data(), value.size());
        m_hasData = true;
    } else if (field == "event") {
        m_event.resize(0);
        m_event.append(value.data(), value.size());
    } else if (field == "id") {
        // An id holding NUL is ignored, as browsers do.
        if (!value.contains('\0')) {
            m_idBuffer = value.toByteArray();
            m_idChanged = true;
        }
    } else if (field == "retry") {
        // Only digits count; a number past a day is as good as a day.
        constexpr qint64 day = 24 * 3600 * 1000;
        // Twelve digits fit a qint64, so the conversion cannot overflow; longer values skip it.
        // Anything but digits leaves the earlier time in place.
        if (!value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            m_retry = value.size() > 12 ? day : std::min<qint64>(value.toByteArray().toLongLong(), day);
    }
}

void SseParser::dispatch()
{
    // An event ends here, with or without data: its id is the stream's now.
    if (m_idChanged) {
        m_lastEventId = m_idBuffer;
        m_idChanged = false;
    }
    if (!m_hasData && m_event.isEmpty())
        return;
    const SseEvent ev{m_event, m_hasData ? QByteArrayView(m_data) : QByteArrayView(), m_hasData};
    // The views point into the buffers, so these are emptied only after the handler returns.
    m_handler(ev);
    m_data.resize(0);
    m_event.resize(0);
    m_hasData = false;
}

} // namespace llm
