// Small pieces of speech-to-text: transcript clean-up, the microphone list's
// order, the helper's wire format, the Whisper variants and the model
// folders' presence test.
#include "Features/SpeechToText/MicrophoneCapture.h"
#include "Features/SpeechToText/SpeechModelFiles.h"
#include "Features/SpeechToText/SpeechToTextManager.h"
#include "SpeechHelper/SpeechWire.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// A marker is dropped only when it is the whole transcript. std::nullopt tells the caller that
// nothing was said, which differs from an empty string.
TEST(TranscriptNormalisation, CollapsesWhiteSpaceAndDropsBlankMarkers)
{
    // The marker is recognised whatever its case, inner spaces or brackets, so "[ BLANK _AUDIO ]"
    // and "blank_audio" both count. With other text beside it, as in "[BLANK_AUDIO] hello", the
    // transcript stays whole.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral("  open \n the\t\tpod   bay doors \n"), QStringLiteral("open the pod bay doors")},
        {QStringLiteral("one"), QStringLiteral("one")},
        {QString(), std::nullopt},
        {QStringLiteral(" \n\t "), std::nullopt},
        {QStringLiteral("[BLANK_AUDIO]"), std::nullopt},
        {QStringLiteral(" [blank_audio] "), std::nullopt},
        {QStringLiteral("[ BLANK _AUDIO ]"), std::nullopt},
        {QStringLiteral("blank_audio"), std::nullopt},
        {QStringLiteral("[BLANK_AUDIO] hello"), QStringLiteral("[BLANK_AUDIO] hello")},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(SpeechToTextManager::normalizeTranscript(input), expected) << input.toStdString();
}

TEST(MicrophoneList, SortsByNameIgnoringCaseAndKeepsTheOrderOfEqualNames)
{
    // The names mix upper and lower case so that a plain comparison would show: it would give
    // A-mic, Headset, b-mic, headset, which is 2, 3, 1, 4 instead of 2, 1, 3, 4. "Headset" and
    // "headset" are equal once case is ignored, so 3 must stay ahead of 4, which takes a stable
    // sort.
    const QList<AudioInputDevice> discovered{{QStringLiteral("1"), QStringLiteral("b-mic")},
                                             {QStringLiteral("2"), QStringLiteral("A-mic")},
                                             {QStringLiteral("3"), QStringLiteral("Headset")},
                                             {QStringLiteral("4"), QStringLiteral("headset")}};
    const QList<AudioInputDevice> sorted = sortedAudioInputDevices(discovered);
    QStringList ids;
    for (const AudioInputDevice& d : sorted)
        ids << d.uid;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("4")}));
}

TEST(SpeechWireFormat, MessagesRoundTripAndBrokenOnesAreRefused)
{
    // The path holds a space and the last value is empty: both have to survive the trip, and an
    // empty value must not be confused with a missing one.
    const SpeechWire::Fields fields{{"engine", "whisper"}, {"encoder", "/models/a b/encoder.onnx"}, {"empty", ""}};
    const std::string message = SpeechWire::encodeMessage(SpeechWire::MessageType::load, fields);
    const auto header = SpeechWire::decodeHeader(message);
    // An ASSERT, because the lines below dereference the header.
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, SpeechWire::MessageType::load);
    // The length counts the payload alone, so a reader takes headerSize bytes first and then
    // exactly this many more.
    ASSERT_EQ(header->length, message.size() - SpeechWire::headerSize);
    EXPECT_EQ(SpeechWire::decodeFields(std::string_view(message).substr(SpeechWire::headerSize)), fields);

    std::string badMagic = message;
    // XOR with a value other than zero changes the byte whatever it was, so the test needs no
    // knowledge of the real magic.
    badMagic[0] ^= 0x55;
    EXPECT_FALSE(SpeechWire::decodeHeader(badMagic));
    // One more than maxPayload is the smallest length that has to be refused. The check belongs in
    // decodeHeader, since a reader acts on the length before any payload has arrived.
    EXPECT_FALSE(SpeechWire::decodeHeader(SpeechWire::encodeHeader(SpeechWire::MessageType::transcribe,
                                                                   SpeechWire::maxPayload + 1)))
        << "a length past the cap is never trusted";
    EXPECT_FALSE(SpeechWire::decodeHeader(message.substr(0, 10)));
    // The length is passed because the literal holds a NUL and would otherwise end at "key": 3 + 1
    // + 5 = 9 bytes. Key and value each end with a NUL, and here the value's is left out.
    EXPECT_FALSE(SpeechWire::decodeFields(std::string("key\0value", 9))) << "no final NUL";
    EXPECT_FALSE(SpeechWire::decodeFields(std::string("key\0", 4))) << "a key without a value";
    // An empty payload is a valid message without fields, not a broken one.
    EXPECT_EQ(SpeechWire::decodeFields({}), SpeechWire::Fields{});
}

TEST(WhisperVariants, RawValuesNamesAndUnknownTexts)
{
    // Three spellings exist for one variant: the raw value, the name shown and the name used for
    // downloads. fromRawValue accepts the raw one alone, in its exact case, so neither the
    // download name nor "Tiny" is found.
    EXPECT_EQ(fromRawValue<WhisperModelVariant>(u"largev3turbo"), WhisperModelVariant::largev3turbo);
    EXPECT_FALSE(fromRawValue<WhisperModelVariant>(u"large-v3-turbo"));
    EXPECT_FALSE(fromRawValue<WhisperModelVariant>(u"Tiny"));
    EXPECT_EQ(displayName(WhisperModelVariant::largev3turbo), QStringLiteral("Large v3 Turbo"));
    EXPECT_EQ(downloadName(WhisperModelVariant::largev3turbo), QStringLiteral("large-v3-turbo"));
}

