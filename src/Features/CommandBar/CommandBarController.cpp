#include "Features/CommandBar/CommandBarController.h"

#include "Features/VoicePaste/VoicePasteController.h"

#include "Core/AppState.h"
#include "Core/Logging/FeatureLogger.h"
#include "Core/Models/ChatMessage.h"
#include "Core/Models/Conversation.h"
#include "Core/Persistence/ModelStore.h"
#include "Core/TemplateEngine.h"
#include "Features/BackgroundTask/BackgroundTaskWindow.h"
#include "Features/CommandBar/CommandBarRules.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/Commands/CommandExecutor.h"
#include "Features/TextCapture/AccessibilityCapture.h"
#include "Features/TextCapture/AppContextCapture.h"
#include "Features/TextCapture/BrowserContentCapture.h"
#include "Features/TextCapture/FocusedElement.h"
#include "Features/TextCapture/SyntheticCopy.h"
#include "Features/TextInsertion/PasteInsertion.h"
#include "Features/VoicePaste/VoicePasteController.h"
#include "platform/notifications/DesktopNotifications.h"
#include "platform/x11/DesktopApplications.h"
#include "platform/x11/GlobalShortcuts.h"
#include "platform/x11/KeyboardHold.h"
#include "platform/x11/Clipboard.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPromise>
#include <QGuiApplication>
#include <QDeadlineTimer>
#include <QQuickItem>
#include <QScreen>
#include <QTextBoundaryFinder>

#include <chrono>
#include <utility>

using namespace std::chrono_literals;

namespace {
const FeatureLogger barLog(QStringLiteral("CommandBar"));

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

// The first `count` grapheme clusters of `text`.
QString firstGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    while (seen < count && finder.toNextBoundary() != -1)
        ++seen;
    const qsizetype end = finder.position() == -1 ? text.size() : finder.position();
    return text.left(end);
}

QString outputModeCaseName(OutputMode mode)
{
    switch (mode) {
    case OutputMode::replaceText: return QStringLiteral("replaceText");
    case OutputMode::showInChat: return QStringLiteral("showInChat");
    case OutputMode::runInBackground: return QStringLiteral("runInBackground");
    }
    return {};
}
} // namespace

const QString CommandBarController::pasteSkippedFrontText =
    QStringLiteral("The answer was not pasted: the application you started from is no longer in front.");
const QString CommandBarController::pasteSkippedEmptyText =
    QStringLiteral("The answer was not pasted: the model returned no text.");
const QString CommandBarController::pasteSkippedWindowText =
    QStringLiteral("The answer was not pasted: the window you started from is no longer in front.");
const QString CommandBarController::pasteSkippedUnreadSelectionText =
    QStringLiteral("The answer was not pasted: the selected text could not be read, and the paste would replace it.");
const QString CommandBarController::pasteSkippedGoneText =
    QStringLiteral("The answer was not pasted: the application you started from is no longer open.");

namespace {
// The prompts in force for the snapshot.
std::optional<PromptTemplates> currentPromptTemplates(AppState* appState, bool forCommand)
{
    return CommandBarViewModel::fetchPromptTemplates(
        appState, forCommand, nullptr, QStringLiteral("Failed to fetch prompt templates for source snapshot: "));
}

// Whether the application `pid` has the active window (`window` itself,
// when not 0), waiting a little for a window manager still busy activating
// it.
QCoro::Task<bool> comesToFront(qint64 pid, X11::Window window)
{
    for (int tries = 0; tries < 40; ++tries) {
        const std::optional<DesktopApplication> front = DesktopApplications::frontmost();
        if (front && front->pid == pid && (!window || front->window == window))
            co_return true;
        auto pausing = sleepFor(50ms);
        co_await pausing;
    }
    co_return false;
}

// Notes which element of the source has the focus (a terminal's tab, a
// browser tab's field) where the accessibility bus tells, unless known.
QCoro::Task<> noteFocusedElement(SourceSnapshotPtr snapshot)
{
    if (!snapshot->focusedElement.isEmpty() || snapshot->sourceIsSelf || !snapshot->pid)
        co_return;
    auto reading = FocusedElement::of(*snapshot->pid, 500ms);
    snapshot->focusedElement = co_await reading;
}

// Whether the answer may go into the source: the element that had the
// focus at the start still has it, or that can't be told. Else the reason
// the bar gives.
QCoro::Task<std::optional<QString>> focusMovedReason(SourceSnapshotPtr snapshot)
{
    if (!snapshot || !snapshot->pid)
        co_return std::nullopt;
    auto checking = FocusedElement::stillFocused(*snapshot->pid, snapshot->focusedElement);
    if (co_await checking)
        co_return std::nullopt;
    co_return FocusedElement::movedText();
}
} // namespace

