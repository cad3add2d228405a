#pragma once
// Incremental server-sent-events parser. Feed it the body as it arrives, in
// chunks of any size; it calls the handler once per event.
//
// - Lines end in LF, CRLF or CR, also when a CRLF is split between chunks.
// - Lines starting with ':' are comments; "id" and "retry" are ignored.
// - Several "data" lines join with '\n'.
// - An event with an "event" line but no "data" line is still reported
//   (hasData false); a blank line with neither is nothing.
// - finish() takes a last line without a line break and reports a last
//   event that was not closed by a blank line.
//
// The handler's views are valid only during the call. Buffers keep their
// capacity between events, so parsing allocates nothing per byte.
#include <QByteArray>
#include <QByteArrayView>
#include <functional>

namespace llm {

struct SseEvent
{
    QByteArrayView type; // empty when the event named none
    QByteArrayView data;
    bool hasData = false;
};

class SseParser
{
public:
    using Handler = std::function<void(const SseEvent&)>;

    // An event (or a line) longer than maxEventBytes stops the parser:
    // feed() then returns false and ignores further input.
    explicit SseParser(Handler handler, qsizetype maxEventBytes = 16 * 1024 * 1024);

    bool feed(QByteArrayView chunk);
    bool finish();
    void reset();

    bool overflowed() const { return m_overflow; }

private:
    void processLine(QByteArrayView line);
    void dispatch();

    Handler m_handler;
    qsizetype m_maxEventBytes;
    QByteArray m_line;  // a line split between chunks
    QByteArray m_data;
    QByteArray m_event;
    bool m_hasData = false;
    bool m_skipLeadingLF = false; // the previous chunk ended in CR
    bool m_firstLine = true;
    bool m_overflow = false;
};

} // namespace llm
