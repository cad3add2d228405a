#pragma once

#include "Core/Persistence/ModelStore.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

// Start-up: prepares the log folder, opens the store, seeds and migrates the
// settings, and puts Kelm in the tray until "Quit Kelm". When the store can't
// be opened Kelm keeps running without it and says why, once.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Runs the launch steps; call once, from the event loop.
    void launch();

    // The open store; null when it could not be opened.
    ModelStore* modelStore() const { return m_store.get(); }
    // Why the store is unavailable (path and reason), absent while it works.
    const std::optional<QString>& modelStoreFailureMessage() const { return m_storeFailureMessage; }

    // The text of the store-unavailable alert.
    static QString storeAlertText(const std::optional<QString>& failureMessage);

private:
    void openStore();
    void initializeSettings();
    void setUpTray();
    void showStoreAlert();

    std::unique_ptr<ModelStore> m_store;
    std::optional<QString> m_storeFailureMessage;
    bool m_launched = false;
    bool m_alertShown = false;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu = nullptr;
};
