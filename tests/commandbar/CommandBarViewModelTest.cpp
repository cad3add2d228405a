/*
 * Drives the command bar's view model from typed text, a chosen command or recorded speech through
 * to the model request, the session's messages and the stored conversation. The model stream,
 * titles and delays are replaced by test doubles, while settings, commands and conversations go
 * through the fixture's store. The fixture and the view model share one source snapshot, so a test
 * can change the captured context while a request waits for it. Requests run asynchronously: tests
 * act, spin the event loop until a condition holds, and only then compare. The voice test builds
 * its own application state around a fake microphone and fake speech engines.
 */
#include "../chat/ChatTestSupport.h"

#include "Core/AppState.h"
#include "Core/Models/AppSettings.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/CommandBar/CommandBarController.h"
#include "Features/CommandBar/CommandBarWindow.h"
#include "Features/CommandBar/CommandBarViewModel.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "FakeSpeech.h"


#include <gtest/gtest.h>

using namespace chattest;

namespace {

class CommandBarViewModelTest : public ChatTest {
protected:
    void SetUp() override
    {
        // Must come first: the lines below already save to the store that the base class provides.
        ChatTest::SetUp();
        AppSettings settings = AppSettings::makeDefault();
        // The outer spaces and the placeholder are there to be checked later: requests must carry
        // this prompt trimmed but with the placeholder unfilled.
        settings.globalSystemPrompt = QStringLiteral("  Global {{selectedText}}  ");
        // Unlike the global prompt, this one is filled from the snapshot, and it goes only with
        // free requests, not with saved commands.
        settings.defaultCommandBarPrompt = QStringLiteral("Bar sees: {{selectedText}}");
        ASSERT_TRUE(store->save(settings));
        snapshot = std::make_shared<SourceSnapshot>();
        snapshot->selectedText = QStringLiteral("the selection");
        snapshot->appName = QStringLiteral("Editor");
    }

    // Called by the test itself, so commands, settings and snapshot values can be prepared before
    // the view model exists.
    std::unique_ptr<CommandBarViewModel> makeViewModel()
    {
        SharedChatSession::Dependencies deps;
        deps.streamFactory = model.factory();
        deps.titleGenerator = titles.generator();
        deps.delay = clock.delay();
        return std::make_unique<CommandBarViewModel>(appState.get(), snapshot, std::move(deps));
    }

    Command saveCommand(const QString& name, const QString& prompt, OutputMode mode = OutputMode::showInChat)
    {
        Command command(name, prompt, mode);
        // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns one.
        EXPECT_TRUE(store->save(command));
        // The copy carries the id of the stored command, so a test can change it and save it again
        // as the same command.
        return command;
    }

    // Stands for one edit by the user: the text is set, then the change is reported.
    void type(CommandBarViewModel& vm, const QString& text)
    {
        vm.setInputText(text);
        vm.onInputChanged();
    }

    // Returns once the model has been called often enough; the answer may still be running. Tests
    // that need the finished answer also wait for streaming to end.
    bool waitForTurns(int count)
    {
        return spinUntil([&] { return model.turns() >= count; });
    }

