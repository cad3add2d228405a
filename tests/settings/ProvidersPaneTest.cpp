// The Models pane's view models against a real store file and the real
// Secret Service: adding, the add form's kind rules and key prefill, the
// detail form's per-keystroke saves, the key button, exclusive activation,
// and deletion with the key.
#include "Core/KeychainManager.h"
#include "platform/secret/SecretStore.h"
#include "Core/Models/RawValueEnum.h"
#include "Core/Persistence/PendingSaves.h"
#include "Features/AIProviders/ProviderFactory.h"
#include "Features/Settings/Models/AddProviderViewModel.h"
#include "Features/Settings/Models/ProviderDetailViewModel.h"
#include "Features/Settings/Models/ProviderKinds.h"
#include "Features/Settings/Models/ProvidersViewModel.h"
#include "Features/Settings/SettingsWork.h"

#include "SettingsTestSupport.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>

using namespace settingstest;
using namespace std::chrono_literals;

namespace {

// A pane with its add sheet filled in for OpenAI, and what the sheet says.
struct FilledSheet {
    // The kind is never chosen here because a fresh sheet already stands on OpenAI, so no key
    // prefill starts and the key typed here needs no wait. The key and the model are the two
    // fields that kind needs, so the sheet is ready for add() once this returns.
    FilledSheet(ModelStore* store, const QString& key)
    {
        pane.setStore(store);
        sheet.setProviders(&pane);
        sheet.setApiKey(key);
        sheet.setModel(QStringLiteral("gpt-4.1"));
    }
    // The order of these four members is relied on twice. Tests unpack them by position with
    // `auto& [pane, sheet, added, failed]`, and members are destroyed in reverse, so the spies go
    // before the sheet they watch and the sheet before the pane it was given.
    ProvidersViewModel pane;
    AddProviderViewModel sheet;
    QSignalSpy added{&sheet, &AddProviderViewModel::added};
    // Both signals carry the provider's id as text in their first argument, so a test can look up
    // what a refused add left behind as well as what a finished one stored.
    QSignalSpy failed{&sheet, &AddProviderViewModel::addFailed};
};

// The default collection swapped for a locked one of its own while it lives:
// writes need an unlock, whose prompt the test session's prompter (it has
// no display) reports dismissed, as a user's "Cancel" does.
class LockedDefaultCollection {
public:
    // The previous default is read before anything is replaced, which holds because m_previous is
    // declared before m_locked. The random UUID in the label keeps collections of different runs
    // apart.
    LockedDefaultCollection()
        : m_previous(SecretServiceKit::defaultCollection())
        , m_locked(SecretServiceKit::createCollection(QStringLiteral("Kelm locked %1").arg(QUuid::createUuid().toString()),
                                                      "locked-password"))
    {
        // The steps run left to right and stop at the first failure: the collection must exist,
        // then become the default, then be locked. m_ready is true only when all three worked.
        m_ready = !m_locked.isEmpty() && SecretServiceKit::setDefaultCollection(m_locked)
                  && SecretServiceKit::lockCollection(m_locked);
        // A prompter that shows a prompt nobody answers ends at this limit.
        secret::setTimeLimitsForTesting(0ms, 20'000ms);
    }
    // Runs whether or not the setup succeeded. The old default is put back before the temporary
    // collection is deleted, so the default does not point at a deleted collection in between. An
    // empty m_locked means none was created, so there is nothing to unlock or delete.
    ~LockedDefaultCollection()
    {
        secret::setTimeLimitsForTesting(0ms, 0ms);
        SecretServiceKit::setDefaultCollection(m_previous);
        if (!m_locked.isEmpty()) {
            SecretServiceKit::unlockCollection(m_locked, "locked-password");
            SecretServiceKit::deleteCollection(m_locked);
        }
    }
    // To be asserted before the test acts: without a locked default in place the key could simply
    // be stored, and the test would not exercise a cancelled unlock.
    bool ready() const { return m_ready; }

private:
    QString m_previous;
    QString m_locked;
    bool m_ready = false;
};

// The tests drive the view models but check the results in the store and the Secret Service
// through the base fixture's helpers, so a form that merely shows the right value does not pass.
// Ids of providers added through a sheet are handed to track(), while the records most tests start
// from come from seed().
class ProvidersPaneTest : public PaneTest {
protected:
    // Adds through the sheet as a user would: pick the kind, type the
    // fields, confirm, wait for the outcome.
    bool addThroughSheet(ProvidersViewModel& pane, ProviderType type, const QString& key, const QString& model,
                         const QString& baseURL = QString())
    {
        AddProviderViewModel sheet;
        sheet.setProviders(&pane);
        // The spy has to exist before the kind is chosen, since that choice starts the prefill
        // whose end it counts.
        QSignalSpy prefill(&sheet, &AddProviderViewModel::prefillFinished);
        sheet.setSelectedType(type);
        // A new sheet already has OpenAI selected, and choosing the selected kind again does
        // nothing, so no prefillFinished would come and the wait would run out.
        if (type != ProviderType::openai)
            EXPECT_TRUE(waitUntil([&] { return prefill.count() > 0; }));
        // The fields are filled after the kind because choosing a kind replaces the key and the
        // model and clears the base URL. An empty baseURL argument leaves that field untouched.
        sheet.setApiKey(key);
        if (!baseURL.isEmpty())
            sheet.setBaseURL(baseURL);
        sheet.setModel(model);
        EXPECT_TRUE(sheet.canAdd());
        QSignalSpy added(&sheet, &AddProviderViewModel::added);
        QSignalSpy failed(&sheet, &AddProviderViewModel::addFailed);
        sheet.add();
        // Either outcome ends the wait, so a refused add returns false at once instead of using up
        // the whole timeout.
        EXPECT_TRUE(waitUntil([&] { return added.count() + failed.count() > 0; }));
        if (added.count() == 1)
            track(QUuid(added.at(0).at(0).toString()));
        return added.count() == 1;
    }

