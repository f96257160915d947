#include "CoreLib/FileTransferManager/FTMOperation.h"

#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"

#include <algorithm>
#include <cctype>

namespace quorvia {

bool FTMOperation::networkErrorWorthRetrying(const Error& error)
{
    static constexpr long kCodes[] = {9, 57, 102, -1001, -1003, -1004, -1005, -1006, -1009};
    if (std::find(std::begin(kCodes), std::end(kCodes), error.code) != std::end(kCodes))
        return true;
    // Also every answer that only says "not now": a service with bad minutes must not turn a
    // change into a final failure.
    auto status = error.userInfo.find(kHttpErrorResponseStatusKey);
    if (status == error.userInfo.end())
        return false;
    const std::string& text = status->second;
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    return ServiceFailure::isTransientStatus(std::stol(text));
}

}  // namespace quorvia
