/*
 * Turns messages into bytes and back without doing any input or output itself. A sender calls
 * encodeMessage; a receiver decodes the header first, since its length says how many payload bytes
 * to read for decodeFields.
 */
#include "SpeechHelper/SpeechWire.h"

#include <cstring>

namespace SpeechWire {

std::string encodeHeader(MessageType type, std::uint64_t length)
{
    std::string bytes(headerSize, '\0');
    const std::uint32_t m = magic;
    const auto t = static_cast<std::uint32_t>(type);
    // The header is laid out by offset: magic at 0, type at 4, length at 8. Copying bytes avoids
    // any alignment demand on the buffer.
    std::memcpy(bytes.data(), &m, 4);
    std::memcpy(bytes.data() + 4, &t, 4);
    std::memcpy(bytes.data() + 8, &length, 8);
    return bytes;
}

std::optional<Header> decodeHeader(std::string_view bytes)
{
    if (bytes.size() < headerSize)
        return std::nullopt;
    Header header;
    std::uint32_t type = 0;
    std::memcpy(&header.magic, bytes.data(), 4);
    std::memcpy(&type, bytes.data() + 4, 4);
    std::memcpy(&header.length, bytes.data() + 8, 8);
    if (header.magic != magic || header.length > maxPayload)
        return std::nullopt;
    // The range is checked before the cast, so a MessageType from here is one of the named values.
    if (type < 1 || type > 5)
        return std::nullopt;
    header.type = static_cast<MessageType>(type);
    return header;
}

std::string encodeFields(const Fields& fields)
{
    std::string out;
    for (const auto& [key, value] : fields) {
        out.append(key);
        out.push_back('\0');
        // A NUL inside a value would split it; none of ours has one.
        out.append(value.c_str());
        out.push_back('\0');
    }
    return out;
}

std::optional<Fields> decodeFields(std::string_view payload)
{
    Fields fields;
    std::size_t pos = 0;
    // An empty payload skips the loop and gives an empty list. The five bytes "ok", NUL, "1", NUL
    // give one pair and leave pos at 5, the end.
    while (pos < payload.size()) {
        const std::size_t keyEnd = payload.find('\0', pos);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        const std::size_t valueEnd = payload.find('\0', keyEnd + 1);
        if (valueEnd == std::string_view::npos)
            return std::nullopt;
        // When a key is repeated, the last value wins.
        fields[std::string(payload.substr(pos, keyEnd - pos))]
            = std::string(payload.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        pos = valueEnd + 1;
    }
    return fields;
}

std::string encodeMessage(MessageType type, const Fields& fields)
{
    const std::string payload = encodeFields(fields);
    return encodeHeader(type, payload.size()) + payload;
}

std::string field(const Fields& fields, const std::string& key)
{
    const auto it = fields.find(key);
    // A missing key and an empty value look the same to the caller.
    return it == fields.end() ? std::string() : it->second;
}

} // namespace SpeechWire
