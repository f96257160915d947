#pragma once

#include "Platform/Http/HttpTypes.h"

namespace quorvia {

// The default place where a session's completions run: a concurrent queue labelled
// "completion.queue" of its own per session, backed by a small process-wide pool of threads.
// Completions of one session may run at the same time; each task's own callbacks keep their order.
HttpCompletionExecutor makeConcurrentCompletionQueue();

}  // namespace quorvia
