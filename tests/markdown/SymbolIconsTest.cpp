// The shipped symbol icons and their tinted rendering.
#include "Features/CommandBar/CommandBarRules.h"
#include "Features/Markdown/SymbolIcons.h"
#include "Features/Markdown/VariableSegments.h"

#include <QFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

// The names are gathered from the tables themselves, so an entry added there without a shipped
// icon fails here, with its name in the trace.
TEST(SymbolIcons, EverySymbolTheViewsNameIsShippedAndDraws)
{
    QStringList needed{QStringLiteral("questionmark.circle"), QStringLiteral("doc.on.doc")};
    for (const VariableChip& chip : VariableSegments::chipTable())
        needed.append(chip.symbol);
    // The command bar's action list and its error row.
    for (const auto& entry : CommandBarRules::shortcutEntries(true, true))
        needed.append(entry.icon);
    needed.append(QStringLiteral("exclamationmark.triangle.fill"));
    for (const QString& name : needed) {
        SCOPED_TRACE(name.toStdString());
        const QUrl url = iconUrlForSymbol(name);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), QStringLiteral("qrc"));
        // QFile reads resources under ":" where a URL says "qrc:", so
        // "qrc:/Resources/icons/eye.svg" is looked up as ":/Resources/icons/eye.svg".
        EXPECT_TRUE(QFile::exists(QLatin1Char(':') + url.path()));
        const QImage image = SymbolIcons::renderTinted(name, QColor(10, 200, 30), QSize(32, 32));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(32, 32));
        // Something is drawn, and everything drawn is in the tint colour.
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = QColor::fromRgba(image.pixel(x, y));
                // Only opaque pixels are compared. Along soft edges the colour of a partly
                // transparent pixel can be off by rounding.
                if (c.alpha() < 255)
                    continue;
                ++drawn;
                EXPECT_EQ(c.rgb(), QColor(10, 200, 30).rgb());
            }
        }
        // Guards against an empty picture, for which the loop above would pass without having
        // compared anything.
        EXPECT_GT(drawn, 10);
    }
}

TEST(SymbolIcons, UnknownOrPathLikeNamesGiveNothing)
{
    // "eye" is a shipped symbol, so the last three names are refused for their form and not
    // because the icon is missing. The URL, the tinted URL and the rendering each have to refuse
    // on their own.
    for (const char* name : {"", "nope", "../../etc/passwd", "eye/../eye", "eye.svg", ":/Resources/icons/eye.svg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(iconUrlForSymbol(QString::fromUtf8(name)).isValid());
        EXPECT_FALSE(SymbolIcons::tintedUrl(QString::fromUtf8(name), Qt::red, 12).isValid());
        EXPECT_TRUE(SymbolIcons::renderTinted(QString::fromUtf8(name), Qt::red, QSize(8, 8)).isNull());
    }
}

TEST(SymbolIcons, ProviderDrawsWhatTheTintedUrlAsksFor)
{
    const QUrl url = SymbolIcons::tintedUrl(QStringLiteral("mic"), QColor(0, 0, 255), 12);
    ASSERT_EQ(url.scheme(), QStringLiteral("image"));
    // The host has to equal the provider's id, because the QML engine picks the image provider by
    // that part of the URL.
    ASSERT_EQ(url.host(), QString::fromLatin1(SymbolIcons::kProviderId));
    // The engine hands the provider the part after "image://<id>/".
    const QString id = url.toString(QUrl::FullyEncoded).mid(QStringLiteral("image://kelmsymbol/").size());
    SymbolIcons::Provider provider;
    QSize size;
    // An empty requested size leaves the size to the id, which says 12. The provider has to draw
    // at 24 and report that through the size pointer.
    const QImage image = provider.requestImage(id, &size, QSize());
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(size, QSize(24, 24));   // twice the shown size
    bool sawBlue = false;
    // One opaque pixel of pure blue is enough, as edge pixels are blended. Both loops stop once it
    // is found.
    for (int y = 0; y < image.height() && !sawBlue; ++y)
        for (int x = 0; x < image.width() && !sawBlue; ++x)
            sawBlue = QColor::fromRgba(image.pixel(x, y)) == QColor(0, 0, 255);
    EXPECT_TRUE(sawBlue);
}

}
