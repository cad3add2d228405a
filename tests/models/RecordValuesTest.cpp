// Enumerations, record defaults, the tool policy and the error texts.
#include "Core/Models/AppSettings.h"
#include "Core/Models/Command.h"
#include "Core/Models/MCPServerConfig.h"
#include "Core/Models/MessageRole.h"
#include "Core/Models/ProviderConfig.h"
#include "Core/Models/Transcript.h"
#include "Core/Protocols/AIProvider.h"
#include "Core/Protocols/TextCapture.h"

#include <gtest/gtest.h>

// Fixes the values that these types store, show or log: the texts behind the enumerations, the
// contents of new records and the wording of errors. fromRawValue turns text into a case or
// nothing, rawValue goes back, and enumFromJson adds the reason for a failure. The settings record
// keeps its speech choices as such texts and converts them when asked, with a default for unknown
// ones. The tool policy copies the switch and the name list of a command and turns the list into a
// set. The tests are independent of each other.
TEST(RawValues, ExactTextsOnly)
{
    EXPECT_EQ(fromRawValue<ProviderType>(u"Custom (OpenAI-compatible)"), ProviderType::custom);
    EXPECT_EQ(fromRawValue<ProviderType>(u"xAI (Grok)"), ProviderType::xai);
    // Near misses: a shortened label, the name of the enumerator, a leading space and empty text.
    // Lookup doesn't trim, fold case or guess.
    for (const char16_t* miss : {u"Custom", u"custom", u"xAI", u"openai", u" OpenAI", u""})
        EXPECT_FALSE(fromRawValue<ProviderType>(miss)) << QString::fromUtf16(miss).toStdString();
    EXPECT_EQ(fromRawValue<MessageRole>(u"assistant"), MessageRole::assistant);
    EXPECT_FALSE(fromRawValue<MessageRole>(u"Assistant"));
    EXPECT_EQ(fromRawValue<SpeechToTextModel>(u"parakeet_tdt_v3"), SpeechToTextModel::parakeetTdtV3);
    EXPECT_FALSE(fromRawValue<SpeechToTextModel>(u"Whisper"));
    EXPECT_EQ(fromRawValue<WhisperModelVariant>(u"largev3turbo"), WhisperModelVariant::largev3turbo);
    EXPECT_FALSE(fromRawValue<MCPTransportType>(u"HTTP"));

    // Every case survives text and back.
    for (ProviderType t : allCases<ProviderType>())
        EXPECT_EQ(fromRawValue<ProviderType>(rawValue(t)), t);
    const auto providers = allCases<ProviderType>();
    // Must stop the test on failure, since front() and back() on an empty range are undefined.
    // Adding a provider means changing this number.
    ASSERT_EQ(providers.size(), 18u);
    EXPECT_EQ(providers.front(), ProviderType::openai);
    EXPECT_EQ(providers.back(), ProviderType::custom);
    EXPECT_EQ(rawValue(ProviderType::lmStudio), QStringLiteral("LM Studio"));
    const auto modes = allCases<OutputMode>();
    // Copied into a vector to compare the order of the cases as well as their presence.
    EXPECT_EQ((std::vector(modes.begin(), modes.end())),
              (std::vector{OutputMode::replaceText, OutputMode::showInChat, OutputMode::runInBackground}));
}

TEST(RawValues, JsonCodingAsASingleString)
{
    EXPECT_EQ(toJson(OutputMode::showInChat), QJsonValue(QStringLiteral("Show in Chat")));
    DecodingError corrupted;
    // Only the small c is wrong. A string that names no case is corrupted data, while the number
    // below is a type mismatch, so callers can tell the two apart.
    EXPECT_FALSE(enumFromJson<OutputMode>(QJsonValue(QStringLiteral("Show in chat")), &corrupted));
    EXPECT_EQ(corrupted.kind, DecodingError::dataCorrupted);
    DecodingError mismatch;
    EXPECT_FALSE(enumFromJson<OutputMode>(QJsonValue(1), &mismatch));
    EXPECT_EQ(mismatch.kind, DecodingError::typeMismatch);
    EXPECT_EQ(enumFromJson<MCPServerType>(QJsonValue(QStringLiteral("remote"))), MCPServerType::remote);
}

