#pragma once

#include "Core/Models/Command.h"
#include "Core/SharedChatSession.h"
#include "Core/TemplateEngine.h"
#include "Features/Chat/FrameThrottle.h"
#include "Features/CommandBar/SourceSnapshot.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <exception>
#include <functional>
#include <optional>

class AppState;

// The settings prompts a bar request uses, with their built-in fallbacks.
struct PromptTemplates {
    QString globalTemplate;
    std::optional<QString> defaultCommandBarPrompt;
};

// The view model of one command-bar panel: the chat (a SharedChatSession),
// the "/" suggestions, free requests and commands run in the bar, and the
// capture of the context their prompts name. Main thread only.
class CommandBarViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool showCommandSuggestions READ showCommandSuggestions NOTIFY suggestionsChanged)
    Q_PROPERTY(QVariantList suggestions READ suggestionRows NOTIFY suggestionsChanged)
    Q_PROPERTY(int selectedCommandIndex READ selectedCommandIndex NOTIFY selectedCommandIndexChanged)
    // The bar's chat, drawn by the chat views.
    Q_PROPERTY(SharedChatSession* session READ session CONSTANT)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY isStreamingChanged)
    Q_PROPERTY(bool hasContent READ hasContent NOTIFY hasContentChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool speechReady READ speechReady NOTIFY speechStateChanged)
    Q_PROPERTY(bool isSpeechRecording READ isSpeechRecording NOTIFY speechStateChanged)
    Q_PROPERTY(bool isSpeechTranscribing READ isSpeechTranscribing NOTIFY speechStateChanged)

public:
    static const QString storeUnavailableText;   // "Local data store unavailable. Open Settings for details."
    static const QString transcriptMissingText;  // "This command requires a voice transcript, but none was captured."
    static const QString speechNotReadyText;     // "Speech-to-text is not ready."
    static const QString unexpectedFailureText;  // a failure of no known kind
    static const QString pasteRefusedErrorText;  // the last answer ended with an error
    static const QString builtInGlobalPrompt;
    static QString builtInCommandBarPrompt();

    // A fresh chat, or the conversation `AppState` names (which is then cleared).
    CommandBarViewModel(AppState* appState, SourceSnapshotPtr snapshot,
                        SharedChatSession::Dependencies sessionDeps = {}, QObject* parent = nullptr);
    ~CommandBarViewModel() override;

    SharedChatSession* session() const { return m_session; }
    const SourceSnapshotPtr& snapshot() const { return m_snapshot; }
    void setSnapshot(SourceSnapshotPtr snapshot) { m_snapshot = std::move(snapshot); }

    QString inputText() const;
    void setInputText(const QString& text);
    bool showCommandSuggestions() const;
    const QList<Command>& matchingCommands() const { return m_matchingCommands; }
    QVariantList suggestionRows() const;
    int selectedCommandIndex() const { return m_selectedCommandIndex; }
    QString streamingText() const;
    bool isStreaming() const;
    bool hasContent() const;
    QString errorMessage() const;
    // The speech manager's model is ready; it records; it transcribes.
    bool speechReady() const;
    bool isSpeechRecording() const;
    bool isSpeechTranscribing() const;

    // Set by the controller.
    std::function<void(double)> onHeightChange;
    std::function<void()> onDismiss;
    std::function<void()> onNewChat;
    // Pastes text into the source application (the controller's paste).
    std::function<void(QString)> onPasteToApp;
    // The screen's picture for a request that reads the screen when the bar
    // took none at open (the controller's, with the bar out of the way).
    using ScreenPictureTaker = std::function<QCoro::Task<std::shared_ptr<const ScreenGrab>>()>;
    ScreenPictureTaker onTakeScreenPicture;

    Q_INVOKABLE void onInputChanged();
    // The stored commands changed: the open "/" list is worked out again.
    void onCommandsChanged();
    Q_INVOKABLE void moveCommandSelectionUp();
    Q_INVOKABLE void moveCommandSelectionDown();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void executeCommandAt(int index);
    Q_INVOKABLE void cancelStreaming();
    Q_INVOKABLE void clearError();
    Q_INVOKABLE void pasteLastAssistantMessage();
    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void stopRecordingAndTranscribe();
    // The voice toggle of the "mic" entry, Ctrl+M and the microphone:
    // stops and transcribes while recording, else starts.
    Q_INVOKABLE void toggleRecording();
    Q_INVOKABLE void reportHeight(double height);
    Q_INVOKABLE void requestNewChat();
    Q_INVOKABLE void requestDismiss();
    // The action list of the bar's popup: {id, icon, label, shortcut}.
    Q_INVOKABLE QVariantList shortcutItems() const;
    Q_INVOKABLE int wrapUp(int index, int count) const;
    Q_INVOKABLE int wrapDown(int index, int count) const;
    Q_INVOKABLE QStringList badgeKeys(const QString& keyText) const;
    Q_INVOKABLE double suggestionsHeight(double rowsHeight, double otherRowsHeight, bool chatShown) const;

    void sendMessage(const QString& text);
    // By value: the command may be a row of the list that running it empties.
    void executeCommand(Command command);
    void resetChat();

    // The prompts of the settings record with their fallbacks; `command`
    // present: no default bar prompt. Absent with `error` set on a failed fetch.
    static std::optional<PromptTemplates> fetchPromptTemplates(AppState* appState, bool forCommand, QString* error);
    // The same, logging a failed fetch as `failureLine` followed by the
    // reason (a missing store is no failure of this moment: not logged).
    static std::optional<PromptTemplates> fetchPromptTemplates(AppState* appState, bool forCommand, QString* error,
                                                               const QString& failureLine);
    // Captures what `templates` name into `snapshot`, then the template
    // context; absent when a named transcript could not be had. A screenshot
    // or OCR without a picture in the snapshot has `takePicture` take one.
    static QCoro::Task<std::optional<TemplateContext>> prepareContext(AppState* appState, SourceSnapshotPtr snapshot,
                                                                      QList<std::optional<QString>> templates,
                                                                      ScreenPictureTaker takePicture = {});
    // The transcript a request names: the one held, else one recorded now
    // through the voice-paste controller; absent when none could be had.
    static QCoro::Task<std::optional<QString>> resolveTranscriptForCommand(AppState* appState,
                                                                          SourceSnapshotPtr snapshot);
    // The request's screenshot into `snapshot`, from its grab when it has
    // one; none when the capture fails, which never ends the request.
    static QCoro::Task<> captureScreenshot(SourceSnapshotPtr snapshot);
    // The text read from the source window into `snapshot`; none when the
    // reading fails, which never ends the request.
    static QCoro::Task<> captureOcr(SourceSnapshotPtr snapshot);
    // The clipboard is the snapshot's, read by captureClipboardText.
    static TemplateContext templateContext(const SourceSnapshot& snapshot);
    // Reads the clipboard's text into the snapshot, without waiting on an
    // owner that does not answer (then it stays empty).
    static QCoro::Task<> captureClipboardText(SourceSnapshotPtr snapshot);
    static bool browserJSSetting(AppState* appState);
    // The text shown for a failure that ended a request.
    static QString failureText(std::exception_ptr failure);
    // The system prompt of a bar turn.
    static std::optional<QString> buildSystemPrompt(const QString& globalTemplate,
                                                    const std::optional<QString>& defaultCommandBarPrompt,
                                                    const TemplateContext& context);

