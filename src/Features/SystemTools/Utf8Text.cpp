#include "Features/SystemTools/Utf8Text.h"

#include <QString>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// Whether the eight bytes at `p` are all ASCII.
bool eightAscii(const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & highBits) == 0;
}

} // namespace

const char* validUtf8End(const char* begin, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* last = reinterpret_cast<const unsigned char*>(end);
    const auto at = [](const unsigned char* q) { return reinterpret_cast<const char*>(q); };
    while (p < last) {
        // Text is mostly ASCII: eight bytes at a time while it lasts.
        while (last - p >= 8 && eightAscii(p))
            p += 8;
        if (p == last)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F; // past U+10FFFF
        } else {
            return at(p);
        }
        if (last - p < length)
            return at(p);
        if (p[1] < low || p[1] > high)
            return at(p);
        for (int i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return at(p);
        }
        p += length;
    }
    return end;
}

bool isValidUtf8(const char* begin, const char* end)
{
    return validUtf8End(begin, end) == end;
}

bool isValidUtf8(const QByteArray& bytes)
{
    return isValidUtf8(bytes.constData(), bytes.constData() + bytes.size());
}

char16_t* decodeValidUtf8(const char* begin, const char* end, char16_t* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* last = reinterpret_cast<const unsigned char*>(end);
    while (p < last) {
        while (last - p >= 8 && eightAscii(p)) {
            for (int i = 0; i < 8; ++i)
                out[i] = char16_t(p[i]);
            p += 8;
            out += 8;
        }
        if (p == last)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            *out++ = char16_t(c);
            ++p;
        } else if (c < 0xE0) {
            *out++ = char16_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (c < 0xF0) {
            *out++ = char16_t(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            const char32_t code =
                ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            *out++ = char16_t(0xD800 + ((code - 0x10000) >> 10));
            *out++ = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
            p += 4;
        }
    }
    return out;
}

QString decodeUtf8Lossy(const QByteArray& bytes, qsizetype* replaced)
{
    const char* p = bytes.constData();
    const char* const end = p + bytes.size();
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t* const start = reinterpret_cast<char16_t*>(text.data());
    char16_t* out = start;
    qsizetype bad = 0;
    while (p < end) {
        const char* valid = validUtf8End(p, end);
        out = decodeValidUtf8(p, valid, out);
        p = valid;
        if (p < end) {
            *out++ = u'\uFFFD';
            ++bad;
            ++p;
        }
    }
    text.truncate(out - start);
    if (replaced)
        *replaced = bad;
    return text;
}

void dropSplitUtf8Character(QByteArray& bytes)
{
    // Step back over continuation bytes to the lead byte and drop it when
    // its sequence is incomplete.
    qsizetype i = bytes.size();
    int continuation = 0;
    while (i > 0 && continuation < 3 && (uchar(bytes[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i > 0) {
        const uchar lead = uchar(bytes[i - 1]);
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length > 1 && continuation + 1 < length)
            bytes.truncate(i - 1);
    }
}
