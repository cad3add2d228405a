#pragma once

#include "platform/capture/ScreenGrab.h"
#include "platform/x11/X11Connection.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// What one request knows of the application that was in front when it
// began. Each bar chat and each command run holds its own, so a run that
// overlaps another never reads or clears the other's context.
struct SourceSnapshot {
    bool useSourceContext = true;
    // Kelm itself was in front: the source is the one used before.
    bool sourceIsSelf = false;
    std::optional<qint32> pid;
    std::optional<QString> appName;
    // The window that was in front (0 when unknown): an application may have
    // several; its context is read from this one, and an answer goes only
    // into it, whichever of its windows is in front later.
    X11::Window window = 0;
    // A terminal emulator: its selection is never copied with Ctrl+C.
    bool sourceIsTerminal = false;
    // The element that had the focus at the start (a tab's terminal or text
    // field, over the accessibility bus); empty when unknown. An answer is
    // pasted only while it still has the focus.
    QString focusedElement;

    // Takes the source application of `other`: its pid, name, window and
    // whether it is a terminal.
    void takeSourceFrom(const SourceSnapshot& other)
    {
        pid = other.pid;
        appName = other.appName;
        window = other.window;
        sourceIsTerminal = other.sourceIsTerminal;
        focusedElement = other.focusedElement;
    }

    std::optional<QString> selectedText;
    // A synthetic copy is still to be read into `selectedText`.
    bool selectionPending = false;
    // The selection was asked for but could not be read: the accessibility
    // bus gave no answer and no copy could be made. Pasting would replace a
    // selection the request never saw.
    bool selectionUnread = false;
    std::optional<QString> appContextText;
    std::optional<QString> ocrText;
    std::optional<QString> windowContentText;
    // What a capture could not read and what the user can do about it (a
    // browser that keeps its page to itself); the bar shows it.
    std::optional<QString> captureNotice;
    std::optional<QString> transcriptText;
    // The clipboard's text, read for a request whose prompts name it (never
    // otherwise: its owner may not answer).
    std::optional<QString> clipboardText;
    std::optional<QByteArray> screenshotData;
    // The screen as it was before the bar was shown: the request's
    // screenshot and OCR come from it, never from a grab with the bar on it.
    std::shared_ptr<const ScreenGrab> grab;
};

using SourceSnapshotPtr = std::shared_ptr<SourceSnapshot>;
