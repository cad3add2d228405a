/*
 * Turns a symbol name into an SVG resource path, a URL or a picture in one colour. Lookups by name
 * go through resourcePath, so a malformed name and an absent icon give the same empty result.
 * tintedUrl packs name, colour and size into an image URL; when the engine loads it, requestImage
 * unpacks the same query and calls renderTinted. Such a URL loads only in an engine that
 * installProvider has been run on.
 */
#include "Features/Markdown/SymbolIcons.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QImageReader>
#include <QPainter>
#include <QQmlEngine>
#include <QUrlQuery>

namespace {

const QString kIconFolder = QStringLiteral(":/Resources/icons/");

// A symbol name is lower-case words joined by dots ("doc.on.doc"); only such
// a name becomes a file name, so it can never leave the icon folder.
bool isSymbolName(const QString& name)
{
    // A dot needs a letter or digit on both sides: "doc.on.doc" matches, while "doc..on", ".doc"
    // and "Doc" do not.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)*$"));
    return pattern.match(name).hasMatch();
}

}

QString SymbolIcons::resourcePath(const QString& name)
{
    if (!isSymbolName(name))
        return {};
    // An icon directly in the folder wins over one of the same name under symbols/.
    const QString path = kIconFolder + name + QStringLiteral(".svg");
    if (QFile::exists(path))
        return path;
    // The icon picker's catalogue.
    const QString symbol = kIconFolder + QStringLiteral("symbols/") + name + QStringLiteral(".svg");
    return QFile::exists(symbol) ? symbol : QString();
}

QUrl iconUrlForSymbol(const QString& name)
{
    const QString path = SymbolIcons::resourcePath(name);
    if (path.isEmpty())
        return {};
    // The path already begins with ":/", so putting "qrc" in front gives a complete "qrc:/..."
    // URL.
    return QUrl(QStringLiteral("qrc") + path);
}

namespace SymbolIcons {

QStringList knownSymbols()
{
    QStringList names;
    // Lists this folder alone, sorted by name; entryList does not descend into symbols/.
    const QStringList files = QDir(kIconFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const QString name = file.chopped(4);
        if (isSymbolName(name))
            names.append(name);
    }
    return names;
}

QUrl tintedUrl(const QString& name, const QColor& color, int pixelSize)
{
    if (resourcePath(name).isEmpty() || !color.isValid())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QLatin1String(kProviderId));
    url.setPath(QLatin1Char('/') + name);
    QUrlQuery query;
    // HexArgb puts the alpha first, so opaque red is written as #ffff0000 and a translucent colour
    // keeps its alpha.
    query.addQueryItem(QStringLiteral("color"), color.name(QColor::HexArgb));
    query.addQueryItem(QStringLiteral("size"), QString::number(qBound(1, pixelSize, 512)));
    url.setQuery(query);
    return url;
}

QImage renderTinted(const QString& name, const QColor& color, QSize size)
{
    const QString path = resourcePath(name);
    if (path.isEmpty() || size.isEmpty())
        return {};
    QImageReader reader(path);
    // Set before reading, so the SVG is drawn at the target size and not scaled afterwards as a
    // bitmap.
    reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // SourceIn takes the fill's colour and multiplies it by the alpha already in the image: empty
    // pixels stay empty, and a half-covered edge pixel stays half covered. This needs the alpha
    // channel the conversion above guarantees.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    return image;
}

void installProvider(QQmlEngine* engine)
{
    // The engine takes ownership of the provider, so nothing here deletes it.
    if (engine && !engine->imageProvider(QLatin1String(kProviderId)))
        engine->addImageProvider(QLatin1String(kProviderId), new Provider);
}

Provider::Provider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage Provider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    // id: "<name>?color=%23aarrggbb&size=14"
    const qsizetype q = id.indexOf(QLatin1Char('?'));
    const QString name = q < 0 ? id : id.left(q);
    const QUrlQuery query(q < 0 ? QString() : id.mid(q + 1));
    QColor color(QUrl::fromPercentEncoding(query.queryItemValue(QStringLiteral("color")).toUtf8()));
    if (!color.isValid())
        color = Qt::black;
    // A missing or unreadable size parses as 0, is raised to 1 and then becomes 16. A size of 14
    // gives a 28 by 28 image, unless the caller requests a size of its own.
    int px = qBound(1, query.queryItemValue(QStringLiteral("size")).toInt(), 512);
    if (px <= 1)
        px = 16;
    // Drawn at twice the size it is shown at, so it stays crisp when scaled.
    QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(px * 2, px * 2);
    QImage image = renderTinted(name, color, target);
    if (size)
        *size = image.size();
    return image;
}

}
