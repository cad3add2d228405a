/*
 * Lists stored conversations as rows with a day title, and drives the chat shown beside them.
 * Store signals lead to reload, which fetches the conversations; rebuild then filters, groups and
 * hands the rows to applyRows, which edits the visible list in place. A search or zone change
 * starts at rebuild and works on the conversations already fetched. The chat is created by appear,
 * and until then selecting or starting a new chat changes only the selection.
 */
#include "Features/ChatHistory/ChatHistoryViewModel.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/QueuedWrites.h"
#include "Features/Chat/ChatWindowViewModel.h"

#include <QSet>

ChatHistoryViewModel::ChatHistoryViewModel(AppState* appState, QObject* parent)
    : QAbstractListModel(parent)
    , m_appState(appState)
    , m_clock([] { return QDateTime::currentDateTime(); })
    , m_chatFactory([](AppState* state, QObject* owner) { return new ChatWindowViewModel(state, {}, owner); })
{
    if (appState)
        connect(appState, &AppState::modelContainerChanged, this, &ChatHistoryViewModel::reload);
    // Needs the clock set above, since rebuild calls it. Without an app state this gives an empty
    // list.
    reload();
}

ModelStore* ChatHistoryViewModel::store() const
{
    return m_appState ? m_appState->modelContainer() : nullptr;
}

// Moves the subscriptions to the current store. It runs on every reload, so the early return keeps
// the same store from being connected twice, and the disconnect stops a replaced store from
// causing reloads.
void ChatHistoryViewModel::attachStore()
{
    ModelStore* current = store();
    if (m_attachedStore == current)
        return;
    if (m_attachedStore)
        disconnect(m_attachedStore, nullptr, this, nullptr);
    m_attachedStore = current;
    if (current) {
        connect(current, &ModelStore::conversationsChanged, this, &ChatHistoryViewModel::reload);
        connect(current, &ModelStore::messagesChanged, this, &ChatHistoryViewModel::reload);
    }
}

void ChatHistoryViewModel::reload()
{
    attachStore();
    // The cached texts may belong to changed messages or another store, so they go before rebuild
    // searches again.
    m_messageTexts.clear();
    ModelStore* s = store();
    m_conversations = s ? s->fetchConversations() : QList<Conversation>();
    rebuild();
}

QStringList ChatHistoryViewModel::messageTexts(const QUuid& id)
{
    auto it = m_messageTexts.constFind(id);
    if (it != m_messageTexts.constEnd())
        return *it;
    QStringList texts;
    if (ModelStore* s = store()) {
        for (const auto& message : s->fetchMessages(id))
            texts.append(message.content);
    }
    // An empty result is kept too, so a conversation without messages is not fetched again at each
    // typed letter. The cache lasts until the next reload.
    m_messageTexts.insert(id, texts);
    return texts;
}

void ChatHistoryViewModel::rebuild()
{
    const auto filtered = ChatHistoryLogic::filterConversations(m_conversations, m_searchText,
                                                                [this](const QUuid& id) { return messageTexts(id); });
    const auto groups = ChatHistoryLogic::groupConversations(filtered, m_clock(), m_zone);
    QList<Row> next;
    next.reserve(filtered.size());
    for (const auto& group : groups) {
        for (const auto& conversation : group.conversations)
            next.append({group.title, conversation});
    }
    applyRows(next);
    // Also when the count stays: the group titles may differ.
    emit countChanged();
}

// Brings the rows to `next` by removing, moving, inserting and changing
// single rows, never by a reset: a change made elsewhere (a chat saved by
// the command bar, a title generated) leaves the list's scroll position and
// delegates as they were.
void ChatHistoryViewModel::applyRows(const QList<Row>& next)
{
    QSet<QUuid> wanted;
    wanted.reserve(next.size());
    for (const Row& row : next)
        wanted.insert(row.conversation.id);
    // Goes from the end so that a removal doesn't shift the rows still to be checked.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (!wanted.contains(m_rows.at(i).conversation.id)) {
            beginRemoveRows(QModelIndex(), i, i);
            m_rows.removeAt(i);
            endRemoveRows();
        }
    }
    // Before step i, rows 0 to i-1 already match `next`. With rows A, B, C and next C, A, D: B was
    // removed above, step 0 moves C to the front, step 1 finds A in place, step 2 inserts D. Since
    // unwanted rows are gone and ids are unique, nothing is left over at the end.
    for (int i = 0; i < next.size(); ++i) {
        const Row& row = next.at(i);
        int at = -1;
        for (int j = i; j < m_rows.size(); ++j) {
            if (m_rows.at(j).conversation.id == row.conversation.id) {
                at = j;
                break;
            }
        }
        if (at < 0) {
            beginInsertRows(QModelIndex(), i, i);
            m_rows.insert(i, row);
            endInsertRows();
            continue;
        }
        if (at > i) {
            // Rows only ever move up here, so the target i means the same to beginMoveRows and to
            // QList::move. For a move down Qt would want the position after the target.
            beginMoveRows(QModelIndex(), at, at, QModelIndex(), i);
            m_rows.move(at, i);
            endMoveRows();
        }
        Row& current = m_rows[i];
        // The section is compared as well: a conversation can pass from Today to Yesterday with
        // none of its fields changed.
        if (current.section != row.section || !current.conversation.hasSameFields(row.conversation)) {
            current = row;
            emit dataChanged(index(i), index(i));
        }
    }
}