    SourceSnapshotPtr snapshot;
};

TEST_F(CommandBarViewModelTest, TheOpenSlashListFollowsEditsOfTheStoredCommands)
{
    saveCommand(QStringLiteral("Fix Grammar"), QStringLiteral("Fix: {{selectedText}}"));
    Command summary = saveCommand(QStringLiteral("Summarize"), QStringLiteral("Sum: {{selectedText}}"));
    auto vm = makeViewModel();
    // Only "Summarize" matches: there is no "s" in "Fix Grammar" or in its slash name.
    type(*vm, QStringLiteral("/s"));
    ASSERT_EQ(vm->matchingCommands().size(), 1);

    // Added elsewhere (the settings pane): listed without typing again.
    const Command shorten = saveCommand(QStringLiteral("Shorten"), QStringLiteral("Short: {{selectedText}}"));
    // No event loop turn lies between the save and this check, so the list has to be refreshed
    // while the save is still running.
    ASSERT_EQ(vm->matchingCommands().size(), 2);
    // The highlight starts on row 0, so one step down reaches the new command on row 1.
    vm->moveCommandSelectionDown();
    EXPECT_EQ(vm->matchingCommands()[vm->selectedCommandIndex()].id, shorten.id);

    // Renamed: the highlighted one stays highlighted.
    summary.name = QStringLiteral("Sum up");
    ASSERT_TRUE(store->save(summary));
    ASSERT_EQ(vm->matchingCommands().size(), 2);
    EXPECT_EQ(vm->matchingCommands()[0].name, QStringLiteral("Sum up"));
    EXPECT_EQ(vm->matchingCommands()[vm->selectedCommandIndex()].id, shorten.id);

    // Deleted: gone, and the highlight moves to what is left.
    ASSERT_TRUE(store->deleteCommand(shorten.id));
    ASSERT_EQ(vm->matchingCommands().size(), 1);
    // Row 1 no longer exists, so keeping the old index would point past the end of the list.
    EXPECT_EQ(vm->selectedCommandIndex(), 0);

    // With no "/" typed, nothing is listed whatever changes.
    type(*vm, QStringLiteral("hello"));
    saveCommand(QStringLiteral("Spell"), QStringLiteral("{{selectedText}}"));
    EXPECT_TRUE(vm->matchingCommands().isEmpty());
    EXPECT_FALSE(vm->showCommandSuggestions());
}

TEST_F(CommandBarViewModelTest, SlashListsStoredCommandsAndReturnRunsTheHighlightedOne)
{
    saveCommand(QStringLiteral("Fix Grammar"), QStringLiteral("Fix: {{selectedText}}"));
    saveCommand(QStringLiteral("Summarize"), QStringLiteral("Sum: {{selectedText}}"));
    auto vm = makeViewModel();

    type(*vm, QStringLiteral("/"));
    EXPECT_TRUE(vm->showCommandSuggestions());
    EXPECT_EQ(vm->matchingCommands().size(), 2);
    EXPECT_EQ(vm->selectedCommandIndex(), 0);

    type(*vm, QStringLiteral("/sum"));
    ASSERT_EQ(vm->matchingCommands().size(), 1);
    // The rows meant for the view carry the slash form of the name, while the matching commands
    // keep the stored name.
    EXPECT_EQ(vm->suggestionRows().first().toMap().value("name").toString(), QStringLiteral("/summarize"));

    type(*vm, QStringLiteral("/nothing"));
    EXPECT_FALSE(vm->showCommandSuggestions());
    // -1 means that no row is highlighted; index 0 would claim a row in an empty list.
    EXPECT_EQ(vm->selectedCommandIndex(), -1);

    type(*vm, QStringLiteral("hello"));
    EXPECT_TRUE(vm->matchingCommands().isEmpty());

    // "/fix" is not the full slash name "/fix-grammar", so the command can only be reached through
    // the highlighted row.
    type(*vm, QStringLiteral("/fix"));
    vm->submit();
    ASSERT_TRUE(waitForTurns(1));
    const ChatStreamRequest& request = model.requests().first();
    // The command's template is filled from the snapshot; its system prompt
    // is the global prompt alone, taken as it stands.
    ASSERT_GE(vm->session()->messages().size(), 1);
    EXPECT_EQ(vm->session()->messages().first().content, QStringLiteral("Fix: the selection"));
    EXPECT_EQ(request.systemPrompt, QStringLiteral("Global {{selectedText}}"));
    ASSERT_TRUE(request.command);
    EXPECT_EQ(request.command->name, QStringLiteral("Fix Grammar"));
    EXPECT_TRUE(vm->inputText().isEmpty());
}

// Running a listed command empties the list, and whatever reacts to that (the
// view rebuilds its rows) may take the list's memory at once: the run is
// still the command chosen. The decoy list below has the emptied list's size,
// so the allocator hands it that very block.
TEST_F(CommandBarViewModelTest, TheChosenCommandRunsWhenTheEmptiedListsMemoryIsTakenAtOnce)
{
    saveCommand(QStringLiteral("Fix Grammar"), QStringLiteral("Fix: {{selectedText}}"));
    saveCommand(QStringLiteral("Summarize"), QStringLiteral("Sum: {{selectedText}}"));
    const struct {
        const char* name;
        std::function<void(CommandBarViewModel&)> run;
    } ways[] = {
        {"Return on the highlighted row", [](CommandBarViewModel& vm) { vm.submit(); }},
        {"a click on the row", [](CommandBarViewModel& vm) { vm.executeCommandAt(1); }},
    };
    // Lives outside the loop because both passes use the same model, whose count of turns keeps
    // rising.
    int turns = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        auto vm = makeViewModel();
        type(*vm, QStringLiteral("/"));
        // Moves to row 1, the row that the click also names, so both ways must run "Summarize".
        vm->moveCommandSelectionDown();
        ASSERT_EQ(vm->matchingCommands().size(), 2);
        // The size of the memory block follows the capacity, which can be larger than the number
        // of commands.
        const qsizetype capacity = vm->matchingCommands().capacity();
        // Built before the signal fires, so the handler's first own allocation is the reserve and
        // not the strings of a command.
        const Command decoy(QStringLiteral("Decoy"), QStringLiteral("Decoy: nothing"), OutputMode::showInChat);
        QList<Command> decoys;
        QObject::connect(vm.get(), &CommandBarViewModel::suggestionsChanged, vm.get(), [&] {
            // Acts once, on the first signal that reports an empty list; later signals must not
            // disturb the decoys.
            if (!vm->matchingCommands().isEmpty() || !decoys.isEmpty())
                return;
            // Asks for the whole block in one go. Growing step by step would request other sizes
            // and could miss the freed block.
            decoys.reserve(capacity);
            // Fills every slot, so a reference left pointing into the old list would read "Decoy"
            // whatever its row.
            for (qsizetype i = 0; i < capacity; ++i)
                decoys.append(decoy);
        });
        way.run(*vm);
        // Without this the test could pass although the handler never took the memory.
        ASSERT_FALSE(decoys.isEmpty()) << "the list was not emptied";
        ASSERT_TRUE(waitForTurns(++turns));
        ASSERT_TRUE(model.requests().last().command);
        EXPECT_EQ(model.requests().last().command->name, QStringLiteral("Summarize"));
        ASSERT_FALSE(vm->session()->messages().isEmpty());
        EXPECT_EQ(vm->session()->messages().first().content, QStringLiteral("Sum: the selection"));
        // Lets the turn finish before the view model is destroyed, so the next pass starts with
        // nothing running.
        ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming(); }));
    }
}

