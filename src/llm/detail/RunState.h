#pragma once
// The buffer between a running agent and the reader of its stream.
#include "llm/CancelToken.h"
#include "llm/StreamPart.h"
#include "llm/detail/Wakeup.h"

#include <QQueue>

namespace llm::detail {

class RunState
{
public:
    void push(StreamPart&& part)
    {
        queue.enqueue(std::move(part));
        readerWake.wake();
    }
    void end()
    {
        finished = true;
        readerWake.wake();
    }

    QQueue<StreamPart> queue;
    bool finished = false;
    Wakeup readerWake;
    CancelToken cancel;
};

} // namespace llm::detail
