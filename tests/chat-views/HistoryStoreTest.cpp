// The history window's view model against a real store: listing newest
// first by day, searching titles and message texts, selecting, deleting,
// New Chat, and the list following the store.
#include "chat/ChatTestSupport.h"

#include "Features/Chat/ChatWindowViewModel.h"
#include "Features/ChatHistory/ChatHistoryViewModel.h"

using namespace chattest;

namespace {

// Runs the history window's view model on conversations kept in a store, with a fixed time and
// zone so that the day titles can be written down in advance. A test that needs stored
// conversations seeds them first and then calls makeHistory(), which sets the clock, zone and chat
// factory before appear() shows the list. From there it acts on the view model and compares its
// rows, its selection and the session of its chat pane. The last test starts empty and fills the
// store through that pane, on the real clock.
class HistoryTest : public ChatTest {
protected:
    // The zone is assigned before the time, which is built from it.
    void SetUp() override
    {
        ChatTest::SetUp();
        zone = QTimeZone("Europe/Paris");
        now = QDateTime(QDate(2026, 3, 30), QTime(9, 0), zone); // the day after a spring-forward
    }

    // Stores a conversation whose texts alternate between user and assistant, one second apart, so
    // they have a definite order. Three texts become user, assistant and user at +0, +1 and +2
    // seconds. It returns the record, so a test can select or delete it by id.
    Conversation seed(const QString& title, const QDateTime& updatedAt, const QStringList& texts)
    {
        Conversation c(title);
        c.createdAt = updatedAt;
        c.updatedAt = updatedAt;
        QList<ChatMessage> messages;
        int i = 0;
        for (const auto& text : texts) {
            ChatMessage m(i % 2 == 0 ? MessageRole::user : MessageRole::assistant, text);
            // The increment moves both the time and the role on; the role above has to be chosen
            // before it.
            m.createdAt = updatedAt.addSecs(i++);
            messages.append(m);
        }
        EXPECT_TRUE(store->saveChat(c, messages));
        // saveChat may touch updatedAt; put it back.
        EXPECT_TRUE(store->save(c));
        return c;
    }

    std::unique_ptr<ChatHistoryViewModel> makeHistory()
    {
        auto vm = std::make_unique<ChatHistoryViewModel>(appState.get());
        // The clock reads the fixture's time at each call, so a test can move it later. The view
        // model must not outlive the fixture.
        vm->setClock([this] { return now; });
        vm->setTimeZone(zone);
        // The chat pane gets scripted streams, titles and delays, so sending a message needs no
        // server and no waiting. The factory has to be in place before appear().
        vm->setChatFactory([this](AppState* state, QObject* parent) {
            SharedChatSession::Dependencies deps;
            deps.streamFactory = model.factory();
            deps.titleGenerator = titles.generator();
            deps.delay = clock.delay();
            return new ChatWindowViewModel(state, std::move(deps), parent);
        });
        vm->appear();
        return vm;
    }

    // Joins each row's day group and title, as in "Today/today", so that one comparison covers the
    // grouping and the order.
    QStringList shown(const ChatHistoryViewModel& vm) const
    {
        QStringList out;
        for (const auto& [section, c] : vm.rows())
            out.append(section + QLatin1Char('/') + c.title);
        return out;
    }

    QTimeZone zone;
    QDateTime now;
};

} // namespace

// The conversations are seeded out of order, so the expected order can come only from their dates.
TEST_F(HistoryTest, ListsNewestFirstByCalendarDay)
{
    seed(QStringLiteral("older"), QDateTime(QDate(2026, 3, 28), QTime(23, 59, 59), zone), {QStringLiteral("a")});
    // The 29th has 23 hours; its first second is still "Yesterday".
    seed(QStringLiteral("yesterday start"), QDate(2026, 3, 29).startOfDay(zone), {QStringLiteral("b")});
    seed(QStringLiteral("today"), QDateTime(QDate(2026, 3, 30), QTime(8, 0), zone), {QStringLiteral("c")});
    seed(QStringLiteral("just before midnight"), QDateTime(QDate(2026, 3, 29), QTime(23, 59, 59), zone), {QStringLiteral("d")});
    auto vm = makeHistory();
    EXPECT_EQ(shown(*vm), (QStringList{"Today/today", "Yesterday/just before midnight", "Yesterday/yesterday start",
                                       "Older/older"}));
    EXPECT_EQ(vm->groupTitles(), (QStringList{"Today", "Yesterday", "Older"}));
}

TEST_F(HistoryTest, EmptyStoreShowsNothing)
{
    auto vm = makeHistory();
    EXPECT_EQ(vm->count(), 0);
    EXPECT_TRUE(vm->groupTitles().isEmpty());
    // With nothing stored there is still a chat pane, and it is empty.
    ASSERT_TRUE(vm->chat());
    EXPECT_FALSE(vm->chat()->session()->hasContent());
}

