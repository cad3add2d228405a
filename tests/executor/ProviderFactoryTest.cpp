// Building a language model from a provider configuration: the client and
// address of every provider kind, the key rules, and the choice (and repair)
// of the active provider in a real store with keys in the real Secret
// Service.
#include "Core/KeychainManager.h"
#include "Core/Paths/KelmPaths.h"
#include "Features/AIProviders/ProviderFactory.h"

#include "ExecutorTestSupport.h"

#include <QUrl>

using namespace executortest;

namespace {

// Counts the commits that touched provider records.
struct SaveCounter {
    // The slot holds this object's address, so a counter must stay where it was created and not be
    // copied. Saves made before it exists are not counted, which is why the tests create it after
    // filling the store.
    explicit SaveCounter(ModelStore* store)
        : connection(QObject::connect(store, &ModelStore::providerConfigsChanged, store, [this] { ++n; }))
    {
    }
    // The store lives longer than the counter. Without this, a later commit would add to an object
    // that is gone.
    ~SaveCounter() { QObject::disconnect(connection); }
    int count() const { return n; }
    QMetaObject::Connection connection;
    int n = 0;
};

// A distinctive text, so that finding it in a captured log line can only mean that the key was
// written there.
const QString kKey = QStringLiteral("sk-test-Secret-7c1e");

// The record's name is the raw text of its kind. Leaving baseURL out gives a record without a
// stored address, which for the custom kind is an error case.
ProviderConfig config(ProviderType type, std::optional<QString> baseURL = std::nullopt,
                      const QString& model = QStringLiteral("some-model"))
{
    return ProviderConfig(type, rawValue(type), model, std::move(baseURL));
}

TEST(ProviderFactory, EveryKindGetsItsClientAddressAndHeaders)
{
    struct Case {
        ProviderType type;
        llm::Dialect dialect;
        std::optional<QString> givenBaseURL; // what the client is built with; absent: its own default
        QString address;                     // where requests go
    };
    const auto oa = llm::Dialect::OpenAIChat;
    // A row states its address once. The first two leave the given base URL absent and name the
    // address the client falls back to; the others give the base URL and leave the last column
    // empty, because the address must then be the same text.
    const QList<Case> cases{
        {ProviderType::openai, oa, std::nullopt, "https://api.openai.com/v1"},
        {ProviderType::anthropic, llm::Dialect::AnthropicMessages, std::nullopt, "https://api.anthropic.com/v1"},
        {ProviderType::openRouter, oa, "https://openrouter.ai/api/v1", {}},
        {ProviderType::groq, oa, "https://api.groq.com/openai/v1", {}},
        {ProviderType::mistral, oa, "https://api.mistral.ai/v1", {}},
        {ProviderType::deepSeek, oa, "https://api.deepseek.com", {}},
        {ProviderType::xai, oa, "https://api.x.ai/v1", {}},
        {ProviderType::perplexity, oa, "https://api.perplexity.ai", {}},
        {ProviderType::togetherAI, oa, "https://api.together.xyz/v1", {}},
        {ProviderType::fireworks, oa, "https://api.fireworks.ai/inference/v1", {}},
        {ProviderType::cerebras, oa, "https://api.cerebras.ai/v1", {}},
        {ProviderType::deepInfra, oa, "https://api.deepinfra.com/v1/openai", {}},
        {ProviderType::huggingFace, oa, "https://router.huggingface.co/v1", {}},
        {ProviderType::cohere, oa, "https://api.cohere.ai/compatibility/v1", {}},
        {ProviderType::llmGateway, oa, "https://api.llmgateway.io/v1", {}},
        {ProviderType::ollama, oa, "http://127.0.0.1:11434/v1", {}},
        {ProviderType::lmStudio, oa, "http://127.0.0.1:1234/v1", {}},
        {ProviderType::custom, oa, "http://10.0.0.5:8080/my/v1", {}},
    };
    // Ties the table to the enum by number, so a new provider kind fails here until it gets a row.
    ASSERT_EQ(cases.size(), qsizetype(allCases<ProviderType>().size()));

    for (const Case& c : cases) {
        const QString name = rawValue(c.type);
        // A stored base URL is used by the custom kind only.
        const ProviderConfig record =
            config(c.type, c.type == ProviderType::custom ? c.givenBaseURL : QStringLiteral("http://ignored.example/v9"),
                   QStringLiteral(" model id as typed "));
        // Kinds other than custom carry a made-up stored address that would show up in the checks
        // below if the factory used it. The model id has spaces at both ends to show that it is
        // not trimmed.
        const ModelResult result = ProviderFactory::createModel(record, kKey);
        // Must stop the test on failure, because the model is dereferenced on the next line.
        ASSERT_TRUE(result.ok()) << name.toStdString() << ": " << result.error->description().toStdString();
        const llm::LanguageModel& model = *result.model;

        EXPECT_EQ(model.dialect(), c.dialect) << name.toStdString();
        // Compares what the factory handed to the client, while the check of model.baseURL() below
        // compares what the client made of it. The two differ for the kinds that rely on the
        // client's own default: absent here, a full address there.
        EXPECT_EQ(model.settings().baseURL, c.givenBaseURL) << name.toStdString();
        const QString address = c.givenBaseURL ? *c.givenBaseURL : c.address;
        EXPECT_EQ(model.baseURL(), address) << name.toStdString();
        EXPECT_FALSE(address.endsWith(QLatin1Char('/'))) << name.toStdString();
        // The address that ProviderConfig reports for a kind has to agree with the one requests
        // really go to. The custom kind is left out, as its address comes from the user's record.
        if (c.type != ProviderType::custom) {
            EXPECT_EQ(ProviderConfig::builtInBaseURL(c.type), address) << name.toStdString();
        }
        EXPECT_EQ(model.modelId(), QStringLiteral(" model id as typed ")) << name.toStdString();
        EXPECT_EQ(model.settings().apiKey, kKey) << name.toStdString();

        // The whole header map is compared, so a third header would fail as well as a missing one.
        // The other kinds must send no extra headers.
        if (c.type == ProviderType::openRouter) {
            const QMap<QString, QString> expected{{QStringLiteral("HTTP-Referer"), QString::fromLatin1(KELM_HOME_PAGE_URL)},
                                                  {QStringLiteral("X-Title"), QStringLiteral("Kelm")}};
            EXPECT_EQ(model.settings().headers, expected);
            EXPECT_TRUE(QUrl(model.settings().headers.value(QStringLiteral("HTTP-Referer"))).isValid());
        } else {
            EXPECT_TRUE(model.settings().headers.isEmpty()) << name.toStdString();
        }
    }
}

TEST(ProviderFactory, DisplayNamesSortByNumberValueIgnoringCase)
{
    struct Case {
        const char* first;
        const char* second;
    };
    // Digit runs count as numbers: "Provider 9" comes before "Provider 10" because 9 is less than
    // 10, though the character 1 sorts before 9. In the same way "v1.2" comes before "v1.10", and
    // "x 007" before "x 8" as 7 against 8. Case must not decide, so "Alpha" comes before "beta"
    // and "alpha" before "Beta". A name that is the start of another comes first.
    const QList<Case> ordered{
        {"Provider 9", "Provider 10"},
        {"Provider 2", "provider 11"},
        {"Alpha", "beta"},
        {"alpha", "Beta"},
        {"gpt 4 mini", "gpt 4o"},
        {"v1.2", "v1.10"},
        {"Model", "Model 2"},
        {"x 007", "x 8"},
    };
    for (const Case& c : ordered) {
        const QString a = QString::fromUtf8(c.first);
        const QString b = QString::fromUtf8(c.second);
        // Both directions are checked, because a sort needs the comparison to change its sign when
        // the names are swapped.
        EXPECT_LT(ProviderFactory::compareDisplayNames(a, b), 0) << c.first << " < " << c.second;
        EXPECT_GT(ProviderFactory::compareDisplayNames(b, a), 0) << c.second << " > " << c.first;
    }
    // Names that differ only in case or in leading zeros compare as equal: both "07" and "7" count
    // as 7.
    EXPECT_EQ(ProviderFactory::compareDisplayNames(QStringLiteral("Groq"), QStringLiteral("groq")), 0);
    EXPECT_EQ(ProviderFactory::compareDisplayNames(QStringLiteral("x 07"), QStringLiteral("x 7")), 0);
}

TEST(ProviderFactory, KeyRulesComeBeforeTheAddressCheck)
{
    const QString placeholder = QString::fromLatin1(ProviderFactory::localPlaceholderKey);
    // Pins down the placeholder by length and form without spelling it out: lower-case words
    // joined by single hyphens, with no spaces, digits or capitals.
    ASSERT_EQ(placeholder.size(), 13);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]+(-[a-z]+)+$")).match(placeholder).hasMatch());

