#pragma once

#include "Core/Models/Command.h"
#include "Core/SharedChatSession.h"
#include "Features/CommandBar/SourceSnapshot.h"
#include "platform/x11/Clipboard.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppState;
class BackgroundTaskWindow;
class CommandBarViewModel;
class CommandBarWindow;
class DesktopNotifications;
class SyntheticCopy;

// Opens, brings back, replaces and hides the command bar, and runs a saved
// command from its own shortcut in its output mode. One per process, created
// at start-up when the store opened; main thread only.
class CommandBarController : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        // The X time of the key release that opened the bar (default: the
        // global shortcuts' last trigger).
        std::function<quint32()> triggerTime;
        SharedChatSession::Dependencies sessionDeps;
        DesktopNotifications* notifications = nullptr; // default: the session bus service
    };

    explicit CommandBarController(AppState* appState, QObject* parent = nullptr);
    CommandBarController(AppState* appState, Dependencies deps, QObject* parent = nullptr);
    ~CommandBarController() override;

    // The command-bar shortcut and the tray's "New Chat": brings back a chat
    // the bar still holds, else opens a fresh one over the application in front.
    void showCommandBar();
    // A command's own shortcut.
    void showCommandBarForCommand(const Command& command);
    void hideCommandBar();
    // The bar's "New Chat".
    void newChat();

    CommandBarWindow* window() const { return m_window; }
    CommandBarViewModel* viewModel() const { return m_viewModel; }
    BackgroundTaskWindow* backgroundTaskWindow() const { return m_backgroundTaskWindow; }
    bool isCommandBarVisible() const { return m_isVisible; }
    int runningBackgroundTasks() const { return m_runningBackgroundTasks; }

    // The selection placeholder in the prompts in force.
    bool requiresSelectedTextForFreeform() const;
    bool requiresSelectedText(const Command& command) const;
    // Whether anything the bar can run on a fresh chat's snapshot looks at
    // the screen's picture (screenshot or OCR): the prompts in force for a
    // free chat, or any saved command's prompt ("/" runs it on that
    // snapshot). The picture costs the bar's first frame; without a use it
    // is not taken.
    bool requiresScreenPicture() const;
    // The command waiting for its spoken transcript, while it records.
    const std::optional<Command>& pendingTranscriptCommand() const { return m_pendingTranscriptCommand; }

    static const QString pasteSkippedFrontText;  // the source is no longer in front
    static const QString pasteSkippedWindowText; // another window of the source is in front
    static const QString pasteSkippedEmptyText;  // the answer was empty
    static const QString pasteSkippedGoneText;   // the source has quit (or was never known)
    static const QString pasteSkippedUnreadSelectionText; // the selection to replace could not be read

signals:
    // A replace or background run finished (tests and the benchmark wait on it).
    void commandRunFinished(const QString& commandName, bool succeeded);
    void commandBarShown();

private:
    SourceSnapshotPtr takeSnapshot(bool keepSelectionWhenSelf);
    // The source of `snapshot` becomes the one kept for when Kelm itself is
    // in front, and the one the application state names.
    void rememberSource(const SourceSnapshot& snapshot);
    // `wanted` false: keeps only a picture the snapshot already holds.
    void takeGrab(const SourceSnapshotPtr& snapshot, bool wanted = true);
    void showWindow(bool fresh);
    void createWindow();
    static QCoro::Task<> openFresh(QPointer<CommandBarController> self, bool needsSelection, bool needsPicture);
    static QCoro::Task<> startNewChatCapture(QPointer<CommandBarController> self, SourceSnapshotPtr snapshot,
                                             bool needsPicture);
    static QCoro::Task<> afterShow(QPointer<CommandBarController> self, SourceSnapshotPtr snapshot,
                                   std::shared_ptr<SyntheticCopy> copy);
    // The screen's picture for a request whose bar was opened without one:
    // a bar on screen is taken out of the way for the grab (a grab with the
    // bar up has a black box in its place) and shown again.
    static QCoro::Task<std::shared_ptr<const ScreenGrab>> grabWithoutBar(QPointer<CommandBarController> self);
    static QCoro::Task<std::shared_ptr<SyntheticCopy>> captureSelection(SourceSnapshotPtr snapshot, bool allowCopy);
    static QCoro::Task<> readCopiedSelection(SourceSnapshotPtr snapshot, std::shared_ptr<SyntheticCopy> copy);
    // A press of a burst, while an earlier press still reads the source's
    // selection: `snapshot` waits for that selection and takes it.
    void followSelection(const SourceSnapshotPtr& snapshot);
    // `snapshot`'s reading of the selection has ended: the presses that
    // followed it take what it read.
    void selectionRead(const SourceSnapshotPtr& snapshot);
    static QCoro::Task<> pasteToApp(QPointer<CommandBarController> self, QPointer<CommandBarViewModel> viewModel,
                                    std::optional<qint32> pid, X11::Window window, QString text);
    static QCoro::Task<> runCommand(QPointer<CommandBarController> self, Command command);
    static QCoro::Task<> guardCommandRun(QPointer<CommandBarController> self, Command command, QCoro::Task<> steps);
    static QCoro::Task<> commandRunSteps(QPointer<CommandBarController> self, Command command);
    static QCoro::Task<> continueCommandExecution(QPointer<CommandBarController> self, Command command,
                                                  SourceSnapshotPtr snapshot, std::shared_ptr<SyntheticCopy> copy);
    static QCoro::Task<> executeAutoReplace(QPointer<CommandBarController> self, Command command,
                                            SourceSnapshotPtr snapshot);
    static QCoro::Task<> executeInBackground(QPointer<CommandBarController> self, Command command,
                                             SourceSnapshotPtr snapshot);
    // Opens a fresh bar with what a command run gave (the answer, the reason
    // it was not pasted); Paste to App there aims at `snapshot`'s source.
    // `cutByError`: the answer is what came before an error.
    void showAnswerInBar(const SourceSnapshotPtr& snapshot, const QString& prompt, const QString& answer,
                         const QString& reason, bool cutByError = false);
    void showBackgroundWidget(const QString& commandName);
    void sendNotification(const QString& title, const QString& body);

    AppState* m_appState;
    Dependencies m_deps;
    QPointer<CommandBarWindow> m_window;
    QPointer<CommandBarViewModel> m_viewModel;
    BackgroundTaskWindow* m_backgroundTaskWindow = nullptr;
    SourceSnapshot m_lastSource; // pid and name kept when Kelm itself is in front
    // The snapshot whose selection is being read from the source (by the
    // accessibility bus or a synthetic copy), and the snapshots of later
    // presses that wait for it.
    std::weak_ptr<SourceSnapshot> m_readingSelection;
    std::vector<std::weak_ptr<SourceSnapshot>> m_selectionFollowers;
    // The bar is opening and its press still reads the source's selection.
    bool m_capturingForOpen = false;
    // Another press came while the selection was being read.
    bool m_burstDuringReading = false;
    // The screen's picture asked for when the bar opened, for that bar's
    // snapshot; collected by the first takeGrab of that snapshot.
    std::unique_ptr<PendingScreenGrab> m_pendingGrab;
    std::weak_ptr<SourceSnapshot> m_pendingGrabSnapshot;
    bool m_isVisible = false;
    int m_runningBackgroundTasks = 0;
    std::optional<Command> m_pendingTranscriptCommand;
    std::unique_ptr<DesktopNotifications> m_ownNotifications;
};