    // A detail form for `id` whose key has finished loading.
    std::unique_ptr<ProviderDetailViewModel> detailFor(const QUuid& id)
    {
        // The spy is attached before the store and the id are set, because those calls lead to the
        // key being read. Callers can then check apiKey() without a further wait.
        auto detail = std::make_unique<ProviderDetailViewModel>();
        QSignalSpy loaded(detail.get(), &ProviderDetailViewModel::keyLoadFinished);
        detail->setStore(store.get());
        detail->setProviderId(RecordIdentity::uuidText(id));
        EXPECT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        return detail;
    }

    // Reads the stored records rather than a view model and returns no value when none is active.
    // With two active records it reports a test failure and returns the later one; the check is an
    // EXPECT because ASSERT macros cannot be used in a function that returns a value.
    std::optional<QUuid> activeId() const
    {
        std::optional<QUuid> id;
        for (const ProviderConfig& p : storedAll()) {
            if (p.isActive) {
                EXPECT_FALSE(id.has_value()) << "more than one provider active";
                id = p.id;
            }
        }
        return id;
    }
};

TEST_F(ProvidersPaneTest, AddedProviderKeepsItsKeyUnderTheUpperCaseIdAcrossARestartAndIsWhatRequestsUse)
{
    const QString key = secretValue();
    // The trailing space here and the leading space in the model name are deliberate: trimming at
    // any step between the form, the store and the request settings would make a later comparison
    // fail.
    const QString baseURL = QStringLiteral("http://127.0.0.1:9/v1 ");
    {
        ProvidersViewModel pane;
        pane.setStore(store.get());
        ASSERT_TRUE(addThroughSheet(pane, ProviderType::custom, key, QStringLiteral(" my-model"), baseURL));

        ASSERT_EQ(pane.count(), 1);
        const ProviderConfig record = pane.providers().at(0);
        EXPECT_EQ(pane.selectedProviderId(), RecordIdentity::uuidText(record.id));
        EXPECT_TRUE(pane.hasSelection());
        EXPECT_EQ(record.displayName, QStringLiteral("Custom (OpenAI-compatible)"));
        EXPECT_EQ(record.baseURL, baseURL); // as typed
        EXPECT_EQ(record.selectedModel, QStringLiteral(" my-model"));
        EXPECT_TRUE(record.isActive);

        const QString upper = RecordIdentity::uuidText(record.id);
        // 36 characters are 32 hex digits and 4 hyphens, so the account name has no braces around
        // it.
        ASSERT_EQ(upper.size(), 36);
        EXPECT_EQ(storedKey(upper), key.toUtf8());
        // The lookup distinguishes case: the same id in lower case finds nothing. Code that reads
        // or removes a key must therefore build the account with RecordIdentity::uuidText and not
        // with QUuid's own lower-case text.
        EXPECT_EQ(storedKey(upper.toLower()), std::nullopt);
    }

    // The first pane is gone by now, as its block has ended, and the next one takes store.get()
    // again after the reopening. What it shows must come from the file and the keychain, not from
    // memory.
    reopen();
    ProvidersViewModel pane;
    pane.setStore(store.get());
    ASSERT_EQ(pane.count(), 1);
    EXPECT_FALSE(pane.hasSelection()); // a new pane starts with nothing selected
    const QUuid id = pane.providers().at(0).id;
    auto detail = detailFor(id);
    EXPECT_EQ(detail->apiKey(), key);
    EXPECT_TRUE(detail->keySaved());
    EXPECT_EQ(detail->keyButtonText(), QStringLiteral("Saved"));
    EXPECT_TRUE(detail->showsBaseURL());

    // No id is passed: the factory has to find the provider through its active flag and fetch its
    // key itself. waitFor runs the event loop until the coroutine has finished.
    const ModelResult model = QCoro::waitFor(ProviderFactory::createActiveModel(store.get()));
    ASSERT_TRUE(model.ok()) << model.error->description().toStdString();
    EXPECT_EQ(model.model->modelId(), QStringLiteral(" my-model"));
    EXPECT_EQ(model.model->settings().apiKey, key);
}

TEST_F(ProvidersPaneTest, AddingAlwaysMakesTheNewProviderTheOnlyActiveOneAndSelectsIt)
{
    // One active and one inactive provider to start with: the add has to switch the first off and
    // must leave the second off.
    const ProviderConfig old = seed(ProviderType::openai, QStringLiteral("OpenAI"), true);
    const ProviderConfig other = seed(ProviderType::groq, QStringLiteral("Groq"), false);
    ProvidersViewModel pane;
    pane.setStore(store.get());
    ASSERT_EQ(pane.count(), 2);

    // The same kind again is accepted, with the same display name.
    ASSERT_TRUE(addThroughSheet(pane, ProviderType::openai, secretValue(), QStringLiteral("gpt-4.1")));
    ASSERT_EQ(pane.count(), 3);
    // New providers go to the end of the list, so with two seeded rows the added one is at index
    // 2.
    const ProviderConfig added = pane.providers().at(2);
    EXPECT_EQ(added.displayName, QStringLiteral("OpenAI"));
    EXPECT_EQ(activeId(), added.id);
    EXPECT_FALSE(stored(old.id)->isActive);
    EXPECT_FALSE(stored(other.id)->isActive);
    EXPECT_EQ(pane.selectedRow(), 2);
    // The rows follow: only the new row carries the active mark.
    EXPECT_FALSE(pane.data(pane.index(0), ProvidersViewModel::IsActiveRole).toBool());
    EXPECT_TRUE(pane.data(pane.index(2), ProvidersViewModel::IsActiveRole).toBool());
    EXPECT_TRUE(pane.data(pane.index(2), ProvidersViewModel::SelectedRole).toBool());
    EXPECT_FALSE(pane.data(pane.index(0), ProvidersViewModel::SelectedRole).toBool());
}

TEST_F(ProvidersPaneTest, LocalServersAddWithAnEmptyKeyWhichIsStoredAsAnEmptyItem)
{
    ProvidersViewModel pane;
    pane.setStore(store.get());
    // The sheet is used directly instead of through addThroughSheet, which would type a model and
    // a key. Here the add has to work with only what choosing the kind filled in.
    AddProviderViewModel sheet;
    sheet.setProviders(&pane);
    QSignalSpy prefill(&sheet, &AddProviderViewModel::prefillFinished);
    sheet.setSelectedType(ProviderType::ollama);
    ASSERT_TRUE(waitUntil([&] { return prefill.count() > 0; }));
    EXPECT_EQ(sheet.model(), QStringLiteral("llama3.2"));
    EXPECT_TRUE(sheet.apiKey().isEmpty());
    EXPECT_TRUE(sheet.isValid());

    QSignalSpy added(&sheet, &AddProviderViewModel::added);
    sheet.add();
    ASSERT_TRUE(waitUntil([&] { return added.count() > 0; }));
    const QUuid id(added.at(0).at(0).toString());
    track(id);
    // An empty QByteArray is not the same as no value: this passes only if an item exists whose
    // secret has zero bytes. A missing item would come back as std::nullopt.
    EXPECT_EQ(storedKey(id), QByteArray());
    EXPECT_EQ(stored(id)->baseURL, std::nullopt);
}

TEST_F(ProvidersPaneTest, ChoosingAKindSetsItsDefaultModelAndBaseURLRowAndTheFormStartsAfresh)
{
    ProvidersViewModel pane;
    pane.setStore(store.get());
    AddProviderViewModel sheet;
    sheet.setProviders(&pane);

    // A fresh sheet: OpenAI selected, every field empty, the default only a
    // placeholder, and nothing to add yet.
    EXPECT_EQ(sheet.selectedType(), ProviderType::openai);
    EXPECT_TRUE(sheet.model().isEmpty());
    EXPECT_TRUE(sheet.apiKey().isEmpty());
    EXPECT_EQ(sheet.modelPlaceholder(), QStringLiteral("gpt-4.1"));
    EXPECT_FALSE(sheet.isValid());
    ASSERT_EQ(sheet.kinds().size(), 18);
    EXPECT_EQ(sheet.kinds().first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("OpenAI"));
    EXPECT_EQ(sheet.kinds().last().toMap().value(QStringLiteral("name")).toString(),
              QStringLiteral("Custom (OpenAI-compatible)"));

    // The model a kind should fill in; an empty string means the kind has no default and leaves
    // the field for the user.
    struct Case {
        ProviderType type;
        QString model;
    };
    // OpenAI comes last on purpose. The sheet starts on it, so as the first row it would be no
    // change of kind and the hand-typed model would stay. In this order each step is a real
    // change, and the loop ends on OpenAI, which the check after it relies on.
    const QList<Case> cases{
        {ProviderType::anthropic, "claude-sonnet-4-6-20250217"},
        {ProviderType::openRouter, "anthropic/claude-sonnet-4.6"},
        {ProviderType::groq, "qwen-qwq-32b"},
        {ProviderType::mistral, "mistral-large-latest"},
        {ProviderType::deepSeek, "deepseek-chat"},
        {ProviderType::xai, "grok-4-1-fast-reasoning"},
        {ProviderType::perplexity, "sonar-pro"},
        {ProviderType::togetherAI, "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
        {ProviderType::fireworks, "accounts/fireworks/models/llama-v3p3-70b-instruct"},
        {ProviderType::cerebras, "llama-3.3-70b"},
        {ProviderType::deepInfra, "meta-llama/Llama-3.3-70B-Instruct"},
        {ProviderType::huggingFace, "meta-llama/Llama-3.3-70B-Instruct"},
        {ProviderType::cohere, "command-a-reasoning-08-2025"},
        {ProviderType::llmGateway, "anthropic/claude-sonnet-4.6"},
        {ProviderType::ollama, "llama3.2"},
        {ProviderType::lmStudio, "llama-3.2-3b"},
        {ProviderType::custom, ""},
        {ProviderType::openai, "gpt-4.1"},
    };
    // A kind added to the enum without a row here fails at this line, so no kind can go without a
    // checked default model.
    ASSERT_EQ(cases.size(), qsizetype(allCases<ProviderType>().size()));
    for (const Case& c : cases) {
        const std::string name = rawValue(c.type).toStdString();
        // Puts text in the field that the next choice must overwrite. For custom, whose default is
        // empty, the field has to end up empty rather than keep this text.
        sheet.setModel(QStringLiteral("typed by hand"));
        sheet.setSelectedType(c.type);
        EXPECT_EQ(sheet.model(), c.model) << name;
        EXPECT_EQ(sheet.modelPlaceholder(), c.model) << name;
        EXPECT_EQ(ProviderKinds::defaultModel(c.type), c.model) << name;
        EXPECT_EQ(sheet.showsBaseURL(), c.type == ProviderType::custom) << name;
        // Each kind but custom has its own logo; custom shows the symbol.
        EXPECT_EQ(ProviderKinds::iconKey(c.type).isEmpty(), c.type == ProviderType::custom) << name;
        // iconSource gives a URL, and a colon before its path makes the resource file name that
        // QFile understands. The check catches an icon that is named in the code but not built
        // into the resources.
        EXPECT_TRUE(QFile::exists(QLatin1Char(':') + ProviderKinds::iconSource(c.type).path())) << name;
    }

    // Choosing the selected kind again changes nothing.
    sheet.setModel(QStringLiteral("my own"));
    sheet.setSelectedType(ProviderType::openai);
    EXPECT_EQ(sheet.model(), QStringLiteral("my own"));

    // A base URL typed for custom is gone after another kind and stays gone.
    sheet.setSelectedType(ProviderType::custom);
    sheet.setBaseURL(QStringLiteral("http://10.0.0.1/v1"));
    // Switching away is what clears the address. Coming back to custom must not restore it, so the
    // sheet may not remember fields per kind.
    sheet.setSelectedType(ProviderType::groq);
    EXPECT_TRUE(sheet.baseURL().isEmpty());
    sheet.setSelectedType(ProviderType::custom);
    EXPECT_TRUE(sheet.baseURL().isEmpty());
}

TEST_F(ProvidersPaneTest, FormIsValidOnlyWithItsRequiredFieldsAndSpacesCountAsContent)
{
    struct Case {
        ProviderType type;
        QString key, baseURL, model;
        bool valid;
    };
    // OpenAI and Anthropic need a key and a model, the local servers only a model, and custom a
    // key, a base URL and a model. Emptiness is all that counts: a single space passes as a key, a
    // model or a base URL, so validity says nothing about whether the server can be reached.
    const QList<Case> cases{
        {ProviderType::openai, "", "", "gpt", false},
        {ProviderType::openai, "k", "", "", false},
        {ProviderType::openai, "k", "", "gpt", true},
        {ProviderType::openai, " ", "", " ", true},
        {ProviderType::anthropic, "", "", "claude", false},
        {ProviderType::ollama, "", "", "llama3.2", true},
        {ProviderType::lmStudio, "", "", "x", true},
        {ProviderType::lmStudio, "", "", "", false},
        {ProviderType::custom, "k", "", "m", false},
        {ProviderType::custom, "", "http://h/v1", "m", false},
        {ProviderType::custom, "k", "http://h/v1", "", false},
        {ProviderType::custom, "k", " ", "m", true},
    };
    for (const Case& c : cases) {
        // A new pane and sheet for each row, so that no field or selected kind is carried over
        // from the row before.
        ProvidersViewModel pane;
        pane.setStore(store.get());
        AddProviderViewModel sheet;
        sheet.setProviders(&pane);
        // The kind is set first because it fills in a default model and clears the base URL. The
        // row's own values, including the empty ones, then replace those defaults; otherwise the
        // Ollama-style rows with an empty model could never be invalid.
        sheet.setSelectedType(c.type);
        sheet.setApiKey(c.key);
        sheet.setBaseURL(c.baseURL);
        sheet.setModel(c.model);
        EXPECT_EQ(sheet.isValid(), c.valid) << rawValue(c.type).toStdString() << " key='" << c.key.toStdString()
                                            << "' url='" << c.baseURL.toStdString() << "' model='"
                                            << c.model.toStdString() << "'";
        // An invalid form adds nothing.
        if (!c.valid) {
            // add() checks validity itself and does not rely on a disabled button: adding() stays
            // false, so no work was started.
            sheet.add();
            EXPECT_FALSE(sheet.adding());
        }
    }
    // Valid rows are only judged, never added, so a single record here would have to come from an
    // invalid form.
    EXPECT_TRUE(storedAll().isEmpty());
}

TEST_F(ProvidersPaneTest, ChoosingAKindFillsTheKeyOfItsFirstStoredProviderOnly)
{
    const QString groqKey = secretValue(QStringLiteral("groq"));
    const QString laterOllamaKey = secretValue(QStringLiteral("ollama"));
    seed(ProviderType::ollama, QStringLiteral("Ollama A")); // no key stored
    // Only the second Ollama provider has a key. If the prefill searched for any key of the kind,
    // rather than taking the first provider's, this one would turn up in the field.
    seed(ProviderType::ollama, QStringLiteral("Ollama B"), false, laterOllamaKey);
    seed(ProviderType::groq, QStringLiteral("Groq"), false, groqKey);
    seed(ProviderType::mistral, QStringLiteral("Mistral"), false, QString()); // an empty stored key

    ProvidersViewModel pane;
    pane.setStore(store.get());
    AddProviderViewModel sheet;
    sheet.setProviders(&pane);

    struct Case {
        ProviderType type;
        QString key;
    };
    // Each row differs from the one before it, since repeating the selected kind would start no
    // prefill. Groq appears a second time after Anthropic has emptied the field, which shows that
    // the key is read again.
    const QList<Case> cases{
        {ProviderType::groq, groqKey},
        {ProviderType::ollama, QString()},   // the first Ollama has none; the later one's is not used
        {ProviderType::anthropic, QString()}, // no provider of the kind
        {ProviderType::groq, groqKey},
        {ProviderType::mistral, QString()},
    };
    for (const Case& c : cases) {
        // Text typed before the choice must go even when there is no stored key to replace it, or
        // a key meant for one kind could be sent to another.
        sheet.setApiKey(QStringLiteral("typed before"));
        // Made anew in each round, so that the count starts at zero and an earlier round's prefill
        // cannot end this wait.
        QSignalSpy prefill(&sheet, &AddProviderViewModel::prefillFinished);
        sheet.setSelectedType(c.type);
        ASSERT_TRUE(waitUntil([&] { return prefill.count() > 0; }));
        EXPECT_EQ(sheet.apiKey(), c.key) << rawValue(c.type).toStdString();
    }

    // Text typed while the stored key is still being read wins.
    sheet.setSelectedType(ProviderType::groq);
    QSignalSpy prefill(&sheet, &AddProviderViewModel::prefillFinished);
    sheet.setSelectedType(ProviderType::ollama);
    sheet.setSelectedType(ProviderType::groq);
    sheet.setApiKey(QStringLiteral("typed meanwhile"));
    // The two choices made after the spy each report an end. The count is only a lower bound
    // because the read begun by the first Groq choice, before the spy existed, may also end late
    // and be counted.
    ASSERT_TRUE(waitUntil([&] { return prefill.count() >= 2; }));
    // The condition is never true, so this simply runs the event loop for 200 ms and gives a read
    // that is still under way time to overwrite the typed text.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(sheet.apiKey(), QStringLiteral("typed meanwhile"));
}

TEST_F(ProvidersPaneTest, EditsAreStoredWithEveryKeystrokeAndTheRowFollows)
{
    const ProviderConfig custom = seed(ProviderType::custom, QStringLiteral("Mine"));
    ProvidersViewModel pane;
    pane.setStore(store.get());
    auto detail = detailFor(custom.id);
    ASSERT_TRUE(detail->exists());
    EXPECT_EQ(detail->typeName(), QStringLiteral("Custom (OpenAI-compatible)"));

    // Pairs a setter of the form with the matching value of the stored record, so one loop can
    // hold all the fields to the same rule.
    struct Field {
        const char* name;
        std::function<void(const QString&)> type;
        std::function<QString(const ProviderConfig&)> read;
    };
    const QList<Field> fields{
        {"display name", [&](const QString& t) { detail->setDisplayName(t); },
         [](const ProviderConfig& p) { return p.displayName; }},
        {"model", [&](const QString& t) { detail->setSelectedModel(t); },
         [](const ProviderConfig& p) { return p.selectedModel; }},
        {"base URL", [&](const QString& t) { detail->setBaseURL(t); },
         [](const ProviderConfig& p) { return p.baseURL.value_or(QStringLiteral("<none>")); }},
    };
    // Six characters with spaces at both ends and in the middle, so the first save is a lone space
    // and several prefixes end in one. A save that trimmed would differ from the typed text at n =
    // 1 already.
    const QString typed = QStringLiteral(" Ab c ");
    for (const Field& f : fields) {
        for (int n = 1; n <= typed.size(); ++n) {
            f.type(typed.left(n));
            // The record is read straight after the setter, with no wait: the save has to be
            // complete when the setter returns. Making these saves asynchronous would break this
            // check.
            EXPECT_EQ(f.read(*stored(custom.id)), typed.left(n)) << f.name << " after " << n << " keys";
        }
    }
    // The pane and the form are not connected to each other here, they only share the store, so
    // the row can follow only by way of the store's changes.
    EXPECT_EQ(pane.data(pane.index(0), ProvidersViewModel::DisplayNameRole).toString(), typed);

    // Emptied fields: the name and model are stored empty, the base URL as none.
    detail->setDisplayName(QString());
    detail->setSelectedModel(QString());
    detail->setBaseURL(QString());
    const ProviderConfig after = *stored(custom.id);
    EXPECT_EQ(after.displayName, QString());
    EXPECT_EQ(after.selectedModel, QString());
    EXPECT_EQ(after.baseURL, std::nullopt);
    // The form turns the missing base URL back into an empty string, so the field need not know
    // the difference.
    EXPECT_EQ(detail->baseURL(), QString());

    // A built-in kind has no base URL row.
    const ProviderConfig builtIn = seed(ProviderType::mistral, QStringLiteral("Mistral"));
    EXPECT_FALSE(detailFor(builtIn.id)->showsBaseURL());
}

TEST_F(ProvidersPaneTest, ActiveSwitchIsExclusiveAndAllOrNothing)
{
    const ProviderConfig a = seed(ProviderType::openai, QStringLiteral("A"), true);
    const ProviderConfig b = seed(ProviderType::groq, QStringLiteral("B"));
    const ProviderConfig c = seed(ProviderType::mistral, QStringLiteral("C"));
    ProvidersViewModel pane;
    pane.setStore(store.get());
    auto detailB = detailFor(b.id);

    // Nothing waits here: activation is complete in the store, the form and the rows when the
    // setter returns.
    detailB->setActive(true);
    EXPECT_EQ(activeId(), b.id);
    EXPECT_TRUE(detailB->isActive());
    EXPECT_TRUE(pane.data(pane.index(1), ProvidersViewModel::IsActiveRole).toBool());
    EXPECT_FALSE(pane.data(pane.index(0), ProvidersViewModel::IsActiveRole).toBool());

    // Switching the active one off leaves none active.
    detailB->setActive(false);
    // Switching off does not hand the role to another provider, so having none active is a valid
    // state that callers of activeId() must expect.
    EXPECT_EQ(activeId(), std::nullopt);

    // When switching another off fails, nothing changes at all.
    detailB->setActive(true);
    // The trigger refuses only the update that turns B off. ABORT undoes just the failing
    // statement and keeps earlier changes of the transaction, so if C had been switched on first,
    // it is the store that must roll that back.
    execSql(QStringLiteral("CREATE TRIGGER keep_b BEFORE UPDATE ON ProviderConfig "
                           "WHEN OLD.id = '%1' AND NEW.isActive = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(RecordIdentity::uuidText(b.id)));
    auto detailC = detailFor(c.id);
    // Activating C needs two changes, C on and B off, and the second is refused. The form must
    // then show the stored state and not the switch position the user asked for.
    detailC->setActive(true);
    EXPECT_EQ(activeId(), b.id);
    EXPECT_FALSE(stored(c.id)->isActive);
    EXPECT_FALSE(detailC->isActive());
    EXPECT_FALSE(detailC->storeError().isEmpty());
    Q_UNUSED(a);
}

TEST_F(ProvidersPaneTest, KeyButtonReadsSavedOnlyAfterTheKeychainTookTheKey)
{
    const ProviderConfig p = seed(ProviderType::openai, QStringLiteral("P"));
    auto detail = detailFor(p.id);
    EXPECT_TRUE(detail->apiKey().isEmpty());
    EXPECT_FALSE(detail->canSaveKey());
    EXPECT_EQ(detail->keyButtonText(), QStringLiteral("Save API Key"));

    // Spaces are a key, saved untrimmed.
    const QString spaces = QStringLiteral("   ");
    detail->setApiKey(spaces);
    EXPECT_TRUE(detail->canSaveKey());
    // One spy serves all three saves below, so the expected counts 1, 2 and 3 tell which attempt
    // has ended.
    QSignalSpy saved(detail.get(), &ProviderDetailViewModel::keySaveFinished);
    detail->saveApiKey();
    EXPECT_FALSE(detail->keySaved()); // not before the keychain answered
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 1; }));
    EXPECT_TRUE(detail->keySaved());
    EXPECT_EQ(detail->keyButtonText(), QStringLiteral("Saved"));
    EXPECT_EQ(storedKey(p.id), spaces.toUtf8());

    // Typing again turns it back.
    const QString key = secretValue();
    detail->setApiKey(key);
    EXPECT_EQ(detail->keyButtonText(), QStringLiteral("Save API Key"));

    // A write that fails says so and never reads "Saved".
    {
        // The service is stopped only inside this block. It has to be running again before the
        // checks below, because storedKey reads from the same service.
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        detail->saveApiKey();
        ASSERT_TRUE(waitUntil([&] { return saved.count() == 2; }));
    }
    EXPECT_FALSE(saved.at(1).at(0).toBool());
    EXPECT_FALSE(detail->keySaved());
    EXPECT_EQ(detail->keyButtonText(), QStringLiteral("Save API Key"));
    // Only the beginning of the message is compared, as the status number after it depends on how
    // the write failed.
    EXPECT_TRUE(detail->keyError().startsWith(QStringLiteral("Failed to save to Keychain (status: ")))
        << detail->keyError().toStdString();
    // The failed write leaves the earlier key in place; it is neither removed nor half replaced.
    EXPECT_EQ(storedKey(p.id), spaces.toUtf8());

    // Retrying once the keychain answers works, and the error goes.
    detail->saveApiKey();
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 3; }));
    EXPECT_TRUE(detail->keySaved());
    EXPECT_TRUE(detail->keyError().isEmpty());
    EXPECT_EQ(storedKey(p.id), key.toUtf8());

    // Unsaved text is dropped with the form; a new form shows the stored key.
    detail->setApiKey(QStringLiteral("never saved"));
    // The old form is destroyed first, so the text in the new one can only have come from the
    // keychain.
    detail.reset();
    EXPECT_EQ(detailFor(p.id)->apiKey(), key);
}