TEST(CommandRecord, NewCommandDefaults)
{
    // Read before the command is built, so its creation time can be checked to lie between this
    // moment and the one after it.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Command c(QStringLiteral("Fix"), QStringLiteral("Fix {{selectedText}}"), OutputMode::replaceText);
    EXPECT_FALSE(c.id.isNull());
    EXPECT_FALSE(c.toolsEnabled);
    EXPECT_FALSE(c.enabledToolNames || c.hotkeyIdentifier || c.icon || c.providerConfigID);
    EXPECT_FALSE(c.temperature || c.maxOutputTokens || c.topP || c.topK || c.frequencyPenalty || c.presencePenalty);
    EXPECT_GE(c.createdAt, before);
    EXPECT_LE(c.createdAt, QDateTime::currentDateTimeUtc());
    // A null id isn't treated specially; it gives the full form with zeros.
    EXPECT_EQ(Command::hotkeyIdentifierFor(QUuid()), QStringLiteral("command-00000000-0000-0000-0000-000000000000"));
    const QUuid id = QUuid::fromString(QStringLiteral("{6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab}"));
    // The id is in upper case without braces, whereas QUuid::toString() gives lower case with
    // braces by default. The prefix stays in lower case, so turning the whole text to upper case
    // would be wrong too.
    EXPECT_EQ(Command::hotkeyIdentifierFor(id), QStringLiteral("command-6F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"));
}

