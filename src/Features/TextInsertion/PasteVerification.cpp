/*
 * Judges whether a paste reached the focused window. readFocusedText() takes a snapshot of the
 * focused text and its selection, and verdict() compares one snapshot from before the keys with
 * one from after the fetch.
 */
#include "Features/TextInsertion/PasteVerification.h"

#include "platform/atspi/AtspiAccessibility.h"
#include "platform/atspi/AxRoles.h"

namespace PasteVerification {

PasteVerdict verdict(bool fetched, const FocusedTextState& before, const FocusedTextState& after)
{
    if (!fetched)
        return PasteVerdict::notTaken;
    const bool bothAnswered = before.read && after.read;
    // Both parts must match: replacing a word with the same word leaves the text equal, but the
    // selection may differ, and that counts as pasted.
    if (bothAnswered && after.text == before.text && after.selection == before.selection)
        return PasteVerdict::notChanged;
    return PasteVerdict::pasted;
}

QCoro::Task<FocusedTextState> readFocusedText(qint32 pid, std::chrono::milliseconds limit)
{
    FocusedTextState state;
    if (pid <= 0)
        co_return state;
    // The focused element is searched from the active window down; the
    // search stops at it, so elements after it are not read.
    AxSearchLimits limits;
    limits.maxDepth = 30;
    limits.maxExamined = 400;
    auto searching = AtspiAccessibility::searchFocusedWindow(
        pid, limits, [](const AxNode& node) { return node.focused && !AxRoles::isPassword(node.role); }, limit);
    const AxResult<std::vector<AxNode>> found = co_await searching;
    state.unanswered = found.status == AxStatus::timedOut;
    // Returning here leaves `read` false, so verdict() falls back on the fetch alone.
    if (!found.ok() || found.value.empty())
        co_return state;
    // The match is the last node examined; if the search ran out of limits, the last node is not
    // focused and is rejected.
    const AxNode& focused = found.value.back();
    if (!focused.focused || !focused.text)
        co_return state;
    auto selecting = AtspiAccessibility::focusedText(pid, limit);
    const AxResult<AxFocusedText> selection = co_await selecting;
    state.unanswered = selection.status == AxStatus::timedOut;
    if (!selection.ok())
        co_return state;
    state.read = true;
    state.text = *focused.text;
    state.selection = selection.value.selectedText;
    co_return state;
}

} // namespace PasteVerification
