// The chat window's view model over a real store and the scripted model:
// what sendMessage sends (trimmed text, title seed, provider, system prompt,
// unset call settings), blank input, replacing a running turn, deletion.
#include "chat/ChatTestSupport.h"

#include "Core/Models/AppSettings.h"
#include "Features/Chat/ChatWindowViewModel.h"

using namespace chattest;

namespace {

// Makes the view model over the base fixture's store and scripted model, and gives the tests short
// ways to queue an answer, set the global prompt and wait for a turn to end.
class ChatWindowTest : public ChatTest {
protected:
    std::unique_ptr<ChatWindowViewModel> makeViewModel()
    {
        // Only the model, the titles and the clock are replaced; the store behind appState is a
        // real one.
        SharedChatSession::Dependencies deps;
        deps.streamFactory = model.factory();
        deps.titleGenerator = titles.generator();
        deps.delay = clock.delay();
        return std::make_unique<ChatWindowViewModel>(appState.get(), std::move(deps));
    }

    void setGlobalPrompt(const QString& prompt)
    {
        // Starts from the stored settings, or from defaults when there are none, so that only the
        // prompt changes.
        auto settings = store->fetchSettings().value_or(AppSettings());
        settings.globalSystemPrompt = prompt;
        // A failed ASSERT leaves this helper only; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(store->save(settings));
    }

    void answer(const QString& text)
    {
        // The parameter hides the function of the same name, hence the namespace in front. The
        // script must be queued before the turn that is to use it.
        model.enqueue(Script{{chattest::text(text), finish()}});
    }

    // The turn starts from the event loop: wait for the model to have been
    // asked `turns` times and the answer to be over.
    bool waitIdle(ChatWindowViewModel& vm, int turns)
    {
        // The count covers the whole test, so a second message waits for 2. Without it the wait
        // could end before the turn had started.
        const bool done = spinUntil([&] { return model.turns() >= turns && !vm.session()->isStreaming(); }, 5000);
        // Lets events that the end of the turn left in the queue run before the test looks at the
        // results.
        spinFor(20);
        return done;
    }
};

} // namespace

TEST_F(ChatWindowTest, SendsTrimmedTextAndEmptiesTheInput)
{
    auto vm = makeViewModel();
    answer(QStringLiteral("Hi."));
    vm->setInputText(QStringLiteral("  word \n"));
    // An error left from before, to show that sending clears it.
    vm->session()->setErrorMessage(QStringLiteral("old failure"));
    vm->sendMessage();
    // No event loop has run since sendMessage, so the input and the error must be cleared within
    // the call.
    EXPECT_EQ(vm->inputText(), QString());
    EXPECT_EQ(vm->session()->errorMessage(), std::nullopt);
    ASSERT_GE(vm->session()->messages().size(), 1);
    EXPECT_EQ(vm->session()->messages().first().content, QStringLiteral("word"));
    EXPECT_EQ(vm->session()->messages().first().role, MessageRole::user);
    ASSERT_TRUE(waitIdle(*vm, 1));
    ASSERT_EQ(model.requests().size(), 1);
    const auto& request = model.requests().first();
    EXPECT_EQ(request.command, std::nullopt);
    // No provider was chosen, and the request leaves that open instead of naming one.
    EXPECT_EQ(request.providerConfigID, std::nullopt);
    EXPECT_EQ(request.callSettings.temperature, std::nullopt);
    EXPECT_EQ(request.callSettings.maxOutputTokens, std::nullopt);
    // The first message titles the new conversation.
    const auto stored = conversations();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().title, QStringLiteral("word"));
}

TEST_F(ChatWindowTest, BlankInputSendsNothing)
{
    auto vm = makeViewModel();
    // The three cases are no text at all, a single space, and a mix of space, newline and tab.
    for (const QString blank : {QString(), QStringLiteral(" "), QStringLiteral(" \n\t ")}) {
        vm->setInputText(blank);
        EXPECT_FALSE(vm->canSend());
        vm->sendMessage();
        // Refused input is left in the field as it was, not cleared.
        EXPECT_EQ(vm->inputText(), blank);
        EXPECT_TRUE(vm->session()->messages().isEmpty());
    }
    // A turn starts from the event loop, so the count of zero means something only after the loop
    // has run.
    spinFor(20);
    EXPECT_EQ(model.turns(), 0);
}

