#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdio>
#include <optional>

namespace quorvia::test {

// The private bus a stand-in program serves on, its only argument; none (after a usage line) when
// it was started with any other.
inline std::optional<QDBusConnection> busOfTheOnlyArgument(int argc, char** argv, const char* connectionName)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUS-ADDRESS\n", argv[0]);
        return std::nullopt;
    }
    return QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QString::fromLatin1(connectionName));
}

}  // namespace quorvia::test
