/*
 * Runs an MCP client connection over a Transport: it performs the opening handshake, matches
 * answers to requests by integer id, and wraps the server's tools as callable entries. A request
 * is entered in m_pending, sent by a detached coroutine, and awaited until an answer, a failed
 * send, a time limit, a cancel or the end of the connection finishes it. When the server no longer
 * knows the session, the send path repeats the handshake and sends the request again. The client
 * may be destroyed while coroutines are suspended, so several hold it by QPointer or weak_ptr and
 * test that before using it again.
 */
#include "llm/mcp/Client.h"

#include "llm/detail/Log.h"
#include "llm/detail/Wakeup.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace llm::mcp {

QString latestProtocolVersion()
{
    return QStringLiteral("2025-11-25");
}

QStringList supportedProtocolVersions()
{
    return {QStringLiteral("2025-11-25"), QStringLiteral("2025-06-18"), QStringLiteral("2025-03-26"),
            QStringLiteral("2024-11-05")};
}

namespace {

// Structured tool output came with 2025-06-18: from a server of an earlier
// version a field of that name is no part of the result. Versions are dates,
// so they order as text.
bool hasStructuredOutput(const QString& protocolVersion)
{
    return protocolVersion >= QLatin1String("2025-06-18");
}

} // namespace

namespace detail {

// Where a waiting request() meets whatever ends it. Both m_pending and the coroutine hold it by
// shared_ptr, so it survives a client that goes first.
struct PendingRequest
{
    QString method;
    bool done = false;
    std::optional<QJsonValue> result;
    std::optional<ClientError> error;
    llm::detail::Wakeup wakeup;
    std::unique_ptr<QTimer> timer;
    QMetaObject::Connection cancelConnection;

    // The first outcome wins and later calls change nothing, so a cancel arriving after the answer
    // is ignored. The outcome is stored before wake(), and the waiter resumes from the event loop,
    // so it finds all fields set. Finishing before anybody waits loses nothing, since request()
    // tests done first.
    void finish(std::optional<QJsonValue> value, std::optional<ClientError> failure)
    {
        if (done)
            return;
        done = true;
        result = std::move(value);
        error = std::move(failure);
        // The timer may be the one whose timeout got us here.
        if (timer) {
            timer->stop();
            // deleteLater leaves the timer alive until its signal has returned; plain deletion
            // here could destroy it in the middle of its own emission.
            timer.release()->deleteLater();
        }
        QObject::disconnect(cancelConnection);
        wakeup.wake();
    }
};

// A new session under way, for the requests that wait for it.
struct SessionRenewal
{
    bool done = false;
    std::optional<ClientError> failure;
    llm::detail::Wakeup wakeup;
};

} // namespace detail

