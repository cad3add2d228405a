#pragma once

#include <QQuickPaintedItem>

// Kelm's logo as a Qt Quick item, drawn with QPainter at whatever size the
// item has: the bar shows it on its first frame without reading an image
// file, so that frame loads no image-format plug-in.
class AppLogoItem : public QQuickPaintedItem {
    Q_OBJECT
public:
    explicit AppLogoItem(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;
};