TEST_F(ChatWindowTest, GlobalSystemPromptIsTrimmedAndBlankGivesNone)
{
    struct Case {
        std::optional<QString> stored;
        std::optional<QString> expected;
    };
    // The case with nothing stored has to come first, because the store keeps what the later cases
    // save.
    const QList<Case> cases = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("  Be brief.\n"), QStringLiteral("Be brief.")},
    };
    for (const auto& c : cases) {
        if (c.stored)
            setGlobalPrompt(*c.stored);
        const auto built = ChatWindowViewModel::fetchSystemPrompt(*store);
        // A missing prompt is not a failure: the two are reported apart, and here only the prompt
        // may be empty.
        EXPECT_EQ(built.failure, std::nullopt);
        EXPECT_EQ(built.prompt, c.expected) << (c.stored ? c.stored->toStdString() : "none");
    }
}

TEST_F(ChatWindowTest, ChosenProviderAndPromptReachTheTurn)
{
    ProviderConfig chosen(ProviderType::openai, QStringLiteral("Chosen"), QStringLiteral("gpt-chosen"));
    // Saved before the view model is made, so that the picker finds it there.
    ASSERT_TRUE(store->save(chosen));
    setGlobalPrompt(QStringLiteral(" Answer in French. "));
    auto vm = makeViewModel();
    EXPECT_EQ(vm->picker()->providers().size(), 1); // the store's providers reach the picker
    vm->setSelectedProviderID(chosen.id);
    answer(QStringLiteral("Bonjour."));
    vm->setInputText(QStringLiteral("hello"));
    vm->sendMessage();
    ASSERT_TRUE(waitIdle(*vm, 1));
    ASSERT_EQ(model.requests().size(), 1);
    EXPECT_EQ(model.requests().first().providerConfigID, chosen.id);
    // Checks for the trimmed text inside the prompt, which leaves room for other text around it.
    EXPECT_EQ(model.requests().first().systemPrompt.value_or(QString()).contains(QStringLiteral("Answer in French.")), true);

    // A second message of the same chat: no new title, same provider.
    answer(QStringLiteral("Encore."));
    vm->setInputText(QStringLiteral("again"));
    vm->sendMessage();
    ASSERT_TRUE(waitIdle(*vm, 2));
    ASSERT_EQ(model.requests().size(), 2);
    EXPECT_EQ(model.requests().at(1).providerConfigID, chosen.id);
    ASSERT_EQ(conversations().size(), 1);
    EXPECT_EQ(conversations().first().title, QStringLiteral("hello"));
    // Two questions and two answers, all in the one conversation.
    EXPECT_EQ(storedMessages(conversations().first().id).size(), 4);
}

TEST_F(ChatWindowTest, SendingWhileStreamingReplacesTheTurn)
{
    auto vm = makeViewModel();
    // Sends one piece of text and then stalls, so the first turn is still running when the second
    // message goes out.
    model.enqueue(Script{{chattest::text(QStringLiteral("partial"))}, std::nullopt, /*stall*/ true});
    vm->setInputText(QStringLiteral("first"));
    vm->sendMessage();
    // Waits until part of the answer has arrived, so that the turn is replaced midway and not
    // before it began.
    ASSERT_TRUE(spinUntil([&] { return !vm->session()->streamingSegments().isEmpty(); }));
    answer(QStringLiteral("second answer"));
    vm->setInputText(QStringLiteral("second"));
    vm->sendMessage();
    ASSERT_TRUE(waitIdle(*vm, 2));
    // feed(0) belongs to the first turn, which must have been cancelled and not merely ignored.
    EXPECT_TRUE(model.feed(0)->cancelled());
    ASSERT_EQ(model.turns(), 2);
    EXPECT_EQ(vm->session()->messages().last().content, QStringLiteral("second answer"));
}

TEST_F(ChatWindowTest, DeletingTheOpenConversationResetsThePane)
{
    auto vm = makeViewModel();
    answer(QStringLiteral("ok"));
    vm->setInputText(QStringLiteral("keep me"));
    vm->sendMessage();
    ASSERT_TRUE(waitIdle(*vm, 1));
    ASSERT_EQ(conversations().size(), 1);
    // Taken now, since the id is still needed to look for messages after the conversation is gone.
    const QUuid openId = conversations().first().id;

    Conversation other(QStringLiteral("Other"));
    ASSERT_TRUE(store->save(other));

    // Another conversation: the open chat stays.
    vm->deleteConversation(other.id);
    // The question and its answer are both still there.
    EXPECT_EQ(vm->session()->messages().size(), 2);
    ASSERT_TRUE(vm->session()->activeConversation());

    vm->deleteConversation(openId);
    EXPECT_TRUE(vm->session()->messages().isEmpty());
    EXPECT_FALSE(vm->session()->activeConversation());
    EXPECT_TRUE(conversations().isEmpty());
    // The stored messages have to go with their conversation, or they would stay behind with no
    // owner.
    EXPECT_TRUE(storedMessages(openId).isEmpty());
}
