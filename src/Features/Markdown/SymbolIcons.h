#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

// Symbol names as the views use them ("doc.on.doc", "text.cursor", ...) mapped
// to the SVG icons shipped under src/Resources/icons/ as "<name>.svg".

// qrc URL of a symbol's SVG; an invalid QUrl for a symbol we do not ship (or
// for anything that is not a plain symbol name).
QUrl iconUrlForSymbol(const QString& name);

namespace SymbolIcons {

inline constexpr const char* kProviderId = "kelmsymbol";

QStringList knownSymbols();                  // every icon shipped
QString resourcePath(const QString& name);   // ":/Resources/icons/<name>.svg" or empty

// "image://kelmsymbol/<name>?color=%23rrggbb&size=<px>": the symbol drawn in
// one colour, for places that cannot tint an image (rich text). Invalid for
// an unknown symbol. Needs the image provider in the engine (installProvider).
QUrl tintedUrl(const QString& name, const QColor& color, int pixelSize);

// The symbol at `size` pixels, every drawn pixel in `color` (alpha kept).
// A null image for an unknown symbol.
QImage renderTinted(const QString& name, const QColor& color, QSize size);

// Adds the provider to `engine` unless it already has one.
void installProvider(QQmlEngine* engine);

class Provider : public QQuickImageProvider {
public:
    Provider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}
