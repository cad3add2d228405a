#include "platform/atspi/reader/DocumentRead.h"

#include "platform/atspi/AxRoles.h"
#include "platform/atspi/reader/BusCalls.h"

#include <algorithm>

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";

const QChar kEmbedded(0xFFFC);

struct Item {
    BusObject ref;
    int role = ATSPI_ROLE_INVALID;
    QString name;
    std::optional<QString> text;
    std::vector<int> children;
    bool read = false;       // role and text are in
    bool incomplete = false; // its children were wanted but never came
    qint64 position = 0;     // characters of page text before it
};

// An element places its children at its embedded objects; one without text
// (no Text interface) gives its children in order instead.
bool wantsChildren(const Item& item)
{
    if (!item.read || AxRoles::isPassword(item.role) || item.role == ATSPI_ROLE_INVALID)
        return false;
    return !item.text || item.text->contains(kEmbedded);
}

class Reader {
public:
    Reader(BusCalls& bus, QByteArray app, int maxNodes, int maxChars, const QDeadlineTimer& deadline)
        : m_bus(bus), m_app(std::move(app)), m_maxNodes(maxNodes), m_maxChars(maxChars), m_deadline(deadline)
    {
    }

    DocumentRead run(const BusObject& document)
    {
        m_items.emplace_back().ref = document;
        std::vector<int> level{0};
        while (!level.empty() && !m_deadline.hasExpired()) {
            readLevel(level);
            level = openLevel(level);
        }
        DocumentRead result;
        result.nodes = int(m_items.size());
        result.truncated = m_truncated;
        if (!m_items[0].read) {
            result.root.role = ATSPI_ROLE_INVALID;
            return result;
        }
        if (build(0, result.root))
            result.truncated = true;
        return result;
    }

private:
    // Role and text of every element of a level: two calls each, the
    // level's calls sent together.
    void readLevel(const std::vector<int>& level)
    {
        std::vector<BusReply> roleReplies;
        roleReplies.reserve(level.size());
        for (int i : level)
            roleReplies.push_back(m_bus.call(m_items[i].ref, kAccessible, "GetRole"));
        m_bus.flush();
        std::vector<std::optional<quint32>> roles;
        roles.reserve(level.size());
        for (BusReply& reply : roleReplies)
            roles.push_back(reply.uint32());
        // Answers that came late may be missing: the level stays unread and
        // the page ends where it starts.
        if (m_deadline.hasExpired())
            return;
        std::vector<std::pair<int, BusReply>> texts;
        for (std::size_t k = 0; k < level.size(); ++k) {
            Item& item = m_items[level[k]];
            item.read = true;
            if (!roles[k])
                continue; // gone meanwhile: it says nothing
            item.role = int(*roles[k]);
            if (AxRoles::isPassword(item.role))
                continue; // nothing of a password field is read
            // The whole text (to offset -1, its end) in one call.
            item.read = false;
            texts.emplace_back(level[k], m_bus.call(item.ref, kText, "GetText", {BusArg::int32(0), BusArg::int32(-1)}));
        }
        m_bus.flush();
        for (auto& [index, reply] : texts) {
            Item& item = m_items[index];
            // No text: an element without the Text interface, or one whose
            // text did not come in time (then it stays unread).
            item.text = reply.string();
            item.read = item.text.has_value() || !m_deadline.hasExpired();
            if (item.text && item.text->size() > m_maxChars) {
                item.text->truncate(m_maxChars);
                m_truncated = true;
            }
        }
    }

