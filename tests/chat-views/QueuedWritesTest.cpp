// Store writes made from the interface while the store's worker writes a
// large answer: each returns at once and is applied after the worker's
// write, in place of holding the interface thread on the store's lock until
// the write ends.
#include "chat/ChatTestSupport.h"
#include "support/HeldWorkerWrite.h"

#include "Core/Models/Transcript.h"
#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"
#include "Features/Settings/Commands/CommandEditorModel.h"
#include "Features/Settings/Commands/CommandsViewModel.h"
#include "Features/Settings/MCP/MCPServersViewModel.h"
#include "Features/Settings/SettingsWork.h"
#include "Features/Settings/General/GeneralSettingsViewModel.h"
#include "Features/Settings/MCP/MCPServerDetailViewModel.h"
#include "Features/Settings/Models/ProviderDetailViewModel.h"
#include "Features/Settings/Tools/SystemToolsViewModel.h"
#include "Features/Transcripts/TranscriptsViewModel.h"

#include <QElapsedTimer>
#include <QFile>

#include <sqlite3.h>

#include <algorithm>

#include <functional>

using namespace chattest;
using namespace std::chrono_literals;

namespace {

// Makes each kind of interface write while a HeldWorkerWrite keeps the store's worker inside a
// write of its own. A case sets up its records and view model, calls holdWorker, makes its write
// and returns a check; the loop runs that check once during the hold, when it has to fail, and
// again after the release until it passes. The second test adds a database trigger that refuses
// the write and expects the view to report the error. Set-up has to come before the hold, since
// its records must already be stored when the write under test is made.
class QueuedWritesTest : public ChatTest {
protected:
    // Saves directly and not through a view model, so it is called before the worker is held.
    Conversation seedChat(const QString& title)
    {
        Conversation c(title);
        EXPECT_TRUE(store->saveChat(c, {ChatMessage(MessageRole::user, QStringLiteral("question"))}));
        return c;
    }

    // Asks the store and not a view, because a view may already show a change that is still
    // waiting.
    bool conversationStored(const QUuid& id) const { return store->fetchConversation(id).has_value(); }
};

} // namespace