TEST_F(ProvidersPaneTest, DeletingRemovesTheRowAndTheKeyAndLeavesNoneActive)
{
    const QString key = secretValue();
    // A second provider with its own key shows that the delete touches only the selected one. It
    // also stays inactive: deleting the active provider does not promote another.
    const ProviderConfig keep = seed(ProviderType::groq, QStringLiteral("Keep"), false, secretValue());
    const ProviderConfig gone = seed(ProviderType::openai, QStringLiteral("Gone"), true, key);
    ProvidersViewModel pane;
    pane.setStore(store.get());
    EXPECT_FALSE(pane.canDelete());
    pane.select(RecordIdentity::uuidText(gone.id));
    ASSERT_TRUE(pane.canDelete());

    QSignalSpy finished(&pane, &ProvidersViewModel::deleteFinished);
    pane.deleteSelected();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(pane.count(), 1);
    EXPECT_FALSE(pane.hasSelection());
    EXPECT_EQ(stored(gone.id), std::nullopt);
    EXPECT_EQ(storedKey(gone.id), std::nullopt);
    EXPECT_EQ(activeId(), std::nullopt);
    EXPECT_TRUE(storedKey(keep.id).has_value());
}

TEST_F(ProvidersPaneTest, AProviderOfAnUnknownTypeIsListedAsUnreadableAndCanBeDeleted)
{
    const QString key = secretValue();
    const ProviderConfig readable = seed(ProviderType::groq, QStringLiteral("Readable"), false, secretValue());
    const ProviderConfig newer = seed(ProviderType::openai, QStringLiteral("From a newer Kelm"), true, key);
    // The type is rewritten directly in the database because the enum has no value for it. This
    // must happen before the pane gets the store, so that its first load already meets the
    // unreadable record.
    execSql(QStringLiteral("UPDATE ProviderConfig SET providerType = 'Gemini' WHERE id = '%1'")
                .arg(RecordIdentity::uuidText(newer.id)));
    ProvidersViewModel pane;
    pane.setStore(store.get());

    ASSERT_EQ(pane.count(), 2) << "the provider does not vanish from the list";
    const QModelIndex row = pane.index(pane.rowOf(newer.id));
    // It was seeded second, but its place comes from being unreadable. The row is found with rowOf
    // instead of a fixed index.
    EXPECT_EQ(row.row(), 1) << "listed after the readable ones";
    EXPECT_EQ(row.data(ProvidersViewModel::DisplayNameRole).toString(), QStringLiteral("From a newer Kelm"));
    EXPECT_EQ(row.data(ProvidersViewModel::TypeNameRole).toString(), QStringLiteral("Unknown type \u201CGemini\u201D"));
    EXPECT_FALSE(row.data(ProvidersViewModel::ReadableRole).toBool());
    // The record is still stored as active, so the role cannot just repeat the stored flag for
    // unreadable rows.
    EXPECT_FALSE(row.data(ProvidersViewModel::IsActiveRole).toBool()) << "it is never what requests use";
    EXPECT_TRUE(pane.index(pane.rowOf(readable.id)).data(ProvidersViewModel::ReadableRole).toBool());
    // count() and providers() differ here, 2 against 1: rows include unreadable records, while the
    // list of usable configurations leaves them out. An index from one must not be used in the
    // other.
    EXPECT_EQ(pane.providers(), QList<ProviderConfig>{readable}) << "it takes part in nothing";

    pane.select(RecordIdentity::uuidText(newer.id));
    ASSERT_TRUE(pane.hasSelection());
    EXPECT_FALSE(pane.selectionReadable());
    EXPECT_FALSE(pane.selectedProvider()) << "no form edits it";
    EXPECT_TRUE(pane.unreadableText().contains(QStringLiteral("Gemini")));
    ASSERT_TRUE(pane.canDelete());

    QSignalSpy finished(&pane, &ProvidersViewModel::deleteFinished);
    pane.deleteSelected();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(pane.count(), 1);
    EXPECT_FALSE(pane.hasSelection());
    EXPECT_TRUE(store->fetchUnreadableProviderConfigs().isEmpty());
    // Removing the key needs only the id, so it works although the type cannot be read.
    EXPECT_EQ(storedKey(newer.id), std::nullopt) << "its key goes with it";
    EXPECT_TRUE(stored(readable.id).has_value());
}

