#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>

#include <functional>

class AppState;
class ModelStore;
class QObject;

// Keeps a settings view model on the store of its app state: it follows the
// state's model container as it changes, and listens to the store's signals
// for its owner. The owner's own connections to the state are its business.
class StoreBinding {
public:
    // `switched` runs each time another store (or none) takes over, after the
    // new store's signals are connected.
    StoreBinding(QObject* owner, std::function<void()> switched);
    ~StoreBinding();
    StoreBinding(const StoreBinding&) = delete;
    StoreBinding& operator=(const StoreBinding&) = delete;

    // One of the store's change signals and what runs on it; set up before
    // the first store comes.
    void follow(void (ModelStore::*signal)(), std::function<void()> slot);

    AppState* appState() const;
    ModelStore* store() const;

    // Takes the state's store and follows its container; false (and nothing
    // done) where the state is the one already held.
    bool setAppState(AppState* state);
    void setStore(ModelStore* store);

private:
    struct Follow {
        void (ModelStore::*signal)();
        std::function<void()> slot;
    };

    QObject* m_owner;
    std::function<void()> m_switched;
    QList<Follow> m_follows;
    QPointer<AppState> m_appState;
    QPointer<ModelStore> m_store;
    QMetaObject::Connection m_containerConnection;
    QList<QMetaObject::Connection> m_storeConnections;
};