TEST_F(CommandBarViewModelTest, FirstFreeRequestJoinsTheGlobalAndTheFilledBarPrompt)
{
    auto vm = makeViewModel();
    // One script is used per turn, in the order they were queued.
    model.enqueue(Script{{text(QStringLiteral("Hi there")), finish()}});
    model.enqueue(Script{{text(QStringLiteral("Again")), finish()}});

    type(*vm, QStringLiteral("  hello  "));
    vm->submit();
    ASSERT_TRUE(waitForTurns(1));
    // Two messages are the question and its answer.
    ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming() && vm->session()->messages().size() == 2; }));
    EXPECT_EQ(model.requests()[0].systemPrompt, QStringLiteral("Global {{selectedText}}\n\nBar sees: the selection"));
    EXPECT_EQ(vm->session()->messages()[0].content, QStringLiteral("hello"));
    // The context the prompts used travels on the user message.
    const auto blocks = vm->session()->messages()[0].contextBlocks();
    ASSERT_TRUE(blocks && !blocks->isEmpty());
    EXPECT_EQ(blocks->first().content, QStringLiteral("the selection"));
    // Neither prompt names a screenshot, so none is attached.
    EXPECT_FALSE(vm->session()->messages()[0].screenshotData);

    type(*vm, QStringLiteral("more"));
    vm->submit();
    ASSERT_TRUE(waitForTurns(2));
    // The stored conversation keeps the system prompt of its first turn.
    EXPECT_EQ(model.requests()[1].systemPrompt, model.requests()[0].systemPrompt);
    // The first question, its answer and the new question: the follow-up sends the whole chat so
    // far.
    EXPECT_EQ(model.requests()[1].messages.size(), 3);
    EXPECT_FALSE(model.requests()[1].command);
}

