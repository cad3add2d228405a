#pragma once

#include "llm/CancelToken.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace llm::detail {
class Wakeup;
}

// Where the browser's "kelm://oauth/callback?…" comes back in. The desktop
// starts a second Kelm with the address; that start hands its arguments to
// the running Kelm (SingleInstance), whose delegate passes them here.
//
// A callback is taken only while a sign-in waits for it and only when its
// "state" is that sign-in's; anything else is refused and logged without
// the address. Main thread only.
class OAuthCallbackRouter : public QObject {
    Q_OBJECT
public:
    // One sign-in waiting for its callback; it stops waiting when released.
    class PendingSignIn {
    public:
        ~PendingSignIn();
        // The callback's address. Throws MCPOAuthError: signInTimedOut when
        // `limit` passes first, signInCancelled when `cancel` fires.
        QCoro::Task<QUrl> wait(std::chrono::milliseconds limit, std::optional<llm::CancelToken> cancel);

    private:
        friend class OAuthCallbackRouter;
        explicit PendingSignIn(QString state);
        void arrive(const QUrl& callback);

        QString m_state;
        std::optional<QUrl> m_callback;
        std::unique_ptr<llm::detail::Wakeup> m_wake; // wakes wait()
    };

    static OAuthCallbackRouter& shared();

    // The address every callback has: kelm://oauth/callback.
    static QUrl callbackAddress();
    static bool isCallback(const QUrl& url);

    // Registers a sign-in whose authorization request carried `state`.
    std::shared_ptr<PendingSignIn> expect(const QString& state);

    // Offers one argument of a later start. True when it was the callback
    // of a sign-in under way (which now has it).
    bool deliver(const QString& argument);
    // deliver() for each argument; how many were taken.
    int handleArguments(const QStringList& arguments);

    int pendingCount() const { return int(m_pending.size()); }

private:
    OAuthCallbackRouter() = default;
    void forget(const PendingSignIn* signIn);

    QList<PendingSignIn*> m_pending;
};
