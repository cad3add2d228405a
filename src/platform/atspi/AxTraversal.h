#pragma once

// The breadth-first search used to find a page address: a first-in,
// first-out queue of (element, depth) from the window at depth 0. It ends when
// the queue is empty or `maxExamined` elements have been examined; an element
// deeper than `maxDepth` is dropped uncounted and its children are not queued.
// `examine` returns true to end the search at that element. Works on live bus
// elements and on AxNode snapshots alike.
#include "platform/atspi/AxNode.h"

#include <deque>
#include <utility>

template <typename Element, typename ChildrenOf, typename Examine, typename Cancelled>
int breadthFirstSearch(Element root, const AxSearchLimits& limits, ChildrenOf childrenOf, Examine examine,
                       Cancelled cancelled)
{
    std::deque<std::pair<Element, int>> queue;
    queue.emplace_back(std::move(root), 0);
    int examined = 0;
    while (!queue.empty() && examined < limits.maxExamined) {
        if (cancelled())
            break;
        std::pair<Element, int> item = std::move(queue.front());
        queue.pop_front();
        if (item.second > limits.maxDepth)
            continue;
        ++examined;
        if (examine(item.first))
            break;
        for (auto& child : childrenOf(item.first))
            queue.emplace_back(std::move(child), item.second + 1);
    }
    return examined;
}