// An absent list means no restriction, while a list without any names gives an empty set, so the
// two must not be merged. Names are split at commas, trimmed and dropped when empty: ",a,,b,"
// yields just "a" and "b". Line breaks are not trimmed but a no-break space is, so
// QString::trimmed() alone would not give these results.
TEST(ToolExecutionPolicy, AllowedToolNames)
{
    struct Case {
        const char* name;
        std::optional<QString> list;
        std::optional<QSet<QString>> expected;
    } cases[] = {
        {"absent list: no restriction", std::nullopt, std::nullopt},
        {"empty text: empty set", QString(), QSet<QString>{}},
        {"only commas and spaces: empty set", QStringLiteral(" , ,, \t"), QSet<QString>{}},
        {"spaces dropped, duplicates collapse", QStringLiteral("b , a , b"), QSet<QString>{"a", "b"}},
        {"adjacent and outer commas", QStringLiteral(",a,,b,"), QSet<QString>{"a", "b"}},
        {"case-sensitive", QStringLiteral("Calc,calc"), QSet<QString>{"Calc", "calc"}},
        {"line breaks are kept", QStringLiteral("calc\n,web"), QSet<QString>{"calc\n", "web"}},
        {"no-break space is trimmed", QStringLiteral("\u00a0calc\u2003"), QSet<QString>{"calc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToolExecutionPolicy(true, c.list).allowedToolNames(), c.expected) << c.name;

    // Without a command both fields stay absent, so the policy itself makes no decision.
    const ToolExecutionPolicy none = ToolExecutionPolicy::fromCommand(nullptr);
    EXPECT_FALSE(none.toolsEnabled);
    EXPECT_FALSE(none.enabledToolNames);
    Command off(QStringLiteral("n"), QStringLiteral("p"), OutputMode::showInChat);
    const ToolExecutionPolicy fromOff = ToolExecutionPolicy::fromCommand(&off);
    ASSERT_TRUE(fromOff.toolsEnabled.has_value()) << "a command always decides";
    EXPECT_FALSE(*fromOff.toolsEnabled);
    // The policy made above was taken while the switch was off; a new one is built below to pick
    // up these changes.
    off.toolsEnabled = true;
    off.enabledToolNames = QStringLiteral("a,b");
    EXPECT_EQ(ToolExecutionPolicy::fromCommand(&off).allowedToolNames(), (QSet<QString>{"a", "b"}));
}

// Built-in providers ignore the address stored in the record, as the Ollama row shows. A custom
// provider returns its own address exactly as entered, with blanks or a trailing slash, and an
// empty string when it has none.
TEST(ProviderConfigRecord, DefaultBaseURL)
{
    struct Case {
        ProviderType type;
        std::optional<QString> baseURL;
        QString expected;
    } cases[] = {
        {ProviderType::ollama, QStringLiteral("http://elsewhere"), QStringLiteral("http://127.0.0.1:11434/v1")},
        {ProviderType::lmStudio, std::nullopt, QStringLiteral("http://127.0.0.1:1234/v1")},
        {ProviderType::openRouter, QStringLiteral("ignored"), QStringLiteral("https://openrouter.ai/api/v1")},
        {ProviderType::deepSeek, std::nullopt, QStringLiteral("https://api.deepseek.com")},
        {ProviderType::perplexity, std::nullopt, QStringLiteral("https://api.perplexity.ai")},
        {ProviderType::custom, std::nullopt, QString()},
        {ProviderType::custom, QStringLiteral("   "), QStringLiteral("   ")},
        {ProviderType::custom, QStringLiteral("http://10.0.0.2:8000/v1/"), QStringLiteral("http://10.0.0.2:8000/v1/")},
    };
    for (const auto& c : cases) {
        ProviderConfig p(c.type, rawValue(c.type), QStringLiteral("model"), c.baseURL);
        EXPECT_EQ(p.defaultBaseURL(), c.expected) << rawValue(c.type).toStdString();
    }
    // Goes through all cases, so a newly added provider without a built-in address fails here. The
    // addresses carry no trailing slash, so a path can be joined with a single one.
    for (ProviderType t : allCases<ProviderType>()) {
        const QString url = ProviderConfig::builtInBaseURL(t);
        EXPECT_FALSE(url.endsWith(QLatin1Char('/'))) << url.toStdString();
        EXPECT_EQ(url.isEmpty(), t == ProviderType::custom);
    }
}

TEST(AppSettingsRecord, DefaultsAndCodedChoices)
{
    AppSettings s = AppSettings::makeDefault();
    EXPECT_FALSE(s.id.isNull());
    EXPECT_EQ(s.globalSystemPrompt,
              QStringLiteral("You are a helpful writing assistant. Be concise and direct in your responses."));
    // The prompt is optional and dereferenced in the next lines, so the test can't go on without
    // it.
    ASSERT_TRUE(s.defaultCommandBarPrompt);
    EXPECT_TRUE(s.defaultCommandBarPrompt->contains(QStringLiteral("Linux")));
    EXPECT_FALSE(s.defaultCommandBarPrompt->contains(QStringLiteral("macOS")));
    EXPECT_EQ(s.mainHotkeyIdentifier, QStringLiteral("showCommandBar"));
    EXPECT_FALSE(s.sttModelDownloaded);
    EXPECT_EQ(s.selectedSTTModelRawValue, QStringLiteral("parakeet_tdt_v3"));
    EXPECT_EQ(s.selectedWhisperVariantRawValue, QStringLiteral("tiny"));
    EXPECT_TRUE(s.selectedSTTMicrophoneID.isEmpty());
    EXPECT_TRUE(s.browserJSEnabled);

    s.setSelectedWhisperVariant(WhisperModelVariant::largev3turbo);
    EXPECT_EQ(s.selectedWhisperVariantRawValue, QStringLiteral("largev3turbo"));
    // The field is plain text and can hold something that no case matches. Reading it then gives
    // the tiny variant instead of failing.
    s.selectedWhisperVariantRawValue = QStringLiteral("huge");
    EXPECT_EQ(s.selectedWhisperVariant(), WhisperModelVariant::tiny);
    // The label-like spelling is not a raw value, so the default model is returned; the valid text
    // below shows that the getter does more than return that default.
    s.selectedSTTModelRawValue = QStringLiteral("Whisper");
    EXPECT_EQ(s.selectedSTTModel(), SpeechToTextModel::parakeetTdtV3);
    s.selectedSTTModelRawValue = QStringLiteral("qwen3_asr");
    EXPECT_EQ(s.selectedSTTModel(), SpeechToTextModel::qwen3ASR);
    EXPECT_EQ(speechToTextModelLabel(SpeechToTextModel::parakeetTdtV3), QStringLiteral("Parakeet TDT v3"));
}

TEST(TranscriptAndServerRecords, NewRecordsKeepWhatTheyAreGiven)
{
    // Outer blanks, a zero duration and an arbitrary source are all kept: the record doesn't trim,
    // replace or check them.
    const Transcript t(QStringLiteral("  spoken \n"), 0.0, QStringLiteral("elsewhere"));
    EXPECT_EQ(t.text, QStringLiteral("  spoken \n"));
    EXPECT_EQ(t.duration, 0.0);
    EXPECT_EQ(t.source, QStringLiteral("elsewhere"));

    const MCPServerConfig local(QStringLiteral("files"), MCPServerType::local, QStringLiteral("/usr/bin/srv"),
                                QStringLiteral("--root /tmp"));
    EXPECT_TRUE(local.isEnabled);
    EXPECT_FALSE(local.oauthEnabled);
    // None of the optional fields may be filled in, not even with empty text, which would count as
    // present.
    EXPECT_FALSE(local.url || local.transportType || local.environmentVars || local.headers || local.oauthClientId
                 || local.oauthScopes || local.oauthAuthServerUrl || local.toolStatesData);
    // Tool states that were never stored read as an empty map, the same as undecodable ones.
    EXPECT_TRUE(local.toolStates().isEmpty());
}

TEST(ErrorTypes, DescriptionsAndSummaries)
{
    // An empty detail still leaves the prefix with its colon and trailing space.
    EXPECT_EQ(AIProviderError::streamingError(QString()).description(), QStringLiteral("Streaming error: "));
    EXPECT_EQ(AIProviderError::streamingError(QStringLiteral("boom")).description(), QStringLiteral("Streaming error: boom"));
    EXPECT_EQ(AIProviderError::invalidAPIKey().description(), QStringLiteral("Invalid or missing API key"));
    EXPECT_EQ(AIProviderError::invalidURL().description(), QStringLiteral("Invalid API URL"));
    EXPECT_EQ(AIProviderError::noActiveProvider().description(),
              QStringLiteral("No active AI provider configured. Go to Settings > Models to add one."));
    // The summary for the log holds the type and a number only. The detail is part of
    // description(), so logging that instead would write "secret detail" out.
    EXPECT_EQ(LogRedaction::errorSummary(AIProviderError::streamingError(QStringLiteral("secret detail"))),
              QStringLiteral("Kelm.AIProviderError(0)"));
    EXPECT_EQ(LogRedaction::errorSummary(AIProviderError::noActiveProvider()), QStringLiteral("Kelm.AIProviderError(3)"));

    using K = TextCaptureError::Kind;
    // Each kind is paired with its full text. The summary below gives 3 for the kind in the last
    // row, so renumbering the kinds would change what the log shows.
    const std::pair<K, const char*> texts[] = {
        {K::accessibilityNotGranted, "Accessibility permission not granted"},
        {K::noSelectedText, "No text is currently selected"},
        {K::captureTimeout, "Text capture timed out"},
        {K::clipboardError, "Could not access clipboard"},
    };
    for (const auto& [kind, text] : texts)
        EXPECT_EQ(TextCaptureError(kind).description(), QString::fromUtf8(text));
    // Separately built errors of the same kind are equal.
    EXPECT_EQ(TextCaptureError(K::noSelectedText), TextCaptureError(K::noSelectedText));
    EXPECT_NE(TextCaptureError(K::noSelectedText), TextCaptureError(K::captureTimeout));
    EXPECT_EQ(LogRedaction::errorSummary(TextCaptureError(K::clipboardError)), QStringLiteral("Kelm.TextCaptureError(3)"));
}
