#pragma once

#include <functional>
#include <string>

namespace quorvia {

// The system log, for what runs before the application's own logging is set up (the one-time
// update steps at launch). Lines go to syslog and to standard error; tests replace the sink.
class SystemLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    static void write(const std::string& line);
    // An empty sink puts back the system's. Returns the previous one.
    static Sink setSink(Sink sink);
};

}  // namespace quorvia