    // Lists the children of the level's elements that place children, in
    // page order, as long as they start within the character limit and fit
    // the element limit; names the elements without text. The next level.
    std::vector<int> openLevel(const std::vector<int>& level)
    {
        m_position = 0;
        measure(0);
        std::vector<int> opening;
        std::vector<BusReply> names;
        std::vector<int> named;
        for (int i : level) {
            Item& item = m_items[i];
            if (item.read && !item.text && item.role != ATSPI_ROLE_INVALID && !AxRoles::isPassword(item.role)) {
                names.push_back(m_bus.property(item.ref, kAccessible, "Name"));
                named.push_back(i);
            }
            if (!wantsChildren(item))
                continue;
            if (item.position >= m_maxChars) {
                item.incomplete = true;
                m_truncated = true;
                continue;
            }
            opening.push_back(i);
        }
        std::vector<BusReply> lists;
        for (int i : opening)
            lists.push_back(m_bus.call(m_items[i].ref, kAccessible, "GetChildren"));
        m_bus.flush();
        for (std::size_t k = 0; k < named.size(); ++k)
            m_items[named[k]].name = names[k].string().value_or(QString());

        // Toolkits that list no children in one call name them one by one.
        std::vector<std::vector<BusObject>> found(opening.size());
        std::vector<std::pair<std::size_t, BusReply>> counts;
        for (std::size_t k = 0; k < opening.size(); ++k) {
            found[k] = lists[k].objects();
            if (found[k].empty() && !m_deadline.hasExpired())
                counts.emplace_back(k, m_bus.property(m_items[opening[k]].ref, kAccessible, "ChildCount"));
        }
        if (!counts.empty()) {
            m_bus.flush();
            std::vector<std::pair<std::size_t, std::vector<BusReply>>> oneByOne;
            for (auto& [k, reply] : counts) {
                const qint32 count = std::min<qint32>(reply.int32().value_or(0), m_maxNodes);
                std::vector<BusReply> replies;
                for (qint32 c = 0; c < count; ++c)
                    replies.push_back(
                        m_bus.call(m_items[opening[k]].ref, kAccessible, "GetChildAtIndex", {BusArg::int32(c)}));
                oneByOne.emplace_back(k, std::move(replies));
            }
            m_bus.flush();
            for (auto& [k, replies] : oneByOne)
                for (BusReply& reply : replies)
                    found[k].push_back(reply.object());
        }

        std::vector<int> next;
        bool full = false;
        for (std::size_t k = 0; k < opening.size(); ++k) {
            const int parent = opening[k];
            // Children that never came (the deadline), or more than the
            // element limit leaves room for, end the page here.
            if ((found[k].empty() && m_deadline.hasExpired()) || full
                || qint64(m_items.size() + found[k].size()) > m_maxNodes) {
                m_items[parent].incomplete = true;
                m_truncated = true;
                full = true;
                continue;
            }
            // A text cut at the character limit places only its first
            // children.
            std::size_t keep = found[k].size();
            if (const std::optional<QString>& text = m_items[parent].text; text && text->size() >= m_maxChars)
                keep = std::min<std::size_t>(keep, std::size_t(text->count(kEmbedded)));
            for (std::size_t c = 0; c < keep; ++c) {
                BusObject child = std::move(found[k][c]);
                if (child.bus.isEmpty())
                    child.bus = m_app;
                // Something of another application, or no element: a
                // placeholder that says nothing keeps the others in place.
                const bool own = !child.isNull() && child.bus == m_app;
                m_items.emplace_back().ref = own ? std::move(child) : BusObject{};
                const int index = int(m_items.size()) - 1;
                m_items[parent].children.push_back(index);
                if (own)
                    next.push_back(index);
                else
                    m_items[index].read = true;
            }
        }
        return next;
    }

    // Where each element starts in the page's text as far as it is known:
    // an element's text with its children in place of its embedded objects.
    void measure(int index)
    {
        Item& item = m_items[index];
        item.position = m_position;
        if (!item.read)
            return;
        std::size_t next = 0;
        if (item.text) {
            for (const QChar ch : *item.text) {
                if (ch != kEmbedded)
                    ++m_position;
                else if (next < item.children.size())
                    measure(item.children[next++]);
            }
        } else {
            m_position += item.name.size();
        }
        for (; next < item.children.size(); ++next)
            measure(item.children[next]);
    }

    // The element as a node, its children in place. True when the page ends
    // inside it: an element not read, or one whose children never came, and
    // everything after it in page order, are left out.
    bool build(int index, AxNode& out)
    {
        const Item& item = m_items[index];
        out.role = item.role;
        out.name = item.name;
        if (AxRoles::isPassword(item.role))
            return false;
        out.text = item.text;
        if (item.incomplete) {
            if (out.text)
                out.text = out.text->left(out.text->indexOf(kEmbedded));
            return true;
        }
        // Each child at its embedded object, then those the text leaves out.
        qsizetype at = 0;
        for (std::size_t c = 0; c < item.children.size(); ++c) {
            qsizetype placeholder = -1;
            if (out.text) {
                placeholder = out.text->indexOf(kEmbedded, at);
                if (placeholder >= 0)
                    at = placeholder + 1;
            }
            const int child = item.children[c];
            if (!m_items[child].read) {
                if (out.text && placeholder >= 0)
                    out.text = out.text->left(placeholder);
                return true;
            }
            AxNode node;
            const bool ends = build(child, node);
            out.children.push_back(std::move(node));
            if (ends) {
                if (out.text && placeholder >= 0)
                    out.text = out.text->left(placeholder + 1);
                return true;
            }
        }
        return false;
    }