namespace {
// The keys held since the shortcut (or since the bar stepped aside) go to
// the bar once it has the focus, in the order they were typed. A bar that
// never gets it (within a few seconds), or goes away meanwhile, gets none:
// they never go to the application the user started from.
QCoro::Task<> handOverHeldKeys(QPointer<CommandBarWindow> window)
{
    const QDeadlineTimer deadline(3000);
    const auto focused = [&] {
        return window && window->isVisible() && QGuiApplication::focusWindow() == window
            && KeyboardHold::hasInputFocus(X11::Window(window->winId()));
    };
    while (!focused() && window && window->isVisible() && !deadline.hasExpired()) {
        auto pausing = sleepFor(10ms);
        co_await pausing;
    }
    bool replay = focused();
    if (replay) {
        // Qt has taken the focus in: one more turn, so what the focus brings
        // (the input's active focus) is in place before the keys arrive.
        auto settling = sleepFor(0ms);
        co_await settling;
        replay = focused() && window->activeFocusItem();
    }
    const int presses = KeyboardHold::shared().end(replay);
    if (presses > 0)
        barLog.info([&] {
            return replay ? QStringLiteral("Keys typed while the bar came up go to it presses=%1").arg(presses)
                          : QStringLiteral("Keys typed while the bar came up were dropped: it never had the focus presses=%1")
                                .arg(presses);
        });
}

// Ends a hold of the keyboard that a step left without handing it over (the
// controller went away): the keys go where the focus is.
struct KeyboardHoldGuard {
    bool held = false;
    ~KeyboardHoldGuard()
    {
        if (held)
            KeyboardHold::shared().end(true);
    }
};
} // namespace

CommandBarController::CommandBarController(AppState* appState, QObject* parent)
    : CommandBarController(appState, Dependencies(), parent)
{
}

CommandBarController::CommandBarController(AppState* appState, Dependencies deps, QObject* parent)
    : QObject(parent)
    , m_appState(appState)
    , m_deps(std::move(deps))
{
    if (!m_deps.triggerTime)
        m_deps.triggerTime = [] { return quint32(GlobalShortcuts::shared().lastTriggerTime()); };
    if (!m_deps.notifications) {
        m_ownNotifications = std::make_unique<DesktopNotifications>();
        m_deps.notifications = m_ownNotifications.get();
    }
    barLog.notice([] { return QStringLiteral("CommandBarController initialized"); });
}

CommandBarController::~CommandBarController()
{
    // Steps of this controller that still hold the keyboard won't end it.
    KeyboardHold::shared().release();
    delete m_window.data();
    delete m_viewModel.data();
    delete m_backgroundTaskWindow;
}

bool CommandBarController::requiresSelectedTextForFreeform() const
{
    const auto templates = currentPromptTemplates(m_appState, false);
    if (!templates)
        return false;
    return CommandBarRules::templatesName({templates->globalTemplate, templates->defaultCommandBarPrompt},
                                          QStringLiteral("{{selectedText}}"));
}

bool CommandBarController::requiresSelectedText(const Command& command) const
{
    const auto templates = currentPromptTemplates(m_appState, true);
    return CommandBarRules::templatesName(
        {templates ? std::optional(templates->globalTemplate) : std::nullopt, command.prompt},
        QStringLiteral("{{selectedText}}"));
}

bool CommandBarController::requiresScreenPicture() const
{
    const auto templates = currentPromptTemplates(m_appState, false);
    if (!templates)
        return false;
    QList<std::optional<QString>> prompts{templates->globalTemplate, templates->defaultCommandBarPrompt};
    if (ModelStore* store = m_appState->modelContainer()) {
        StoreError error;
        const QList<Command> commands = store->fetchCommands(&error);
        // Commands that can't be read might want it: take it.
        if (!error.description().isEmpty())
            return true;
        for (const Command& command : commands)
            prompts << command.prompt;
    }
    return CommandBarRules::namesScreenPicture(prompts);
}

void CommandBarController::showCommandBar()
{
    if (m_viewModel && m_viewModel->hasContent() && m_window) {
        barLog.info([] { return QStringLiteral("Re-showing existing command bar window"); });
        showWindow(false);
        return;
    }
    barLog.notice([] { return QStringLiteral("Showing fresh command bar window"); });
    openFresh(this, requiresSelectedTextForFreeform(), requiresScreenPicture());
}

SourceSnapshotPtr CommandBarController::takeSnapshot(bool keepSelectionWhenSelf)
{
    auto snapshot = std::make_shared<SourceSnapshot>();
    const std::optional<DesktopApplication> front = DesktopApplications::frontmost();
    const bool self = front && front->isSelf;
    snapshot->sourceIsSelf = self;
    if (self) {
        // One of Kelm's windows is in front: the source stays the
        // application used before, and so does the picture of its screen.
        barLog.info([] { return QStringLiteral("Frontmost app is Kelm; keeping existing source app snapshot"); });
        snapshot->takeSourceFrom(m_lastSource);
        snapshot->grab = m_lastSource.grab;
        if (keepSelectionWhenSelf)
            snapshot->selectedText = m_lastSource.selectedText;
    } else {
        if (front && front->pid > 0)
            snapshot->pid = qint32(front->pid);
        if (front && !front->name.isEmpty())
            snapshot->appName = front->name;
        if (front)
            snapshot->window = front->window;
        snapshot->sourceIsTerminal = front && front->isTerminal;
    }
    barLog.info([&] {
        return QStringLiteral("Snapshot source app name=%1 pid=%2 captureSelectedText=%3")
            .arg(snapshot->appName.value_or(QStringLiteral("unknown")),
                 snapshot->pid ? QString::number(*snapshot->pid) : QStringLiteral("nil"),
                 keepSelectionWhenSelf ? QStringLiteral("true") : QStringLiteral("false"));
    });
    rememberSource(*snapshot);
    return snapshot;
}

