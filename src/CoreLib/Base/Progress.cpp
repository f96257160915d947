#include "CoreLib/Base/Progress.h"

#include "Platform/Log.h"

namespace quorvia {

void Progress::singleUnitCompleted()
{
    int64_t completed = completed_.fetch_add(1) + 1;
    QV_LOG_INFO(kLogContextSync, "Progress completed units: {} / {}", completed, total_.load());
}

}  // namespace quorvia
