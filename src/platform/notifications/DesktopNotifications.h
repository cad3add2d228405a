#pragma once

#include <QObject>
#include <QString>

// Posts desktop notifications through org.freedesktop.Notifications on the
// session bus. Fire and forget: a missing service is logged, never shown.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QObject* parent = nullptr);

    // The application name notifications carry.
    static const QString appName; // "Kelm"

    // Sends one notification; `posted` follows with the server's id, or
    // `failed` with the D-Bus error text.
    void notify(const QString& title, const QString& body);

signals:
    void posted(quint32 id);
    void failed(const QString& error);
};