TEST_F(ProvidersPaneTest, WithoutAWorkingKeychainAProviderIsStillDeletedAndThePaneSaysItsKeyStayed)
{
    const QString key = secretValue();
    const ProviderConfig p = seed(ProviderType::openai, QStringLiteral("Work account"), true, key);
    const ProviderConfig other = seed(ProviderType::groq, QStringLiteral("Other"), false, secretValue());
    ProvidersViewModel pane;
    pane.setStore(store.get());
    pane.select(RecordIdentity::uuidText(p.id));
    QSignalSpy finished(&pane, &ProvidersViewModel::deleteFinished);
    {
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        pane.deleteSelected();
        // Checked before any wait: deleteSelected() clears the selection and blocks a second
        // delete before it returns, while the keychain work is still going on.
        EXPECT_FALSE(pane.canDelete()); // one delete at a time
        EXPECT_FALSE(pane.hasSelection()); // the placeholder shows at once
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    }
    // The flag tells whether the record was deleted, not whether the key was. A caller that cares
    // about the key has to look at errorText().
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(stored(p.id), std::nullopt);
    EXPECT_EQ(pane.count(), 1);
    EXPECT_TRUE(stored(other.id).has_value());
    EXPECT_TRUE(pane.errorText().startsWith(
        QStringLiteral("\u201CWork account\u201D was deleted, but its API key could not be removed from the keychain "
                       "(Failed to delete from Keychain (status: ")))
        << pane.errorText().toStdString();
    // Read after the block, once the service answers again: the key outlives its provider, which
    // is why the pane has to tell the user.
    EXPECT_EQ(storedKey(p.id), key.toUtf8()) << "the keychain was never reached";
}