    struct Case {
        const char* what;
        ProviderConfig record;
        // Absent means that no key is stored, while an empty text is a stored key that happens to
        // be empty. Local kinds treat the two differently.
        std::optional<QString> storedKey;
        std::optional<AIProviderError::Kind> error; // absent: a model
        // Read only in rows that expect a model; error rows leave it empty.
        QString sentKey;
    };
    using K = AIProviderError::Kind;
    // A remote kind refuses an absent or empty key but sends three spaces as they are, so only
    // emptiness is tested. A local kind gets the placeholder just when no key is stored; an empty
    // stored key is sent empty. The custom kind is checked for its key first and its URL second,
    // so a record lacking both reports the key. An empty URL is refused like an absent one, while
    // a URL of two spaces passes.
    const QList<Case> cases{
        {"remote without key", config(ProviderType::groq), std::nullopt, K::invalidAPIKey, {}},
        {"remote with an empty key", config(ProviderType::groq), QString(), K::invalidAPIKey, {}},
        {"a key of spaces is sent as it is", config(ProviderType::mistral), QStringLiteral("   "), std::nullopt,
         QStringLiteral("   ")},
        {"anthropic without key", config(ProviderType::anthropic), std::nullopt, K::invalidAPIKey, {}},
        {"local without key: the placeholder", config(ProviderType::ollama), std::nullopt, std::nullopt, placeholder},
        {"local with an empty stored key: that key", config(ProviderType::ollama), QString(), std::nullopt, QString()},
        {"local with a stored key", config(ProviderType::lmStudio), QStringLiteral("lm"), std::nullopt,
         QStringLiteral("lm")},
        {"custom without key nor URL: the key", config(ProviderType::custom), std::nullopt, K::invalidAPIKey, {}},
        {"custom without URL", config(ProviderType::custom), kKey, K::invalidURL, {}},
        {"custom with an empty URL", config(ProviderType::custom, QString()), kKey, K::invalidURL, {}},
        {"custom with a URL of spaces is not judged here", config(ProviderType::custom, QStringLiteral("  ")), kKey,
         std::nullopt, kKey},
    };
    for (const Case& c : cases) {
        const ModelResult result = ProviderFactory::createModel(c.record, c.storedKey);
        if (c.error) {
            // The error is dereferenced below, so a model where an error was expected has to end
            // the test here.
            ASSERT_FALSE(result.ok()) << c.what;
            EXPECT_FALSE(result.model) << c.what;
            // as() gives a pointer that is null when the error is of another type, so this must
            // hold before kind() is read.
            ASSERT_NE(result.error->as<AIProviderError>(), nullptr) << c.what;
            EXPECT_EQ(result.error->as<AIProviderError>()->kind(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(result.ok()) << c.what << ": " << result.error->description().toStdString();
            EXPECT_EQ(result.model->settings().apiKey, c.sentKey) << c.what;
        }
    }
}

TEST(ProviderFactory, ErrorsAndLogLinesReadAsShownToTheUser)
{
    LogCapture log;
    const ModelResult missingKey = ProviderFactory::createModel(config(ProviderType::openRouter), std::nullopt);
    // The real key is passed in here, so that the last check of this test has something to find if
    // a log line included it.
    const ModelResult missingURL = ProviderFactory::createModel(config(ProviderType::custom), kKey);
    ASSERT_FALSE(missingKey.ok());
    ASSERT_FALSE(missingURL.ok());
    EXPECT_EQ(missingKey.error->description(), QStringLiteral("Invalid or missing API key"));
    EXPECT_EQ(missingURL.error->description(), QStringLiteral("Invalid API URL"));

    // The order matters: each attempt first says what it is creating and then why it failed, so
    // the two failures show up as two pairs.
    EXPECT_EQ(log.messages(QStringLiteral("Provider")),
              (QStringList{QStringLiteral("Creating model for provider=openRouter model=some-model"),
                           QStringLiteral("Missing API key for provider=openRouter model=some-model"),
                           QStringLiteral("Creating model for provider=custom model=some-model"),
                           QStringLiteral("Custom provider missing base URL for model=some-model")}));
    EXPECT_FALSE(log.containsText(kKey));
}

// The keychain and the store are real from here on.
class ProviderFactoryStore : public ::testing::Test {
protected:
    // The skip leaves SetUp at once and the test body doesn't run. TearDown still does, but finds
    // no accounts to remove. The store is already open by then, since it is a member with a folder
    // of its own.
    void SetUp() override
    {
        if (!inTestSession())
            GTEST_SKIP() << "needs the test session's Secret Service (scripts/test-session.sh)";
        ASSERT_TRUE(dataHome.isValid());
        // The variable has to be in place before KelmPaths is reset, so that paths looked up
        // afterwards lead to the temporary folder and not to the user's own data.
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        KelmPaths::resetForTesting();
    }
    void TearDown() override
    {
        // Keys sit in the session's Secret Service, which outlives the temporary folders, so they
        // must be removed one by one. Accounts that never got a key are in the list too, and the
        // outcome of a removal is not checked.
        for (const QString& account : accounts) {
            auto removing = KeychainManager::remove(account);
            run(std::move(removing));
        }
    }

    // Saves a provider record and notes its account for the clean-up. The account is the text of
    // the record's id, the same name under which a test stores the key. Without a model the
    // display name is used for it.
    ProviderConfig add(ProviderType type, const QString& name, bool active, const QString& model = {})
    {
        ProviderConfig record(type, name, model.isEmpty() ? name : model, std::nullopt, active);
        EXPECT_TRUE(store->save(record));
        accounts.append(RecordIdentity::uuidText(record.id));
        return record;
    }
    // Reads the flag back from the store, because the record a test holds is a copy that a repair
    // in the store doesn't change.
    bool storedActive(const ProviderConfig& record) { return store->fetchProviderConfig(record.id)->isActive; }

    QTemporaryDir dataHome;
    TempStore store;
    QStringList accounts;
};

TEST_F(ProviderFactoryStore, TheKeyIsReadFromTheKeychainAndNeverLogged)
{
    const ProviderConfig groq = add(ProviderType::groq, QStringLiteral("Groq"), false);
    LogCapture log;

    // This overload takes no key and looks it up itself, so it returns a task that run() waits
    // for. Nothing has been stored under the record's id yet.
    ModelResult before = run(ProviderFactory::createModel(groq));
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error->as<AIProviderError>()->kind(), AIProviderError::Kind::invalidAPIKey);

    auto saving = KeychainManager::save(RecordIdentity::uuidText(groq.id), kKey);
    ASSERT_EQ(run(std::move(saving)), std::nullopt);
    // The same record now gives a model, so the key is read anew on each call and the earlier miss
    // is not remembered.
    ModelResult after = run(ProviderFactory::createModel(groq));
    ASSERT_TRUE(after.ok()) << after.error->description().toStdString();
    EXPECT_EQ(after.model->settings().apiKey, kKey);
    EXPECT_EQ(after.model->baseURL(), QStringLiteral("https://api.groq.com/openai/v1"));

    // Covers the time of both attempts and of the save, in the lines of all categories.
    EXPECT_FALSE(log.containsText(kKey));
}

TEST_F(ProviderFactoryStore, NoActiveProviderFails)
{
    // A usable provider that is not active. It must not be picked as a substitute, nor switched
    // on.
    add(ProviderType::ollama, QStringLiteral("Inactive"), false);
    LogCapture log;
    const ModelResult result = run(ProviderFactory::createActiveModel(store.get()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->as<AIProviderError>()->kind(), AIProviderError::Kind::noActiveProvider);
    EXPECT_EQ(result.error->description(),
              QStringLiteral("No active AI provider configured. Go to Settings > Models to add one."));
    EXPECT_EQ(log.messages(QStringLiteral("Provider")), QStringList{QStringLiteral("No active provider available")});
}

TEST_F(ProviderFactoryStore, SeveralActiveKeepTheFirstByNameAndDeactivateTheRestInOneSave)
{
    struct Case {
        const char* what;
        QStringList activeNames; // stored in this order
        QString kept;
    };
    // In each row the name to keep is not the first one stored, so taking the first record would
    // fail. In the last row "model 2" wins over "Model 12" because 2 is less than 12 once case is
    // ignored, and "Zed" comes last.
    const QList<Case> cases{
        {"digit runs by value", {QStringLiteral("Provider 10"), QStringLiteral("Provider 9")}, QStringLiteral("Provider 9")},
        {"case is ignored", {QStringLiteral("beta"), QStringLiteral("Alpha")}, QStringLiteral("Alpha")},
        {"three at once", {QStringLiteral("Zed"), QStringLiteral("model 2"), QStringLiteral("Model 12")},
         QStringLiteral("model 2")},
    };
    for (const Case& c : cases) {
        // A new store for each row, so the active records of one row can't be counted in the next.
        TempStore caseStore;
        QList<ProviderConfig> records;
        for (const QString& name : c.activeNames) {
            // The name doubles as the model id, so the finished model shows which record was
            // chosen. A local kind works without a stored key, so these records need no clean-up
            // in the keychain.
            ProviderConfig record(ProviderType::ollama, name, name, std::nullopt, true);
            ASSERT_TRUE(caseStore->save(record));
            records.append(record);
        }
        // Sorts before all the other names. If the choice looked at every record and not just the
        // active ones, this one would win.
        const ProviderConfig inactive(ProviderType::ollama, QStringLiteral("AAA inactive"), QStringLiteral("x"));
        ASSERT_TRUE(caseStore->save(inactive));

        // Created after the records were saved, so the only commits it can see are those of the
        // repair.
        SaveCounter saves(caseStore.get());
        LogCapture log;
        const ModelResult result = run(ProviderFactory::createActiveModel(caseStore.get()));
        ASSERT_TRUE(result.ok()) << c.what;
        EXPECT_EQ(result.model->modelId(), c.kept) << c.what;
        // The row with three active providers has two to switch off, and even then both changes
        // must arrive in one commit. A save per record would give 2.
        EXPECT_EQ(saves.count(), 1) << c.what;
        // Reads each record again by its id: the kept one is still active and the others are not.
        for (const ProviderConfig& record : records)
            EXPECT_EQ(caseStore->fetchProviderConfig(record.id)->isActive, record.displayName == c.kept)
                << c.what << " " << record.displayName.toStdString();
        EXPECT_FALSE(caseStore->fetchProviderConfig(inactive.id)->isActive);
        // The number is how many were active before the repair, the kept one included. The first
        // row gives "Multiple active providers detected (2); keeping Provider 9".
        EXPECT_TRUE(log.messages(QStringLiteral("Provider"))
                        .contains(QStringLiteral("Multiple active providers detected (%1); keeping %2")
                                      .arg(c.activeNames.size())
                                      .arg(c.kept)))
            << c.what;
    }
}

TEST_F(ProviderFactoryStore, OneActiveProviderIsUsedWithoutASave)
{
    add(ProviderType::ollama, QStringLiteral("Other"), false);
    // The model id differs from the display name here, so the check below shows that the id is
    // taken from the model field.
    const ProviderConfig active = add(ProviderType::lmStudio, QStringLiteral("Studio"), true, QStringLiteral("qwen"));
    SaveCounter saves(store.get());

    const ModelResult result = run(ProviderFactory::createActiveModel(store.get()));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.model->modelId(), QStringLiteral("qwen"));
    EXPECT_EQ(result.model->baseURL(), QStringLiteral("http://127.0.0.1:1234/v1"));
    // No key was stored for this record and its kind is local, so the path through the keychain
    // also ends at the placeholder.
    EXPECT_EQ(result.model->settings().apiKey, QString::fromLatin1(ProviderFactory::localPlaceholderKey));
    // With just one active record there is nothing to repair, so asking for the model must not
    // write to the store.
    EXPECT_EQ(saves.count(), 0);
    EXPECT_TRUE(storedActive(active));
}

} // namespace