TEST_F(CommandBarViewModelTest, CommandSamplingSettingsTravelWithItsTurn)
{
    Command command = saveCommand(QStringLiteral("Short"), QStringLiteral("Short: {{selectedText}}"));
    command.maxOutputTokens = 500;
    command.temperature = 0.2;
    // Saved again so that the stored command and the copy run below carry the same values.
    ASSERT_TRUE(store->save(command));
    auto vm = makeViewModel();
    vm->executeCommand(command);
    ASSERT_TRUE(waitForTurns(1));
    const llm::CallSettings& settings = model.requests()[0].callSettings;
    EXPECT_EQ(settings.maxOutputTokens, 500);
    EXPECT_EQ(settings.temperature, 0.2);
    // Values the command leaves unset must stay absent; a zero would be sent as a real setting.
    EXPECT_FALSE(settings.topP);
    EXPECT_FALSE(settings.topK);

    // A free request after it has provider defaults only.
    ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming(); }));
    type(*vm, QStringLiteral("free"));
    vm->submit();
    ASSERT_TRUE(waitForTurns(2));
    EXPECT_FALSE(model.requests()[1].callSettings.maxOutputTokens);
    EXPECT_FALSE(model.requests()[1].callSettings.temperature);
}

TEST_F(CommandBarViewModelTest, RequestsThatCannotBeSentSayWhyInTheBar)
{
    // No store: the free request's message stays, unanswered.
    {
        // Without a store there are no commands to list, so the slash text below is sent as a free
        // request.
        appState->setModelContainer(nullptr);
        auto vm = makeViewModel();
        type(*vm, QStringLiteral("/anything"));
        EXPECT_FALSE(vm->showCommandSuggestions());
        vm->submit();
        ASSERT_TRUE(spinUntil([&] { return !vm->errorMessage().isEmpty(); }));
        EXPECT_EQ(vm->errorMessage(), CommandBarViewModel::storeUnavailableText);
        ASSERT_EQ(vm->session()->messages().size(), 1);
        EXPECT_EQ(vm->session()->messages()[0].content, QStringLiteral("/anything"));
        // The next blocks save and run commands, which needs the store back.
        appState->setModelContainer(store.get());
    }
    // A transcript the command needs and nobody recorded.
    {
        const Command command = saveCommand(QStringLiteral("Dictate"), QStringLiteral("Write {{transcript}}"));
        auto vm = makeViewModel();
        vm->executeCommand(command);
        ASSERT_TRUE(spinUntil([&] { return !vm->errorMessage().isEmpty(); }));
        EXPECT_EQ(vm->errorMessage(), CommandBarViewModel::transcriptMissingText);
        // A command that lacks its transcript stops before a message is added, unlike the free
        // request above, whose message stays.
        EXPECT_TRUE(vm->session()->messages().isEmpty());
    }
    // Voice input before speech-to-text exists.
    {
        auto vm = makeViewModel();
        vm->startRecording();
        EXPECT_EQ(vm->errorMessage(), QStringLiteral("Speech-to-text is not ready."));
        // An error alone counts as content, and clearing it leaves the bar empty again.
        EXPECT_TRUE(vm->hasContent());
        vm->clearError();
        EXPECT_FALSE(vm->hasContent());
    }
    // Covers the three blocks together: none of them may have called the model.
    EXPECT_EQ(model.turns(), 0);
}

TEST_F(CommandBarViewModelTest, HeldTranscriptServesOneRequestAndIsThenCleared)
{
    const Command command = saveCommand(QStringLiteral("Dictate"), QStringLiteral("Write {{transcript}}"));
    snapshot->transcriptText = QStringLiteral("  spoken words \n");
    auto vm = makeViewModel();
    vm->executeCommand(command);
    ASSERT_TRUE(waitForTurns(1));
    // The transcript is trimmed before it fills the template: "  spoken words \n" becomes "spoken
    // words".
    EXPECT_EQ(vm->session()->messages().first().content, QStringLiteral("Write spoken words"));
    // The view model clears the shared snapshot itself, so a later request cannot use the same
    // words again.
    EXPECT_FALSE(snapshot->transcriptText);
}

TEST_F(CommandBarViewModelTest, NewChatEmptiesTheBarButKeepsItsConversationStored)
{
    model.enqueue(Script{{text(QStringLiteral("Answer")), finish()}});
    auto vm = makeViewModel();
    type(*vm, QStringLiteral("question"));
    vm->submit();
    ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming() && vm->session()->messages().size() == 2; }));
    EXPECT_EQ(conversations().size(), 1);
    EXPECT_EQ(vm->session()->messages().size(), 2);
    vm->resetChat();
    EXPECT_FALSE(vm->hasContent());
    EXPECT_TRUE(vm->session()->messages().isEmpty());
    // Starting a new chat lets go of the conversation without deleting it, so the count is still
    // one.
    EXPECT_EQ(conversations().size(), 1);
}