TEST_F(HistoryTest, SearchesTitlesAndMessagesBeyondAscii)
{
    // A minute before 09:00 is still today; three and four days back are the 27th and the 26th,
    // both "Older".
    seed(QStringLiteral("Café notes"), now.addSecs(-60), {QStringLiteral("hi")});
    seed(QStringLiteral("Biology"), now.addDays(-3), {QStringLiteral("what?"), QStringLiteral("Photosynthesis uses light.")});
    seed(QStringLiteral("Résumé"), now.addDays(-4), {QStringLiteral("ÉCOLE normale")});
    auto vm = makeHistory();
    vm->toggleSearch();
    EXPECT_TRUE(vm->isSearching());

    struct Case {
        const char* search;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"photosynthesis", {"Older/Biology"}},       // only older ones left: only "Older"
        {"CAFÉ", {"Today/Café notes"}},
        {"école", {"Older/Résumé"}},                 // a message, other case, accented
        {"ecole", {}},                               // accents count
        {"nothing like it", {}},
    };
    // The text is replaced without being cleared in between, so each search has to start from the
    // full list and not from the last result.
    for (const auto& c : cases) {
        vm->setSearchText(QString::fromUtf8(c.search));
        EXPECT_EQ(shown(*vm), c.expected) << c.search;
    }
    // The clear button keeps the bar open; Cancel closes it. Both show all.
    vm->clearSearch();
    EXPECT_TRUE(vm->isSearching());
    EXPECT_EQ(vm->count(), 3);
    vm->setSearchText(QStringLiteral("zzz"));
    vm->toggleSearch();
    EXPECT_FALSE(vm->isSearching());
    // Closing has to drop "zzz" as well, or the list would stay empty with no search bar to
    // explain it.
    EXPECT_EQ(vm->searchText(), QString());
    EXPECT_EQ(vm->count(), 3);
}

TEST_F(HistoryTest, SelectingLoadsAndSearchKeepsItOpen)
{
    const auto a = seed(QStringLiteral("Alpha"), now.addSecs(-10), {QStringLiteral("q1"), QStringLiteral("a1")});
    const auto b = seed(QStringLiteral("Beta"), now.addSecs(-20), {QStringLiteral("q2"), QStringLiteral("a2"), QStringLiteral("q3")});
    auto vm = makeHistory();
    // This pointer is used to the end of the test: selecting and New Chat change what the session
    // holds and do not replace it.
    auto* session = vm->chat()->session();

    session->setInputText(QStringLiteral("typed"));
    vm->select(RecordIdentity::uuidText(a.id));
    EXPECT_EQ(session->messages().size(), 2);
    EXPECT_EQ(session->inputText(), QString()); // typed text discarded
    ASSERT_TRUE(session->activeConversation());
    EXPECT_EQ(session->activeConversation()->id, a.id);

    // A search that hides it keeps it open.
    vm->setSearchText(QStringLiteral("Beta"));
    EXPECT_EQ(vm->count(), 1);
    EXPECT_EQ(session->activeConversation()->id, a.id);
    EXPECT_EQ(vm->selectedId(), a.id);

    vm->select(RecordIdentity::uuidText(b.id));
    // Beta's three messages replace Alpha's two; adding them would give five.
    EXPECT_EQ(session->messages().size(), 3);

    // New Chat: nothing selected, empty pane, the conversation stays listed.
    vm->setSearchText(QString());
    vm->newChat();
    EXPECT_EQ(vm->selectedId(), std::nullopt);
    EXPECT_FALSE(session->hasContent());
    EXPECT_EQ(vm->count(), 2);
}

TEST_F(HistoryTest, DeletesAgainstTheStore)
{
    const auto a = seed(QStringLiteral("Alpha"), now.addSecs(-10), {QStringLiteral("q1"), QStringLiteral("a1")});
    const auto b = seed(QStringLiteral("Beta"), now.addSecs(-20), {QStringLiteral("q2")});
    auto vm = makeHistory();
    auto* session = vm->chat()->session();
    vm->select(RecordIdentity::uuidText(a.id));

    // An unselected one: selection and pane stay.
    vm->deleteConversation(RecordIdentity::uuidText(b.id));
    EXPECT_EQ(shown(*vm), QStringList{"Today/Alpha"});
    EXPECT_EQ(vm->selectedId(), a.id);
    EXPECT_EQ(session->messages().size(), 2);
    // The messages have to go with their conversation, not only its row in the list.
    EXPECT_TRUE(storedMessages(b.id).isEmpty());

    // The selected one: selection cleared, pane reset, gone from the store.
    vm->deleteConversation(RecordIdentity::uuidText(a.id));
    EXPECT_EQ(vm->selectedId(), std::nullopt);
    EXPECT_FALSE(session->hasContent());
    EXPECT_EQ(vm->count(), 0);
    EXPECT_TRUE(conversations().isEmpty());
    EXPECT_TRUE(storedMessages(a.id).isEmpty());
}

TEST_F(HistoryTest, ANewChatSavedInTheWindowAppearsUnderTodayUnselected)
{
    auto vm = makeHistory();
    // The new chat is saved with the real current time, so the view's clock and zone have to be
    // the real ones for it to fall under "Today".
    now = QDateTime::currentDateTime();
    vm->setClock([] { return QDateTime::currentDateTime(); });
    vm->setTimeZone(QTimeZone::systemTimeZone());
    model.enqueue(Script{{chattest::text(QStringLiteral("Sure.")), finish()}});
    vm->chat()->setInputText(QStringLiteral("Plan my week"));
    vm->chat()->sendMessage();
    // The row has to arrive by itself: appear() is not called again after the save.
    ASSERT_TRUE(spinUntil([&] { return vm->count() == 1; }));
    EXPECT_EQ(shown(*vm), QStringList{"Today/Plan my week"});
    EXPECT_EQ(vm->selectedId(), std::nullopt);
    // Its answer is searchable once saved.
    ASSERT_TRUE(spinUntil([&] { return !vm->chat()->session()->isStreaming(); }));
    // The title does not contain "sure", so this match can come only from the stored answer.
    vm->setSearchText(QStringLiteral("SURE"));
    EXPECT_EQ(vm->count(), 1);
}
