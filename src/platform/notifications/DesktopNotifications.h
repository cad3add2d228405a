#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

// Posts desktop notifications through org.freedesktop.Notifications on the
// session bus. The body is escaped when the server announces body markup, so
// a "<" or "&" in it is shown as written.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QObject* parent = nullptr);

    // The application name notifications carry.
    static const QString appName; // "Kelm"

    struct Outcome {
        std::optional<quint32> id; // the server's id once posted
        QString error;             // the D-Bus error text otherwise
        bool posted() const { return id.has_value(); }
    };

    // Posts one notification and waits for the server's answer.
    QCoro::Task<Outcome> post(QString title, QString body);

    // Fire and forget: `posted` follows with the server's id, or `failed`
    // with the D-Bus error text (also logged).
    void notify(const QString& title, const QString& body);

    // "&", "<" and ">" as entities: the body as plain text for a server that
    // reads markup.
    static QString escapeBodyMarkup(const QString& text);

signals:
    void posted(quint32 id);
    void failed(const QString& error);
};
