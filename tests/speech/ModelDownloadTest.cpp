// Model downloads from a loopback server: progress, interrupted and broken
// downloads, wrong archives, and that a model folder is only ever the old
// one or a new one whole.
#include "FakeSpeech.h"
#include "ModelArchives.h"
#include "ModelServer.h"

#include "Features/SpeechToText/SpeechModelInstaller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

namespace {

// Each test gets its own server, network manager and temporary folder. The server lives in the
// test's thread, so a download moves only while the event loop runs; install() runs it.
class ModelDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // Has to end in the same file name that serve() registers, because the server looks an archive
    // up by the last part of the path.
    QUrl url(const SpeechModelSpec& spec) const
    {
        return QUrl(server.baseUrl().toString() + QLatin1Char('/') + spec.archiveName + QStringLiteral(".tar.bz2"));
    }

    // Runs one install to its end; the error, or nothing.
    std::optional<QString> install(const SpeechModelSpec& spec, QList<double>* progress = nullptr)
    {
        auto result = run(SpeechModelInstaller::install(&network, url(spec), spec, modelFolder, [progress](double f) {
            if (progress)
                progress->append(f);
        }));
        // Runs the event loop for up to 20 seconds. A time-out is reported by the expectation
        // below, as the returned value alone would not tell it from a finished install.
        QElapsedTimer waited;
        waited.start();
        while (!result->done && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(result->done) << "the install never ended";
        return result->value;
    }

    // With the default of -1 the body is sent whole; from 0 up, the connection closes after that
    // many bytes. Serving a name again replaces what was there.
    void serve(const SpeechModelSpec& spec, const QByteArray& body, qsizetype breakAfter = -1)
    {
        server.serve(spec.archiveName + QStringLiteral(".tar.bz2"), {body, 200, breakAfter});
    }

    // What lies beside the model folder: no leftovers of a download.
    QStringList siblings() const
    {
        // Hidden entries are listed too, so a staging folder with a leading dot would show. The
        // list is also empty when the Models folder was never made.
        return QDir(data.path() + QStringLiteral("/Models")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // A file that can't be opened reads as empty, so compare the result with contents that are
    // not.
    QByteArray fileText(const QString& relative) const
    {
        QFile f(modelFolder + QLatin1Char('/') + relative);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    ModelServer server;
    QNetworkAccessManager network;
    QTemporaryDir data;
    // Built from `data`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    const QString modelFolder = data.path() + QStringLiteral("/Models/parakeet_tdt_v3");
    // A copy of the catalogue entry that a test may change, as the checksum test does.
    SpeechModelSpec spec = SpeechModelCatalogue::builtIn().specs.at(QStringLiteral("parakeet_tdt_v3"));
};

} // namespace

TEST_F(ModelDownloadTest, AnArchiveIsDownloadedWithProgressAndOnlyTheModelsFilesAreKept)
{
    const ModelArchives::Entries entries = ModelArchives::modelEntries(spec);
    serve(spec, ModelArchives::tarBz2(entries));
    QList<double> progress;
    EXPECT_EQ(install(spec, &progress), std::nullopt);

    // The server sends eight pieces; a loaded machine may read several at
    // once, so only "something before the end, then the end" is certain.
    ASSERT_GE(progress.size(), 2) << "reports along the way " << progress.size() << " last " << (progress.isEmpty() ? -1 : progress.last());
    // The first report must come before the end, which proves that progress isn't just one final
    // call.
    EXPECT_LT(progress.first(), 1.0);
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);

    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    EXPECT_TRUE(files.modelExists({SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny}));
    for (const auto& [path, bytes] : entries) {
        // Drops the archive's own folder: "name/test_wavs/0.wav" becomes "test_wavs/0.wav", the
        // form that spec.files uses.
        const QString relative = path.section(QLatin1Char('/'), 1);
        if (spec.files.contains(relative))
            EXPECT_EQ(fileText(relative), bytes) << relative.toStdString();
        else
            EXPECT_FALSE(QFileInfo::exists(modelFolder + QLatin1Char('/') + relative)) << relative.toStdString();
    }
    EXPECT_EQ(siblings(), QStringList{QStringLiteral("parakeet_tdt_v3")}) << "no staging folder left";
}

TEST_F(ModelDownloadTest, BrokenDownloadsLeaveTheInstalledModelAsItWasAndNothingElse)
{
    // A good model is installed first; every failure below must leave it.
    serve(spec, ModelArchives::tarBz2(ModelArchives::modelEntries(spec)));
    ASSERT_EQ(install(spec), std::nullopt);
    const QByteArray goodEncoder = fileText(QStringLiteral("encoder.int8.onnx"));

    ModelArchives::Entries changed = ModelArchives::modelEntries(spec);
    // Only the first entry, the encoder, differs from the installed model. If a failed download
    // let any of it through, the comparison with goodEncoder would show it.
    changed[0].second = "a newer encoder" + QByteArray(4000, 'n');
    const QByteArray newer = ModelArchives::tarBz2(changed);

    ModelArchives::Entries lacking = ModelArchives::modelEntries(spec);
    // The third entry is the joiner, the file that the expected message names.
    lacking.removeAt(2);
    ModelArchives::Entries otherFolder = ModelArchives::modelEntries(ModelArchives::tinySpec(QStringLiteral("sherpa-onnx-other")));
    // A repeating pattern that starts 0, 31, 62, so it lacks the "BZh" that opens every bzip2
    // file.
    QByteArray garbage(20000, '\0');
    for (qsizetype i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 31) % 251);

    // An empty `error` stands for a failure whose wording may vary; the loop then accepts either
    // of two messages.
    struct Case {
        const char* what;
        QByteArray body;
        qsizetype breakAfter;
        QString error;
    };
    // The first two cases differ in what the server announces. A dropped connection falls short of
    // its Content-Length, so the transfer itself fails; the truncated archive has a matching
    // length, arrives in full and fails only when it is unpacked.
    const Case cases[] = {
        {"the connection drops half-way", newer, newer.size() / 2, QString()},
        {"a truncated archive served whole", newer.left(newer.size() * 3 / 4), -1,
         QStringLiteral("The downloaded speech model archive is damaged.")},
        {"not an archive at all", garbage, -1, QStringLiteral("The downloaded speech model archive is damaged.")},
        {"an archive of another model", ModelArchives::tarBz2(otherFolder), -1,
         QStringLiteral("The downloaded archive is not the speech model sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.")},
        {"an archive without one of the files", ModelArchives::tarBz2(lacking), -1,
         QStringLiteral("The downloaded speech model archive lacks joiner.int8.onnx.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(spec, c.body, c.breakAfter);
        const std::optional<QString> error = install(spec);
        ASSERT_TRUE(error);
        if (!c.error.isEmpty())
            EXPECT_EQ(*error, c.error);
        else
            EXPECT_TRUE(error->startsWith(QStringLiteral("Could not download the speech model"))
                        || *error == QStringLiteral("The speech model download was incomplete."))
                << error->toStdString();
        // After each case the old encoder, a model that still counts as installed and a Models
        // folder with nothing else in it are all required, so one case can't hide behind the next.
        EXPECT_EQ(fileText(QStringLiteral("encoder.int8.onnx")), goodEncoder);
        EXPECT_TRUE(SpeechModelFiles(data.path(), SpeechModelCatalogue::builtIn())
                        .modelExists({SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny}));
        EXPECT_EQ(siblings(), QStringList{QStringLiteral("parakeet_tdt_v3")});
    }

    // Served whole again, the newer model replaces the old one.
    serve(spec, newer);
    EXPECT_EQ(install(spec), std::nullopt);
    EXPECT_EQ(fileText(QStringLiteral("encoder.int8.onnx")), changed[0].second);
}

TEST_F(ModelDownloadTest, AnInterruptedFirstDownloadLeavesNoModelAndTheNextOneWorks)
{
    const QByteArray archive = ModelArchives::tarBz2(ModelArchives::modelEntries(spec));
    // The server announces the full length but closes after a third of it.
    serve(spec, archive, archive.size() / 3);
    ASSERT_TRUE(install(spec));
    SpeechModelFiles files(data.path(), SpeechModelCatalogue::builtIn());
    EXPECT_FALSE(files.modelExists({SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny}));
    EXPECT_TRUE(siblings().isEmpty()) << siblings().join(QLatin1Char(' ')).toStdString();

    serve(spec, archive);
    EXPECT_EQ(install(spec), std::nullopt);
    // The same `files` object said no before, so modelExists() has to look at the disk again
    // rather than remember its answer.
    EXPECT_TRUE(files.modelExists({SpeechToTextModel::parakeetTdtV3, WhisperModelVariant::tiny}));
}

TEST_F(ModelDownloadTest, TheChecksumTheBuildKnowsDecides)
{
    const QByteArray archive = ModelArchives::tarBz2(ModelArchives::modelEntries(spec));
    serve(spec, archive);
    // The archive itself is well formed and complete, so the checksum is the only thing that can
    // refuse it.
    spec.archiveSha256 = QCryptographicHash::hash("something else", QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(install(spec), QStringLiteral("The downloaded speech model archive is not the expected one."));
    EXPECT_FALSE(QFileInfo::exists(modelFolder));

    // The server still holds the same archive; only the expected hash changes, now taken over the
    // very bytes served.
    spec.archiveSha256 = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(install(spec), std::nullopt);
}

TEST_F(ModelDownloadTest, NamesInTheArchiveNeverChooseWhereAFileLands)
{
    ModelArchives::Entries entries = ModelArchives::modelEntries(spec);
    // Joined to the model folder without the archive's own folder, this name would climb two
    // levels, from Models/parakeet_tdt_v3 to the top of the temporary folder. The next one enters
    // tokenizer first and needs three steps up to reach the same place.
    entries.append({spec.archiveName + QStringLiteral("/../../escaped.txt"), "outside"});
    entries.append({spec.archiveName + QStringLiteral("/tokenizer/../../../escaped2.txt"), "outside"});
    serve(spec, ModelArchives::tarBz2(entries));
    // Such names don't fail the install: they aren't among the spec's files and are passed over.
    EXPECT_EQ(install(spec), std::nullopt);
    QDirIterator all(data.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (all.hasNext())
        EXPECT_FALSE(all.next().contains(QStringLiteral("escaped"))) << all.filePath().toStdString();
    // The search above covers the temporary folder only, so the place one level higher is checked
    // by itself.
    EXPECT_FALSE(QFileInfo::exists(QDir::cleanPath(data.path() + QStringLiteral("/../escaped.txt"))));
}

TEST_F(ModelDownloadTest, AMissingArchiveOrADeadServerIsADownloadError)
{
    // Nothing served under that name: 404.
    const std::optional<QString> missing = install(spec);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, QStringLiteral("Could not download the speech model: the server answered 404"));

    SpeechModelSpec nowhere = spec;
    QNetworkAccessManager local;
    // Goes round install(), which takes its address from the test server. Port 1 on loopback is
    // expected to have no listener, so the connection is refused, and the empty callback shows
    // that progress is optional.
    auto result = run(SpeechModelInstaller::install(&local, QUrl(QStringLiteral("http://127.0.0.1:1/x.tar.bz2")),
                                                    nowhere, modelFolder, {}));
    QElapsedTimer waited;
    waited.start();
    while (!result->done && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(result->done);
    ASSERT_TRUE(result->value);
    EXPECT_TRUE(result->value->startsWith(QStringLiteral("Could not download the speech model: ")));
    EXPECT_TRUE(siblings().isEmpty());
}