void CommandBarController::rememberSource(const SourceSnapshot& snapshot)
{
    m_lastSource.takeSourceFrom(snapshot);
    // Others (voice paste) read the latest source from the application
    // state; each request keeps its own copy of the context.
    m_appState->setSourceAppPID(snapshot.pid);
    m_appState->setSourceAppName(snapshot.appName);
}

void CommandBarController::takeGrab(const SourceSnapshotPtr& snapshot, bool wanted)
{
    // Asked for before any window of this run was mapped (or, without one,
    // taken now with Kelm's windows painted out); a snapshot with Kelm itself
    // in front keeps the picture of the source taken earlier.
    std::unique_ptr<PendingScreenGrab> pending;
    if (m_pendingGrab && m_pendingGrabSnapshot.lock() == snapshot)
        pending = std::move(m_pendingGrab);
    if (!snapshot->grab && wanted)
        snapshot->grab = pending ? pending->take() : ScreenGrab::take();
    m_lastSource.grab = snapshot->grab;
}

QCoro::Task<std::shared_ptr<SyntheticCopy>>
CommandBarController::captureSelection(SourceSnapshotPtr snapshot, bool allowCopy)
{
    // Never read Kelm's own window, nor send Ctrl+C into it.
    if (snapshot->sourceIsSelf || !snapshot->pid || (snapshot->selectedText && !snapshot->selectedText->isEmpty()))
        co_return std::shared_ptr<SyntheticCopy>();
    // In a terminal, what the user highlighted is its PRIMARY selection; its
    // accessible selection may count offsets without the scrollback and name
    // another line.
    if (snapshot->sourceIsTerminal) {
        if (std::optional<QString> highlighted = primarySelectionTextOf(*snapshot->pid)) {
            snapshot->selectedText = std::move(highlighted);
            auto noting = noteFocusedElement(snapshot);
            co_await noting;
            co_return std::shared_ptr<SyntheticCopy>();
        }
    }
    AccessibilityCapture accessibility;
    bool accessibilityAnswered = false;
    if (accessibility.isAvailable()) {
        try {
            auto reading = accessibility.captureSelectedText(snapshot->pid);
            const CapturedContext captured = co_await reading;
            accessibilityAnswered = true;
            if (snapshot->focusedElement.isEmpty())
                snapshot->focusedElement = captured.focusedElement;
            if (captured.selectedText && !captured.selectedText->isEmpty()) {
                snapshot->selectedText = captured.selectedText;
                co_return std::shared_ptr<SyntheticCopy>();
            }
            // Nothing selected in the focused text element: a Ctrl+C would
            // copy nothing, or the whole line and move the cursor (kate).
            if (captured.selectionAnswered)
                co_return std::shared_ptr<SyntheticCopy>();
        } catch (...) {
            // No focused element, no answer: no selection from this way.
        }
    }
    // Ctrl+C would interrupt the program running in a terminal.
    if (snapshot->sourceIsTerminal)
        co_return std::shared_ptr<SyntheticCopy>();
    if (!allowCopy)
        co_return std::shared_ptr<SyntheticCopy>();
    auto sending = SyntheticCopy::send();
    std::shared_ptr<SyntheticCopy> copy = co_await sending;
    snapshot->selectionPending = copy != nullptr;
    snapshot->selectionUnread = !copy && !accessibilityAnswered;
    co_return copy;
}

QCoro::Task<> CommandBarController::readCopiedSelection(SourceSnapshotPtr snapshot, std::shared_ptr<SyntheticCopy> copy)
{
    if (!copy)
        co_return;
    try {
        auto finishing = copy->finish(150ms);
        const std::optional<QString> copied = co_await finishing;
        if (copied && !(snapshot->selectedText && !snapshot->selectedText->isEmpty()))
            snapshot->selectedText = copied;
    } catch (...) {
    }
    snapshot->selectionPending = false;
}