TEST_F(QueuedWritesTest, WritesFromTheInterfaceWaitBehindTheWorkersWriteNotOnTheInterfaceThread)
{
    // The outer function runs once. The check it returns is called again and again while the test
    // waits, so it only reads and must not change anything.
    struct Case {
        const char* what;
        // Sets up, calls `holdWorker` and makes the write through the
        // interface's view model; returns the check that it reached the store.
        std::function<std::function<bool()>(const std::function<void()>& holdWorker)> act;
    };
    // The view models live outside the table because the returned checks use them after their
    // case's function has ended. Several cases reuse a pointer: assigning a new view model deletes
    // the one before, whose case is finished by then.
    std::unique_ptr<ChatHistoryViewModel> history;
    std::unique_ptr<ChatWindowViewModel> window;
    std::unique_ptr<GeneralSettingsViewModel> general;
    std::unique_ptr<TranscriptsViewModel> transcripts;
    std::unique_ptr<ProviderDetailViewModel> provider;
    std::unique_ptr<MCPServerDetailViewModel> server;
    std::unique_ptr<CommandEditorModel> editor;
    std::unique_ptr<CommandsViewModel> commands;
    std::unique_ptr<SystemToolsViewModel> tools;
    std::unique_ptr<MCPServersViewModel> servers;
    // Waits for the keychain part of a settings add or delete: its store
    // write then waits behind the worker's (or, made here, held the thread).
    const auto untilStoreWriteQueued = [&](const bool& ended) {
        // The held write is the first pending one, so a count above 1 means that the settings
        // write has joined the queue. Without this wait the worker could be released while the
        // keychain part still runs, and the case would show nothing about waiting. The flag is
        // read by reference and ends the wait too if the work is already done.
        EXPECT_TRUE(spinUntil([&] { return ended || store->pendingBackgroundWrites() > 1; }, 20'000));
    };
    const Case cases[] = {
        {"deleting a chat in the history window",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Conversation c = seedChat(QStringLiteral("from the list"));
             history = std::make_unique<ChatHistoryViewModel>(appState.get());
             history->appear();
             holdWorker();
             history->deleteConversation(RecordIdentity::uuidText(c.id));
             // The check runs after this function has returned, so the id of the local record is
             // copied into it. What it takes by reference belongs to the test and is still there.
             // The other cases follow the same rule.
             return [&, id = c.id] { return !conversationStored(id); };
         }},
        {"deleting the open chat in a chat window",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Conversation c = seedChat(QStringLiteral("open"));
             SharedChatSession::Dependencies deps;
             deps.streamFactory = model.factory();
             deps.titleGenerator = titles.generator();
             deps.delay = clock.delay();
             window = std::make_unique<ChatWindowViewModel>(appState.get(), std::move(deps));
             // The chat is opened before the hold, so that deleting it has to do two things:
             // remove it from the store and clear the window's active conversation. The check asks
             // for both.
             window->session()->loadConversation(c);
             holdWorker();
             window->deleteConversation(c.id);
             return [&, id = c.id] { return !conversationStored(id) && !window->session()->activeConversation(); };
         }},
        {"editing a setting",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             general = std::make_unique<GeneralSettingsViewModel>();
             general->setAppState(appState.get());
             // The result is not used. The call makes the view model read the prompt while the
             // store is still free, before the edit under test.
             general->promptText(GeneralSettingsViewModel::PromptEditorTarget::system);
             holdWorker();
             general->setPromptText(GeneralSettingsViewModel::PromptEditorTarget::system, QStringLiteral("Be brief."));
             // Read back meanwhile, the edit is not undone by the older
             // stored record.
             EXPECT_EQ(general->promptText(GeneralSettingsViewModel::PromptEditorTarget::system),
                       QStringLiteral("Be brief."));
             return [&] {
                 // The settings record may not exist yet, so the check tests for it before it
                 // reads the prompt.
                 const std::optional<AppSettings> stored = store->fetchSettings();
                 return stored && stored->globalSystemPrompt == QStringLiteral("Be brief.");
             };
         }},
        {"typing a provider's name",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const ProviderConfig p(ProviderType::openai, QStringLiteral("OpenAI"), QStringLiteral("gpt-4.1"),
                                    std::nullopt, false);
             EXPECT_TRUE(store->save(p));
             provider = std::make_unique<ProviderDetailViewModel>();
             int keyLoads = 0;
             QObject::connect(provider.get(), &ProviderDetailViewModel::keyLoadFinished, [&] { ++keyLoads; });
             provider->setStore(store.get());
             provider->setProviderId(RecordIdentity::uuidText(p.id));
             // The form's keychain read ends before the test does.
             EXPECT_TRUE(spinUntil([&] { return keyLoads > 0; }, 20'000));
             holdWorker();
             // Two edits in a row, as typing makes them: the second comes while the first is still
             // waiting.
             provider->setDisplayName(QStringLiteral("Wo"));
             provider->setDisplayName(QStringLiteral("Work"));
             EXPECT_EQ(provider->displayName(), QStringLiteral("Work")) << "the form lost what was typed";
             return [&, id = p.id] {
                 const std::optional<ProviderConfig> stored = store->fetchProviderConfig(id);
                 // The form is checked again after the release, because the first edit's write
                 // also completes then and must not put "Wo" back over "Work".
                 return stored && stored->displayName == QStringLiteral("Work")
                        && provider->displayName() == QStringLiteral("Work");
             };
         }},
        {"typing an MCP server's name",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const MCPServerConfig record(QStringLiteral("Files"), MCPServerType::local, QStringLiteral("true"),
                                          std::nullopt, std::nullopt, std::nullopt);
             EXPECT_TRUE(store->save(record));
             server = std::make_unique<MCPServerDetailViewModel>();
             server->setAppState(appState.get());
             server->setServerId(RecordIdentity::uuidText(record.id));
             holdWorker();
             server->setName(QStringLiteral("Fi"));
             server->setName(QStringLiteral("Files at work"));
             EXPECT_EQ(server->name(), QStringLiteral("Files at work")) << "the form lost what was typed";
             // As with the provider, the last of the two names has to win in the store and in the
             // form.
             return [&, id = record.id] {
                 const std::optional<MCPServerConfig> stored = store->fetchMCPServerConfig(id);
                 return stored && stored->name == QStringLiteral("Files at work")
                        && server->name() == QStringLiteral("Files at work");
             };
         }},
        {"typing a command's name and prompt in its editor",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Command command(QStringLiteral("Fix"), QStringLiteral("Fix this."), OutputMode::replaceText);
             EXPECT_TRUE(store->save(command));
             editor = std::make_unique<CommandEditorModel>();
             editor->setStore(store.get());
             editor->setCommandId(RecordIdentity::uuidText(command.id));
             holdWorker();
             editor->setName(QStringLiteral("Fix t"));
             editor->setName(QStringLiteral("Fix typos"));
             // This edit is made while the name is still waiting to be written. If it were built
             // from the stored record, it would carry the old name "Fix" along and undo the edit
             // before it.
             editor->setPrompt(QStringLiteral("Fix the typos."));
             EXPECT_EQ(editor->name(), QStringLiteral("Fix typos")) << "the editor lost what was typed";
             EXPECT_EQ(editor->prompt(), QStringLiteral("Fix the typos.")) << "the editor lost what was typed";
             return [&, id = command.id] {
                 const std::optional<Command> stored = store->fetchCommand(id);
                 // All parts have to hold at once: neither of the two fields may be lost to the
                 // write of the other.
                 return stored && stored->name == QStringLiteral("Fix typos")
                        && stored->prompt == QStringLiteral("Fix the typos.")
                        && editor->name() == QStringLiteral("Fix typos");
             };
         }},
        {"adding a command in the Commands pane",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             commands = std::make_unique<CommandsViewModel>();
             commands->setStore(store.get());
             holdWorker();
             EXPECT_TRUE(commands->addCommand(QStringLiteral("Summarize"), QStringLiteral("Sum up."), 1));
             EXPECT_TRUE(commands->hasSelection()) << "the new command is not listed and selected meanwhile";
             // The pane picks the new command's id, and the selection is where the test can read
             // it. The check then looks up that id and also expects the selection to stay on it
             // once the write is done.
             const QString selected = commands->selectedCommandId();
             return [&, selected] {
                 const std::optional<Command> stored = store->fetchCommand(QUuid::fromString(selected));
                 return stored && stored->name == QStringLiteral("Summarize")
                        && commands->selectedCommandId() == selected;
             };
         }},
        {"deleting a command in the Commands pane",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Command command(QStringLiteral("Old"), QStringLiteral("Old prompt."), OutputMode::showInChat);
             EXPECT_TRUE(store->save(command));
             commands = std::make_unique<CommandsViewModel>();
             commands->setStore(store.get());
             commands->select(RecordIdentity::uuidText(command.id));
             holdWorker();
             commands->deleteSelected();
             // A negative row means that the command is not listed. The store still has it at this
             // point, so the pane has to leave it out by itself.
             EXPECT_LT(commands->rowOf(command.id), 0) << "the deleted command is still listed";
             // The row is checked again after the release: refreshing the list must not bring the
             // command back.
             return [&, id = command.id] { return !store->fetchCommand(id) && commands->rowOf(id) < 0; };
         }},
        {"importing a bundle of commands in the Commands pane",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const QString path = store->path() + QStringLiteral(".bundle.json");
             QFile file(path);
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             // The smallest bundle this case needs: one command, no tools and no servers.
             file.write(R"({"format":"kelm.command-bundle","version":1,"exportedAt":"2026-03-01T09:30:00Z","commands":[)"
                        R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","name":"Imported","prompt":"P",)"
                        R"("outputMode":"Show in Chat","toolsEnabled":false,"mcpServerFingerprints":[]}],"mcpServers":[]})");
             // Closing writes the buffered text out, so the import below reads the whole file.
             file.close();
             commands = std::make_unique<CommandsViewModel>();
             commands->setStore(store.get());
             // Importing has two steps. This one reads the file and prepares a review;
             // applyImport() makes the store write, so the hold goes between them.
             commands->importFile(path);
             EXPECT_TRUE(commands->importReview()) << commands->alertText().toStdString();
             holdWorker();
             commands->applyImport();
             return [&] {
                 // The command is looked for by name, so the check does not depend on which id it
                 // has after the import.
                 const QList<Command> stored = store->fetchCommands();
                 return std::any_of(stored.cbegin(), stored.cend(),
                                    [](const Command& c) { return c.name == QStringLiteral("Imported"); })
                        && commands->selectedCommand() && commands->selectedCommand()->name == QStringLiteral("Imported");
             };
         }},
        {"switching an MCP server's tool off in the Tools pane",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const MCPServerConfig record(QStringLiteral("Files"), MCPServerType::local, QStringLiteral("true"),
                                          std::nullopt, std::nullopt, std::nullopt);
             EXPECT_TRUE(store->save(record));
             tools = std::make_unique<SystemToolsViewModel>();
             tools->setAppState(appState.get());
             holdWorker();
             // The Tools pane names a server by this prefix and the record's id.
             const QString key = QStringLiteral("mcp:") + RecordIdentity::uuidText(record.id);
             tools->setToolEnabled(key, QStringLiteral("read_file"), false);
             // Both switches change the same record, and the first is not stored yet. Starting
             // again from the stored record here would turn read_file back on.
             tools->setToolEnabled(key, QStringLiteral("write_file"), false);
             return [&, id = record.id] {
                 const std::optional<MCPServerConfig> stored = store->fetchMCPServerConfig(id);
                 // A tool without an entry counts as on, so the check passes only when both
                 // entries are stored as off.
                 return stored && !stored->toolStates().value(QStringLiteral("read_file"), true)
                        && !stored->toolStates().value(QStringLiteral("write_file"), true);
             };
         }},
        {"switching a provider on in its form",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             // Another provider is active at the start, so switching the new one on has to change
             // two records.
             const ProviderConfig before(ProviderType::openai, QStringLiteral("Before"), QStringLiteral("gpt-4.1"),
                                         std::nullopt, true);
             const ProviderConfig p(ProviderType::openai, QStringLiteral("Next"), QStringLiteral("gpt-4.1"),
                                    std::nullopt, false);
             EXPECT_TRUE(store->save(before));
             EXPECT_TRUE(store->save(p));
             provider = std::make_unique<ProviderDetailViewModel>();
             int keyLoads = 0;
             QObject::connect(provider.get(), &ProviderDetailViewModel::keyLoadFinished, [&] { ++keyLoads; });
             provider->setStore(store.get());
             provider->setProviderId(RecordIdentity::uuidText(p.id));
             EXPECT_TRUE(spinUntil([&] { return keyLoads > 0; }, 20'000));
             holdWorker();
             provider->setActive(true);
             EXPECT_TRUE(provider->isActive()) << "the switch did not show the change";
             return [&, id = p.id, other = before.id] {
                 const std::optional<ProviderConfig> stored = store->fetchProviderConfig(id);
                 const std::optional<ProviderConfig> previous = store->fetchProviderConfig(other);
                 // The check wants one provider on and the other off in the store, so a write that
                 // reached only one of them does not pass.
                 return stored && stored->isActive && previous && !previous->isActive && provider->isActive();
             };
         }},
        {"adding an MCP server in the MCP pane",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             MCPServerConfig record(QStringLiteral("Notes"), MCPServerType::local, QStringLiteral("true"),
                                    std::nullopt, std::nullopt, std::nullopt);
             record.isEnabled = false;
             servers = std::make_unique<MCPServersViewModel>();
             servers->setAppState(appState.get());
             holdWorker();
             EXPECT_TRUE(servers->addServer(record));
             // The store does not have the server yet, so the pane has to list and select it from
             // what it was given.
             EXPECT_EQ(servers->selectedServerId(), RecordIdentity::uuidText(record.id))
                 << "the new server is not listed and selected meanwhile";
             return [&, id = record.id] {
                 return store->fetchMCPServerConfig(id).has_value()
                        && servers->selectedServerId() == RecordIdentity::uuidText(id);
             };
         }},
        {"adding a provider",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const ProviderConfig p(ProviderType::openai, QStringLiteral("Added"), QStringLiteral("gpt-4.1"),
                                    std::nullopt, false);
             // The signal can come after this function has returned, so its handler and the check
             // share ownership of the flag. The connection ends after one signal, which keeps it
             // from answering those of later cases.
             auto added = std::make_shared<bool>(false);
             SettingsWork* work = SettingsWork::of(store.get());
             QObject::connect(work, &SettingsWork::providerAdded, work, [added](const QUuid&) { *added = true; },
                              Qt::SingleShotConnection);
             holdWorker();
             work->addProvider(p, QStringLiteral("sk-added"));
             // Adding a provider goes through the keychain before the store; the case goes on only
             // when the store write is queued.
             untilStoreWriteQueued(*added);
             // The record and the signal are both needed, so a provider announced but not stored
             // does not pass.
             return [&, id = p.id, added] { return store->fetchProviderConfig(id).has_value() && *added; };
         }},
        {"deleting a provider",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const ProviderConfig p(ProviderType::openai, QStringLiteral("Gone"), QStringLiteral("gpt-4.1"),
                                    std::nullopt, false);
             EXPECT_TRUE(store->save(p));
             // The flag takes the result the signal carries, so a delete that ended in failure
             // leaves it false and the check fails.
             auto deleted = std::make_shared<bool>(false);
             SettingsWork* work = SettingsWork::of(store.get());
             QObject::connect(work, &SettingsWork::providerDeleted, work,
                              [deleted](const QUuid&, bool ok) { *deleted = ok; }, Qt::SingleShotConnection);
             holdWorker();
             work->deleteProvider(p.id, p.displayName);
             untilStoreWriteQueued(*deleted);
             // The provider is still in the store during the hold, so its row has to show that the
             // delete is under way.
             EXPECT_TRUE(work->isDeleting(p.id)) << "the row does not show the delete under way";
             return [&, id = p.id, deleted] { return !store->fetchProviderConfig(id) && *deleted; };
         }},
        {"deleting an MCP server",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const MCPServerConfig record(QStringLiteral("Old server"), MCPServerType::local, QStringLiteral("true"),
                                          std::nullopt, std::nullopt, std::nullopt);
             EXPECT_TRUE(store->save(record));
             auto deleted = std::make_shared<bool>(false);
             SettingsWork* work = SettingsWork::of(store.get());
             // The same pattern as for the provider: a shared flag that holds the reported result,
             // set by one signal at most.
             QObject::connect(work, &SettingsWork::mcpServerDeleted, work,
                              [deleted](const QUuid&, bool ok) { *deleted = ok; }, Qt::SingleShotConnection);
             holdWorker();
             work->deleteMCPServer(appState->mcpManager(), record.id, record.name);
             untilStoreWriteQueued(*deleted);
             return [&, id = record.id, deleted] { return !store->fetchMCPServerConfig(id) && *deleted; };
         }},
        {"deleting a transcript",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Transcript t(QStringLiteral("said aloud"), 1.5, Transcript::commandSource());
             EXPECT_TRUE(store->save(t));
             transcripts = std::make_unique<TranscriptsViewModel>(appState.get());
             holdWorker();
             transcripts->deleteTranscript(RecordIdentity::uuidText(t.id));
             // No other case stores a transcript, so an empty list means that this one is gone.
             return [&] { return store->fetchTranscripts().isEmpty(); };
         }},
    };
    // The cases run one after another on the same store, and records of earlier ones stay in it. A
    // new case should look for its own record, and expect an empty table only if nothing before it
    // writes there.
    for (const Case& c : cases) {
        std::unique_ptr<HeldWorkerWrite> hold;
        QElapsedTimer took;
        // The case decides when the hold begins, by calling this function after its set-up. The
        // timer starts once the hold is in place, so the set-up's own saves and keychain reads are
        // not counted.
        const std::function<bool()> applied = c.act([&] {
            hold = std::make_unique<HeldWorkerWrite>(*store);
            took.start();
        });
        // A case that never calls holdWorker leaves this null, and the lines below use it.
        ASSERT_TRUE(hold) << c.what;
        // Work that a view model has put off to the event loop runs here, still during the hold,
        // so a wait hidden in it is found as well.
        QCoreApplication::processEvents();
        // Only this thread releases the hold, further down. A write that blocked here could never
        // get that far, so the hold has to give up by itself, and that is what is checked.
        EXPECT_FALSE(hold->gaveUp()) << c.what << ": the interface thread waited for the worker's write";
        // A wide limit that also takes in the time spent waiting for keychain work, so a slow
        // machine does not fail it.
        EXPECT_LT(took.elapsed(), 10'000) << c.what;
        // This has to be false, or the write went past the worker's and the wait below would prove
        // nothing.
        EXPECT_FALSE(applied()) << c.what << ": written before the worker's write ended";
        hold->release();
        // The event loop has to run while waiting, because the view models get their results on
        // this thread.
        EXPECT_TRUE(spinUntil(applied)) << c.what << ": not applied after the worker's write";
    }
}