// A request belongs to the chat it was asked in: "New Chat" pressed while
// its context is still captured drops it, and the new chat gets nothing of
// it (no model call, nothing stored); the new chat's own request goes on.
TEST_F(CommandBarViewModelTest, NewChatWhileARequestCapturesItsContextDropsThatRequest)
{
    const Command fix = saveCommand(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"));
    struct Case {
        const char* name;
        bool command;
    } cases[] = {{"free request", false}, {"saved command", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is shared by both passes, so turns are compared with this start value and not
        // with zero.
        const int turnsBefore = model.turns();
        // The copy sent when the bar opened is still being read.
        snapshot->selectedText.reset();
        // A selection is only read when a process is known; the test's own id names one that is
        // running. Together with the pending flag and no text held, this keeps the request waiting
        // in its capture.
        snapshot->pid = qint32(QCoreApplication::applicationPid());
        snapshot->selectionPending = true;
        auto vm = makeViewModel();
        if (c.command) {
            vm->executeCommand(fix);
        } else {
            type(*vm, QStringLiteral("asked in the old chat"));
            vm->submit();
        }
        // Gives the request time to reach the waiting capture, so that the reset hits it midway
        // and not before it began.
        spinFor(60);
        vm->resetChat();
        // The text is set before the flag drops, so a capture that sees the flag cleared also
        // finds the text.
        snapshot->selectedText = QStringLiteral("late selection");
        snapshot->selectionPending = false;
        // Something that must not happen cannot be waited for by a condition, so the loop runs for
        // a fixed time in which a wrongly kept request would show up.
        spinFor(150);
        EXPECT_EQ(model.turns(), turnsBefore) << "the dropped request reached the model";
        EXPECT_FALSE(vm->hasContent());
        EXPECT_TRUE(conversations().isEmpty());

        // The new chat's own request is whole.
        model.enqueue(Script{{text(QStringLiteral("New answer")), finish()}});
        type(*vm, QStringLiteral("asked in the new chat"));
        vm->submit();
        ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming() && vm->session()->messages().size() == 2; }));
        ASSERT_EQ(model.turns(), turnsBefore + 1);
        // Requests count from zero, so the index equal to the earlier number of turns is the
        // newest one.
        const ChatStreamRequest& request = model.requests().at(turnsBefore);
        // Exactly one message: nothing asked in the old chat may travel with the new request.
        ASSERT_EQ(request.messages.size(), 1);
        EXPECT_TRUE(request.messages.first().textContent().startsWith(QStringLiteral("asked in the new chat")))
            << request.messages.first().textContent().toStdString();
        ASSERT_EQ(conversations().size(), 1);
        EXPECT_EQ(storedMessages(conversations().first().id).size(), 2);
        // The second pass again expects no stored conversation after its reset, so this one has to
        // go.
        ASSERT_TRUE(store->deleteConversation(conversations().first().id));
    }
}

// A bar replaced by a fresh panel (or closed) mid-answer: the turn runs to
// its end and the question and the answer are stored.
TEST_F(CommandBarViewModelTest, ABarReplacedMidAnswerStillStoresItsTurn)
{
    // The stalled stream stays open after its first piece, which leaves the answer unfinished
    // until the test feeds the rest.
    model.enqueue(Script{{text(QStringLiteral("Half "))}, std::nullopt, /*stall*/ true});
    auto vm = makeViewModel();
    type(*vm, QStringLiteral("question before the new panel"));
    vm->submit();
    // Waits until the first piece has arrived, so the view model is destroyed in the middle of an
    // answer and not before it.
    ASSERT_TRUE(spinUntil([&] { return !vm->session()->streamingSegments().isEmpty(); }));
    // From here on nothing in the test holds the view model; what completes and stores the turn
    // has to outlive it.
    vm.reset();
    const auto feed = model.feed(0);
    feed->push(text(QStringLiteral("and whole.")));
    feed->push(finish());
    feed->end();
    ASSERT_TRUE(spinUntil([&] { return conversations().size() == 1; }));
    // No cancel reached the stream, so the answer was allowed to run on after the bar was gone.
    EXPECT_EQ(feed->cancels, 0);
    const QList<ChatMessage> stored = storedMessages(conversations().first().id);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].content, QStringLiteral("question before the new panel"));
    // Text received before and after the bar went away ends up in one stored answer.
    EXPECT_EQ(stored[1].content, QStringLiteral("Half and whole."));
}

