#pragma once

#include <functional>
#include <optional>
#include <string>

#include <httplib.h>

#include "RefServer/ApiRoutes.h"
#include "RefServer/AuthRoutes.h"
#include "RefServer/ControlRoutes.h"
#include "RefServer/ServerContext.h"
#include "RefServer/UpdateRoutes.h"

namespace quorvia::refserver {

// Every request passes here: the control area (loopback only), then the injected faults,
// then the area's routes; the answer is written to the journal.
class Dispatcher {
public:
    explicit Dispatcher(ServerContext& context)
        : context_(context), api_(context), auth_(context), control_(context), updates_(context) {}

    void handle(const httplib::Request& request, httplib::Response& response);
    // Requests with a body: multipart uploads stream; other bodies are read whole (bounded).
    void handleWithReader(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader);

private:
    Json startJournal(const httplib::Request& request) const;
    // The query as sent (after "?"), for the journal and the faults.
    static std::string queryOf(const httplib::Request& request);
    // Applies a fault's answer; true when the request has been answered (or dropped) by it.
    bool answerWithFault(const std::optional<Fault>& fault, const httplib::Request& request,
                         httplib::Response& response, Json& journal);
    // Slows down or cuts the body of the real answer.
    // The request took effect; its answer never leaves.
    void dropAnswer(const httplib::Request& request, httplib::Response& response, Json& journal);
    // Replaces the answer of a request carried out with the fault's status, body and headers.
    void answerAfterCommit(const Fault& fault, httplib::Response& response, Json& journal);
    void alterBody(const Fault& fault, httplib::Response& response, Json& journal);
    void route(const httplib::Request& request, httplib::Response& response, Json& journal);
    // Runs `work`, turning what it throws into the error answer.
    void guarded(httplib::Response& response, const std::function<void()>& work);

    ServerContext& context_;
    ApiRoutes api_;
    AuthRoutes auth_;
    ControlRoutes control_;
    UpdateRoutes updates_;
};

}  // namespace quorvia::refserver