TEST_F(ProvidersPaneTest, WithoutAWorkingKeychainAProviderIsStillAddedAndThePaneSaysItsKeyDidNotReachIt)
{
    const ProviderConfig before = seed(ProviderType::groq, QStringLiteral("Before"), true, secretValue());
    FilledSheet filled(store.get(), secretValue());
    // These are references into `filled`, not copies, so the view models and spies live until the
    // end of the test.
    auto& [pane, sheet, added, failed] = filled;
    {
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        sheet.add();
        // The fields are still valid, so canAdd() must also take a running add into account,
        // unlike isValid().
        EXPECT_FALSE(sheet.canAdd()); // no second add while one runs
        ASSERT_TRUE(waitUntil([&] { return added.count() + failed.count() == 1; }));
    }
    // Waiting for either signal and then asserting on one makes an unexpected refusal print the
    // sheet's error instead of ending as a bare timeout.
    ASSERT_EQ(added.count(), 1) << sheet.errorText().toStdString();
    const QUuid id(added.at(0).at(0).toString());
    track(id);
    const std::optional<ProviderConfig> record = stored(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->providerType, ProviderType::openai);
    EXPECT_EQ(record->selectedModel, QStringLiteral("gpt-4.1"));
    EXPECT_EQ(activeId(), std::optional<QUuid>(id)) << "the new provider is the active one";
    EXPECT_EQ(pane.selectedProviderId(), RecordIdentity::uuidText(id));
    // No item at all, in contrast to the empty item a local server gets. A later read can thus
    // tell a key that never arrived from one left blank.
    EXPECT_EQ(storedKey(id), std::nullopt);
    EXPECT_TRUE(pane.errorText().startsWith(QStringLiteral(
        "\u201COpenAI\u201D was added, but its API key did not reach the keychain (Failed to save to Keychain (status: ")))
        << pane.errorText().toStdString();
    EXPECT_TRUE(stored(before.id).has_value());

    // The key is saved in the provider's form once the keychain answers.
    auto detail = detailFor(id);
    const QString key = secretValue();
    detail->setApiKey(key);
    QSignalSpy saved(detail.get(), &ProviderDetailViewModel::keySaveFinished);
    detail->saveApiKey();
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 1; }));
    EXPECT_EQ(storedKey(id), key.toUtf8());
}

