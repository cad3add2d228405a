/*
 * Drives one command-bar panel: typed or spoken text goes into a shared chat session, and a submit
 * becomes either a free question or a command run. Both paths are coroutines that read the prompt
 * templates, capture the context these name into a shared snapshot, and then hand the session a
 * builder for the system prompt. The panel may be destroyed during an await, so the static steps
 * hold it through a QPointer and test it afterwards. The counter m_chat tells a waiting request
 * that its chat was replaced, and m_activeCommand separates a command run from a free question.
 */
#include "Features/CommandBar/CommandBarViewModel.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/AppSettings.h"
#include "Core/Models/ChatMessage.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/Persistence/QueuedWrites.h"
#include "Features/CommandBar/CommandBarRules.h"
#include "Core/Logging/LogRedaction.h"
#include "Core/Models/Transcript.h"
#include "Features/Commands/CommandExecutor.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/ScreenOCR.h"
#include "Features/TextCapture/ScreenshotCapture.h"
#include "Features/TextCapture/TextCaptureManager.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/x11/Clipboard.h"

#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QLocale>
#include <QPromise>
#include <QVariantMap>

namespace {
// Requests and pasting log under this category, recording and transcription under the next.
const FeatureLogger barLog(QStringLiteral("CommandBar"));
const FeatureLogger sttLog(QStringLiteral("STT"));

using namespace std::chrono_literals;
// How long a request waits for the copy made when the bar opened.
constexpr std::chrono::milliseconds kPendingSelectionWait = 2000ms;

bool failed(const StoreError& error)
{
    // An empty description means success. Fetches are judged by this and not by an empty result,
    // which can be a valid answer.
    return !error.description().isEmpty();
}

QString currentDateText()
{
    // A default-constructed QLocale is the application's default locale, so the wording of the
    // date and the clock format follow it.
    const QLocale locale;
    const QDateTime now = QDateTime::currentDateTime();
    return locale.toString(now.date(), QLocale::LongFormat) + QLatin1Char(' ')
           + locale.toString(now.time(), QLocale::ShortFormat);
}

QString segmentsText(const QList<MessageSegment>& segments)
{
    QString text;
    // Segments of any other kind are skipped, so their text does not show up in the streamed
    // answer.
    for (const MessageSegment& segment : segments) {
        if (segment.kind() == MessageSegment::Kind::text)
            text += segment.text();
    }
    return text;
}
} // namespace

// fetchPromptTemplates also compares against this text to tell a missing store from a failed read,
// so the place that sets it and the place that tests it must share the constant.
const QString CommandBarViewModel::storeUnavailableText =
    QStringLiteral("Local data store unavailable. Open Settings for details.");
const QString CommandBarViewModel::transcriptMissingText =
    QStringLiteral("This command requires a voice transcript, but none was captured.");
const QString CommandBarViewModel::speechNotReadyText = QStringLiteral("Speech-to-text is not ready.");
const QString CommandBarViewModel::unexpectedFailureText =
    QStringLiteral("The request stopped because of an unexpected error.");
const QString CommandBarViewModel::pasteRefusedErrorText =
    QStringLiteral("The answer was not pasted: it ended with an error, so it is not the whole answer.");
// Used when the stored global prompt is absent or holds only white space.
const QString CommandBarViewModel::builtInGlobalPrompt =
    QStringLiteral("You are a helpful writing assistant. Be concise and direct in your responses.");

QString CommandBarViewModel::builtInCommandBarPrompt()
{
    return AppSettings::defaultCommandBarPromptText();
}

