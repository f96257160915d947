#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTypes.h"

#include <functional>
#include <optional>
#include <string>

namespace quorvia {

class ServiceRegistry;

// Whether the service answers. A request that gets no answer (a network failure, a timeout) or
// a gateway's (502, 503, 504) says it may be away; any other answer says it answers. While it
// may be away the reachability monitor probes its host once every kProbeSpacing (the one probe
// of the service), so that its return is seen even when every request sits out a back-off.
// When the probe found it away too (an outage, not one request's trouble), its return posts
// kServiceAnsweredAgainNotification on the main thread, which ends every such back-off.
// The service answers again after an outage (no answer, or a gateway's, to its requests);
// posted on the main thread.
inline constexpr const char* kServiceAnsweredAgainNotification = "kServiceAnsweredAgainNotification";

namespace ServiceReturn {

enum class Sign { Away, Answered, Nothing };

// What one finished request says of the service; a cancelled one says nothing.
Sign signOf(const std::optional<HttpResponse>& response, const std::optional<Error>& error);

// Watches every finished request that carries the service's credentials; later calls do
// nothing. Any thread.
void watch(ServiceRegistry& registry);

// Takes the sign of one request to `url`; the configured service is probed while away. Any thread.
void note(Sign sign, const std::string& url);
bool away();
// Away, and the probe found it away too: its answer will end the back-offs.
bool outageConfirmed();

inline constexpr double kProbeSpacing = 1.0;
// A probe of a service that hangs ends after this, so that the next one can find it back soon.
inline constexpr double kProbeTimeout = 2.0;

// Asks the service once; `finished` runs on the main thread with the probe's sign when it ended
// (an answer also reaches `note`). Replaced by tests; the default asks the context's
// reachability monitor for a probe of the host within kProbeTimeout. Main thread.
using Probe = std::function<void(std::function<void(Sign)> finished)>;
void setProbe(Probe probe);

}  // namespace ServiceReturn

}  // namespace quorvia
