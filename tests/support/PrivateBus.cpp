/*
 * Runs a dbus-daemon as a child process and learns its address from what it prints. Output, errors
 * and any generated configuration live in one folder per object. Activatable services have to be
 * added first, because start() looks at them when it chooses between the stock session
 * configuration and a generated one; it then polls the output file until the address line is
 * complete.
 */
#include "support/PrivateBus.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace quorvia::test {

// The process id keeps test programs that run at once apart, the object's address the buses alive
// within one of them.
PrivateBus::PrivateBus()
    : folder_(std::filesystem::path(::testing::TempDir()) / ("bus-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(reinterpret_cast<std::uintptr_t>(this))))
{
    std::filesystem::create_directories(folder_);
}

PrivateBus::~PrivateBus()
{
    // The daemon goes first, as its output, errors and service files lie in the folder removed
    // next.
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void PrivateBus::addActivatable(const std::string& name, const std::filesystem::path& program)
{
    activatable_ = true;
    std::filesystem::create_directories(folder_ / "services");
    std::ofstream(folder_ / "services" / (name + ".service"))
        << "[D-BUS Service]\nName=" << name << "\nExec=" << program.string() << "\n";
}

bool PrivateBus::start(bool admitEveryUser)
{
    const auto output = folder_ / "address";
    ChildProcess::Options options;
    options.arguments = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    // The stock configuration can neither name the service folder nor admit other users, so either
    // wish needs a generated file.
    if (admitEveryUser || activatable_) {
        const auto configuration = folder_ / "bus.conf";
        std::ofstream(configuration)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
            << (activatable_ ? "  <servicedir>" + (folder_ / "services").string() + "</servicedir>\n" : std::string())
            << "  <policy context=\"default\">\n"
            << (admitEveryUser ? "    <allow user=\"*\"/>\n" : "")
            << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        options.arguments = {"dbus-daemon", "--config-file=" + configuration.string(), "--nofork", "--print-address=1"};
    }
    options.output = output;
    options.errors = folder_ / "errors";
    daemon_ = std::make_unique<ChildProcess>(options);
    if (!daemon_->started())
        return false;
    // The newline marks a complete address; it is cut off below, and an empty result makes start()
    // return false.
    waitUntil([&] { return readTextFile(output).find('\n') != std::string::npos; }, 10, 0.01);
    address_ = readTextFile(output);
    if (auto end = address_.find('\n'); end != std::string::npos)
        address_.resize(end);
    return !address_.empty();
}

}  // namespace quorvia::test