// A null snapshot is replaced by an empty one, so the other methods can dereference m_snapshot
// without a test.
CommandBarViewModel::CommandBarViewModel(AppState* appState, SourceSnapshotPtr snapshot,
                                         SharedChatSession::Dependencies sessionDeps, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_snapshot(snapshot ? std::move(snapshot) : std::make_shared<SourceSnapshot>())
{
    // The session is given the active conversation before the next line clears it in the app
    // state; in the other order it would start without one.
    m_session = new SharedChatSession(appState, appState->activeConversation(), std::move(sessionDeps), this);
    appState->setActiveConversation(std::nullopt);

    connect(m_session, &SharedChatSession::inputTextChanged, this, &CommandBarViewModel::inputTextChanged);
    // The streamed text is brought up to date before the answer shows as a
    // message, so the two show the same text.
    connect(m_session, &SharedChatSession::messagesChanged, this, [this] { m_streamingThrottle->flush(); });
    // The handler connected above reads this member when the signal fires, so the throttle has to
    // exist before the session first reports a change of messages.
    m_streamingThrottle = new FrameThrottle([this] { emit streamingTextChanged(); }, this);
    // The throttle is given the combined length of segments of every kind, although streamingText
    // shows only those of kind text.
    connect(m_session, &SharedChatSession::streamingSegmentsChanged, this, [this] {
        qsizetype size = 0;
        for (const MessageSegment& segment : m_session->streamingSegments())
            size += segment.text().size();
        m_streamingThrottle->request(size);
    });
    connect(m_session, &SharedChatSession::isStreamingChanged, this, &CommandBarViewModel::isStreamingChanged);
    // streamingText depends on the streaming flag as well as on the segments: it turns empty when
    // the flag drops even if no segment changed. The signal is therefore sent here directly, after
    // the flush.
    connect(m_session, &SharedChatSession::isStreamingChanged, this, [this] {
        m_streamingThrottle->flush();
        emit streamingTextChanged();
    });
    connect(m_session, &SharedChatSession::hasContentChanged, this, &CommandBarViewModel::hasContentChanged);
    connect(m_session, &SharedChatSession::errorMessageChanged, this, &CommandBarViewModel::errorMessageChanged);
    // The "/" list follows the stored commands while it is open: a command
    // added, renamed or deleted in the settings shows at once.
    if (ModelStore* store = appState->modelContainer())
        connect(store, &ModelStore::commandsChanged, this, &CommandBarViewModel::onCommandsChanged);
    // Readiness, recording and transcribing are published through one signal, so a view rereads
    // all three together. Without a speech manager nothing is connected and the three getters
    // answer false.
    if (SpeechToTextManager* stt = appState->sttManager()) {
        connect(stt, &SpeechToTextManager::modelStatusChanged, this, &CommandBarViewModel::speechStateChanged);
        connect(stt, &SpeechToTextManager::isRecordingChanged, this, &CommandBarViewModel::speechStateChanged);
        connect(stt, &SpeechToTextManager::isTranscribingChanged, this, &CommandBarViewModel::speechStateChanged);
    }
}

// Does nothing unless the input begins with a slash. When the fetch fails, the list and the
// highlight stay as they were, so a passing store error does not empty an open list.
void CommandBarViewModel::onCommandsChanged()
{
    const QString text = inputText();
    ModelStore* store = m_appState->modelContainer();
    if (!text.startsWith(QLatin1Char('/')) || !store)
        return;
    StoreError error;
    const QList<Command> commands = store->fetchCommands(&error);
    if (failed(error))
        return;
    // The highlighted command stays highlighted where it still matches.
    const std::optional<QUuid> highlighted =
        m_selectedCommandIndex >= 0 && m_selectedCommandIndex < m_matchingCommands.size()
            ? std::optional<QUuid>(m_matchingCommands[m_selectedCommandIndex].id)
            : std::nullopt;
    // The highlighted id was taken before this call because the call replaces the list that the
    // index refers to. If a new command pushes the highlighted row from 2 to 3, the index follows
    // to 3; if that command is gone, the first row is taken, or -1 for an empty list.
    setMatchingCommands(CommandBarRules::matchingCommands(commands, text.mid(1).toLower()));
    int index = m_matchingCommands.isEmpty() ? -1 : 0;
    for (int i = 0; highlighted && i < m_matchingCommands.size(); ++i) {
        if (m_matchingCommands[i].id == *highlighted)
            index = i;
    }
    setSelectedCommandIndex(index);
}

bool CommandBarViewModel::speechReady() const
{
    return m_appState->sttManager() && m_appState->sttManager()->isModelReady();
}

bool CommandBarViewModel::isSpeechRecording() const
{
    return m_appState->sttManager() && m_appState->sttManager()->isRecording();
}

bool CommandBarViewModel::isSpeechTranscribing() const
{
    return m_appState->sttManager() && m_appState->sttManager()->isTranscribing();
}

// The session is a QObject child of this object and would be deleted with it. The call therefore
// has to stand in this body, which runs before QObject's own destructor deletes the children.
CommandBarViewModel::~CommandBarViewModel()
{
    // A fresh panel replaces this one: a turn still streaming here ends and
    // is saved all the same.
    m_session->outliveOwner();
}

QString CommandBarViewModel::inputText() const { return m_session->inputText(); }
void CommandBarViewModel::setInputText(const QString& text) { m_session->setInputText(text); }

bool CommandBarViewModel::showCommandSuggestions() const
{
    // False for a slash text without a match, which lets submit go past the list and send the text
    // as a plain message.
    return inputText().startsWith(QLatin1Char('/')) && !m_matchingCommands.isEmpty();
}

QVariantList CommandBarViewModel::suggestionRows() const
{
    QVariantList rows;
    if (!showCommandSuggestions())
        return rows;
    // Rows keep the order of m_matchingCommands, so a row's number is a valid argument for
    // executeCommandAt and compares directly with the selected index.
    for (const Command& command : m_matchingCommands) {
        rows.append(QVariantMap{{QStringLiteral("name"), CommandBarRules::slashName(command.name)},
                                {QStringLiteral("icon"), command.icon.value_or(QString())},
                                {QStringLiteral("mode"), CommandBarRules::modeLabel(command.outputMode)}});
    }
    return rows;
}

QString CommandBarViewModel::streamingText() const
{
    // Empty as soon as streaming ends, even if the session still holds segments; from then on the
    // answer shows as a message, and returning it here too would show it twice.
    return m_session->isStreaming() ? segmentsText(m_session->streamingSegments()) : QString();
}

bool CommandBarViewModel::isStreaming() const { return m_session->isStreaming(); }
bool CommandBarViewModel::hasContent() const { return m_session->hasContent(); }
QString CommandBarViewModel::errorMessage() const { return m_session->errorMessageText(); }

void CommandBarViewModel::setMatchingCommands(const QList<Command>& commands)
{
    // An equal list is not assigned, which spares the view a rebuild. Ids alone are not enough for
    // this: a renamed command keeps its id and is noticed only through its fields.
    bool same = commands.size() == m_matchingCommands.size();
    for (int i = 0; same && i < commands.size(); ++i)
        same = commands[i].id == m_matchingCommands[i].id && commands[i].hasSameFields(m_matchingCommands[i]);
    if (same)
        return;
    m_matchingCommands = commands;
    emit suggestionsChanged();
}

void CommandBarViewModel::setSelectedCommandIndex(int index)
{
    if (index == m_selectedCommandIndex)
        return;
    m_selectedCommandIndex = index;
    emit selectedCommandIndexChanged();
}

// Brings the list in line with the text. setInputText does not run this, so it has to be called
// once the text has changed. When the store is missing or the fetch fails, the previous matches
// are kept.
void CommandBarViewModel::onInputChanged()
{
    const QString text = inputText();
    if (text.startsWith(QLatin1Char('/'))) {
        if (ModelStore* store = m_appState->modelContainer()) {
            StoreError error;
            const QList<Command> commands = store->fetchCommands(&error);
            if (!failed(error))
                setMatchingCommands(CommandBarRules::matchingCommands(commands, text.mid(1).toLower()));
        }
        // The highlight returns to the first row on each call, unlike in onCommandsChanged, which
        // keeps the highlighted command by its id.
        setSelectedCommandIndex(m_matchingCommands.isEmpty() ? -1 : 0);
    } else {
        setMatchingCommands({});
        setSelectedCommandIndex(-1);
    }
    // The list's visibility follows the text too.
    emit suggestionsChanged();
}

void CommandBarViewModel::moveCommandSelectionUp()
{
    if (showCommandSuggestions())
        setSelectedCommandIndex(CommandBarRules::movedUp(m_selectedCommandIndex, int(m_matchingCommands.size())));
}

void CommandBarViewModel::moveCommandSelectionDown()
{
    if (showCommandSuggestions())
        setSelectedCommandIndex(CommandBarRules::movedDown(m_selectedCommandIndex, int(m_matchingCommands.size())));
}

void CommandBarViewModel::submit()
{
    // The highlighted row wins over what was typed: with "/fi" in the input and "/fix-grammar"
    // highlighted, that command runs. Only without a usable row is the text itself looked at, and
    // a slash text that names no listed command goes out as an ordinary message.
    if (showCommandSuggestions() && m_selectedCommandIndex >= 0 && m_selectedCommandIndex < m_matchingCommands.size()) {
        executeCommand(m_matchingCommands[m_selectedCommandIndex]);
        return;
    }
    const QString trimmed = inputText().trimmed();
    if (trimmed.isEmpty())
        return;
    if (trimmed.startsWith(QLatin1Char('/'))) {
        if (auto command = CommandBarRules::findCommand(m_matchingCommands, trimmed)) {
            executeCommand(*command);
            return;
        }
    }
    sendMessage(trimmed);
}

void CommandBarViewModel::executeCommandAt(int index)
{
    // The index comes from outside and may refer to a list that has shrunk since, so one out of
    // range is ignored.
    if (index >= 0 && index < m_matchingCommands.size())
        executeCommand(m_matchingCommands[index]);
}

void CommandBarViewModel::sendMessage(const QString& text)
{
    barLog.info([&] {
        return QStringLiteral("Sending freeform chat message; existingMessages=%1").arg(m_session->messages().size());
    });
    // The order counts: the question must be in the session before runFreeRequest, whose steps
    // test for a chat of one message and attach the context to the last user message. QCoro starts
    // the task at once, and it keeps running after the returned Task is dropped.
    m_activeCommand.reset();
    m_session->appendMessage(ChatMessage(MessageRole::user, text));
    m_session->setInputText(QString());
    m_session->setErrorMessage(std::nullopt);
    setMatchingCommands({});
    setSelectedCommandIndex(-1);
    runFreeRequest(this);
}

// The command is taken by value because callers pass an element of m_matchingCommands, which is
// emptied below before the command is used for the last time; a reference would then dangle.
void CommandBarViewModel::executeCommand(Command command)
{
    barLog.notice([&] { return QStringLiteral("Executing command in chat: %1").arg(command.name); });
    m_session->setInputText(QString());
    m_activeCommand = command;
    m_session->setErrorMessage(std::nullopt);
    setMatchingCommands({});
    setSelectedCommandIndex(-1);
    runCommand(this, std::move(command));
}

// Wraps the overload without a failure line and adds the logging. A missing store is not logged,
// only reported through `error`, which is left empty on success.
std::optional<PromptTemplates> CommandBarViewModel::fetchPromptTemplates(AppState* appState, bool forCommand,
                                                                         QString* error, const QString& failureLine)
{
    QString reason;
    auto templates = fetchPromptTemplates(appState, forCommand, &reason);
    if (!templates && reason != storeUnavailableText)
        barLog.error([&] { return failureLine + reason; });
    if (error)
        *error = reason;
    return templates;
}

// For requests that still have their panel: the reason for a failure goes to the session's error
// message, so the caller only has to stop.
std::optional<PromptTemplates> CommandBarViewModel::requestTemplates(bool forCommand, const QString& failureLine)
{
    QString error;
    auto templates = fetchPromptTemplates(m_appState, forCommand, &error, failureLine);
    if (!templates)
        m_session->setErrorMessage(error);
    return templates;
}

std::optional<PromptTemplates> CommandBarViewModel::fetchPromptTemplates(AppState* appState, bool forCommand,
                                                                         QString* error)
{
    ModelStore* store = appState ? appState->modelContainer() : nullptr;
    if (!store) {
        if (error)
            *error = storeUnavailableText;
        return std::nullopt;
    }
    StoreError fetchError;
    // Absent settings without an error are not a failure: the built-in prompts below take their
    // place. Only a missing store or a failed read returns nothing.
    const std::optional<AppSettings> settings = store->fetchSettings(&fetchError);
    if (failed(fetchError)) {
        if (error)
            *error = fetchError.description();
        return std::nullopt;
    }
    PromptTemplates templates;
    templates.globalTemplate =
        CommandBarRules::normalizedPrompt(settings ? std::optional(settings->globalSystemPrompt) : std::nullopt)
            .value_or(builtInGlobalPrompt);
    // Left absent for a command, whose own prompt takes the place of the bar's default one.
    if (!forCommand) {
        templates.defaultCommandBarPrompt =
            CommandBarRules::normalizedPrompt(settings ? settings->defaultCommandBarPrompt : std::nullopt)
                .value_or(builtInCommandBarPrompt());
    }
    return templates;
}

bool CommandBarViewModel::shouldApplyDefaultCommandBarPrompt() const
{
    return appliesDefaultCommandBarPrompt(m_session->messages(), m_activeCommand.has_value());
}

bool CommandBarViewModel::appliesDefaultCommandBarPrompt(const QList<ChatMessage>& messages, bool runsCommand)
{
    // True only for the first question of a chat. sendMessage has appended it by then, so the size
    // is 1, not 0; a follow-up finds at least 2 messages and gets the global prompt alone.
    return !runsCommand && messages.size() == 1 && messages.first().role == MessageRole::user;
}

TemplateContext CommandBarViewModel::templateContext(const SourceSnapshot& snapshot)
{
    // The screenshot has no place in this context, as it is attached to the user message instead.
    // The date is read at the moment of the call, so two contexts made from one snapshot can
    // differ in it.
    TemplateContext context;
    context.selectedText = snapshot.selectedText;
    context.appName = snapshot.appName;
    context.appContext = snapshot.appContextText;
    context.clipboardContent = snapshot.clipboardText;
    context.currentDate = currentDateText();
    context.ocr = snapshot.ocrText;
    context.windowContent = snapshot.windowContentText;
    context.transcript = snapshot.transcriptText;
    return context;
}

bool CommandBarViewModel::browserJSSetting(AppState* appState)
{
    ModelStore* store = appState ? appState->modelContainer() : nullptr;
    // The answer is yes when nothing can be read: no store, a failed fetch and an empty settings
    // list all count as enabled.
    if (!store)
        return true;
    StoreError error;
    const QList<AppSettings> all = store->fetchAllSettings(&error);
    if (failed(error) || all.isEmpty())
        return true;
    return all.first().browserJSEnabled;
}

std::optional<QString> CommandBarViewModel::buildSystemPrompt(const QString& globalTemplate,
                                                              const std::optional<QString>& defaultCommandBarPrompt,
                                                              const TemplateContext& context)
{
    // Only the bar prompt has its placeholders filled. The global prompt is joined as it stands,
    // so a placeholder written in it stays literal text in the system prompt.
    std::optional<QString> filled;
    if (defaultCommandBarPrompt)
        filled = TemplateEngine::resolve(*defaultCommandBarPrompt, context);
    return CommandBarRules::joinSystemPrompt(globalTemplate, filled);
}

// The snapshot pointer is taken by value so that the snapshot lives as long as the suspended
// coroutine. A failed capture leaves no picture, also clearing one from an earlier request, and
// does not stop the request.
QCoro::Task<> CommandBarViewModel::captureScreenshot(SourceSnapshotPtr snapshot)
{
    ScreenshotCapture screenshot;
    auto capturing = screenshot.capture(snapshot->pid, snapshot->grab);
    try {
        snapshot->screenshotData = co_await capturing;
    } catch (...) {
        snapshot->screenshotData.reset();
    }
}

QCoro::Task<> CommandBarViewModel::captureClipboardText(SourceSnapshotPtr snapshot)
{
    auto reading = readClipboardText(QClipboard::Clipboard);
    const ClipboardTextRead read = co_await reading;
    if (!read.readable)
        barLog.warning([] {
            return QStringLiteral("The program holding the clipboard does not answer; the clipboard is left out");
        });
    // Assigned after an unreadable clipboard too, so text from an earlier request is not passed
    // off as the current content.
    snapshot->clipboardText = read.text;
}

// Follows the pattern of captureScreenshot: the result lands in the snapshot, and an exception
// becomes absent text instead of reaching prepareContext.
QCoro::Task<> CommandBarViewModel::captureOcr(SourceSnapshotPtr snapshot)
{
    ScreenOCR ocr;
    auto recognising = ocr.captureWindowText(snapshot->pid, snapshot->grab);
    try {
        snapshot->ocrText = co_await recognising;
    } catch (...) {
        snapshot->ocrText.reset();
    }
}

QCoro::Task<std::optional<QString>> CommandBarViewModel::resolveTranscriptForCommand(AppState* appState,
                                                                                    SourceSnapshotPtr snapshot)
{
    // A transcript already held (recorded before the bar opened) is used as is.
    if (auto held = CommandBarRules::normalizedPrompt(snapshot->transcriptText))
        co_return held;
    // Without a controller nobody can record, so the answer is absent, which the request steps
    // report as a missing transcript.
    QPointer<VoicePasteController> controller = appState->voicePasteController();
    if (!controller)
        co_return std::nullopt;
    // No time-out: the user ends the recording with a shortcut, and the
    // controller answers every request exactly once (nothing when it can't record).
    auto received = std::make_shared<std::optional<QString>>();
    // The promise turns the controller's callback into something that can be awaited. It and the
    // text are shared between this coroutine and the callback, so neither depends on the other's
    // lifetime. The future is taken before the call, which also covers an answer that arrives at
    // once.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    // The text is stored before the promise finishes, because finishing lets the coroutine go on
    // and read it.
    controller->recordForCommand([received, promise](std::optional<QString> text) {
        *received = std::move(text);
        promise->finish();
    });
    co_await done;
    co_return CommandBarRules::normalizedPrompt(*received);
}

// Runs the captures the templates ask for, one after another, each writing into the snapshot, and
// builds the context from the result. Absent means just one thing, that a transcript was asked for
// and not obtained; other captures that throw leave their field empty or unchanged and the work
// goes on.
QCoro::Task<std::optional<TemplateContext>>
CommandBarViewModel::prepareContext(AppState* appState, SourceSnapshotPtr snapshot,
                                    QList<std::optional<QString>> templates, ScreenPictureTaker takePicture)
{
    using CommandBarRules::CaptureStep;
    const CommandBarRules::NamedContext named = CommandBarRules::namedContext(templates);
    const bool haveSelection = snapshot->selectedText && !snapshot->selectedText->isEmpty();
    // A held application context of only white space counts as missing and is captured again,
    // while a selection counts as held as soon as it is not empty.
    const bool haveAppContext = CommandBarRules::normalizedPrompt(snapshot->appContextText).has_value();
    const QList<CaptureStep> steps = CommandBarRules::captureSteps(named, snapshot->useSourceContext, haveSelection,
                                                                   snapshot->pid.has_value(), haveAppContext);
    // A prompt that reads the screen came after the bar opened without a
    // picture: one is taken now, with the bar out of the way.
    if (!snapshot->grab && takePicture
        && (steps.contains(CaptureStep::ocr) || steps.contains(CaptureStep::screenshot))) {
        auto taking = takePicture();
        snapshot->grab = co_await taking;
    }
    for (CaptureStep step : steps) {
        switch (step) {
        case CaptureStep::selectedText: {
            if (snapshot->selectionPending) {
                // The copy made when the bar opened is still being read.
                const QDeadlineTimer deadline(kPendingSelectionWait);
                // Looks every 20 ms and gives up after 2000 ms, so about 100 times at most. The
                // sleep hands control back to the event loop, which lets the pending copy finish.
                while (snapshot->selectionPending && !deadline.hasExpired())
                    co_await QCoro::sleepFor(20ms);
                // The break leaves the switch, not the loop over the steps. If the wait brought no
                // text, the capture below is tried as if no copy had been pending.
                if (snapshot->selectedText && !snapshot->selectedText->isEmpty())
                    break;
            }
            // The manager logs the capture and its outcome itself.
            TextCaptureManager manager;
            try {
                auto capturing = manager.captureSelectedText(snapshot->pid, false);
                const CapturedContext captured = co_await capturing;
                // An empty capture changes nothing in the snapshot, and the application name is
                // only filled in, never replaced.
                if (captured.selectedText && !captured.selectedText->isEmpty()) {
                    snapshot->selectedText = captured.selectedText;
                    if (!snapshot->appName)
                        snapshot->appName = captured.appName;
                }
            } catch (...) {
                // No focused element (X11 toolkits, terminals), a time-out:
                // the selection is missing context, the request goes on.
            }
            break;
        }
        case CaptureStep::transcript: {
            auto resolving = resolveTranscriptForCommand(appState, snapshot);
            std::optional<QString> transcript = co_await resolving;
            // The one step that ends the preparation: the captures after it are not started, and
            // the caller shows the missing-transcript text.
            if (!transcript)
                co_return std::nullopt;
            snapshot->transcriptText = std::move(transcript);
            break;
        }
        // The stored setting is read here, not when the bar opened, so a change made in between
        // takes effect. The capturer stays in scope past the handler because its notice is asked
        // for afterwards.
        case CaptureStep::windowContent: {
            const bool autoEnableJS = browserJSSetting(appState);
            BrowserContentCapture capture;
            auto capturing = capture.capture(snapshot->pid, autoEnableJS, snapshot->window);
            try {
                snapshot->windowContentText = co_await capturing;
            } catch (...) {
                snapshot->windowContentText.reset();
            }
            // Read after success and failure alike. It replaces the notice of an earlier request,
            // so a capture with nothing to report clears it.
            snapshot->captureNotice = capture.notice();
            break;
        }
        case CaptureStep::ocr: {
            auto recognising = captureOcr(snapshot);
            co_await recognising;
            break;
        }
        case CaptureStep::screenshot: {
            auto capturing = captureScreenshot(snapshot);
            co_await capturing;
            break;
        }
        // Uses the application name as it is now, which the selection step may have filled in. A
        // result of only white space is stored as absent.
        case CaptureStep::appContext: {
            AppContextCapture capture;
            auto capturing = capture.capture(snapshot->pid, snapshot->appName, snapshot->window);
            try {
                snapshot->appContextText = CommandBarRules::normalizedPrompt(co_await capturing);
            } catch (...) {
                snapshot->appContextText.reset();
            }
            break;
        }
        }
    }
    // The clipboard is not among the capture steps, so it is read even when the source context is
    // switched off.
    if (named.clipboardContent) {
        auto reading = captureClipboardText(snapshot);
        co_await reading;
    }
    // The context is built first and the transcript cleared after it: a recording serves one
    // request, and the next one that names it records anew. In the other order this request would
    // lose its own transcript.
    TemplateContext context = templateContext(*snapshot);
    if (named.transcript)
        snapshot->transcriptText.reset();
    co_return context;
}

// resetChat raises m_chat by one. A request that started at 3 and finds 4 after its captures
// belongs to a chat that is gone, and its result must not enter the new one.
bool CommandBarViewModel::chatReplacedSince(quint64 chat, const std::optional<Command>& command) const
{
    if (m_chat == chat)
        return false;
    barLog.notice([&] {
        return QStringLiteral("Request dropped: a new chat began while its context was captured; command=%1")
            .arg(command ? command->name : QStringLiteral("freeform"));
    });
    return true;
}

// Begins while the panel exists, so self may be used freely up to the first await. What is needed
// later, such as the app state, the snapshot and the session, is copied into locals because the
// panel may be gone when the await returns.
QCoro::Task<> CommandBarViewModel::freeRequestSteps(QPointer<CommandBarViewModel> self)
{
    AppState* appState = self->m_appState;
    const quint64 chat = self->m_chat;
    const auto templates =
        self->requestTemplates(false, QStringLiteral("Failed to prepare freeform template context: "));
    if (!templates)
        co_return;
    const bool applyBarPrompt = self->shouldApplyDefaultCommandBarPrompt();
    // The places are fixed: global prompt, command prompt, bar prompt. The middle one is empty as
    // no command runs, and the last one is filled only for the first question, so that a follow-up
    // does not capture context for a prompt it will not send.
    const QList<std::optional<QString>> list{templates->globalTemplate, std::nullopt,
                                             applyBarPrompt ? templates->defaultCommandBarPrompt : std::nullopt};
    // The request works on its own copy: a new chat started meanwhile
    // doesn't change what this one captured.
    SourceSnapshotPtr snapshot = self->m_snapshot;
    // The question is in the chat already: should a fresh panel replace this
    // one while the context is captured, the question goes on in its own
    // chat, as a closed chat's turn does.
    const QPointer<SharedChatSession> session = self->m_session;
    const std::shared_ptr<void> hold = session->holdForRequest();
    auto preparing = prepareContext(appState, snapshot, list, self->onTakeScreenPicture);
    const std::optional<TemplateContext> context = co_await preparing;
    // Stops when the session has gone or the panel has moved on to a new chat. A panel that has
    // gone is no reason to stop, so the chat number is compared only while self is set.
    if (!session || (self && self->chatReplacedSince(chat, std::nullopt)))
        co_return;
    if (!self) {
        barLog.notice([] {
            return QStringLiteral("Panel replaced while a request captured its context; the request goes on in its chat");
        });
    }
    if (!context) {
        if (!self)
            barLog.error([] { return QStringLiteral("Request of a replaced panel not sent: ") + transcriptMissingText; });
        session->setErrorMessage(transcriptMissingText);
        co_return;
    }
    // The request goes on with what could be read; the bar says what could not.
    if (snapshot->captureNotice)
        session->setErrorMessage(*snapshot->captureNotice);
    // The context blocks and the screenshot travel on the user message.
    QList<ChatMessage> messages = session->messages();
    // Walks back to the newest user message and changes only that one, leaving the context of
    // earlier questions alone. While a command is active in the panel, no message is touched.
    for (qsizetype i = messages.size() - 1; i >= 0 && !(self && self->m_activeCommand); --i) {
        if (messages[i].role != MessageRole::user)
            continue;
        const ResolvedContextIndicators indicators = TemplateEngine::resolveContextIndicators(list, *context);
        messages[i].setContextBlocks(indicators.contextBlocks.isEmpty()
                                         ? std::nullopt
                                         : std::optional(indicators.contextBlocks));
        // Set either way, so a message whose templates name no screenshot carries none. `messages`
        // is a copy, and the change counts only once setMessages has put it back.
        messages[i].screenshotData = indicators.includesScreenshot ? snapshot->screenshotData : std::nullopt;
        session->setMessages(messages);
        break;
    }
    startSessionStream(appState, session, snapshot, std::nullopt, self);
}

// Unlike a free question, a command enters the chat only after its context is captured, because
// its message is the filled prompt. A panel replaced in the meantime therefore leaves no half-made
// turn behind. The command is held by value to outlast the awaits.
QCoro::Task<> CommandBarViewModel::commandSteps(QPointer<CommandBarViewModel> self, Command command)
{
    AppState* appState = self->m_appState;
    const quint64 chat = self->m_chat;
    const auto templates = self->requestTemplates(true, QStringLiteral("Failed to prepare command template context: "));
    if (!templates)
        co_return;
    const QList<std::optional<QString>> list{templates->globalTemplate, command.prompt, std::nullopt};
    SourceSnapshotPtr snapshot = self->m_snapshot;
    auto preparing = prepareContext(appState, snapshot, list, self->onTakeScreenPicture);
    const std::optional<TemplateContext> context = co_await preparing;
    // This test has to come before the chat number is compared, since that comparison reads a
    // member of the panel.
    if (!self) {
        barLog.notice([&] {
            return QStringLiteral("Command run dropped: its panel was replaced while its context was captured; command=%1")
                .arg(command.name);
        });
        co_return;
    }
    if (self->chatReplacedSince(chat, command))
        co_return;
    if (!context) {
        self->m_session->setErrorMessage(transcriptMissingText);
        co_return;
    }
    if (snapshot->captureNotice)
        self->m_session->setErrorMessage(*snapshot->captureNotice);
    // The settings are read again: the capture may have taken long enough
    // for the store to change (or fail) meanwhile.
    const auto current =
        self->requestTemplates(true, QStringLiteral("Failed to resolve command context indicators: "));
    if (!current)
        co_return;
    // The filled prompt becomes the text of the user message. The blocks and the screenshot are
    // worked out separately, from the command's prompt together with the newly read global
    // template.
    const ResolvedTemplate resolved = TemplateEngine::resolveWithBlocks(command.prompt, *context);
    const ResolvedContextIndicators indicators =
        TemplateEngine::resolveContextIndicators({current->globalTemplate, command.prompt, std::nullopt}, *context);
    ChatMessage message(MessageRole::user, resolved.text);
    if (!indicators.contextBlocks.isEmpty())
        message.setContextBlocks(indicators.contextBlocks);
    if (indicators.includesScreenshot && snapshot->screenshotData)
        message.screenshotData = snapshot->screenshotData;
    // Appended before the stream starts, because startSessionStream may take the conversation's
    // title from this message.
    self->m_session->appendMessage(message);
    startSessionStream(appState, self->m_session, snapshot, command, self);
}

// No failure may end a request without a word: whatever escapes its steps
// reaches the bar's error row.
QCoro::Task<> CommandBarViewModel::runFreeRequest(QPointer<CommandBarViewModel> self)
{
    std::exception_ptr failure;
    try {
        auto running = freeRequestSteps(self);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reported after the handler has ended, and only while the panel exists, as reportFailure
    // writes to its session.
    if (failure && self)
        self->reportFailure(failure);
}

// Same frame as runFreeRequest. The steps get their own copy of the command, so the coroutine's
// frame owns what it reads after an await.
QCoro::Task<> CommandBarViewModel::runCommand(QPointer<CommandBarViewModel> self, Command command)
{
    std::exception_ptr failure;
    try {
        auto running = commandSteps(self, command);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self)
        self->reportFailure(failure);
}

void CommandBarViewModel::reportFailure(std::exception_ptr failure)
{
    const QString text = failureText(failure);
    barLog.error([&] { return QStringLiteral("Command bar request failed: %1").arg(text); });
    // The request may have failed before it reached the session's completion callback, which
    // otherwise clears this, so it is cleared here. Left set, it would make a later check take the
    // chat for a command run.
    m_activeCommand.reset();
    m_session->setErrorMessage(text);
}

QString CommandBarViewModel::failureText(std::exception_ptr failure)
{
    // Rethrows to recover the type. Handlers are tried from top to bottom, so the specific errors
    // have to stand before std::exception. A null pointer, an empty what() and a foreign type all
    // end at the general text below.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const TextCaptureError& error) {
        return error.description();
    } catch (const ScreenshotError& error) {
        return error.description();
    } catch (const ScreenOCRError& error) {
        return error.description();
    } catch (const SummarizableError& error) {
        return LogRedaction::errorSummary(error);
    } catch (const std::exception& error) {
        const QString what = QString::fromUtf8(error.what());
        if (!what.isEmpty())
            return what;
    } catch (...) {
    }
    return unexpectedFailureText;
}

void CommandBarViewModel::startSessionStream(AppState* appState, SharedChatSession* session,
                                             SourceSnapshotPtr snapshot, const std::optional<Command>& command,
                                             QPointer<CommandBarViewModel> owner)
{
    barLog.info([&] {
        return QStringLiteral("Starting session stream; command=%1 messages=%2")
            .arg(command ? command->name : QStringLiteral("freeform"))
            .arg(session->messages().size());
    });
    // A title is only needed when the session has no conversation yet; it is then taken from the
    // first user message, not the newest.
    std::optional<QString> titleSeed;
    if (!session->activeConversation()) {
        for (const ChatMessage& message : session->messages()) {
            if (message.role == MessageRole::user) {
                titleSeed = message.content;
                break;
            }
        }
    }
    const llm::CallSettings settings = CommandExecutor::buildCallSettings(command);
    const bool forCommand = command.has_value();
    // A request whose panel went before its turn began fills the prompts
    // from its own snapshot and chat; otherwise from the panel's, and not at
    // all once the panel has gone.
    const bool owned = !owner.isNull();
    // The session may run this after the function has returned, so it captures no references: the
    // snapshot is shared, and the panel and the session are held by QPointers. The settings are
    // read when it runs, and a failed read comes back as a failed prompt.
    SystemPromptBuilder builder = [owner, owned, appState, snapshot, forCommand,
                                   session = QPointer<SharedChatSession>(session)](ModelStore&) -> BuiltSystemPrompt {
        // A panel that was there at the start and has gone since gives an empty prompt, not an
        // error. `owned` is what tells this from a request whose panel had already gone, which
        // must still get its prompt from the captured snapshot.
        if (owned && !owner)
            return BuiltSystemPrompt::of(std::nullopt);
        QString error;
        const auto templates = fetchPromptTemplates(appState, forCommand, &error);
        if (!templates)
            return BuiltSystemPrompt::failed(error);
        const TemplateContext context = templateContext(owner ? *owner->m_snapshot : *snapshot);
        // Without a panel the rule is applied to the session's own messages, with `forCommand`
        // standing in for the panel's active command.
        const bool applyBarPrompt = owner ? owner->shouldApplyDefaultCommandBarPrompt()
                                          : session && appliesDefaultCommandBarPrompt(session->messages(), forCommand);
        return BuiltSystemPrompt::of(buildSystemPrompt(
            templates->globalTemplate, applyBarPrompt ? templates->defaultCommandBarPrompt : std::nullopt, context));
    };
    // The last argument ends the command run in the panel. It goes through the QPointer because
    // the session can outlive the panel.
    session->startStreaming(command, command ? command->providerConfigID : std::nullopt, settings, titleSeed,
                            std::move(builder), [owner] {
                                if (owner)
                                    owner->m_activeCommand.reset();
                            });
}

void CommandBarViewModel::resetChat()
{
    barLog.notice([] { return QStringLiteral("Resetting command bar chat session"); });
    // Any request still capturing context compares this number after its await and drops itself.
    // Without the step up, its question would be answered inside the new chat.
    ++m_chat;
    m_session->reset();
    setMatchingCommands({});
    setSelectedCommandIndex(-1);
    m_activeCommand.reset();
}

void CommandBarViewModel::cancelStreaming()
{
    barLog.notice([] { return QStringLiteral("Cancelling command bar stream"); });
    m_session->cancelStreaming();
    m_activeCommand.reset();
}

void CommandBarViewModel::clearError()
{
    m_session->setErrorMessage(std::nullopt);
}

void CommandBarViewModel::pasteLastAssistantMessage()
{
    const auto& messages = m_session->messages();
    // Searches from the end, so the newest answer is taken even if a later user message follows
    // it. A chat without an answer leaves the bar open and pastes nothing.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages[i].role == MessageRole::assistant) {
            // An error's placeholder or a cut answer never goes into the
            // user's document; the bar stays and says why.
            if (m_session->isCutByError(messages[i])) {
                barLog.info([] { return QStringLiteral("Paste to app refused: the last answer ended with an error"); });
                m_session->setErrorMessage(pasteRefusedErrorText);
                return;
            }
            // An empty answer still hides the bar; the paste then has
            // nothing to put in.
            const QString text = messages[i].content;
            // The text was copied above because `messages` refers to the session's own list, which
            // a callback might change. The bar is dismissed before the paste is asked for, and
            // either callback may be unset.
            if (onDismiss)
                onDismiss();
            if (onPasteToApp)
                onPasteToApp(text);
            return;
        }
    }
}

