#pragma once
// A small cancellation handle shared by a run, its HTTP requests and its
// tools. Copies share one state; cancelling any copy cancels them all.
// Main-thread only, like the rest of the library.
#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>

namespace llm {

// Emits cancelRequested() once, when its token is cancelled. A coroutine
// can wait for it: co_await qCoro(token.notifier(), &llm::CancelNotifier::cancelRequested);
class CancelNotifier : public QObject
{
    Q_OBJECT
public:
    bool cancelled = false;
signals:
    void cancelRequested();
};

class CancelToken
{
public:
    CancelToken();

    // Idempotent: the callbacks run once, at the first call.
    void cancel() const;
    bool isCancelled() const;

    // Runs fn when the token is cancelled, or at once when it already is.
    // The connection dies with context, so fn never outlives what it uses.
    QMetaObject::Connection onCancel(const QObject* context, std::function<void()> fn) const;

    // The object whose cancelRequested() signal fires on cancel, for code
    // that prefers to connect or await it directly.
    CancelNotifier* notifier() const { return d.get(); }

private:
    std::shared_ptr<CancelNotifier> d;
};

} // namespace llm
