#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;
class QQuickWindow;
class UpdaterController;

// Shows the updater's window (qrc:/Features/Updates/UpdateWindow.qml): for a
// check the user asked for, from "Checking for updates…" to the answer; for
// an automatic check, only when a newer version exists.
class UpdateWindowPresenter : public QObject {
    Q_OBJECT
public:
    // `engine` null: the presenter makes a QML engine of its own when it
    // first needs one.
    explicit UpdateWindowPresenter(UpdaterController* updater, QQmlEngine* engine = nullptr, QObject* parent = nullptr);
    ~UpdateWindowPresenter() override;

    // The window while it exists.
    QQuickWindow* window() const { return m_window; }

    // Shows (or raises) the window.
    void show();

signals:
    void shown();

private:
    QPointer<UpdaterController> m_updater;
    QPointer<QQmlEngine> m_engine;
    std::unique_ptr<QQmlEngine> m_ownEngine;
    QPointer<QQuickWindow> m_window;
};