namespace {

QString secondsText(std::chrono::milliseconds limit)
{
    // Fractions are kept: 1500 ms reads "1.5 seconds", and exactly 1000 ms reads "1 second".
    const double seconds = double(limit.count()) / 1000.0;
    return seconds == 1.0 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

QString idText(const QJsonValue& id)
{
    if (id.isString())
        return id.toString();
    // A QJsonDocument holds an array or object at its top level, so the id is written inside a
    // one-element array and the brackets are cut off again: 7 becomes "[7]" and then "7", null
    // becomes "[null]" and then "null".
    return QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Our ids are integers; anything else can't be ours.
std::optional<qint64> ownId(const QJsonValue& id)
{
    if (!id.isDouble())
        return std::nullopt;
    // JSON numbers arrive as doubles, and the round trip through an integer finds fractions: 7.0
    // gives 7 and is accepted, while 7.5 gives 7, which differs, and is refused.
    const double value = id.toDouble();
    const auto whole = qint64(value);
    if (double(whole) != value)
        return std::nullopt;
    return whole;
}

} // namespace

// A free coroutine, so that nothing in its frame refers to the std::function
// that started it.
static QCoro::Task<JsonValue> callServerTool(std::weak_ptr<Client> weak, QString name, JsonValue input,
                                              ToolCallContext context)
{
    // The strong reference lives across the co_await below, so the client stays alive until the
    // call has ended. The tool itself holds only a weak one, and fails here once the client is
    // gone.
    std::shared_ptr<Client> client = weak.lock();
    if (!client || !client->isConnected())
        throw ToolFailure(QStringLiteral("The MCP server is not connected"));
    RequestOptions options;
    options.cancel = context.cancel;
    QCoro::Task<CallToolResult> call = client->callTool(name, input.toObject(), std::move(options));
    const CallToolResult result = co_await call;
    // A tool's own failure arrives as an ordinary result with isError set and becomes an exception
    // only here. A ClientError thrown by callTool passes through unchanged.
    if (result.isError)
        throw ToolFailure(toolErrorText(result));
    co_return toolOutput(result);
}

// Content made only of text becomes one string, its items joined by line breaks. A single item of
// another type makes the whole content array the output, text items included, so nothing is
// dropped. structuredContent counts only when content is empty, and if it is undefined too, the
// output is an empty string.
JsonValue toolOutput(const CallToolResult& result)
{
    if (result.content.isEmpty())
        return result.structuredContent.isUndefined() ? JsonValue(QString()) : result.structuredContent;
    QStringList texts;
    for (const QJsonValue& item : result.content) {
        const QJsonObject object = item.toObject();
        if (object.value(QLatin1String("type")).toString() != QLatin1String("text"))
            return result.content;
        texts << object.value(QLatin1String("text")).toString();
    }
    return texts.join(QLatin1Char('\n'));
}

// Unlike in toolOutput, items of other types are skipped as long as there is some text. Without
// text the content is given as compact JSON, and empty content gives the fixed sentence, so the
// message is never empty.
QString toolErrorText(const CallToolResult& result)
{
    QStringList texts;
    for (const QJsonValue& item : result.content) {
        const QJsonObject object = item.toObject();
        if (object.value(QLatin1String("type")).toString() == QLatin1String("text"))
            texts << object.value(QLatin1String("text")).toString();
    }
    const QString text = texts.join(QLatin1Char('\n'));
    if (!text.isEmpty())
        return text;
    if (!result.content.isEmpty())
        return QString::fromUtf8(QJsonDocument(result.content).toJson(QJsonDocument::Compact));
    return QStringLiteral("The tool reported an error");
}

Client::Client(std::shared_ptr<Transport> transport, ClientOptions options)
    : m_transport(std::move(transport))
    , m_options(std::move(options))
{
}

// The transport is shared and may outlive the client, so its callbacks are cleared first. Requests
// still waiting then get the closed error; their coroutines resume from the event loop, after this
// object is gone.
Client::~Client()
{
    if (m_transport) {
        m_transport->onclose = nullptr;
        m_transport->onerror = nullptr;
        m_transport->onmessage = nullptr;
    }
    failAll(ClientError::closed());
}

// Must run before the transport starts, so that whatever it reports while starting finds a
// handler.
void Client::attach()
{
    // The transport never outlives its client's interest: the callbacks
    // reach the client only while it exists.
    QPointer<Client> self(this);
    m_transport->onmessage = [self](const JsonRpcMessage& message) {
        if (self)
            self->handleMessage(message);
    };
    m_transport->onerror = [self](const ClientError& error) {
        if (!self)
            return;
        // Kept for handleClose, which gives its text as the reason when the connection ends.
        self->m_lastTransportError = error;
        self->uncaught(error);
    };
    m_transport->onclose = [self] {
        if (self)
            self->handleClose();
    };
}

QCoro::Task<std::shared_ptr<Client>> Client::connect(std::shared_ptr<Transport> transport, ClientOptions options)
{
    if (!transport)
        throw ClientError(ClientError::Kind::Config, QStringLiteral("No transport was given"));
    std::shared_ptr<Client> client(new Client(std::move(transport), std::move(options)));
    client->attach();
    co_await client->m_transport->start();
    // Set before the handshake, because request() and notify() throw notConnected without it. If
    // start() throws, this line is not reached and the exception goes straight to the caller.
    client->m_connected = true;

    // C++ allows no co_await inside a catch handler, so the error is copied out and the connection
    // closed afterwards. The caller then gets the handshake's error, not one from the closing.
    std::optional<ClientError> failure;
    try {
        QCoro::Task<void> initializing = handshake(QPointer<Client>(client.get()));
        co_await initializing;
    } catch (const ClientError& error) {
        failure = error;
    }
    if (failure) {
        qCDebug(llm::detail::lcLlm).noquote() << "mcp initialisation failed:" << failure->description();
        QCoro::Task<void> closing = client->close();
        co_await closing;
        throw *failure;
    }
    qCDebug(llm::detail::lcLlm).noquote() << "mcp connected server=" << client->m_serverInfo.implementation.name
                                          << "protocol=" << client->m_serverInfo.protocolVersion;
    co_return client;
}

// Serves both connect and renewSession. An initialize answer that is turned down throws before
// m_serverInfo is written, so the details of an earlier session stay in place.
QCoro::Task<void> Client::handshake(QPointer<Client> self)
{
    const QJsonObject clientInfo{{QStringLiteral("name"), self->m_options.clientInfo.name},
                                 {QStringLiteral("version"), self->m_options.clientInfo.version}};
    const QJsonObject params{{QStringLiteral("protocolVersion"), latestProtocolVersion()},
                             {QStringLiteral("capabilities"), self->m_options.capabilities},
                             {QStringLiteral("clientInfo"), clientInfo}};
    RequestOptions requestOptions;
    requestOptions.timeout = self->m_options.requestTimeout;
    QCoro::Task<QJsonValue> initialize = self->request(QStringLiteral("initialize"), params, std::move(requestOptions));
    const QJsonValue result = co_await initialize;
    if (!self)
        throw ClientError::closed();
    const QJsonObject object = result.toObject();
    const QJsonValue version = object.value(QLatin1String("protocolVersion"));
    if (!result.isObject() || !version.isString())
        throw ClientError(ClientError::Kind::Protocol,
                          QStringLiteral("The server's answer to initialize names no protocol version"));
    // The version sent is only an offer, and the server may choose an older one from the list:
    // "2025-03-26" is accepted, while "2024-01-01" is refused with the supported versions named.
    if (!supportedProtocolVersions().contains(version.toString()))
        throw ClientError(ClientError::Kind::Protocol,
                          QStringLiteral("The server speaks MCP protocol version %1, which this client does not "
                                         "support (supported: %2)")
                              .arg(version.toString(), supportedProtocolVersions().join(QStringLiteral(", "))));
    ServerInfo info;
    info.protocolVersion = version.toString();
    const QJsonObject implementation = object.value(QLatin1String("serverInfo")).toObject();
    info.implementation = {implementation.value(QLatin1String("name")).toString(),
                           implementation.value(QLatin1String("version")).toString()};
    info.capabilities = object.value(QLatin1String("capabilities")).toObject();
    info.instructions = object.value(QLatin1String("instructions")).toString();
    self->m_serverInfo = info;
    // The transport learns the agreed version before the initialized notification goes out through
    // it.
    self->m_transport->setProtocolVersion(info.protocolVersion);
    QCoro::Task<void> initialized = self->notify(QStringLiteral("notifications/initialized"));
    co_await initialized;
}

// Starts at most one new session in place of an expired one, and returns a ClientError instead of
// throwing it. expiredSession is the number the refused message was sent under; comparing it with
// m_session tells a first refusal from one that has already been dealt with.
QCoro::Task<std::optional<ClientError>> Client::renewSession(QPointer<Client> self, int expiredSession,
                                                             ClientError reason)
{
    if (!self || !self->m_connected)
        co_return ClientError::closed();
    // Another request began the new session already, or is beginning it.
    if (self->m_session != expiredSession || self->m_renewal) {
        // No renewal running means the newer session is already up, so the caller may send again
        // at once. For example, a message sent in session 0 and refused after m_session became 1
        // gets nullopt here and starts nothing.
        const std::shared_ptr<detail::SessionRenewal> running = self->m_renewal;
        if (!running)
            co_return std::nullopt;
        while (!running->done)
            co_await running->wakeup.wait();
        co_return running->failure;
    }
    auto renewal = std::make_shared<detail::SessionRenewal>();
    self->m_renewal = renewal;
    // Raised before the handshake, so that a late refusal from the old session no longer matches
    // and can't begin a second renewal.
    ++self->m_session;
    qCDebug(llm::detail::lcLlm).noquote() << "mcp session expired, starting a new one:" << reason.description();
    std::optional<ClientError> failure;
    try {
        QCoro::Task<void> initializing = handshake(self);
        co_await initializing;
    } catch (const ClientError& error) {
        // Both causes go into one error of kind Closed: why the old session ended and why no new
        // one began.
        failure = ClientError(ClientError::Kind::Closed,
                              QStringLiteral("%1, and a new session could not be started: %2")
                                  .arg(reason.description(), error.description()));
    }
    // Published through the local pointer, so it works even if the client went away during the
    // handshake. done is set before wake(), because a waiter tests it on resuming.
    renewal->failure = failure;
    renewal->done = true;
    renewal->wakeup.wake();
    if (!self)
        co_return failure;
    self->m_renewal.reset();
    if (failure) {
        self->endConnection(*failure);
    } else if (self->onSessionRenewed) {
        // The copy keeps the function alive should the callee replace the callback or release the
        // client. self is not used after the call.
        const auto callback = self->onSessionRenewed;
        callback(reason);
    }
    co_return failure;
}

// Ends the connection from inside, as opposed to close(). m_connected stays true here, because
// handleClose calls onclose only if it finds it set.
void Client::endConnection(const ClientError& reason)
{
    if (!m_connected || m_closing)
        return;
    // Closing the transport reports the end through handleClose, with this
    // reason.
    m_lastTransportError = reason;
    std::shared_ptr<Transport> transport = m_transport;
    // The lambda captures nothing and takes the transport as a parameter, which lives in the
    // coroutine's frame. The transport therefore stays alive until its close() is done, although
    // the returned task is dropped.
    auto closing = [](std::shared_ptr<Transport> t) -> QCoro::Task<void> {
        QCoro::Task<void> task = t->close();
        co_await task;
    };
    closing(transport);
}

QCoro::Task<QJsonValue> Client::request(QString method, QJsonValue params, RequestOptions options)
{
    if (!m_connected)
        throw ClientError::notConnected();
    const qint64 id = ++m_nextId;
    auto pending = std::make_shared<detail::PendingRequest>();
    pending->method = method;
    // Entered before sending, since a send can fail before it first suspends, and settle() must
    // find the entry then.
    m_pending.insert(id, pending);

    QPointer<Client> self(this);
    if (options.timeout) {
        const std::chrono::milliseconds limit = *options.timeout;
        pending->timer = std::make_unique<QTimer>();
        pending->timer->setSingleShot(true);
        // Works by id instead of by entry: abandon() ignores an id that is already settled, so a
        // timeout that comes too late does nothing.
        QObject::connect(pending->timer.get(), &QTimer::timeout, this, [self, id, method, limit] {
            if (self)
                self->abandon(id, method,
                              ClientError(ClientError::Kind::Timeout,
                                          QStringLiteral("The server did not answer %1 within %2")
                                              .arg(method, secondsText(limit))));
        });
        pending->timer->start(limit);
    }
    // QCoro starts a task at once, so the request may already be settled when this returns. The
    // test of done below then keeps a cancel handler from being connected for nothing.
    sendDetached(JsonRpcMessage::request(QJsonValue(id), method, params), id);
    // A token that has already fired settles the request at once.
    if (options.cancel && !pending->done) {
        pending->cancelConnection = options.cancel->onCancel(this, [self, id, method] {
            if (self)
                self->abandon(id, method, ClientError(ClientError::Kind::Cancelled, QStringLiteral("Request cancelled")));
        });
    }

    // From here on only `pending` is touched: the client may be gone when
    // the answer, or the failure, arrives.
    while (!pending->done)
        co_await pending->wakeup.wait();
    if (pending->error)
        throw *pending->error;
    co_return pending->result.value_or(QJsonValue());
}

// Goes to the transport directly instead of through sendDetached: the caller gets a send failure
// as an exception, and no session renewal is awaited or begun. The local transport pointer keeps
// it alive during the send even if the client goes.
QCoro::Task<void> Client::notify(QString method, QJsonValue params)
{
    if (!m_connected)
        throw ClientError::notConnected();
    std::shared_ptr<Transport> transport = m_transport;
    QCoro::Task<void> sending = transport->send(JsonRpcMessage::notification(std::move(method), std::move(params)));
    co_await sending;
}

void Client::sendDetached(JsonRpcMessage message, std::optional<qint64> pendingId)
{
    // Sending runs on its own, so that a time limit or a cancel can end a
    // request whose transport is still busy delivering it.
    //
    // A message the server refuses because it no longer knows the session
    // begins one new session (shared by every request refused alike) and a
    // request is sent once more in it; a new session refused at once ends
    // the connection, so nothing loops.
    auto run = [](std::shared_ptr<Transport> transport, JsonRpcMessage msg, QPointer<Client> self,
                  std::optional<qint64> id) -> QCoro::Task<void> {
        // Turns a thrown failure into a returned one, so that the steps below can co_await further
        // work in response to it. Standard exceptions other than ClientError are reported as
        // Transport errors.
        auto sendOnce = [](std::shared_ptr<Transport> t, JsonRpcMessage m) -> QCoro::Task<std::optional<ClientError>> {
            try {
                QCoro::Task<void> sending = t->send(std::move(m));
                co_await sending;
            } catch (const ClientError& error) {
                co_return error;
            } catch (const std::exception& error) {
                co_return ClientError(ClientError::Kind::Transport, QString::fromUtf8(error.what()));
            }
            co_return std::nullopt;
        };
        // The handshake's messages must pass while m_renewal is set. Waiting for the very renewal
        // they carry out would block it for good, and a refusal of them must not begin another
        // one.
        const bool handshake = msg.method == QLatin1String("initialize")
            || msg.method == QLatin1String("notifications/initialized");
        // While a new session begins, other messages wait for it.
        if (!handshake && self && self->m_renewal) {
            // With m_renewal set, this call can't start a renewal of its own, and the reason
            // passed goes unused.
            QCoro::Task<std::optional<ClientError>> waiting =
                renewSession(self, self->m_session, ClientError::closed());
            const std::optional<ClientError> renewal = co_await waiting;
            if (renewal) {
                if (self && id)
                    self->settle(*id, std::nullopt, renewal);
                co_return;
            }
            if (!self || (id && !self->m_pending.contains(*id)))
                co_return; // timed out or cancelled meanwhile
        }
        // Noted before the send, because the session may be replaced while the send is suspended,
        // and a refusal belongs to the session the message went out in.
        const int session = self ? self->m_session : 0;
        QCoro::Task<std::optional<ClientError>> first = sendOnce(transport, msg);
        std::optional<ClientError> failure = co_await first;
        if (failure && failure->kind() == ClientError::Kind::SessionExpired && self && !handshake) {
            QCoro::Task<std::optional<ClientError>> renewing = renewSession(self, session, *failure);
            const std::optional<ClientError> renewal = co_await renewing;
            // Notifications of the old session mean nothing to the new one.
            if (!renewal && !id)
                co_return;
            // A message without an id has already returned if the renewal succeeded, so *id is
            // valid in the branch that sends again.
            if (renewal) {
                failure = renewal;
            } else if (self && self->m_pending.contains(*id)) {
                // The message keeps its id, so the waiting entry, its time limit and its cancel
                // handler still apply to the second attempt.
                QCoro::Task<std::optional<ClientError>> again = sendOnce(transport, msg);
                failure = co_await again;
                if (failure && failure->kind() == ClientError::Kind::SessionExpired && self)
                    self->endConnection(*failure);
            } else {
                co_return; // timed out or cancelled meanwhile
            }
        }
        // A successful send settles nothing, since the answer arrives later through handleMessage.
        // If the entry was finished in the meantime, settle() finds none and does nothing.
        if (failure && self && id)
            self->settle(*id, std::nullopt, failure);
    };
    // The task is dropped and the coroutine runs on alone. What it needs is passed by value as
    // parameters, since captures would die with the lambda at the end of this function.
    run(m_transport, std::move(message), QPointer<Client>(this), pendingId);
}

// Taking the entry out of the map before finishing it means that an id is settled once; unknown or
// already settled ids are ignored.
void Client::settle(qint64 id, std::optional<QJsonValue> result, std::optional<ClientError> error)
{
    const std::shared_ptr<detail::PendingRequest> pending = m_pending.take(id);
    if (pending)
        pending->finish(std::move(result), std::move(error));
}

// Ends a request from our side, on a timeout or a cancel. The id is remembered in m_abandoned, so
// that an answer still on its way is dropped quietly by handleMessage instead of being reported as
// unknown.
void Client::abandon(qint64 id, const QString& method, const ClientError& error)
{
    if (!m_pending.contains(id))
        return;
    settle(id, std::nullopt, error);
    m_abandoned.insert(id);
    // The server may stop working on it. An initialize request is never
    // cancelled: the connection is closed instead.
    if (m_connected && method != QLatin1String("initialize")) {
        const QJsonObject params{{QStringLiteral("requestId"), QJsonValue(id)},
                                 {QStringLiteral("reason"), error.description()}};
        sendDetached(JsonRpcMessage::notification(QStringLiteral("notifications/cancelled"), params), std::nullopt);
    }
}

void Client::failAll(const ClientError& error)
{
    // The map is emptied before the entries are finished, so the loop runs over a private copy
    // that nothing else can change.
    const auto pending = std::exchange(m_pending, {});
    for (const auto& request : pending)
        request->finish(std::nullopt, error);
}

void Client::handleMessage(const JsonRpcMessage& message)
{
    switch (message.kind) {
    case JsonRpcMessage::Kind::Response:
    case JsonRpcMessage::Kind::ErrorResponse: {
        // An id that is not a whole number, such as the null some error responses carry, gives
        // nullopt and is reported through uncaught.
        const std::optional<qint64> id = ownId(message.id);
        if (!id || !m_pending.contains(*id)) {
            if (id && m_abandoned.remove(*id))
                return;
            uncaught(ClientError(ClientError::Kind::Protocol,
                                 QStringLiteral("Received an answer to an unknown request (id %1)").arg(idText(message.id))));
            return;
        }
        if (message.kind == JsonRpcMessage::Kind::Response)
            settle(*id, message.result, std::nullopt);
        else
            settle(*id, std::nullopt,
                   ClientError(ClientError::Kind::Server,
                               QStringLiteral("MCP error %1: %2").arg(message.error.code).arg(message.error.message),
                               message.error.code));
        return;
    }
    case JsonRpcMessage::Kind::Request:
        answer(message);
        return;
    case JsonRpcMessage::Kind::Notification:
        if (onNotification)
            onNotification(message);
        return;
    }
}

// Each request gets a reply while connected: an empty object for ping, the method-not-found error
// for others. Replies pass no pending id, so a failed send has no entry to settle.
void Client::answer(const JsonRpcMessage& request)
{
    if (!m_connected)
        return;
    if (request.method == QLatin1String("ping")) {
        sendDetached(JsonRpcMessage::response(request.id, QJsonObject()), std::nullopt);
        return;
    }
    // We offer no sampling, roots or elicitation.
    sendDetached(JsonRpcMessage::errorResponse(request.id, rpc::methodNotFound,
                                               QStringLiteral("Method not found: %1").arg(request.method)),
                 std::nullopt);
}

// m_connected is cleared first, so a repeated close report finds wasConnected false and does not
// call onclose again.
void Client::handleClose()
{
    const bool wasConnected = m_connected;
    m_connected = false;
    ClientError reason = ClientError::closed();
    // Takes the text of the last transport error but the kind Closed, so that waiting callers see
    // the end of the connection as such and still learn its cause.
    if (m_lastTransportError)
        reason = ClientError(ClientError::Kind::Closed, m_lastTransportError->description());
    failAll(reason);
    if (wasConnected && !m_closing && onclose) {
        // Last thing: the callee may release this client.
        const auto callback = onclose;
        callback(reason);
    }
}

// Both flags are set before the transport closes: new requests are refused at once, and
// handleClose, if the transport calls it, skips onclose because the caller asked for this end.
QCoro::Task<void> Client::close()
{
    m_closing = true;
    m_connected = false;
    std::shared_ptr<Transport> transport = m_transport;
    QPointer<Client> self(this);
    QCoro::Task<void> closing = transport->close();
    co_await closing;
    if (self)
        self->failAll(ClientError::closed());
}

// Collects the tool list page by page, following nextCursor until it is empty. Each tool keeps
// only a weak reference to the client, so holding on to the map does not keep the connection
// alive.
QCoro::Task<ToolMap> Client::tools(RequestOptions options)
{
    ToolMap map;
    QString cursor;
    QSet<QString> seenCursors;
    std::weak_ptr<Client> weak = weak_from_this();
    for (int pages = 1;; ++pages) {
        QJsonObject params;
        if (!cursor.isEmpty())
            params.insert(QStringLiteral("cursor"), cursor);
        std::shared_ptr<Client> self = weak.lock();
        if (!self)
            throw ClientError::closed();
        // options is copied for each page, so a time limit applies to each page by itself and not
        // to the whole listing.
        QCoro::Task<QJsonValue> page = self->request(QStringLiteral("tools/list"), params, options);
        // Dropped before the co_await, so that a listing under way doesn't keep the client alive.
        // The next round locks it again and throws closed if it is gone.
        self.reset();
        const QJsonObject result = (co_await page).toObject();
        for (const QJsonValue& entry : result.value(QLatin1String("tools")).toArray()) {
            const QJsonObject tool = entry.toObject();
            const QString name = tool.value(QLatin1String("name")).toString();
            if (name.isEmpty())
                continue;
            QJsonObject schema = tool.value(QLatin1String("inputSchema")).toObject();
            // A missing or empty schema is replaced by one that accepts any object.
            if (schema.isEmpty())
                schema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}};
            const QJsonValue description = tool.value(QLatin1String("description"));
            ToolExecute execute = [weak, name](JsonValue input, ToolCallContext context) {
                return callServerTool(weak, name, std::move(input), std::move(context));
            };
            map.insert(name, dynamicTool(description.toString(), schema, std::move(execute)));
        }
        // A server that never stops paging, or lists without end, would
        // otherwise keep this loop and its memory growing for ever.
        if (map.size() > maxListedTools)
            throw ClientError(ClientError::Kind::Protocol,
                              QStringLiteral("The server lists more than %1 tools").arg(maxListedTools));
        cursor = result.value(QLatin1String("nextCursor")).toString();
        if (cursor.isEmpty())
            break;
        // Tested after the check for an empty cursor, so a list that ends exactly on the last
        // allowed page passes. With a limit of 3, a third page without a cursor is fine, while a
        // third page naming another throws.
        if (pages >= maxToolPages)
            throw ClientError(ClientError::Kind::Protocol,
                              QStringLiteral("The server's tool list did not end within %1 pages").arg(maxToolPages));
        if (seenCursors.contains(cursor))
            throw ClientError(ClientError::Kind::Protocol,
                              QStringLiteral("The server repeated a tools/list page cursor"));
        seenCursors.insert(cursor);
    }
    co_return map;
}