QCoro::Task<> CommandBarController::openFresh(QPointer<CommandBarController> self, bool needsSelection,
                                              bool needsPicture)
{
    // What the user types before the bar has the focus goes to the bar, not
    // to the application in front (the selection's capture may take a while).
    KeyboardHoldGuard heldKeys{KeyboardHold::shared().begin()};
    SourceSnapshotPtr snapshot = self->takeSnapshot(needsSelection);
    snapshot->useSourceContext = true;
    std::shared_ptr<SyntheticCopy> copy;
    if (needsSelection) {
        const SourceSnapshotPtr reading = self->m_readingSelection.lock();
        if (reading && !snapshot->sourceIsSelf && !snapshot->pid) {
            // Between the bars of a burst no window may be active for a
            // moment: such a press is still about the source being read.
            snapshot->takeSourceFrom(*reading);
            self->rememberSource(*snapshot);
        }
        if (reading && (snapshot->sourceIsSelf || snapshot->pid == reading->pid)) {
            // A burst of presses: the first reads the selection (a second
            // Ctrl+C would reach the bar, or nothing). Until its bar shows,
            // the source must keep the focus: a press meanwhile joins that
            // opening; a later one opens its own bar, which takes the
            // selection once read.
            self->m_burstDuringReading = true;
            if (self->m_capturingForOpen) {
                barLog.info([] { return QStringLiteral("The bar is opening; this press joins that opening"); });
                if (std::exchange(heldKeys.held, false))
                    handOverHeldKeys(self->m_window);
                co_return;
            }
            self->followSelection(snapshot);
        } else if (!snapshot->sourceIsSelf) {
            // Presses that waited on an earlier reading of another source
            // get nothing from this one.
            for (const std::weak_ptr<SourceSnapshot>& weak : std::exchange(self->m_selectionFollowers, {})) {
                if (const SourceSnapshotPtr follower = weak.lock())
                    follower->selectionPending = false;
            }
            self->m_readingSelection = snapshot;
            self->m_burstDuringReading = false;
            // The source must still have the focus when Ctrl+C arrives.
            self->m_capturingForOpen = true;
            auto capturing = captureSelection(snapshot, true);
            copy = co_await capturing;
            if (!self)
                co_return;
            self->m_capturingForOpen = false;
            if (!copy)
                self->selectionRead(snapshot);
        }
    }
    // The screen's picture is asked for now, before the bar is built and
    // mapped, and collected after the bar's first frame: the X server answers
    // this program's requests in order, so the picture is of the screen
    // without the bar, and receiving and reading its megabytes does not keep
    // the bar from showing.
    // Its megabytes share the connection with the bar's map and focus
    // requests, so it is asked for only when something can use it.
    self->m_pendingGrab.reset();
    if (!snapshot->grab && needsPicture) {
        self->m_pendingGrab = ScreenGrab::request();
        self->m_pendingGrabSnapshot = snapshot;
    }
    self->m_appState->setActiveConversation(std::nullopt);
    self->showWindow(true);
    self->m_viewModel->setSnapshot(snapshot);
    if (std::exchange(heldKeys.held, false))
        handOverHeldKeys(self->m_window);
    // The picture is collected and the screenshot encoded (and the copy read)
    // after the bar's first frame, at most 200 ms later, so the bar is not
    // kept from painting.
    auto started = std::make_shared<bool>(false);
    auto start = [self, snapshot, copy, started, needsPicture] {
        if (*started || !self)
            return;
        *started = true;
        self->takeGrab(snapshot, needsPicture);
        self->afterShow(self, snapshot, copy);
    };
    QObject::connect(self->m_window.data(), &QQuickWindow::frameSwapped, self.data(), start, Qt::SingleShotConnection);
    QTimer::singleShot(200, self.data(), start);
}

QCoro::Task<> CommandBarController::afterShow(QPointer<CommandBarController> self, SourceSnapshotPtr snapshot,
                                              std::shared_ptr<SyntheticCopy> copy)
{
    if (snapshot->grab) {
        auto capturing = CommandBarViewModel::captureScreenshot(snapshot);
        co_await capturing;
    }
    auto reading = readCopiedSelection(snapshot, copy);
    co_await reading;
    if (!self)
        co_return;
    if (copy)
        self->selectionRead(snapshot);
    else if (!snapshot->selectionPending)
        self->m_lastSource.selectedText = snapshot->selectedText;
}

QCoro::Task<std::shared_ptr<const ScreenGrab>> CommandBarController::grabWithoutBar(QPointer<CommandBarController> self)
{
    const QPointer<CommandBarWindow> window = self ? self->m_window.data() : nullptr;
    if (!window || !window->isShownPanel())
        co_return ScreenGrab::take();
    barLog.info([] { return QStringLiteral("Taking the screen's picture with the bar out of the way"); });
    const QRect place = window->geometry();
    QScreen* screen = window->screen();
    // The windows the bar covered draw that part again once they see it
    // gone: wait until the place has changed from the bar and holds still
    // (at most a second), so the picture shows what the user saw there.
    const auto placeImage = [&] {
        return screen ? screen->grabWindow(0, place.x() - screen->geometry().x(), place.y() - screen->geometry().y(),
                                           place.width(), place.height())
                            .toImage()
                      : QImage();
    };
    const QImage barShown = placeImage();
    // Keys typed while the bar is away go to it when it is back, never to
    // the window it uncovers. The root takes the grab: the bar is unmapped.
    KeyboardHoldGuard heldKeys{KeyboardHold::shared().begin(X11::rootWindow())};
    window->hide();
    QImage before;
    const QDeadlineTimer deadline(1000);
    auto pausing = sleepFor(60ms);
    co_await pausing;
    for (;;) {
        const QImage now = placeImage();
        if ((!before.isNull() && now == before && now != barShown) || deadline.hasExpired())
            break;
        before = now;
        auto waiting = sleepFor(40ms);
        co_await waiting;
    }
    std::shared_ptr<const ScreenGrab> grab = ScreenGrab::take();
    // Back as it was, unless it was dismissed or replaced meanwhile.
    if (self && window && self->m_window == window && self->m_isVisible)
        window->showPanel(X11::serverTime());
    if (std::exchange(heldKeys.held, false))
        handOverHeldKeys(window);
    co_return grab;
}

void CommandBarController::followSelection(const SourceSnapshotPtr& snapshot)
{
    barLog.info([] { return QStringLiteral("Selection still being read for an earlier press; this press waits for it"); });
    snapshot->selectedText.reset();
    snapshot->selectionPending = true;
    m_selectionFollowers.push_back(snapshot);
}