void CommandBarViewModel::startRecording()
{
    SpeechToTextManager* stt = m_appState->sttManager();
    if (!stt) { // a state made without the speech service
        m_session->setErrorMessage(speechNotReadyText);
        return;
    }
    sttLog.notice([&] {
        return QStringLiteral("[STT] startRecording called, modelStatus: %1, isRecording: %2")
            .arg(stt->modelStatus().description(), stt->isRecording() ? QStringLiteral("true") : QStringLiteral("false"));
    });
    // The lambda captures nothing and takes its pointers as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would be destroyed with the temporary lambda at the
    // end of this statement, while the coroutine is still waiting.
    [](QPointer<CommandBarViewModel> self, QPointer<SpeechToTextManager> stt) -> QCoro::Task<> {
        auto begin = stt->beginRecording();
        const bool started = co_await begin;
        if (self && !started)
            self->m_session->setErrorMessage(speechNotReadyText);
    }(this, stt);
}

void CommandBarViewModel::stopRecordingAndTranscribe()
{
    sttLog.notice([] { return QStringLiteral("[STT] stopRecordingAndTranscribe called"); });
    if (!m_appState->sttManager())
        return;
    // Parameters instead of captures, for the same reason as in startRecording. An absent result
    // leaves the input and the store untouched.
    [](QPointer<CommandBarViewModel> self, QPointer<SpeechToTextManager> stt) -> QCoro::Task<> {
        auto stopping = stt->stopRecordingAndTranscribe();
        const std::optional<TranscriptionResult> result = co_await stopping;
        if (!result) {
            sttLog.notice([] { return QStringLiteral("[STT] transcription returned nil"); });
            co_return;
        }
        sttLog.notice([&] {
            return QStringLiteral("[STT] Command transcript ready %1").arg(LogRedaction::transcriptSummary(result->text));
        });
        if (!self)
            co_return;
        // The input is read after the await, so what was typed during the transcription is kept
        // and the spoken text goes at its end: "Translate " and "hello" give "Translate hello". No
        // space is added between them.
        self->m_session->setInputText(self->m_session->inputText() + result->text);
        // Kept for the transcripts window; without a store it is not kept.
        if (ModelStore* store = self->m_appState->modelContainer())
            QueuedWrites::saveTranscript(*store, Transcript(result->text, result->duration, Transcript::commandSource()));
    }(this, m_appState->sttManager());
}