// Gives each test a data folder of its own that starts empty, and an install() that fakes a
// finished download without the network.
class ModelFolders : public ::testing::Test {
protected:
    QTemporaryDir data;
    // Built from data.path(), so it must stay declared after data: members are initialised in the
    // order of their declaration.
    SpeechModelFiles files{data.path(), SpeechModelCatalogue::builtIn()};
    // A selection needs a variant for every model; the parakeet folder's name carries none.
    const SpeechModelSelection parakeet{SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny};

    void install(const SpeechModelSelection& selection)
    {
        const QString folder = files.modelDirectory(selection);
        for (const QString& file : files.catalogue().spec(selection)->files) {
            // A listed name may contain a subfolder, and QFile::open() creates no directories.
            QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + file).path());
            QFile f(folder + QLatin1Char('/') + file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(128, 'm'));
        }
        // Comes after the loop: each file has been closed by then, so its 128 bytes are on disk
        // when the manifest is made.
        ASSERT_TRUE(SpeechModelFiles::writeManifest(folder, files.catalogue().spec(selection)->files));
    }
};

TEST_F(ModelFolders, ThePlacesOfEachModel)
{
    // Whisper has a folder for each variant below WhisperModels, while the other models have one
    // folder each below Models.
    EXPECT_EQ(files.modelDirectory({SpeechToTextModel::whisper, WhisperModelVariant::small}),
              data.path() + QStringLiteral("/WhisperModels/small"));
    EXPECT_TRUE(QFileInfo(data.path() + QStringLiteral("/WhisperModels/small")).isDir()) << "made on asking";
    EXPECT_EQ(files.modelDirectory(parakeet), data.path() + QStringLiteral("/Models/parakeet_tdt_v3"));
    EXPECT_EQ(files.modelDirectory({SpeechToTextModel::qwen3ASR, WhisperModelVariant::base}),
              data.path() + QStringLiteral("/Models/qwen3_asr"));
    EXPECT_EQ(files.catalogue().archiveUrl(*files.catalogue().spec(parakeet)).toString(),
              QStringLiteral("https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
                             "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2"));
}

TEST_F(ModelFolders, AModelIsPresentOnlyWhenEveryListedFileHasItsSize)
{
    EXPECT_FALSE(files.modelExists(parakeet));
    install(parakeet);
    EXPECT_TRUE(files.modelExists(parakeet));
    const QString folder = files.modelDirectory(parakeet);

    // A file cut short after the install.
    {
        // Goes from 128 to 10 bytes while the manifest stays as it was, so the file still exists
        // and only its size gives it away.
        QFile f(folder + QStringLiteral("/joiner.int8.onnx"));
        ASSERT_TRUE(f.resize(10));
    }
    EXPECT_FALSE(files.modelExists(parakeet));
    // Opening with WriteOnly truncates, so installing again restores every file to 128 bytes and
    // the next step starts from a complete model.
    install(parakeet);
    ASSERT_TRUE(files.modelExists(parakeet));

    // A file gone.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/tokens.txt")));
    EXPECT_FALSE(files.modelExists(parakeet));
    install(parakeet);

    // Every file but no manifest: a download that stopped before the end.
    ASSERT_TRUE(QFile::remove(folder + QLatin1Char('/') + QLatin1String(SpeechModelFiles::manifestName)));
    // All model files are whole again here, so only the missing manifest can make the model
    // absent.
    EXPECT_FALSE(files.modelExists(parakeet));

    // The Whisper variants are separate models.
    const SpeechModelSelection tiny{SpeechToTextModel::whisper, WhisperModelVariant::tiny};
    install(tiny);
    EXPECT_TRUE(files.modelExists(tiny));
    EXPECT_FALSE(files.modelExists({SpeechToTextModel::whisper, WhisperModelVariant::base}));
}

TEST_F(ModelFolders, TheLoadRequestNamesTheEngineAndTheFilesInTheModelFolder)
{
    const SpeechModelSelection qwen{SpeechToTextModel::qwen3ASR, WhisperModelVariant::tiny};
    // Nothing has been installed in this test: the request is put together from the catalogue and
    // the folder, without needing the files.
    const SpeechWire::Fields request = files.loadRequest(qwen);
    const std::string folder = files.modelDirectory(qwen).toStdString();
    EXPECT_EQ(SpeechWire::field(request, "engine"), "qwen3_asr");
    EXPECT_EQ(SpeechWire::field(request, "conv_frontend"), folder + "/conv_frontend.onnx");
    EXPECT_EQ(SpeechWire::field(request, "tokenizer"), folder + "/tokenizer");
    EXPECT_EQ(SpeechWire::field(request, "max_new_tokens"), "512");

    const SpeechWire::Fields whisper = files.loadRequest({SpeechToTextModel::whisper, WhisperModelVariant::largev3turbo});
    EXPECT_EQ(SpeechWire::field(whisper, "engine"), "whisper");
    // The variant is spelt in two ways within one path: the folder uses the raw value, the file
    // name starts with "turbo".
    EXPECT_NE(SpeechWire::field(whisper, "encoder").find("/WhisperModels/largev3turbo/turbo-encoder.int8.onnx"),
              std::string::npos);
}