void CommandBarController::selectionRead(const SourceSnapshotPtr& snapshot)
{
    if (m_readingSelection.lock() != snapshot)
        return;
    m_readingSelection.reset();
    // Presses that came meanwhile can spoil the copy (their Alt joins its
    // Ctrl+C): the text the source highlights, which it holds as the primary
    // selection, stands in.
    if (m_burstDuringReading && !(snapshot->selectedText && !snapshot->selectedText->isEmpty()) && snapshot->pid) {
        if (std::optional<QString> highlighted = primarySelectionTextOf(*snapshot->pid)) {
            barLog.info([] { return QStringLiteral("Selection copy spoilt by a burst of presses; the source's highlighted text stands in"); });
            snapshot->selectedText = std::move(highlighted);
        }
    }
    m_burstDuringReading = false;
    m_lastSource.selectedText = snapshot->selectedText;
    for (const std::weak_ptr<SourceSnapshot>& weak : std::exchange(m_selectionFollowers, {})) {
        if (const SourceSnapshotPtr follower = weak.lock()) {
            if (!(follower->selectedText && !follower->selectedText->isEmpty()))
                follower->selectedText = snapshot->selectedText;
            follower->selectionPending = false;
        }
    }
}

void CommandBarController::showWindow(bool fresh)
{
    // A fresh bar is a new view model and a new view; the native window
    // (and its graphics context, slow to make) is reused and placed anew.
    if (fresh && m_window)
        m_window->hide();
    if (fresh || !m_viewModel)
        createWindow();
    m_window->showPanel(m_deps.triggerTime ? m_deps.triggerTime() : 0);
    m_isVisible = true;
    m_appState->setCommandBarVisible(true);
    emit commandBarShown();
}

void CommandBarController::createWindow()
{
    if (m_viewModel)
        m_viewModel->deleteLater();
    auto* viewModel = new CommandBarViewModel(m_appState, std::make_shared<SourceSnapshot>(), m_deps.sessionDeps);
    QPointer<CommandBarController> weak(this);
    viewModel->onHeightChange = [weak](double height) {
        if (!weak || !weak->m_window)
            return;
        weak->m_window->followContentHeight(height);
    };
    viewModel->onDismiss = [weak] {
        if (weak)
            weak->hideCommandBar();
    };
    viewModel->onNewChat = [weak] {
        if (weak)
            weak->newChat();
    };
    viewModel->onTakeScreenPicture = [weak]() { return grabWithoutBar(weak); };
    viewModel->onPasteToApp = [weak, viewModel](QString text) {
        if (!weak)
            return;
        pasteToApp(weak, viewModel, viewModel->snapshot()->pid, viewModel->snapshot()->window, text);
    };
    m_viewModel = viewModel;
    if (m_window) {
        m_window->setViewModel(viewModel);
    } else {
        m_window = new CommandBarWindow(viewModel);
    }
    connect(m_window, &CommandBarWindow::shortcutTriggered, viewModel, &CommandBarViewModel::shortcutActionTriggered);
    // The view's first height report came before the panel was ours.
    if (QQuickItem* root = m_window->rootObject())
        m_window->setGeometry(CommandBarRules::resizedPanel(m_window->geometry(), root->property("contentHeight").toDouble()));
}

QCoro::Task<> CommandBarController::pasteToApp(QPointer<CommandBarController> self,
                                               QPointer<CommandBarViewModel> viewModel, std::optional<qint32> pid,
                                               X11::Window window, QString text)
{
    // The bar is already hidden: give the window manager time to settle,
    // bring the source back, let it take the focus, then paste. The window
    // the bar was opened over is the one brought back while it is open.
    co_await sleepFor(200ms);
    if (window && !(pid && DesktopApplications::pidForWindow(window) == *pid))
        window = 0;
    const bool sourceOpen = pid && (window ? DesktopApplications::activateWindow(window)
                                           : DesktopApplications::activateApplication(*pid));
    if (sourceOpen)
        co_await sleepFor(300ms);
    if (text.isEmpty())
        co_return;
    // Say so in the bar that holds the answer, so it is not lost.
    auto report = [&](const QString& reason) {
        if (!self || !viewModel)
            return;
        viewModel->session()->setErrorMessage(reason);
        if (self->m_viewModel == viewModel)
            self->showWindow(false);
    };
    // Only the source gets the answer: with the source gone (or never
    // known), or another window in front, nothing is pasted anywhere.
    bool inFront = false;
    if (sourceOpen) {
        auto waiting = comesToFront(*pid, window);
        inFront = co_await waiting;
    }
    if (!inFront) {
        const QString& reason = sourceOpen ? pasteSkippedFrontText : pasteSkippedGoneText;
        barLog.info([&] { return QStringLiteral("Paste to app skipped: %1").arg(reason); });
        report(reason);
        co_return;
    }
    if (viewModel) {
        auto checking = focusMovedReason(viewModel->snapshot());
        if (const std::optional<QString> moved = co_await checking) {
            barLog.info([&] { return QStringLiteral("Paste to app skipped: %1").arg(*moved); });
            report(*moved);
            co_return;
        }
    }
    PasteInsertion paste;
    auto inserting = paste.insertText(text);
    const PasteInsertionResult result = co_await inserting;
    if (!result.succeeded())
        report(result.error->description());
}

void CommandBarController::hideCommandBar()
{
    barLog.info([] { return QStringLiteral("Hiding command bar window"); });
    if (m_window)
        m_window->hidePanel();
    m_isVisible = false;
    m_appState->setCommandBarVisible(false);
}