// An add and a delete waiting on a keychain that does not answer are what
// a quit waits for (the quit's own wait is test_quit_saves'), under names
// the next start can tell the user; once they end, nothing is left for it.
TEST_F(ProvidersPaneTest, AnAddOrADeleteThatWaitsOnTheKeychainIsWhatAQuitWaitsFor)
{
    const ProviderConfig doomed = seed(ProviderType::groq, QStringLiteral("Doomed"), false, secretValue());
    FilledSheet filled(store.get(), secretValue());
    auto& [pane, sheet, added, failed] = filled;
    QSignalSpy deleted(&pane, &ProvidersViewModel::deleteFinished);
    {
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        // PendingSaves is shared by the whole process, so a save left over from earlier would show
        // up in the names compared below.
        ASSERT_EQ(PendingSaves::count(), 0);
        sheet.add();
        pane.select(RecordIdentity::uuidText(doomed.id));
        pane.deleteSelected();
        // The names are read without running the event loop first, so both operations must
        // register before their calls return; a quit in that moment would otherwise miss them.
        // Sorting removes any dependence on the order of registration.
        QStringList waiting = PendingSaves::shownNames();
        waiting.sort();
        EXPECT_EQ(waiting, (QStringList{QStringLiteral("adding the provider \u201COpenAI\u201D"),
                                        QStringLiteral("deleting the provider \u201CDoomed\u201D")}));
        ASSERT_TRUE(waitUntil([&] { return added.count() + failed.count() == 1 && deleted.count() == 1; }));
    }
    // With the service stopped either outcome is accepted, as this test is about the waiting and
    // not the result. Only a finished add leaves a provider to track.
    if (added.count() == 1)
        track(QUuid(added.at(0).at(0).toString()));
    // A wait rather than a plain check, because an operation may be taken off the list a little
    // after its signal was sent.
    EXPECT_TRUE(waitUntil([&] { return PendingSaves::count() == 0; }));
}

