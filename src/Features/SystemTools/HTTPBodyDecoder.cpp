/*
 * Turns the received pieces of a response body into plain bytes and keeps no more than the cap of
 * them. The constructor picks the coding once from the header's value; add() then stores each
 * piece as it is or runs it through one zlib stream that lives across calls, and both ways end in
 * append(), which holds the cap. Reaching past the cap or failing is final: add() refuses whatever
 * follows. finish() belongs after the last piece, since only then is an unended stream an error.
 */
#include "Features/SystemTools/HTTPBodyDecoder.h"

#include <QList>

#include <zlib.h>

#include <utility>

struct HTTPBodyDecoder::Stream {
    // zlib reads the allocator fields and the input fields during inflateInit2, so they must be
    // zero before it.
    z_stream z{};
    // Set only after inflateInit2 succeeds, so the destructor doesn't end a stream that was never
    // set up.
    bool open = false;
    ~Stream()
    {
        if (open)
            inflateEnd(&z);
    }
};

HTTPBodyDecoder::HTTPBodyDecoder(const QByteArray& contentEncoding, qint64 cap)
    : m_cap(cap)
{
    QList<QByteArray> codings;
    // Empty items and "identity" change nothing and are dropped, so "identity, gzip" still counts
    // as the single coding gzip.
    for (const QByteArray& part : contentEncoding.split(',')) {
        const QByteArray coding = part.trimmed().toLower();
        if (!coding.isEmpty() && coding != "identity")
            codings.append(coding);
    }
    m_encodingText = QString::fromLatin1(codings.join(", "));
    if (codings.isEmpty())
        m_coding = Coding::identity;
    else if (codings.size() > 1)
        m_coding = Coding::unsupported; // never asked for, and rarely seen
    else if (codings[0] == "gzip" || codings[0] == "x-gzip")
        m_coding = Coding::gzip;
    else if (codings[0] == "deflate")
        m_coding = Coding::deflate;
    else
        m_coding = Coding::unsupported;
}

HTTPBodyDecoder::~HTTPBodyDecoder() = default;

bool HTTPBodyDecoder::append(const char* data, qint64 size)
{
    // A large body gets room up to the cap in one step: growing it by
    // doubling would copy megabytes and, for a while, hold two copies.
    constexpr qint64 large = 1024 * 1024;
    if (m_body.size() + size > m_body.capacity() && m_body.size() >= large)
        m_body.reserve(m_cap);
    // Filling the cap exactly is not yet capped: with a cap of 10 and 8 bytes held, 2 more fit and
    // return true. The next byte finds no room and sets m_capped.
    const qint64 room = m_cap - m_body.size();
    if (size > room) {
        m_body.append(data, room);
        m_capped = true;
        return false;
    }
    m_body.append(data, size);
    return true;
}

bool HTTPBodyDecoder::add(QByteArrayView bytes)
{
    if (m_capped || failed())
        return false;
    // Comes before the switch, so an unsupported coding is an error only once there are bytes to
    // decode.
    if (bytes.isEmpty())
        return true;
    switch (m_coding) {
    case Coding::identity: return append(bytes.data(), bytes.size());
    case Coding::unsupported:
        m_error = QStringLiteral("Kelm can't decode this encoding");
        return false;
    case Coding::gzip:
    case Coding::deflate: break;
    }

    if (!m_started) {
        int windowBits = 16 + MAX_WBITS; // gzip
        if (m_coding == Coding::deflate) {
            // "deflate" should be zlib-wrapped, but some servers send raw
            // deflate: a zlib header is 8 in the low nibble and a multiple of
            // 31 over its two bytes.
            m_deflateHead.append(bytes.data(), bytes.size());
            if (m_deflateHead.size() < 2)
                return true;
            const auto first = static_cast<unsigned char>(m_deflateHead[0]);
            const auto second = static_cast<unsigned char>(m_deflateHead[1]);
            // For example 0x78 0x9c: the low nibble is 8, and 120 * 256 + 156 = 30876 = 31 * 996,
            // so it is wrapped. Negative window bits tell zlib to expect no header.
            const bool wrapped = (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
            windowBits = wrapped ? MAX_WBITS : -MAX_WBITS;
        }
        m_stream = std::make_unique<Stream>();
        if (inflateInit2(&m_stream->z, windowBits) != Z_OK) {
            m_error = QStringLiteral("out of memory");
            return false;
        }
        m_stream->open = true;
        m_started = true;
        if (m_coding == Coding::deflate) {
            // The head already includes this call's bytes, so it is inflated in their place;
            // passing both would feed them twice.
            const QByteArray head = std::exchange(m_deflateHead, QByteArray());
            return inflateBytes(head);
        }
    }
    return inflateBytes(bytes);
}

bool HTTPBodyDecoder::inflateBytes(QByteArrayView bytes)
{
    // Bytes after the end of the compressed stream are ignored, as browsers do.
    if (m_ended)
        return true;
    z_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    char out[64 * 1024];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR || status == Z_MEM_ERROR) {
            m_error = z.msg ? QString::fromLatin1(z.msg) : QStringLiteral("corrupt compressed data");
            return false;
        }
        // Stored before the end is checked, because the call that reports Z_STREAM_END can also
        // have produced output.
        if (!append(out, qint64(sizeof out - z.avail_out)))
            return false;
        if (status == Z_STREAM_END) {
            m_ended = true;
            return true;
        }
        // All input taken and nothing more to give: wait for more bytes.
        if (z.avail_in == 0 && z.avail_out != 0)
            return true;
        if (status == Z_BUF_ERROR)
            return true;
    }
}

bool HTTPBodyDecoder::finish()
{
    if (m_capped)
        return true;
    if (failed())
        return false;
    const bool compressed = m_coding == Coding::gzip || m_coding == Coding::deflate;
    // A compressed body of no bytes at all passes. A deflate body of one byte never started the
    // stream, but its held byte gives it away.
    if (compressed && !m_ended && (m_started || !m_deflateHead.isEmpty())) {
        m_error = QStringLiteral("the compressed data ended early");
        return false;
    }
    return true;
}