QStringList ChatHistoryViewModel::groupTitles() const
{
    QStringList titles;
    for (const auto& row : m_rows) {
        // Comparing with the last title is enough, because grouping leaves rows of one section
        // next to each other.
        if (titles.isEmpty() || titles.last() != row.section)
            titles.append(row.section);
    }
    return titles;
}

QList<std::pair<QString, Conversation>> ChatHistoryViewModel::rows() const
{
    QList<std::pair<QString, Conversation>> result;
    for (const auto& row : m_rows)
        result.append({row.section, row.conversation});
    return result;
}

void ChatHistoryViewModel::setSearchText(const QString& text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    // Comes before the signal so that listeners find the rows already filtered.
    rebuild();
    emit searchTextChanged();
}

void ChatHistoryViewModel::setSearching(bool searching)
{
    if (m_isSearching == searching)
        return;
    m_isSearching = searching;
    emit isSearchingChanged();
}

QString ChatHistoryViewModel::selectedConversationId() const
{
    return m_selected ? RecordIdentity::uuidText(*m_selected) : QString();
}

void ChatHistoryViewModel::setSelected(const std::optional<QUuid>& id)
{
    if (m_selected == id)
        return;
    m_selected = id;
    // Covers all rows since both the old and the new selection change, but names just one role so
    // views needn't reread the rest. With no rows there is no valid range to report.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {IsSelectedRole});
    emit selectedConversationIdChanged();
}

void ChatHistoryViewModel::appear()
{
    // The chat is made once and kept, so later calls leave a running conversation alone.
    if (m_chat)
        return;
    m_chat = m_chatFactory(m_appState, this);
    emit chatChanged();
}

void ChatHistoryViewModel::newChat()
{
    // The session is emptied even when nothing is selected, as an unsaved chat may be open.
    if (m_chat)
        m_chat->session()->reset();
    setSelected(std::nullopt);
}

// Closing the search also drops its text, which brings the full list back; opening it leaves the
// text as it is.
void ChatHistoryViewModel::toggleSearch()
{
    setSearching(!m_isSearching);
    if (!m_isSearching)
        setSearchText(QString());
}

void ChatHistoryViewModel::cancelSearch()
{
    setSearching(false);
    setSearchText(QString());
}

void ChatHistoryViewModel::clearSearch()
{
    setSearchText(QString());
}

// Null or malformed ids clear the selection but leave the chat as it is. Choosing the selected id
// again returns early, so the open conversation is not loaded a second time. An id missing from
// the list becomes selected without loading anything.
void ChatHistoryViewModel::select(const QString& conversationId)
{
    const QUuid id(conversationId);
    const std::optional<QUuid> next = id.isNull() ? std::nullopt : std::optional<QUuid>(id);
    if (next == m_selected)
        return;
    setSelected(next);
    if (!next || !m_chat)
        return;
    // The full list, not the filtered one: a hidden selection still opens.
    for (const auto& conversation : m_conversations) {
        if (conversation.id == *next) {
            m_chat->session()->loadConversation(conversation);
            return;
        }
    }
}

// The rows are not touched here; they change in the reload that follows a store signal. An invalid
// id does nothing.
void ChatHistoryViewModel::deleteConversation(const QString& conversationId)
{
    const QUuid id(conversationId);
    if (id.isNull())
        return;
    if (m_selected == id)
        setSelected(std::nullopt);
    // The chat goes first because it also resets its session when this conversation is open.
    // Without a chat there is no session to reset, and the removal is queued directly.
    if (m_chat)
        m_chat->deleteConversation(id);
    else if (ModelStore* s = store())
        QueuedWrites::deleteConversation(*s, id);
}

// Day limits depend on the zone, so rows may change section; nothing is fetched again for the
// list.
void ChatHistoryViewModel::setTimeZone(const QTimeZone& zone)
{
    m_zone = zone;
    rebuild();
}

int ChatHistoryViewModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChatHistoryViewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case ConversationIdRole: return RecordIdentity::uuidText(row.conversation.id);
    case TitleRole: return row.conversation.title;
    case SectionRole: return row.section;
    case IsSelectedRole: return m_selected && *m_selected == row.conversation.id;
    }
    return {};
}

QHash<int, QByteArray> ChatHistoryViewModel::roleNames() const
{
    return {{ConversationIdRole, "conversationId"}, {TitleRole, "title"}, {SectionRole, "section"}, {IsSelectedRole, "isSelected"}};
}
