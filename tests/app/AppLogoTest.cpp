// The tray's logo is drawn in code; it must stay the picture of
// Resources/AppLogo.svg, which the views show.
#include "App/AppLogo.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdlib>

namespace {

QImage fromSvg(int side)
{
    QSvgRenderer svg(QStringLiteral(KELM_LOGO_SVG));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter, QRectF(0, 0, side, side));
    return image;
}

struct Difference {
    double mean = 0;     // per channel, 0..255
    double farShare = 0; // pixels with a channel off by more than 48
};

Difference compare(const QImage& a, const QImage& b)
{
    Difference d;
    qint64 sum = 0;
    int far = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const int channels[] = {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))};
            int worst = 0;
            for (int c : channels) {
                sum += c;
                worst = std::max(worst, c);
            }
            if (worst > 48)
                ++far;
        }
    }
    const double pixels = double(a.width()) * a.height();
    d.mean = double(sum) / (pixels * 4);
    d.farShare = far / pixels;
    return d;
}

} // namespace

TEST(AppLogo, TheIconIsTheSvgPictureAtEverySize)
{
    ASSERT_TRUE(QSvgRenderer(QStringLiteral(KELM_LOGO_SVG)).isValid());
    const QIcon icon = AppLogo::icon();
    for (int side : {16, 22, 48, 128, 256}) {
        SCOPED_TRACE(side);
        const QImage drawn =
            icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(drawn.size(), QSize(side, side));
        const Difference d = compare(drawn, fromSvg(side));
        EXPECT_LT(d.mean, 3.0);
        EXPECT_LT(d.farShare, 0.02);
    }
}

TEST(AppLogo, APictureThatDiffersIsCaught)
{
    // The comparison above is not blind: the logo drawn a quarter off its place
    // is far from the SVG.
    QImage shifted(64, 64, QImage::Format_ARGB32_Premultiplied);
    shifted.fill(Qt::transparent);
    QPainter painter(&shifted);
    AppLogo::paint(painter, QRectF(16, 0, 64, 64));
    painter.end();
    const Difference d = compare(shifted, fromSvg(64));
    EXPECT_GT(d.farShare, 0.1);
}
