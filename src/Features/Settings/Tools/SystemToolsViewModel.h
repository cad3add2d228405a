#pragma once

#include "Core/Models/MCPServerConfig.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>

class AppState;
Q_MOC_INCLUDE("Core/AppState.h")
class MCPManager;
class ModelStore;
class SystemToolManager;

// The Tools pane: one card per built-in tool category, in catalogue order,
// then one card per stored MCP server, sorted by name (plain code-unit
// order: "Alpha" before "alpha" before "beta"). Each card counts its
// switched-on tools and has a switch for all of them; an expanded card lists
// its tools with a switch each.
//
// Built-in switches are the system-tool manager's; an MCP server's are its
// record's per-tool switches (a tool without one is on), saved in the store
// and handed to the MCP manager at once, so the next request offers exactly
// what the pane shows. A server card lists the tools the MCP manager holds
// for the server: none while it is disconnected.
class SystemToolsViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1, // the category name, or "mcp:" and the server id
        IsServerRole,
        TitleRole,
        IconSourceRole, // categories only
        StatusRole,     // servers only: "disconnected", "connecting", "connected", "error"
        StatusTextRole,
        EnabledCountRole,
        TotalCountRole,
        CountTextRole,  // "2/2"
        AllEnabledRole,
        HasToolsRole,
        ToolsRole,      // [{name, description, enabled}]
        ExpandedRole,
    };
    Q_ENUM(Role)

    struct ToolEntry {
        QString name;
        QString description;
        bool enabled = false;
        friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
    };

    struct Card {
        QString key;
        bool isServer = false;
        QString title;
        QString iconSource;
        QString status;
        QString statusText;
        QList<ToolEntry> tools;
        int enabledCount() const;
        bool allEnabled() const { return !tools.isEmpty() && enabledCount() == tools.size(); }
        friend bool operator==(const Card&, const Card&) = default;
    };

    explicit SystemToolsViewModel(QObject* parent = nullptr);
    ~SystemToolsViewModel() override;

    AppState* appState() const;
    void setAppState(AppState* state);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_cards.size()); }
    const QList<Card>& cards() const { return m_cards; }
    int rowOf(const QString& key) const;

    // Expansion is the pane's own state; every card starts collapsed.
    Q_INVOKABLE void toggleExpanded(const QString& key);
    bool isExpanded(const QString& key) const { return m_expanded.contains(key); }

    // The card's switch: every tool of the category, or every tool the MCP
    // manager lists for the server (switches of tools it doesn't list stay).
    Q_INVOKABLE void setAllEnabled(const QString& key, bool enabled);
    // One tool's switch.
    Q_INVOKABLE void setToolEnabled(const QString& key, const QString& toolName, bool enabled);

    // The symbol of a built-in category's card ("wrench" for any other name).
    static QString iconForCategory(const QString& category);
    // Plain code-unit order of names; equal names keep their order.
    static QList<MCPServerConfig> sortedByName(QList<MCPServerConfig> servers);

signals:
    void appStateChanged();
    void countChanged();

private:
    void rebuild();
    QList<Card> buildCards() const;
    SystemToolManager* toolManager() const;
    MCPManager* mcpManager() const;
    ModelStore* store() const;
    void connectSources();
    using SwitchChange = std::function<void(QMap<QString, bool>&)>;
    bool saveServerSwitches(const QUuid& id, const SwitchChange& change);

    QPointer<AppState> m_appState;
    QList<QMetaObject::Connection> m_connections;
    QList<Card> m_cards;
    QSet<QString> m_expanded;
    // Switch changes written behind the store's worker, oldest first.
    QList<QPair<QUuid, SwitchChange>> m_pendingSwitches;
};
