// The settings view models' hold on the store: it follows the app state's
// model container, and only the store held reaches the owner.
#include "Core/AppState.h"
#include "Core/Models/Command.h"
#include "Core/Persistence/ModelStore.h"
#include "Features/AppServices.h"
#include "Features/Settings/StoreBinding.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Two stores on separate files, one app state and one binding. The two counters record what the
// binding tells its owner: switches counts changes of the held store, commandSignals counts the
// commandsChanged signals that get through.
class StoreBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        first = ModelStore::open(dir.filePath(QStringLiteral("first.sqlite")));
        second = ModelStore::open(dir.filePath(QStringLiteral("second.sqlite")));
        ASSERT_TRUE(first && second);
        state = std::make_unique<AppState>(AppServices::make(dir.filePath(QStringLiteral("kelm.conf"))));
        // Registered while no store is held yet. The binding has to connect it to each store it
        // takes later and disconnect it from the one it leaves.
        binding.follow(&ModelStore::commandsChanged, [this] { ++commandSignals; });
    }

    static void saveCommand(ModelStore& store)
    {
        // A failed ASSERT in this helper returns only from the helper; the calling test goes on
        // and then fails on its counts.
        ASSERT_TRUE(store.save(Command(QStringLiteral("Fix"), QStringLiteral("{{selectedText}}"), OutputMode::showInChat)));
    }

    QTemporaryDir dir;
    std::unique_ptr<ModelStore> first;
    std::unique_ptr<ModelStore> second;
    std::unique_ptr<AppState> state;
    QObject owner;
    int switches = 0;
    int commandSignals = 0;
    // Declared last, so it is destroyed first, while the owner, the state, the stores and the
    // counter its callback uses still exist.
    StoreBinding binding{&owner, [this] { ++switches; }};
};

TEST_F(StoreBindingTest, TakesTheStateStoreAndFollowsItsContainer)
{
    state->setModelContainer(first.get());
    EXPECT_TRUE(binding.setAppState(state.get()));
    EXPECT_EQ(binding.appState(), state.get());
    EXPECT_EQ(binding.store(), first.get());
    // The state already had its container, so taking the state and its store together counts as
    // one switch.
    EXPECT_EQ(switches, 1);

    state->setModelContainer(second.get());
    EXPECT_EQ(binding.store(), second.get());
    EXPECT_EQ(switches, 2);

    // Only the store held reaches the owner.
    saveCommand(*first);
    EXPECT_EQ(commandSignals, 0);
    saveCommand(*second);
    EXPECT_EQ(commandSignals, 1);

    state->setModelContainer(nullptr);
    EXPECT_EQ(binding.store(), nullptr);
    EXPECT_EQ(switches, 3);
    // The second store is still open and still signals; the count stays at 1 because the binding
    // has let go of it.
    saveCommand(*second);
    EXPECT_EQ(commandSignals, 1);
}

TEST_F(StoreBindingTest, TheSameStateOrStoreAgainChangesNothing)
{
    state->setModelContainer(first.get());
    ASSERT_TRUE(binding.setAppState(state.get()));
    EXPECT_FALSE(binding.setAppState(state.get()));
    // Setting the held store directly is a third way to repeat it, and must neither switch nor
    // connect again.
    binding.setStore(first.get());
    EXPECT_EQ(switches, 1);
    saveCommand(*first);
    EXPECT_EQ(commandSignals, 1) << "one connection, not one per call";
}

TEST_F(StoreBindingTest, ALeftStateNoLongerMovesTheStore)
{
    state->setModelContainer(first.get());
    ASSERT_TRUE(binding.setAppState(state.get()));
    ASSERT_TRUE(binding.setAppState(nullptr));
    EXPECT_EQ(binding.store(), nullptr);
    // Read after the state is dropped, so the comparison below covers the container change alone
    // and not the switch to no store.
    const int before = switches;
    state->setModelContainer(second.get());
    EXPECT_EQ(binding.store(), nullptr);
    EXPECT_EQ(switches, before);
}

TEST_F(StoreBindingTest, AStoreSetDirectlyIsHeldWithoutAState)
{
    binding.setStore(first.get());
    EXPECT_EQ(binding.store(), first.get());
    EXPECT_EQ(binding.appState(), nullptr);
    saveCommand(*first);
    EXPECT_EQ(commandSignals, 1);
    // A store that goes away is let go of.
    first.reset();
    EXPECT_EQ(binding.store(), nullptr);
}

} // namespace
