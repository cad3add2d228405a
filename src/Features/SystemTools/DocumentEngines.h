#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <utility>

// The two heavy parts of the document tools, each a module loaded on first
// use (see Modules): the tray never links Qt WebEngine or libzip.

// Lays an HTML page out and prints it to PDF: one page 612 points wide and
// as tall as the content (at least 792), with the page's own 54-point
// margins. The page loads nothing: no local file, nothing from the network.
// Main thread only. Throws std::runtime_error with a text for the user.
class HtmlPdfRenderer {
public:
    virtual ~HtmlPdfRenderer() = default;
    virtual QCoro::Task<QByteArray> renderPdf(QString page) = 0;
};

// Packs files into a ZIP archive (deflated), in the order given. Throws
// std::runtime_error with a text for the user.
class ZipPacker {
public:
    virtual ~ZipPacker() = default;
    virtual QByteArray pack(const QList<std::pair<QString, QByteArray>>& files) = 0;
};