void CommandBarViewModel::toggleRecording()
{
    // Asks the manager and keeps no flag here, so a recording started or stopped elsewhere is
    // taken into account.
    if (isSpeechRecording())
        stopRecordingAndTranscribe();
    else
        startRecording();
}

void CommandBarViewModel::reportHeight(double height)
{
    if (onHeightChange)
        onHeightChange(height);
}

void CommandBarViewModel::requestNewChat()
{
    // Does not reset the chat itself; what happens is up to whoever set the callback, and without
    // one the request has no effect.
    if (onNewChat)
        onNewChat();
}

void CommandBarViewModel::requestDismiss()
{
    if (onDismiss)
        onDismiss();
}

QVariantList CommandBarViewModel::shortcutItems() const
{
    QVariantList items;
    // Computed on each call from the content and the speech state, so a view has to ask again when
    // hasContentChanged or speechStateChanged is sent.
    for (const auto& entry : CommandBarRules::shortcutEntries(hasContent(), speechReady())) {
        items.append(QVariantMap{{QStringLiteral("id"), entry.id},
                                 {QStringLiteral("icon"), entry.icon},
                                 {QStringLiteral("label"), entry.label},
                                 {QStringLiteral("shortcut"), entry.shortcut}});
    }
    return items;
}

// These forwarders give QML the same wrapping, badge and height rules that the C++ side uses, so a
// list drawn in QML wraps like the command list.
int CommandBarViewModel::wrapUp(int index, int count) const { return CommandBarRules::movedUp(index, count); }
int CommandBarViewModel::wrapDown(int index, int count) const { return CommandBarRules::movedDown(index, count); }
QStringList CommandBarViewModel::badgeKeys(const QString& keyText) const { return CommandBarRules::badgeKeys(keyText); }
double CommandBarViewModel::suggestionsHeight(double rowsHeight, double otherRowsHeight, bool chatShown) const
{
    return CommandBarRules::suggestionsHeight(rowsHeight, otherRowsHeight, chatShown);
}