// Paste to App puts only a whole answer into the user's document: the
// placeholder of a turn that failed before any output, or an answer an error
// cut short, is refused with the reason in the bar, which stays.
TEST_F(CommandBarViewModelTest, PasteToAppRefusesAnAnswerThatEndedWithAnError)
{
    struct Case {
        const char* name;
        Script script;
        // No value means that the paste must be refused.
        std::optional<QString> pasted;
    };
    const Case cases[] = {
        {"failed before any output", Script{{}, QStringLiteral("HTTP 500: upstream failed")}, std::nullopt},
        {"cut half-way", Script{{text(QStringLiteral("Half an "))}, QStringLiteral("The response ended before it was complete")},
         std::nullopt},
        {"whole answer", Script{{text(QStringLiteral("Whole answer")), finish()}}, QStringLiteral("Whole answer")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.enqueue(c.script);
        auto vm = makeViewModel();
        QStringList pasted;
        int dismissed = 0;
        vm->onPasteToApp = [&](const QString& answer) { pasted << answer; };
        vm->onDismiss = [&] { ++dismissed; };
        type(*vm, QStringLiteral("Write it for me"));
        vm->submit();
        // A turn that failed without output still has two messages, since the placeholder stands
        // where the answer would be. Pasting the last message by position alone would put it into
        // the document.
        ASSERT_TRUE(spinUntil([&] { return !vm->isStreaming() && vm->session()->messages().size() == 2; }));

        vm->pasteLastAssistantMessage();
        if (c.pasted) {
            EXPECT_EQ(pasted, QStringList{*c.pasted});
            // A paste hides the bar once. A refusal must not hide it, or the user would never see
            // the reason.
            EXPECT_EQ(dismissed, 1);
        } else {
            EXPECT_TRUE(pasted.isEmpty()) << pasted.join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(dismissed, 0) << "the bar hid as if it pasted";
            EXPECT_EQ(vm->errorMessage(), CommandBarViewModel::pasteRefusedErrorText);
        }
    }
}

// When the settings can't be read, the bar says why in its log: the
// snapshot taken when the bar opens, and a command run whose settings fail
// after its context was captured (then the run stops with the reason).
TEST_F(CommandBarViewModelTest, SettingsThatCannotBeReadAreLoggedWhereTheyWereNeeded)
{
    std::unique_ptr<ModelStore> unreadable = openUnreadableStore();
    ASSERT_TRUE(unreadable);
    {
        appState->setModelContainer(unreadable.get());
        CommandBarController controller(appState.get());
        LogCapture log;
        // When the settings cannot be read the answer is no, and the failure shows only in the
        // log.
        EXPECT_FALSE(controller.requiresSelectedTextForFreeform());
        EXPECT_EQ(log.matching(QStringLiteral("CommandBar"),
                               QStringLiteral("Failed to fetch prompt templates for source snapshot: "))
                      .size(),
                  1);
        appState->setModelContainer(store.get());
    }

    const Command fix = saveCommand(QStringLiteral("Fix"), QStringLiteral("Fix: {{selectedText}}"));
    snapshot->selectedText.reset();
    snapshot->pid = qint32(QCoreApplication::applicationPid());
    // Holds the command in its capture, as in the test of a new chat, so the store can be swapped
    // while it waits.
    snapshot->selectionPending = true;
    auto vm = makeViewModel();
    // Starts here, so only lines written by the command run are counted.
    LogCapture log;
    vm->executeCommand(fix);
    spinFor(60);
    // Swapped after the run has started, so the settings read that follows the capture is the one
    // that fails.
    appState->setModelContainer(unreadable.get());
    snapshot->selectedText = QStringLiteral("words");
    snapshot->selectionPending = false;
    ASSERT_TRUE(spinUntil([&] { return !vm->errorMessage().isEmpty(); }));
    const QStringList lines =
        log.matching(QStringLiteral("CommandBar"), QStringLiteral("Failed to resolve command context indicators: "));
    ASSERT_EQ(lines.size(), 1);
    // The log line ends with the same words that the bar shows, so both give the same reason.
    EXPECT_TRUE(lines.first().endsWith(vm->errorMessage())) << lines.first().toStdString();
    EXPECT_TRUE(vm->session()->messages().isEmpty());
    EXPECT_EQ(model.turns(), 0);
    // The unreadable store is destroyed when the test returns, while the application state belongs
    // to the fixture and lives on; it must not keep that pointer.
    appState->setModelContainer(store.get());
}

} // namespace