signals:
    void inputTextChanged();
    void suggestionsChanged();
    void selectedCommandIndexChanged();
    void streamingTextChanged();
    void isStreamingChanged();
    void hasContentChanged();
    void errorMessageChanged();
    void speechStateChanged();
    // The view's popup: the view handles these.
    void shortcutActionTriggered(const QString& action);

private:
    static QCoro::Task<> runFreeRequest(QPointer<CommandBarViewModel> self);
    static QCoro::Task<> runCommand(QPointer<CommandBarViewModel> self, Command command);
    static QCoro::Task<> freeRequestSteps(QPointer<CommandBarViewModel> self);
    static QCoro::Task<> commandSteps(QPointer<CommandBarViewModel> self, Command command);
    void reportFailure(std::exception_ptr failure);
    // The prompts for a request, or absent once the bar shows why it can't
    // be sent (and the log says `failureLine` with the reason).
    std::optional<PromptTemplates> requestTemplates(bool forCommand, const QString& failureLine);
    // Starts the turn of a request in `session`; `owner` is the panel the
    // request was asked in (gone: the request goes on without it).
    static void startSessionStream(AppState* appState, SharedChatSession* session, SourceSnapshotPtr snapshot,
                                   const std::optional<Command>& command, QPointer<CommandBarViewModel> owner);
    bool shouldApplyDefaultCommandBarPrompt() const;
    // The bar's own prompt goes with the first question of a free chat.
    static bool appliesDefaultCommandBarPrompt(const QList<ChatMessage>& messages, bool runsCommand);
    void setMatchingCommands(const QList<Command>& commands);
    void setSelectedCommandIndex(int index);
    void setActiveCommand(const std::optional<Command>& command) { m_activeCommand = command; }
    // A request belongs to the chat it was asked in: one whose chat was
    // replaced by "New Chat" while its context was captured is dropped.
    bool chatReplacedSince(quint64 chat, const std::optional<Command>& command) const;

    AppState* m_appState;
    SourceSnapshotPtr m_snapshot;
    SharedChatSession* m_session;
    // The streamed text is told to the view at most once per frame.
    FrameThrottle* m_streamingThrottle;
    QList<Command> m_matchingCommands;
    int m_selectedCommandIndex = -1;
    std::optional<Command> m_activeCommand;
    // Counts the chats of this panel: "New Chat" begins the next.
    quint64 m_chat = 0;
};