// A write that waited behind the worker and was then refused is reported as
// one made at once would be, and the view drops the change it showed.
TEST_F(QueuedWritesTest, AWriteRefusedAfterWaitingBehindTheWorkerIsReported)
{
    struct Case {
        const char* what;
        const char* refusal; // a trigger that makes the store refuse the write
        // Sets up, holds the worker and makes the write; returns the check of
        // what the view shows once the refusal came back.
        std::function<std::function<bool()>(const std::function<void()>& holdWorker)> act;
    };
    // As in the test above, the returned checks use these after their case's function has ended.
    std::unique_ptr<CommandEditorModel> editor;
    std::unique_ptr<CommandsViewModel> commands;
    std::unique_ptr<ProviderDetailViewModel> provider;
    // Each trigger matches the statement its case causes: an update for an edited record, an
    // insert for a new one. All have the same name, so one statement at the end of the loop
    // removes whichever was made. The text 'refused' travels with the SQLite error, which lets a
    // check recognise it in what the view shows.
    const Case cases[] = {
        {"a command's name typed in its editor",
         "CREATE TRIGGER refuse BEFORE UPDATE ON Command BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const Command command(QStringLiteral("Fix"), QStringLiteral("Fix this."), OutputMode::replaceText);
             EXPECT_TRUE(store->save(command));
             editor = std::make_unique<CommandEditorModel>();
             editor->setStore(store.get());
             editor->setCommandId(RecordIdentity::uuidText(command.id));
             holdWorker();
             editor->setName(QStringLiteral("Fix typos"));
             return [&] { return editor->errorText().contains(QStringLiteral("refused")); };
         }},
        {"a command added in the Commands pane",
         "CREATE TRIGGER refuse BEFORE INSERT ON Command BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             commands = std::make_unique<CommandsViewModel>();
             commands->setStore(store.get());
             holdWorker();
             commands->addCommand(QStringLiteral("Summarize"), QStringLiteral("Sum up."), 1);
             // The id is read now, since the command loses its selection when the refusal comes
             // back.
             const QUuid id = QUuid::fromString(commands->selectedCommandId());
             // Until then the command is listed like one that was stored.
             EXPECT_GE(commands->rowOf(id), 0);
             // The error alone is not enough: the row and the selection have to go too, or the
             // pane would offer a command that does not exist.
             return [&, id] {
                 return commands->errorText().contains(QStringLiteral("refused")) && commands->rowOf(id) < 0
                        && !commands->hasSelection();
             };
         }},
        {"a provider switched on in its form",
         "CREATE TRIGGER refuse BEFORE UPDATE ON ProviderConfig BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         [&](const std::function<void()>& holdWorker) -> std::function<bool()> {
             const ProviderConfig p(ProviderType::openai, QStringLiteral("Next"), QStringLiteral("gpt-4.1"),
                                    std::nullopt, false);
             EXPECT_TRUE(store->save(p));
             provider = std::make_unique<ProviderDetailViewModel>();
             int keyLoads = 0;
             QObject::connect(provider.get(), &ProviderDetailViewModel::keyLoadFinished, [&] { ++keyLoads; });
             provider->setStore(store.get());
             provider->setProviderId(RecordIdentity::uuidText(p.id));
             EXPECT_TRUE(spinUntil([&] { return keyLoads > 0; }, 20'000));
             holdWorker();
             provider->setActive(true);
             EXPECT_TRUE(provider->isActive());
             // The form has to turn the switch off again, as the stored provider was never active,
             // and say that something failed.
             return [&] { return !provider->isActive() && !provider->storeError().isEmpty(); };
         }},
    };
    // Uses a connection of its own to the store's file, so the trigger is made without going
    // through the store. A failed open ends only this function, not the test.
    const auto runSql = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store->path().toUtf8().constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    };
    for (const Case& c : cases) {
        std::unique_ptr<HeldWorkerWrite> hold;
        const std::function<bool()> reported = c.act([&] {
            // The order matters on both sides. The trigger comes after the case's set-up, whose
            // own saves it could refuse, and before the hold, because creating it is itself a
            // write and SQLite allows one writer at a time.
            runSql(c.refusal);
            hold = std::make_unique<HeldWorkerWrite>(*store);
        });
        ASSERT_TRUE(hold) << c.what;
        EXPECT_FALSE(hold->gaveUp()) << c.what << ": the interface thread waited for the worker's write";
        // Nothing has been refused yet: the trigger acts only when the write runs, and that is
        // after the release.
        EXPECT_FALSE(reported()) << c.what << ": reported before the write was made";
        hold->release();
        EXPECT_TRUE(spinUntil(reported)) << c.what << ": the refusal was not reported";
        // The next case creates a trigger of the same name, which SQLite rejects while this one
        // exists. The refused write has ended by now, so the file can be written again.
        runSql("DROP TRIGGER refuse;");
    }
}
