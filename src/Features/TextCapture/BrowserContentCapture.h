#pragma once

// The text behind "{{windowContent}}": for a supported browser the visible
// text of the page in front, read from its accessibility document; for any
// other application, and when the page gives no text, the focused window's
// Markdown. Cut to 50,000 characters on every path; a page's own text that
// was cut ends with a note at the cut.
#include "Features/TextCapture/AccessibilityWindowCapture.h"
#include "Features/TextCapture/ApplicationDirectory.h"
#include "Features/TextCapture/BrowserFamilies.h"

#include <QCoro/QCoroTask>

#include <optional>

class BrowserContentCapture {
public:
    explicit BrowserContentCapture(ApplicationDirectory directory = ApplicationDirectory::system());

    // Absent without a pid, without a running application for it or without
    // its desktop id. `autoEnableJS` has no meaning on this desktop (pages
    // are read through accessibility, not scripts) and changes nothing. With
    // an X11 `window` of the application, the page or window shown there is
    // read (see AccessibilityWindowCapture). A page cut short, at the limit
    // or because it could not be read whole in time, ends with a note that
    // says so.
    QCoro::Task<std::optional<QString>> capture(std::optional<qint32> pid, bool autoEnableJS,
                                                quint32 window = 0) const;

    // The line that ends a page text that was cut.
    static QString cutNote();

    // After a capture: what the user should know when a browser's page
    // could not be read (and what to do about it), else nothing.
    const std::optional<QString>& notice() const { return m_notice; }
    // What the bar says when a browser of that family shows no page to
    // other programs.
    static QString unreadablePageText(BrowserFamily family, const QString& browserName);

    // The window capture used as the fallback (tests set its pointer).
    AccessibilityWindowCapture windowCapture;

private:
    QCoro::Task<std::optional<QString>> accessibilityFallback(qint32 pid, quint32 window) const;
    QCoro::Task<std::optional<QString>> pageText(qint32 pid, quint32 window, BrowserFamily family,
                                                 const QString& browserName) const;

    ApplicationDirectory m_directory;
    // Set by each capture (a capture object serves one request at a time).
    mutable std::optional<QString> m_notice;
};
