#pragma once

#include <QQuickPaintedItem>

// Kelm's logo as a Qt Quick item, drawn with QPainter at whatever size the
// item has: the bar shows it on its first frame without reading an image
// file, so that frame loads no image-format plug-in.
class AppLogoItem : public QQuickPaintedItem {
    Q_OBJECT
    // Drawn in greys, each colour at its own lightness.
    Q_PROPERTY(bool desaturated READ desaturated WRITE setDesaturated NOTIFY desaturatedChanged)
public:
    explicit AppLogoItem(QQuickItem* parent = nullptr);

    bool desaturated() const { return m_desaturated; }
    void setDesaturated(bool desaturated);

    void paint(QPainter* painter) override;

signals:
    void desaturatedChanged();

private:
    bool m_desaturated = false;
};
