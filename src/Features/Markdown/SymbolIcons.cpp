#include "Features/Markdown/SymbolIcons.h"

#include <QHash>
#include <QImageReader>
#include <QPainter>
#include <QQmlEngine>
#include <QUrlQuery>

namespace {

const QHash<QString, QString>& files()
{
    // Only these names reach the file system: a symbol name never becomes a
    // path by itself.
    static const QHash<QString, QString> map = {
        {QStringLiteral("text.cursor"), QStringLiteral("text.cursor.svg")},
        {QStringLiteral("doc.on.clipboard"), QStringLiteral("doc.on.clipboard.svg")},
        {QStringLiteral("camera.viewfinder"), QStringLiteral("camera.viewfinder.svg")},
        {QStringLiteral("eye"), QStringLiteral("eye.svg")},
        {QStringLiteral("macwindow"), QStringLiteral("macwindow.svg")},
        {QStringLiteral("calendar"), QStringLiteral("calendar.svg")},
        {QStringLiteral("mic"), QStringLiteral("mic.svg")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("questionmark.circle.svg")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("doc.on.doc.svg")},
    };
    return map;
}

}

QUrl iconUrlForSymbol(const QString& name)
{
    const auto it = files().constFind(name);
    if (it == files().constEnd())
        return {};
    return QUrl(QStringLiteral("qrc:/Resources/icons/") + it.value());
}

namespace SymbolIcons {

QStringList knownSymbols()
{
    QStringList names = files().keys();
    names.sort();
    return names;
}

QString resourcePath(const QString& name)
{
    const auto it = files().constFind(name);
    return it == files().constEnd() ? QString() : QStringLiteral(":/Resources/icons/") + it.value();
}

QUrl tintedUrl(const QString& name, const QColor& color, int pixelSize)
{
    if (!files().contains(name) || !color.isValid())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("image"));
    url.setHost(QLatin1String(kProviderId));
    url.setPath(QLatin1Char('/') + name);
    QUrlQuery query;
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
    reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    return image;
}

void installProvider(QQmlEngine* engine)
{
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
