#include "CoreLib/FileTransferManager/FTMOperation.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"

#include <algorithm>

namespace quorvia {

bool FTMOperation::networkErrorWorthRetrying(const Error& error)
{
    static constexpr long kCodes[] = {9, 57, 102, -1001, -1003, -1004, -1005, -1006, -1009};
    if (std::find(std::begin(kCodes), std::end(kCodes), error.code) != std::end(kCodes))
        return true;
    auto status = error.userInfo.find(kHttpErrorResponseStatusKey);
    return status != error.userInfo.end() && status->second == std::to_string(kHTTPTooManyRequests);
}

}  // namespace quorvia
