/*
 * Keeps a cancelled flag and a signal in one shared notifier: the flag answers late callers, the
 * signal reaches those already connected.
 */
#include "llm/CancelToken.h"

namespace llm {

CancelToken::CancelToken()
    : d(std::make_shared<CancelNotifier>())
{
}

void CancelToken::cancel() const
{
    if (d->cancelled)
        return;
    // Set before the signal, so a callback that calls cancel() again returns early.
    d->cancelled = true;
    emit d->cancelRequested();
}

bool CancelToken::isCancelled() const
{
    return d->cancelled;
}

QMetaObject::Connection CancelToken::onCancel(const QObject* context, std::function<void()> fn) const
{
    if (d->cancelled) {
        fn();
        return {};
    }
    return QObject::connect(d.get(), &CancelNotifier::cancelRequested, context, std::move(fn));
}

} // namespace llm