    BusCalls& m_bus;
    QByteArray m_app;
    int m_maxNodes;
    int m_maxChars;
    const QDeadlineTimer& m_deadline;
    std::vector<Item> m_items;
    qint64 m_position = 0;
    bool m_truncated = false;
};

// The first showing web document below `window` that holds something,
// breadth first, a level at a time with the level's reads sent together;
// else the first showing one. Chromium shows empty documents of its own
// (its window's parts) besides the page's.
BusObject findDocument(BusCalls& bus, const BusObject& window, const QDeadlineTimer& deadline)
{
    BusObject firstEmpty;
    constexpr int kMaxDepth = 20;
    constexpr int kMaxExamined = 1000;
    std::vector<BusObject> level{window};
    int examined = 0;
    for (int depth = 0; depth <= kMaxDepth && !level.empty() && !deadline.hasExpired(); ++depth) {
        if (level.size() > std::size_t(kMaxExamined - examined))
            level.resize(std::size_t(kMaxExamined - examined));
        examined += int(level.size());
        struct Asked {
            BusReply role, state, children, count;
        };
        std::vector<Asked> asked;
        asked.reserve(level.size());
        for (const BusObject& ref : level)
            asked.push_back({bus.call(ref, kAccessible, "GetRole"), bus.call(ref, kAccessible, "GetState"),
                             bus.call(ref, kAccessible, "GetChildren"), bus.property(ref, kAccessible, "ChildCount")});
        bus.flush();
        std::vector<BusObject> next;
        // Chromium lists no children in one call: they are asked one by one.
        std::vector<std::pair<BusObject, qint32>> oneByOne;
        for (std::size_t k = 0; k < level.size(); ++k) {
            const int role = int(asked[k].role.uint32().value_or(ATSPI_ROLE_INVALID));
            const qint32 count = asked[k].count.int32().value_or(0);
            if (AxRoles::isWebDocument(role)) {
                if (!hasState(asked[k].state.uint32s(), ATSPI_STATE_SHOWING))
                    continue;
                if (count > 0)
                    return level[k];
                if (firstEmpty.isNull())
                    firstEmpty = level[k];
                continue;
            }
            // A page is never inside a browser's menus or toolbars.
            if (role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_BAR || role == ATSPI_ROLE_TOOL_BAR)
                continue;
            std::vector<BusObject> children = childrenOfApp(asked[k].children.objects(), window.bus);
            if (children.empty() && count > 0)
                oneByOne.emplace_back(level[k], std::min(count, kMaxExamined));
            for (BusObject& child : children)
                next.push_back(std::move(child));
        }
        if (!oneByOne.empty()) {
            std::vector<BusReply> replies;
            for (const auto& [parent, count] : oneByOne)
                for (qint32 c = 0; c < count; ++c)
                    replies.push_back(bus.call(parent, kAccessible, "GetChildAtIndex", {BusArg::int32(c)}));
            bus.flush();
            std::vector<BusObject> children;
            for (BusReply& reply : replies)
                children.push_back(reply.object());
            for (BusObject& child : childrenOfApp(std::move(children), window.bus))
                next.push_back(std::move(child));
        }
        if (examined >= kMaxExamined)
            break;
        level = std::move(next);
    }
    return firstEmpty;
}


} // namespace

DocumentRead readShowingDocument(AtspiAccessible* window, int maxNodes, int maxChars, const QDeadlineTimer& deadline)
{
    DocumentRead result;
    result.root.role = ATSPI_ROLE_INVALID;
    const std::optional<BusElement> element = busElementOf(window);
    if (!element)
        return result;
    const BusObject& ref = element->ref;
    BusCalls bus(element->connection, deadline);
    const BusObject document = findDocument(bus, ref, deadline);
    if (document.isNull())
        return result;
    result.found = true;
    result.url = documentUrlOf(bus, document);
    if (maxNodes <= 0 || maxChars <= 0)
        return result;
    Reader reader(bus, ref.bus, maxNodes, maxChars, deadline);
    DocumentRead read = reader.run(document);
    read.found = true;
    read.url = std::move(result.url);
    return read;
}
