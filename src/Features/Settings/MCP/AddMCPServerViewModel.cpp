/*
 * Holds the text typed for a new server and turns it into a stored record. Field setters share one
 * comparison that announces a change only when the value differs, while the duplicate and validity
 * checks are computed on demand from the fields and the attached list. Changes of that list raise
 * the same signal as an edit, so both checks are read again. Adding hands the built record to the
 * list and reports either the new id or the list's error text.
 */
#include "Features/Settings/MCP/AddMCPServerViewModel.h"

#include "Features/Settings/MCP/MCPServerForm.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"

AddMCPServerViewModel::AddMCPServerViewModel(QObject* parent)
    : QObject(parent)
{
}

AddMCPServerViewModel::~AddMCPServerViewModel() = default;

MCPServersViewModel* AddMCPServerViewModel::servers() const
{
    return m_servers.data();
}

void AddMCPServerViewModel::setServers(MCPServersViewModel* servers)
{
    if (m_servers == servers)
        return;
    // Removes every connection from the old list to this object, so only the attached list can
    // trigger a recheck.
    if (m_servers)
        disconnect(m_servers, nullptr, this, nullptr);
    m_servers = servers;
    // A server stored elsewhere meanwhile counts at once.
    if (servers) {
        connect(servers, &MCPServersViewModel::countChanged, this, &AddMCPServerViewModel::formChanged);
        connect(servers, &QAbstractItemModel::dataChanged, this, &AddMCPServerViewModel::formChanged);
        connect(servers, &QAbstractItemModel::modelReset, this, &AddMCPServerViewModel::formChanged);
    }
    emit serversChanged();
    emit formChanged();
}

template <typename T>
void AddMCPServerViewModel::assign(T& field, const T& value)
{
    // Writing back an equal value emits nothing, which ends the echo of a two-way binding.
    if (field == value)
        return;
    field = value;
    emit formChanged();
}

void AddMCPServerViewModel::setName(const QString& name)
{
    assign(m_name, name);
}

void AddMCPServerViewModel::setServerTypeIndex(int index)
{
    // Any index but 1 means local, so -1 gives local too.
    setServerType(index == 1 ? MCPServerType::remote : MCPServerType::local);
}

void AddMCPServerViewModel::setServerType(MCPServerType type)
{
    assign(m_type, type);
}

void AddMCPServerViewModel::setCommand(const QString& command)
{
    assign(m_command, command);
}

void AddMCPServerViewModel::setArguments(const QString& arguments)
{
    assign(m_arguments, arguments);
}

void AddMCPServerViewModel::setUrl(const QString& url)
{
    assign(m_url, url);
}

void AddMCPServerViewModel::setTransportIndex(int index)
{
    assign(m_transport, index == 1 ? MCPTransportType::sse : MCPTransportType::http);
}

bool AddMCPServerViewModel::isDuplicate() const
{
    return MCPServerForm::isDuplicate(m_name, m_url, m_type, m_servers ? m_servers->servers() : QList<MCPServerConfig>());
}

bool AddMCPServerViewModel::isValid() const
{
    return MCPServerForm::isValid(m_name, m_command, m_url, m_type,
                                  m_servers ? m_servers->servers() : QList<MCPServerConfig>());
}

void AddMCPServerViewModel::add()
{
    // isValid also works without a list, by checking against an empty one, so the pointer needs
    // its own test.
    if (!isValid() || !m_servers)
        return;
    const MCPServerConfig record =
        MCPServerForm::buildRecord(m_name, m_type, m_command, m_arguments, m_url, m_transport);
    if (!m_servers->addServer(record)) {
        const QString text = m_servers->errorText();
        if (m_errorText != text) {
            m_errorText = text;
            emit errorTextChanged();
        }
        return;
    }
    emit added(RecordIdentity::uuidText(record.id));
}
