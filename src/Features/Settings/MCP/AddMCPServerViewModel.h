#pragma once

#include "Core/Models/MCPServerConfig.h"

#include <QObject>
#include <QPointer>
#include <QString>

class MCPServersViewModel;
Q_MOC_INCLUDE("Features/Settings/MCP/MCPServersViewModel.h")

// The add-server sheet. Every sheet starts afresh: local type, HTTP
// transport, all fields empty. Switching the type only hides the other
// type's fields; what was typed there stays but does not count. A name (or,
// for a remote server, a URL) that a stored server already has is refused
// with the message "A server with this name or URL already exists.".
// "Add Server" builds the record from the text as typed and hands it to the
// pane, which stores, selects and connects it.
class AddMCPServerViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(MCPServersViewModel* servers READ servers WRITE setServers NOTIFY serversChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY formChanged)
    Q_PROPERTY(int serverType READ serverTypeIndex WRITE setServerTypeIndex NOTIFY formChanged)
    Q_PROPERTY(bool isRemote READ isRemote NOTIFY formChanged)
    Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY formChanged)
    Q_PROPERTY(QString arguments READ arguments WRITE setArguments NOTIFY formChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY formChanged)
    Q_PROPERTY(int transportType READ transportIndex WRITE setTransportIndex NOTIFY formChanged)
    Q_PROPERTY(bool isDuplicate READ isDuplicate NOTIFY formChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY formChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    explicit AddMCPServerViewModel(QObject* parent = nullptr);
    ~AddMCPServerViewModel() override;

    // The pane that receives the new record and lists the existing servers.
    MCPServersViewModel* servers() const;
    void setServers(MCPServersViewModel* servers);

    QString name() const { return m_name; }
    void setName(const QString& name);
    // 0 local, 1 remote: the picker's entries.
    int serverTypeIndex() const { return int(m_type); }
    void setServerTypeIndex(int index);
    MCPServerType serverType() const { return m_type; }
    void setServerType(MCPServerType type);
    bool isRemote() const { return m_type == MCPServerType::remote; }
    QString command() const { return m_command; }
    void setCommand(const QString& command);
    QString arguments() const { return m_arguments; }
    void setArguments(const QString& arguments);
    QString url() const { return m_url; }
    void setUrl(const QString& url);
    // 0 HTTP, 1 SSE.
    int transportIndex() const { return int(m_transport); }
    void setTransportIndex(int index);

    bool isDuplicate() const;
    bool isValid() const;
    // Why the store refused the new server; empty otherwise.
    QString errorText() const { return m_errorText; }

    // Confirms the sheet; `added` follows when the server is stored. Nothing
    // happens while the form is not valid.
    Q_INVOKABLE void add();

signals:
    void serversChanged();
    void formChanged();
    void errorTextChanged();
    void added(const QString& serverId);

private:
    template <typename T>
    void assign(T& field, const T& value);

    QPointer<MCPServersViewModel> m_servers;
    QString m_name;
    MCPServerType m_type = MCPServerType::local;
    QString m_command;
    QString m_arguments;
    QString m_url;
    MCPTransportType m_transport = MCPTransportType::http;
    QString m_errorText;
};