// The keychain's unlock prompt answered "Cancel": no provider without its
// key, no change of the active one; the sheet stays open and says why.
TEST_F(ProvidersPaneTest, AnAddWhoseKeychainUnlockIsCancelledAddsNothingAndSaysWhy)
{
    const ProviderConfig before = seed(ProviderType::groq, QStringLiteral("Before"), true, secretValue());
    FilledSheet filled(store.get(), secretValue());
    auto& [pane, sheet, added, failed] = filled;
    {
        LockedDefaultCollection locked;
        ASSERT_TRUE(locked.ready());
        sheet.add();
        // The 30 seconds are longer than the 20-second prompt limit set by
        // LockedDefaultCollection, so a prompt that nobody answers ends as a failed add before
        // this wait gives up.
        ASSERT_TRUE(waitUntil([&] { return added.count() + failed.count() == 1; }, 30'000));
    }
    ASSERT_EQ(added.count(), 0) << "added without its key";
    // The id is tracked although the add failed, so that an item stored under it by mistake is not
    // forgotten.
    track(QUuid(failed.at(0).at(0).toString()));
    const QString why = QStringLiteral("\u201COpenAI\u201D was not added: the keychain stayed locked (its unlock was "
                                       "cancelled or refused), so its API key could not be stored. Unlock the "
                                       "keychain and add it again.");
    EXPECT_EQ(sheet.errorText(), why);
    // The pane and the sheet give the same text. This differs from a keychain that does not
    // answer, where the provider is added and only the pane reports the lost key: a refused unlock
    // stops the whole add.
    EXPECT_EQ(pane.errorText(), why);
    EXPECT_FALSE(sheet.adding());
    EXPECT_TRUE(sheet.canAdd()) << "the sheet can add again once the keychain is unlocked";
    // Checked after the block, when the former default collection is back. The one record left is
    // the seeded provider, still active, so nothing was switched off in advance of an add that did
    // not happen.
    ASSERT_EQ(storedAll().size(), 1);
    EXPECT_EQ(activeId(), std::optional<QUuid>(before.id)) << "the active provider changed";
    EXPECT_EQ(pane.count(), 1);
}

TEST_F(ProvidersPaneTest, AKindThatTakesNoKeyIsAddedWithoutAKeychainAndNothingIsSaidMissing)
{
    ProvidersViewModel pane;
    pane.setStore(store.get());
    AddProviderViewModel sheet;
    sheet.setProviders(&pane);
    QSignalSpy prefill(&sheet, &AddProviderViewModel::prefillFinished);
    sheet.setSelectedType(ProviderType::ollama);
    ASSERT_TRUE(waitUntil([&] { return prefill.count() > 0; }));
    ASSERT_TRUE(sheet.canAdd());
    QSignalSpy added(&sheet, &AddProviderViewModel::added);
    {
        StoppedSecretService stopped;
        ASSERT_TRUE(stopped.stopped());
        // The same stopped service makes an OpenAI add report a lost key. Here the key is empty
        // and the kind needs none, so failing to store it must not produce a message.
        sheet.add();
        ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    }
    track(QUuid(added.at(0).at(0).toString()));
    EXPECT_EQ(pane.count(), 1);
    EXPECT_EQ(pane.errorText(), QString()) << "no key was typed, so none is missing";
}

// The pane and the sheet go (their window closed) while the keychain is
// still at work: the add and the delete finish all the same, and a pane
// made later shows what is stored.
TEST_F(ProvidersPaneTest, AnAddAndADeleteFinishWhenTheirPaneAndSheetAreGone)
{
    const ProviderConfig doomed = seed(ProviderType::groq, QStringLiteral("Doomed"), true, secretValue());
    const QString key = secretValue();
    // Declared outside the block because they must outlive the pane and the sheet, and created
    // inside it because only the pane can hand out the object they watch.
    QSignalSpy* addedSpy = nullptr;
    QSignalSpy* deletedSpy = nullptr;
    {
        auto pane = std::make_unique<ProvidersViewModel>();
        pane->setStore(store.get());
        auto sheet = std::make_unique<AddProviderViewModel>();
        sheet->setProviders(pane.get());
        sheet->setApiKey(key);
        sheet->setModel(QStringLiteral("gpt-4.1"));
        // The spies watch the pane's work object and not the pane or the sheet, whose own signals
        // end with them. That object has to live on until both operations are done.
        addedSpy = new QSignalSpy(pane->work(), &SettingsWork::providerAdded);
        deletedSpy = new QSignalSpy(pane->work(), &SettingsWork::providerDeleted);
        pane->select(RecordIdentity::uuidText(doomed.id));
        pane->deleteSelected();
        sheet->add();
        // Shows that the add is really under way when the block ends. The sheet is then destroyed
        // first and the pane after it, with both operations still open.
        ASSERT_TRUE(sheet->adding());
    }
    std::unique_ptr<QSignalSpy> added(addedSpy), deleted(deletedSpy);
    ASSERT_TRUE(waitUntil([&] { return added->count() == 1 && deleted->count() == 1; }));
    // This signal carries a QUuid, not the text that the sheet's added signal passes on, hence
    // value<QUuid>() instead of parsing a string.
    const QUuid id = added->at(0).at(0).value<QUuid>();
    track(id);
    EXPECT_EQ(stored(doomed.id), std::nullopt);
    EXPECT_EQ(storedKey(doomed.id), std::nullopt);
    ASSERT_TRUE(stored(id));
    // The doomed provider was the active one, and its delete and the add overlapped. Whichever
    // ended first, the new provider must be left as the active one.
    EXPECT_EQ(activeId(), std::optional<QUuid>(id));
    EXPECT_EQ(storedKey(id), key.toUtf8());

    ProvidersViewModel later;
    later.setStore(store.get());
    ASSERT_EQ(later.count(), 1);
    EXPECT_EQ(later.providers().at(0).id, id);
    EXPECT_EQ(later.errorText(), QString());
}

TEST_F(ProvidersPaneTest, AnAddTheStoreRefusesKeepsTheSheetOpenAndLeavesNeitherRecordNorKey)
{
    FilledSheet filled(store.get(), secretValue());
    auto& [pane, sheet, added, failed] = filled;

    // The store refuses the record: the key written for it is taken back.
    execSql(QStringLiteral("CREATE TRIGGER refuse_new BEFORE INSERT ON ProviderConfig "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    sheet.add();
    ASSERT_TRUE(waitUntil([&] { return failed.count() == 1; }));
    // The failure still names the id that was meant for the provider, which is the only way to
    // find a key written under it, since no record exists.
    const QUuid refused(failed.at(0).at(0).toString());
    track(refused);
    EXPECT_EQ(added.count(), 0);
    EXPECT_FALSE(sheet.errorText().isEmpty());
    EXPECT_FALSE(sheet.adding());
    EXPECT_TRUE(storedAll().isEmpty());
    EXPECT_EQ(pane.count(), 0);
    // The key may be removed only after addFailed has been sent, so its absence is waited for and
    // not checked at once.
    EXPECT_TRUE(waitUntil([&] { return !storedKey(refused).has_value(); }));
}

} // namespace
