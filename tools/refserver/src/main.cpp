// quorvia-refserver --port N --seed FILE [--state FILE] [--tls-port N] [--load RATE [--load-seed N]]
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "RefServer/LoadGenerator.h"
#include "RefServer/RefServer.h"
#include "RefServer/Seed.h"

namespace {

// A signal handler may portably write only a flag of this kind, so the handler sets it and main
// does the rest.
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Exit status 2 marks a bad command line; failures to read the seed or to start give 1.
int usage() {
    std::cerr << "usage: quorvia-refserver --port N --seed FILE [--state FILE] [--tls-port N]"
                 " [--load RATE [--load-seed N]]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvia::refserver;
    RefServerOptions options;
    std::string seedPath;
    std::string statePath;
    LoadSettings load;
    bool withLoad = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Each option takes a value, so a last argument standing alone is an error whatever it is.
        if (i + 1 >= argc) return usage();
        if (arg == "--port" || arg == "--tls-port") {
            int port = 0;
            try {
                port = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                return usage();
            }
            if (port < 0 || port > 65535) return usage();
            if (arg == "--port") {
                options.port = port;
            } else {
                // Giving the option is what turns TLS on, whatever port it names, 0 included.
                options.tls = true;
                options.tlsPort = port;
            }
        } else if (arg == "--load" || arg == "--load-seed") {
            try {
                std::size_t used = 0;
                std::string value = argv[++i];
                if (arg == "--load") {
                    load.rate = std::stod(value, &used);
                } else {
                    load.seed = std::stoull(value, &used);
                }
                // The whole value must be a number: for "5x" the conversion stops after one of two
                // characters and is refused.
                if (used != value.size()) return usage();
            } catch (const std::exception&) {
                return usage();
            }
            // A load seed alone starts no load; only --load does.
            withLoad = withLoad || arg == "--load";
        } else if (arg == "--seed") {
            seedPath = argv[++i];
        } else if (arg == "--state") {
            statePath = argv[++i];
        } else {
            return usage();
        }
    }
    if (seedPath.empty()) return usage();
    options.statePath = statePath;

    Json seed;
    // The seed is read and parsed even when a state file will replace it, so it must exist and be
    // valid JSON on every start.
    std::ifstream input(seedPath);
    if (!input) {
        std::cerr << "quorvia-refserver: cannot read " << seedPath << "\n";
        return 1;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
    seed = Json::parse(input, nullptr, false);
    if (seed.is_discarded()) {
        std::cerr << "quorvia-refserver: " << seedPath << " is not JSON\n";
        return 1;
    }

    // Before the port is printed: whoever reads it may stop us at once, and must still get a
    // clean stop (the state file is written on the way out). The signals stay blocked (also in
    // the server's threads) until the wait below takes them.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the signal mask, so this has to come before the server is created and
    // can start any.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    RefServer server(options);
    try {
        // A state file, once written, wins over the seed.
        if (!server.restore()) server.reset(seed);
        // The state is filled, by restore or reset, before the server starts, and the load begins
        // only once it runs.
        server.start();
        if (withLoad) server.load().start(load);
    } catch (const std::exception& error) {
        std::cerr << "quorvia-refserver: " << error.what() << "\n";
        return 1;
    }
    // Standard output carries the port alone, flushed at once, so a script can read it; all other
    // messages go to standard error.
    std::cout << server.port() << std::endl;
    std::cerr << "quorvia-refserver: base " << server.baseURL() << " auth " << server.authURL() << std::endl;
    if (options.tls) {
        std::cerr << "quorvia-refserver: tls base " << server.tlsBaseURL() << " auth " << server.tlsAuthURL()
                  << " certificate " << server.tlsCertificateFile() << std::endl;
    }

    // sigsuspend swaps in this empty mask and sleeps in one atomic step. A SIGTERM that arrived
    // during startup is still pending, so it is delivered here, sets the flag and ends the loop;
    // unblocking first and sleeping afterwards could miss it.
    sigset_t none;
    sigemptyset(&none);
    while (!stopRequested) sigsuspend(&none);
    server.stop();
    return 0;
}
