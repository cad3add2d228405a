#pragma once

#include "Features/ChatHistory/ChatHistoryLogic.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QTimeZone>

class AppState;
class ChatWindowViewModel;
Q_MOC_INCLUDE("Features/Chat/ChatWindowViewModel.h")
class ModelStore;

// The chat-history window: the stored conversations newest first, filtered
// by the search and grouped by day (one row per conversation; `section` is
// its group title), the selection, and the chat pane's view model.
//
// The list follows the store: it is read again whenever conversations or
// messages change, and brought up to date row by row (never reset), so the
// list keeps its scroll position and selection. The chat pane's view model is made on the first
// appear() and kept for the life of this object.
class ChatHistoryViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(QString selectedConversationId READ selectedConversationId NOTIFY selectedConversationIdChanged)
    Q_PROPERTY(ChatWindowViewModel* chat READ chat NOTIFY chatChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QStringList groupTitles READ groupTitles NOTIFY countChanged)

public:
    enum Role { ConversationIdRole = Qt::UserRole + 1, TitleRole, SectionRole, IsSelectedRole };
    Q_ENUM(Role)

    using ChatFactory = std::function<ChatWindowViewModel*(AppState*, QObject* parent)>;

    explicit ChatHistoryViewModel(AppState* appState, QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    bool isSearching() const { return m_isSearching; }
    QString selectedConversationId() const;
    std::optional<QUuid> selectedId() const { return m_selected; }
    ChatWindowViewModel* chat() const { return m_chat; }
    int count() const { return int(m_rows.size()); }
    QStringList groupTitles() const;
    // The rows as shown: (group title, conversation).
    QList<std::pair<QString, Conversation>> rows() const;

    // The window appeared: the chat pane's view model is made the first time.
    Q_INVOKABLE void appear();
    // "New Chat": an empty chat in the pane, nothing selected.
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void toggleSearch();
    Q_INVOKABLE void cancelSearch();
    Q_INVOKABLE void clearSearch();
    // Selects a conversation and opens it in the pane (an id not listed
    // leaves the pane as it is; selecting the selected one does nothing).
    Q_INVOKABLE void select(const QString& conversationId);
    Q_INVOKABLE void deleteConversation(const QString& conversationId);

    // Tests and the scene set the calendar's zone and clock; the system's
    // local zone and the current time by default.
    void setTimeZone(const QTimeZone& zone);
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    void setChatFactory(ChatFactory factory) { m_chatFactory = std::move(factory); }
    // Reads the store again and rebuilds the rows.
    void reload();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void searchTextChanged();
    void isSearchingChanged();
    void selectedConversationIdChanged();
    void chatChanged();
    void countChanged();

private:
    ModelStore* store() const;
    void rebuild();
    void setSelected(const std::optional<QUuid>& id);
    void setSearching(bool searching);
    QStringList messageTexts(const QUuid& id);
    void attachStore();

    AppState* m_appState;
    QPointer<ModelStore> m_attachedStore;
    QList<Conversation> m_conversations;
    struct Row {
        QString section;
        Conversation conversation;
    };
    void applyRows(const QList<Row>& next);
    QList<Row> m_rows;
    QHash<QUuid, QStringList> m_messageTexts; // filled by searches, dropped on store changes
    QString m_searchText;
    bool m_isSearching = false;
    std::optional<QUuid> m_selected;
    ChatWindowViewModel* m_chat = nullptr;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    std::function<QDateTime()> m_clock;
    ChatFactory m_chatFactory;
};