void CommandBarController::newChat()
{
    barLog.notice([] { return QStringLiteral("Starting new command bar chat"); });
    SourceSnapshotPtr snapshot = takeSnapshot(false);
    snapshot->useSourceContext = false;
    m_appState->setActiveConversation(std::nullopt);
    if (m_viewModel) {
        m_viewModel->resetChat();
        m_viewModel->setSnapshot(snapshot);
    }
    startNewChatCapture(this, snapshot, requiresScreenPicture());
}

QCoro::Task<> CommandBarController::startNewChatCapture(QPointer<CommandBarController> self, SourceSnapshotPtr snapshot,
                                                        bool needsPicture)
{
    // The selection is read again (never copied); with Kelm in front there
    // is nothing to read.
    auto capturing = captureSelection(snapshot, false);
    co_await capturing;
    if (!self)
        co_return;
    self->takeGrab(snapshot, needsPicture);
    auto finishing = afterShow(self, snapshot, nullptr);
    co_await finishing;
}

void CommandBarController::showCommandBarForCommand(const Command& command)
{
    barLog.notice([&] { return QStringLiteral("Invoking command bar for command '%1'").arg(command.name); });
    // While a command records its transcript, any command's shortcut acts
    // as the voice-paste shortcut: it ends the recording for the command
    // that started it.
    if (VoicePasteController* voicePaste = m_appState->voicePasteController();
        voicePaste && voicePaste->isRecordingForCommand()) {
        voicePaste->toggle();
        return;
    }
    if (!m_isVisible && m_viewModel && m_viewModel->hasContent()) {
        showWindow(false);
        return;
    }
    runCommand(this, command);
}

QCoro::Task<> CommandBarController::runCommand(QPointer<CommandBarController> self, Command command)
{
    auto running = guardCommandRun(self, command, commandRunSteps(self, command));
    co_await running;
}

