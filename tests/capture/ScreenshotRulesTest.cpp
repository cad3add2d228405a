// Screenshot sizes, display choice, OCR image sizes and JPEG encoding.
#include "Features/TextCapture/ScreenshotCapture.h"
#include "Features/TextCapture/ScreenshotRules.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

// Each side comes out a multiple of 32, and a small picture is not enlarged to fill the limits.
// For 800x600 the width stays, while 600 / 32 = 18.75 goes to 19 steps, 608. A side shorter than
// 32 is held at 32, so 100x10 gives 96x32.
TEST(ScreenshotRulesTest, ScaledSizes)
{
    struct Case {
        QSize in, out;
    } cases[] = {
        {{3024, 1964}, {1248, 800}}, {{2560, 1600}, {1280, 800}}, {{1920, 1080}, {1344, 768}},
        {{3840, 2160}, {1344, 768}}, {{1280, 800}, {1280, 800}},  {{800, 600}, {800, 608}},
        {{100, 10}, {96, 32}},       {{1, 1}, {32, 32}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenshotRules::scaledSize(c.in), c.out) << c.in.width() << "x" << c.in.height();
}

TEST(ScreenshotRulesTest, DisplayHoldingTheWindow)
{
    const std::vector<QRectF> two = {QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1920, 1080)};
    // The answer is an index into the displays. The straddling window has its centre at (2000,
    // -400), above both, so area decides: 120x100 on the first against 280x100 on the second.
    struct Case {
        const char* name;
        QRectF window;
        std::vector<QRectF> displays;
        std::optional<int> display;
    } cases[] = {
        {"centre on the second", QRectF(2000, 100, 400, 300), two, 1},
        {"centre on the first", QRectF(100, 100, 400, 300), two, 0},
        {"straddling, centre in neither, larger overlap on the second",
         QRectF(1800, -900, 400, 1000), two, 1},
        {"no overlap at all: the first", QRectF(5000, 5000, 10, 10), two, 0},
        {"no displays", QRectF(0, 0, 10, 10), {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenshotRules::displayContainingWindow(c.window, c.displays), c.display) << c.name;
}

TEST(ScreenshotRulesTest, OcrImageIsTheWindowAtFullPixelResolution)
{
    EXPECT_EQ(ScreenshotRules::ocrImageSize(QSizeF(640.7, 480.2), 2.0), QSize(1280, 960));
    EXPECT_EQ(ScreenshotRules::ocrImageSize(QSizeF(900, 860), 1.0), QSize(900, 860));
    // The fraction goes before the scaling and again after it: 101.9 becomes 101, then 101 * 1.5 =
    // 151.5 becomes 151. Scaling first would give 152.
    EXPECT_EQ(ScreenshotRules::ocrImageSize(QSizeF(101.9, 50.5), 1.5), QSize(151, 75));
}

TEST(ScreenshotRulesTest, EncodesScaledJpeg)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QSize size;
    const QByteArray jpeg = ScreenshotCapture::encode(image, &size);
    ASSERT_FALSE(jpeg.isEmpty());
    // These two bytes are the marker that opens a JPEG stream.
    EXPECT_TRUE(jpeg.startsWith("\xFF\xD8"));
    EXPECT_EQ(size, QSize(1344, 768));
    // The size reported through the pointer must be that of the encoded picture, so the bytes are
    // decoded and measured too.
    const QImage decoded = QImage::fromData(jpeg, "JPG");
    EXPECT_EQ(decoded.size(), QSize(1344, 768));
}

} // namespace
