#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

namespace quorvia {

// The base of the queued transfer operations.
class FTMOperation : public DPAbstract {
public:
    // One of 9, 57, 102, -1001, -1003, -1004, -1005, -1006, -1009 whatever the domain, or an
    // answer 408, 429 or 5xx carried by the error.
    static bool networkErrorWorthRetrying(const Error& error);
};

}  // namespace quorvia
