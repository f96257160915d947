/*
 * Collects the process's log lines through a sink of its own and searches them for secrets. The
 * sink and the remembering store fill shared lists from whichever thread calls them, under one
 * mutex; leaks copies those lists and passes the lines through a temporary file to the secret
 * scan.
 */
#include "support/LogScan.h"

#include "Platform/Log.h"
#include "Platform/SecretStore.h"
#include "support/SecretScan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <cstdio>
#include <mutex>
#include <set>

namespace quorvia::test {

namespace {

std::mutex scanMutex;
std::vector<std::string> keptLines;  // guarded by scanMutex
std::vector<std::string> keptWarnings;  // guarded by scanMutex
std::set<std::string> secrets;       // guarded by scanMutex

void keepingSink(LogLevel level, int context, const char* function, int line, const std::string& message)
{
    // Indexed by the level's number, so the order of the letters must follow that of LogLevel.
    static const char letters[] = {'E', 'W', 'I', 'D'};
    std::fprintf(stderr, "%c | %d | %s line %d $ %s\n", letters[static_cast<int>(level)], context, function, line,
                 message.c_str());
    std::lock_guard lock(scanMutex);
    // The " $ " after the function name is where leaks later cuts the line.
    keptLines.push_back(std::string(function) + " $ " + message);
    if (level == LogLevel::Warning)
        keptWarnings.push_back(keptLines.back());
}

class RememberingSecretStore : public SecretStore {
public:
    explicit RememberingSecretStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> secret(const std::string& reference) override { return inner_->secret(reference); }
    bool setSecret(const std::string& reference, const std::string& secret) override
    {
        // The value is remembered even when the inner store then fails to keep it.
        LogScan::addSecret(secret);
        return inner_->setSecret(reference, secret);
    }
    bool removeSecret(const std::string& reference) override { return inner_->removeSecret(reference); }
    void removeAll() override { inner_->removeAll(); }
    const char* backendName() const override { return inner_->backendName(); }

private:
    std::shared_ptr<SecretStore> inner_;
};

}  // namespace

void LogScan::install()
{
    // Again after a test ran the file logger for a while.
    setLogSink(keepingSink);
}

std::vector<std::string> LogScan::lines()
{
    std::lock_guard lock(scanMutex);
    return keptLines;
}

std::vector<std::string> LogScan::warnings()
{
    std::lock_guard lock(scanMutex);
    return keptWarnings;
}

void LogScan::addSecret(const std::string& value)
{
    // An empty string is contained in every line, so it could tell nothing about a leak.
    if (value.empty())
        return;
    std::lock_guard lock(scanMutex);
    secrets.insert(value);
}

std::vector<std::string> LogScan::leaks()
{
    std::vector<std::string> lines;
    std::vector<Secret> values;
    {
        // Copied under the lock and scanned without it: the sink takes the same mutex, so a line
        // logged during the scan would otherwise block, and line numbers keep matching this copy.
        std::lock_guard lock(scanMutex);
        lines = keptLines;
        for (const auto& secret : secrets)
            values.push_back({"remembered secret", secret});
    }
    // The lines go through the same scan as the application's log files.
    const auto file = std::filesystem::path(::testing::TempDir()) / ("log-scan-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& line : lines)
            out << line << "\n";
    }
    std::vector<std::string> found;
    for (const auto& finding : scanForSecrets({file}, values))
        found.push_back("log line " + std::to_string(finding.line) + ": " + finding.kind + ": " +
                        lines[finding.line - 1].substr(0, lines[finding.line - 1].find(" $ ")));
    std::filesystem::remove(file);
    return found;
}

std::shared_ptr<SecretStore> LogScan::remembering(std::shared_ptr<SecretStore> inner)
{
    return std::make_shared<RememberingSecretStore>(std::move(inner));
}

}  // namespace quorvia::test
