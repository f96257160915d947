// How long the client's main thread keeps a caller waiting: asks the file-manager channel for the
// cloud view's status (answered on the main thread) every 50 ms, as a file manager polling it
// would, and writes one line per call to OUTPUT: "<steady-clock seconds at the call> <milliseconds
// until its end> <1 answered, 0 an error or no answer within 10 s>".
//   bench_main_thread_probe BUS-ADDRESS OUTPUT
// Runs until signalled.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

volatile std::sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

double seconds(std::chrono::steady_clock::time_point point)
{
    return std::chrono::duration<double>(point.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUS-ADDRESS OUTPUT\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    auto bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "probe");
    std::FILE* output = std::fopen(argv[2], "w");
    if (!bus.isConnected() || !output) {
        std::fprintf(stderr, "no bus or no output\n");
        return 1;
    }
    constexpr auto kInterval = std::chrono::milliseconds(50);
    constexpr int kTimeoutMilliseconds = 10000;
    auto next = std::chrono::steady_clock::now();
    while (!stopped) {
        auto call = QDBusMessage::createMethodCall("com.quorvia.Quorvia", "/com/quorvia/Quorvia/FinderChannel",
                                                   "com.quorvia.Quorvia.FinderChannel", "kMessageRequestCloudViewStatus");
        call << QStringLiteral("{}");
        const auto start = std::chrono::steady_clock::now();
        const bool answered = bus.call(call, QDBus::Block, kTimeoutMilliseconds).type() == QDBusMessage::ReplyMessage;
        const auto end = std::chrono::steady_clock::now();
        std::fprintf(output, "%.6f %.3f %d\n", seconds(start), std::chrono::duration<double, std::milli>(end - start).count(),
                     answered ? 1 : 0);
        std::fflush(output);
        // The next call on the 50 ms grid; calls a stall made late are not made up for.
        next += kInterval;
        if (next < end)
            next = end + kInterval - (end - next) % kInterval;
        std::this_thread::sleep_until(next);
    }
    std::fclose(output);
    return 0;
}