TEST_F(CommandBarViewModelTest, VoiceInputAppendsTheTranscriptToTheInputAndKeepsIt)
{
    // The bar over a speech manager with fake engines and a fake microphone.
    FakeMicrophone mic;
    auto fakeEngines = std::make_unique<FakeEngines>();
    // Ownership moves into the manager below; this pointer is kept to script the engines and is
    // valid only as long as they live.
    FakeEngines* engines = fakeEngines.get();
    // Marks the default model as installed, so the manager can become ready without a download.
    engines->present.insert(SpeechModelSelection{}.key());
    AppState::Services services;
    services.sttManager = new SpeechToTextManager(
        SpeechToTextManager::Dependencies{std::move(fakeEngines), mic.factory(), std::make_unique<FakeClock>()});
    services.owned = {services.sttManager};
    AppState speechState(std::move(services));
    speechState.setModelContainer(store.get());
    SpeechToTextManager* manager = speechState.sttManager();
    manager->configure(SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny, true);
    // Uses the default chat dependencies instead of the fakes, which is fine only because nothing
    // is sent in this test.
    CommandBarViewModel vm(&speechState, snapshot);
    EXPECT_TRUE(vm.speechReady());

    vm.setInputText(QStringLiteral("Reply:"));
    vm.toggleRecording();
    ASSERT_TRUE(vm.isSpeechRecording());
    EXPECT_TRUE(vm.errorMessage().isEmpty());
    // A second start while recording: no error.
    vm.startRecording();
    EXPECT_TRUE(vm.errorMessage().isEmpty());

    // 16000 samples at 16000 per second make one second, the duration expected of the stored
    // transcript.
    mic.deliver(std::vector<float>(16000, 0.1f), 16000);
    // Has to be in place before the recording stops, because the stop starts the transcription
    // that takes it.
    engines->last()->script.push_back(SpeechEngineOutcome{QStringLiteral(" see you at noon "), {}, false});
    vm.toggleRecording();
    // Both flags must be down: after the stop the work passes from recording to transcribing, and
    // checking only the first could end the wait too early.
    ASSERT_TRUE(spinUntil([&] { return !vm.isSpeechTranscribing() && !vm.isSpeechRecording(); }));
    EXPECT_EQ(vm.inputText(), QStringLiteral("Reply:see you at noon")) << "appended as it came, no space added";
    EXPECT_TRUE(vm.session()->messages().isEmpty()) << "not sent";
    const QList<Transcript> kept = store->fetchTranscripts();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].text, QStringLiteral("see you at noon"));
    // The source marks the transcript as spoken into the command bar.
    EXPECT_EQ(kept[0].source, QStringLiteral("command"));
    EXPECT_DOUBLE_EQ(kept[0].duration, 1.0);

    // Nothing recognised: the input stays, no error, nothing kept.
    vm.toggleRecording();
    mic.deliver(std::vector<float>(1600, 0.1f), 16000);
    // The engine's marker for silence counts as no speech; it must not reach the input or the
    // store.
    engines->last()->script.push_back(SpeechEngineOutcome{QStringLiteral("[BLANK_AUDIO]"), {}, false});
    vm.toggleRecording();
    ASSERT_TRUE(spinUntil([&] { return !vm.isSpeechTranscribing() && !vm.isSpeechRecording(); }));
    EXPECT_EQ(vm.inputText(), QStringLiteral("Reply:see you at noon"));
    EXPECT_TRUE(vm.errorMessage().isEmpty());
    // Still the one transcript from the first recording.
    EXPECT_EQ(store->fetchTranscripts().size(), 1);

    // The model removed: the bar says speech-to-text is not ready.
    manager->removeModel();
    // The fake's own record has to be emptied as well, or the model would still be reported as
    // present.
    engines->present.clear();
    EXPECT_FALSE(vm.speechReady());
    vm.startRecording();
    EXPECT_EQ(vm.errorMessage(), CommandBarViewModel::speechNotReadyText);
}
