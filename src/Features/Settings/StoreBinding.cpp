/*
 * Moves a list of signal connections from one store to the next as the app state or its container
 * changes. `setAppState` watches the container and hands its store to `setStore`, which drops the
 * old connections, makes the new ones and then calls `m_switched`. Slots must be registered with
 * `follow` beforehand, as connections are made only at a switch.
 */
#include "Features/Settings/StoreBinding.h"

#include "Core/AppState.h"
#include "Core/Persistence/ModelStore.h"

StoreBinding::StoreBinding(QObject* owner, std::function<void()> switched)
    : m_owner(owner)
    , m_switched(std::move(switched))
{
}

StoreBinding::~StoreBinding()
{
    // The owner's members go before its QObject part drops the connections.
    QObject::disconnect(m_containerConnection);
    for (const auto& connection : std::as_const(m_storeConnections))
        QObject::disconnect(connection);
}

void StoreBinding::follow(void (ModelStore::*signal)(), std::function<void()> slot)
{
    m_follows.append({signal, std::move(slot)});
}

AppState* StoreBinding::appState() const
{
    return m_appState.data();
}

ModelStore* StoreBinding::store() const
{
    return m_store.data();
}

bool StoreBinding::setAppState(AppState* state)
{
    if (m_appState == state)
        return false;
    QObject::disconnect(m_containerConnection);
    m_appState = state;
    if (state) {
        m_containerConnection = QObject::connect(state, &AppState::modelContainerChanged, m_owner,
                                                 [this] { setStore(m_appState ? m_appState->modelContainer() : nullptr); });
    }
    setStore(state ? state->modelContainer() : nullptr);
    return true;
}

void StoreBinding::setStore(ModelStore* store)
{
    // Stops a store already held from having its slots connected twice.
    if (m_store == store)
        return;
    for (const auto& connection : std::as_const(m_storeConnections))
        QObject::disconnect(connection);
    m_storeConnections.clear();
    m_store = store;
    if (store) {
        for (const Follow& follow : std::as_const(m_follows))
            m_storeConnections.append(QObject::connect(store, follow.signal, m_owner, follow.slot));
    }
    // Also runs when the new store is null; no store connections are left then.
    m_switched();
}