// Only an answer that is not an object is an error here. A missing content becomes an empty array
// and a missing isError false, and raw keeps the whole object as received.
QCoro::Task<CallToolResult> Client::callTool(QString name, QJsonObject arguments, RequestOptions options)
{
    const QJsonObject params{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
    QCoro::Task<QJsonValue> call = request(QStringLiteral("tools/call"), params, std::move(options));
    const QJsonValue value = co_await call;
    if (!value.isObject())
        throw ClientError(ClientError::Kind::Protocol, QStringLiteral("The server's tool result is not an object"));
    CallToolResult result;
    result.raw = value.toObject();
    result.content = result.raw.value(QLatin1String("content")).toArray();
    // With a server at "2025-03-26" the field is ignored even if sent, and toolOutput then sees it
    // as undefined.
    result.structuredContent = hasStructuredOutput(m_serverInfo.protocolVersion)
        ? result.raw.value(QLatin1String("structuredContent"))
        : QJsonValue(QJsonValue::Undefined);
    result.isError = result.raw.value(QLatin1String("isError")).toBool();
    co_return result;
}

// For errors that belong to no waiting caller, such as an answer with an unknown id. Without a
// handler they are dropped.
void Client::uncaught(const ClientError& error) const
{
    if (m_options.onUncaughtError)
        m_options.onUncaughtError(error);
}

} // namespace llm::mcp