QCoro::Task<> CommandBarController::guardCommandRun(QPointer<CommandBarController> self, Command command,
                                                    QCoro::Task<> steps)
{
    // Whatever escapes a run is shown in the bar, never lost.
    std::exception_ptr failure;
    try {
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    const QString text = CommandBarViewModel::failureText(failure);
    barLog.error([&] { return QStringLiteral("Command '%1' failed: %2").arg(command.name, text); });
    self->showAnswerInBar(nullptr, QString(), QString(), text);
    emit self->commandRunFinished(command.name, false);
}

QCoro::Task<> CommandBarController::commandRunSteps(QPointer<CommandBarController> self, Command command)
{
    // A command that shows its answer in the bar opens it after its
    // captures: what the user types meanwhile goes to the bar. (A recording
    // for a transcript may last long: the keyboard stays the user's.)
    const bool opensBar = command.outputMode == OutputMode::showInChat
        && !command.prompt.contains(QStringLiteral("{{transcript}}"));
    KeyboardHoldGuard heldKeys{opensBar && KeyboardHold::shared().begin()};
    const bool needsSelection = self->requiresSelectedText(command);
    SourceSnapshotPtr snapshot = self->takeSnapshot(needsSelection);
    snapshot->useSourceContext = true;
    // The selection is taken from the source before any recording; a copy
    // sent for it is read only when the command goes on.
    std::shared_ptr<SyntheticCopy> copy;
    if (needsSelection) {
        auto capturing = captureSelection(snapshot, true);
        copy = co_await capturing;
        if (!self)
            co_return;
    }
    if (command.outputMode == OutputMode::replaceText) {
        auto noting = noteFocusedElement(snapshot);
        co_await noting;
        if (!self)
            co_return;
    }
    if (command.prompt.contains(QStringLiteral("{{transcript}}"))) {
        self->m_pendingTranscriptCommand = command;
        QPointer<VoicePasteController> voicePaste = self->m_appState->voicePasteController();
        if (!voicePaste)
            co_return; // no speech-to-text: the command waits and does not run
        voicePaste->recordForCommand([self, voicePaste, command, snapshot, copy](std::optional<QString> text) {
            if (!voicePaste || !self)
                return;
            snapshot->transcriptText = text;
            self->m_pendingTranscriptCommand.reset();
            if (!text) {
                barLog.warning([&] {
                    return QStringLiteral("Transcript capture returned no speech for command '%1'").arg(command.name);
                });
                return;
            }
            guardCommandRun(self, command, continueCommandExecution(self, command, snapshot, copy));
        });
        co_return;
    }
    auto continuing = continueCommandExecution(self, command, snapshot, copy);
    co_await continuing;
    if (self && std::exchange(heldKeys.held, false))
        handOverHeldKeys(self->m_window);
}

QCoro::Task<> CommandBarController::continueCommandExecution(QPointer<CommandBarController> self, Command command,
                                                             SourceSnapshotPtr snapshot,
                                                             std::shared_ptr<SyntheticCopy> copy)
{
    barLog.info([&] {
        return QStringLiteral("Continuing command execution '%1' with outputMode=%2")
            .arg(command.name, outputModeCaseName(command.outputMode));
    });
    self->takeGrab(snapshot);
    {
        auto capturing = CommandBarViewModel::captureScreenshot(snapshot);
        co_await capturing;
    }
    {
        auto reading = readCopiedSelection(snapshot, copy);
        co_await reading;
    }
    if (!self)
        co_return;
    if (command.prompt.contains(QStringLiteral("{{ocr}}"))) {
        auto recognising = CommandBarViewModel::captureOcr(snapshot);
        co_await recognising;
    }
    if (command.prompt.contains(QStringLiteral("{{windowContent}}"))) {
        BrowserContentCapture capture;
        auto capturing = capture.capture(snapshot->pid, CommandBarViewModel::browserJSSetting(self->m_appState),
                                         snapshot->window);
        try {
            snapshot->windowContentText = co_await capturing;
        } catch (...) {
            snapshot->windowContentText.reset();
        }
        snapshot->captureNotice = capture.notice();
    }
    if (!self)
        co_return;
    switch (command.outputMode) {
    case OutputMode::showInChat:
        self->m_appState->setActiveConversation(std::nullopt);
        self->showWindow(true);
        self->m_viewModel->setSnapshot(snapshot);
        self->m_viewModel->executeCommand(command);
        break;
    case OutputMode::replaceText: {
        auto running = executeAutoReplace(self, command, snapshot);
        co_await running;
        break;
    }
    case OutputMode::runInBackground: {
        auto running = executeInBackground(self, command, snapshot);
        co_await running;
        break;
    }
    }
}

namespace {
// The filled prompt of a replace or background run, after the application
// context was captured.
QCoro::Task<QString> fillCommandPrompt(const Command& command, SourceSnapshotPtr snapshot)
{
    if (!snapshot->appContextText) {
        AppContextCapture capture;
        auto capturing = capture.capture(snapshot->pid, snapshot->appName, snapshot->window);
        try {
            snapshot->appContextText = co_await capturing;
        } catch (...) {
            snapshot->appContextText.reset();
        }
    }
    if (command.prompt.contains(QStringLiteral("{{clipboardContent}}"))) {
        auto reading = CommandBarViewModel::captureClipboardText(snapshot);
        co_await reading;
    }
    co_return TemplateEngine::resolve(command.prompt, CommandBarViewModel::templateContext(*snapshot));
}
} // namespace

QCoro::Task<> CommandBarController::executeAutoReplace(QPointer<CommandBarController> self, Command command,
                                                       SourceSnapshotPtr snapshot)
{
    ModelStore* store = self->m_appState->modelContainer();
    if (!store)
        co_return;
    auto filling = fillCommandPrompt(command, snapshot);
    const QString prompt = co_await filling;
    if (!self)
        co_return;
    CommandExecutor executor(store, self->m_appState->mcpTools(), self->m_appState->systemTools());
    auto executing = executor.executeForResult(prompt, command, std::nullopt);
    const CommandResult result = co_await executing;
    if (!self)
        co_return;
    if (!result.ok()) {
        const QString description = result.error->description();
        barLog.warning([&] { return QStringLiteral("Replace command '%1' failed: %2").arg(command.name, description); });
        // What came before the error is shown with it, so it can be copied;
        // it is never pasted.
        self->showAnswerInBar(snapshot, prompt, result.text, description, true);
        emit self->commandRunFinished(command.name, false);
        co_return;
    }
    // Paste only into the application the command started from, and only
    // a real answer: anything else would overwrite the user's text.
    // Another window of the same program (a second terminal, where a shell
    // may run it) is no place for it either.
    const std::optional<DesktopApplication> front = DesktopApplications::frontmost();
    const bool sourceInFront = front && snapshot->pid && front->pid == *snapshot->pid;
    const bool windowInFront = sourceInFront && (!snapshot->window || front->window == snapshot->window);
    // A selection the request could not read is not pasted over.
    const bool selectionUnread = snapshot->selectionUnread && !(snapshot->selectedText && !snapshot->selectedText->isEmpty())
        && self->requiresSelectedText(command);
    if (result.text.isEmpty() || !windowInFront || selectionUnread) {
        const QString& reason = result.text.isEmpty() ? pasteSkippedEmptyText
            : !sourceInFront                         ? pasteSkippedFrontText
            : !windowInFront                         ? pasteSkippedWindowText
                                                     : pasteSkippedUnreadSelectionText;
        barLog.info([&] { return QStringLiteral("Replace command '%1' not pasted: %2").arg(command.name, reason); });
        self->showAnswerInBar(snapshot, prompt, result.text, reason);
        emit self->commandRunFinished(command.name, false);
        co_return;
    }
    {
        auto checking = focusMovedReason(snapshot);
        if (const std::optional<QString> moved = co_await checking) {
            if (!self)
                co_return;
            barLog.info([&] { return QStringLiteral("Replace command '%1' not pasted: %2").arg(command.name, *moved); });
            self->showAnswerInBar(snapshot, prompt, result.text, *moved);
            emit self->commandRunFinished(command.name, false);
            co_return;
        }
        if (!self)
            co_return;
    }
    PasteInsertion paste;
    PasteInsertion::Options options;
    options.replaceSelection = true;
    options.replacedText = snapshot->selectedText.value_or(QString());
    auto inserting = paste.insertText(result.text, options);
    const PasteInsertionResult pasted = co_await inserting;
    if (!self)
        co_return;
    if (!pasted.succeeded()) {
        QString description = pasted.error->description();
        if (pasted.textNotDelivered()) {
            // The program may not have it (a read-only view fetches the text
            // and inserts nothing): the answer waits on the clipboard.
            auto turnTask = ClipboardTurn::acquire();
            ClipboardTurn turn = co_await turnTask;
            if (!self)
                co_return;
            QGuiApplication::clipboard()->setText(result.text, QClipboard::Clipboard);
            description += QStringLiteral(". ") + VoicePasteController::copiedMessage();
        }
        barLog.warning([&] { return QStringLiteral("Replace command '%1' paste failed: %2").arg(command.name, description); });
        self->showAnswerInBar(snapshot, prompt, result.text, description);
        emit self->commandRunFinished(command.name, false);
        co_return;
    }
    emit self->commandRunFinished(command.name, true);
}

void CommandBarController::showAnswerInBar(const SourceSnapshotPtr& snapshot, const QString& prompt,
                                           const QString& answer, const QString& reason, bool cutByError)
{
    m_appState->setActiveConversation(std::nullopt);
    showWindow(true);
    // The bar's Paste to App goes to the application the command ran over.
    if (snapshot)
        m_viewModel->setSnapshot(snapshot);
    QList<ChatMessage> messages;
    if (!answer.isEmpty()) {
        const ChatMessage shown(MessageRole::assistant, answer);
        messages << ChatMessage(MessageRole::user, prompt) << shown;
        m_viewModel->session()->setMessages(messages);
        if (cutByError)
            m_viewModel->session()->markCutByError(shown.id);
    }
    m_viewModel->session()->setErrorMessage(reason);
}

QCoro::Task<> CommandBarController::executeInBackground(QPointer<CommandBarController> self, Command command,
                                                        SourceSnapshotPtr snapshot)
{
    ModelStore* store = self->m_appState->modelContainer();
    if (!store)
        co_return;
    ++self->m_runningBackgroundTasks;
    self->showBackgroundWidget(command.name);
    auto filling = fillCommandPrompt(command, snapshot);
    const QString prompt = co_await filling;
    if (!self)
        co_return;
    CommandExecutor executor(store, self->m_appState->mcpTools(), self->m_appState->systemTools());
    auto executing = executor.executeForResult(prompt, command, std::nullopt);
    const CommandResult result = co_await executing;
    if (!self)
        co_return;
    bool succeeded = result.ok();
    if (succeeded) {
        Conversation conversation(firstGraphemes(command.name, 50));
        ChatMessage question(MessageRole::user, prompt);
        question.conversationId = conversation.id;
        ChatMessage answer(MessageRole::assistant, result.text);
        answer.conversationId = conversation.id;
        answer.createdAt = question.createdAt.addMSecs(1);
        // A large answer is written by the store's worker, and so is a small
        // one while the worker writes (a chat's large turn): the interface
        // thread never waits for the file.
        struct Outcome {
            bool saved = false;
            StoreError error;
        };
        auto outcome = std::make_shared<Outcome>();
        auto promise = std::make_shared<QPromise<void>>();
        QFuture<void> written = promise->future();
        promise->start();
        auto write = [outcome, conversation, question, answer](ModelStore& target) {
            outcome->saved = target.saveChat(conversation, {question, answer}, &outcome->error);
        };
        // Dropped unfinished with the store: the future is then cancelled.
        auto finished = [promise] { promise->finish(); };
        if (answer.content.size() >= SharedChatSession::backgroundSaveSize)
            store->writeInBackground(std::move(write), std::move(finished));
        else
            store->writeInOrder(std::move(write), std::move(finished));
        co_await written;
        if (!self)
            co_return;
        const bool saved = outcome->saved;
        const StoreError saveError = outcome->error;
        QString body = firstGraphemes(result.text, 200);
        if (!saved) {
            const QString description = saveError.description();
            barLog.error([&] {
                return QStringLiteral("Background command '%1' answered but could not be saved: %2")
                    .arg(command.name, description);
            });
            body = SharedChatSession::saveFailedText + QStringLiteral("\n") + body;
        }
        if (self->m_backgroundTaskWindow)
            self->m_backgroundTaskWindow->updateContent(command.name, BackgroundTaskState::completed);
        self->sendNotification(command.name, body);
    } else {
        const QString description = result.error->description();
        barLog.error([&] { return QStringLiteral("Background command '%1' failed: %2").arg(command.name, description); });
        if (self->m_backgroundTaskWindow)
            self->m_backgroundTaskWindow->updateContent(command.name, BackgroundTaskState::failed);
        self->sendNotification(command.name + QStringLiteral(" — Error"), description);
    }
    emit self->commandRunFinished(command.name, succeeded);
    co_await sleepFor(1500ms);
    if (!self)
        co_return;
    // The widget stays while another run is still going.
    if (--self->m_runningBackgroundTasks == 0 && self->m_backgroundTaskWindow)
        self->m_backgroundTaskWindow->hideWidget();
}

void CommandBarController::showBackgroundWidget(const QString& commandName)
{
    if (!m_backgroundTaskWindow)
        m_backgroundTaskWindow = new BackgroundTaskWindow();
    m_backgroundTaskWindow->updateContent(commandName, BackgroundTaskState::running);
    m_backgroundTaskWindow->showWidget();
}

void CommandBarController::sendNotification(const QString& title, const QString& body)
{
    if (m_deps.notifications)
        m_deps.notifications->notify(title, body);
}
