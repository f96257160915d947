#pragma once

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvia::test {

// A desktop of the test's own, as a person has one: an X display (Xvfb) with a window manager
// on it and no status area, a session bus, and a notification service on that bus that stands
// in for the desktop's (it logs what it is asked to show and clicks an action on request).
class VirtualDesktop {
public:
    explicit VirtualDesktop(std::filesystem::path folder) : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
    }
    ~VirtualDesktop()
    {
        for (auto* process : {&notifications_, &windowManager_, &display_})
            if (*process && (*process)->running()) {
                (*process)->signal(SIGTERM);
                if (!(*process)->waitForExit(10))
                    (*process)->signal(SIGKILL);
            }
    }
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    // Empty when the desktop runs; otherwise what failed.
    std::string start()
    {
        if (!bus_.start())
            return "no session bus";
        // A test before this one in the same process may have used the folder.
        std::error_code ignored;
        std::filesystem::remove(notificationLog(), ignored);
        // The server takes the first free display itself and says which on its standard
        // output: tests starting side by side never pick the same one.
        ChildProcess::Options options;
        options.arguments = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
        options.environment = hostEnvironment();
        options.output = folder_ / "xvfb-display.txt";
        options.errors = folder_ / "xvfb.txt";
        std::filesystem::remove(options.output, ignored);
        auto display = std::make_unique<ChildProcess>(std::move(options));
        std::string number;
        waitUntil(
            [&] {
                const auto said = readTextFile(folder_ / "xvfb-display.txt");
                if (said.find('\n') != std::string::npos)
                    number = said.substr(0, said.find('\n'));
                return !number.empty() || !display->running();
            },
            20, 0.02);
        if (!number.empty() && display->running()) {
            display_ = std::move(display);
            displayName_ = ":" + number;
        }
        if (!display_)
            return "no virtual display";
        windowManager_ = launch({"/usr/bin/openbox", "--sm-disable"}, "window-manager.txt");
        // As on a person's desktop, the window manager runs before any program starts: it
        // publishes the desktops once it manages the screen.
        if (!waitUntil([&] { return xdotool({"get_num_desktops"}).status == 0 || !windowManager_->running(); }, 30, 0.05) ||
            !windowManager_->running())
            return "no window manager";
        notifications_ = launch({QUORVIA_NOTIFICATION_SERVER, bus_.address(), notificationLog().string()}, "notifications.txt");
        const bool ready = waitUntil(
            [&] {
                return run({"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply", "--dest=org.freedesktop.Notifications",
                            "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetCapabilities"})
                           .status == 0;
            },
            20, 0.05);
        return ready ? std::string() : "no notification service";
    }

    // What a program on this desktop finds in its environment.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> base = {}) const
    {
        base["DISPLAY"] = displayName_;
        base["QT_QPA_PLATFORM"] = "xcb";
        base["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
        return base;
    }
    const std::string& busAddress() const { return bus_.address(); }

    ChildProcess::Result run(std::vector<std::string> arguments, double seconds = 30) const
    {
        ChildProcess::Options options;
        options.arguments = std::move(arguments);
        options.environment = environment(hostEnvironment());
        options.errors = folder_ / "tools.txt";
        return ChildProcess::run(std::move(options), seconds);
    }
    ChildProcess::Result xdotool(std::vector<std::string> arguments, double seconds = 30) const
    {
        arguments.insert(arguments.begin(), "/usr/bin/xdotool");
        return run(std::move(arguments), seconds);
    }

    // The first visible window whose title is exactly `title`, other than `besides`; empty when
    // none. (The client's dialogs carry its name as their title.)
    std::string window(const std::string& title, const std::string& besides = {}) const
    {
        auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        std::istringstream lines(found.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != besides)
                return line;
        return {};
    }
    std::string waitForWindow(const std::string& title, double seconds, const std::string& besides = {}) const
    {
        std::string found;
        waitUntil([&] { return !(found = window(title, besides)).empty(); }, seconds, 0.1);
        return found;
    }
    // The window's size, as (width, height); (0, 0) when it cannot be read.
    std::pair<int, int> size(const std::string& window) const
    {
        auto shell = xdotool({"getwindowgeometry", "--shell", window}).output;
        auto read = [&](const std::string& key) {
            auto at = shell.find(key + "=");
            return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + key.size() + 1);
        };
        return {read("WIDTH"), read("HEIGHT")};
    }
    // Types into the window as a person does: the window first comes to the front.
    bool type(const std::string& window, const std::string& text) const
    {
        return xdotool({"windowactivate", "--sync", window}).status == 0 &&
               xdotool({"type", "--delay", "25", "--window", window, text}).status == 0;
    }
    bool key(const std::string& window, const std::string& name) const
    {
        return xdotool({"windowactivate", "--sync", window}).status == 0 &&
               xdotool({"key", "--window", window, name}).status == 0;
    }
    bool click(const std::string& window, int x, int y) const
    {
        return xdotool({"windowactivate", "--sync", window}).status == 0 &&
               xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)}).status == 0 &&
               xdotool({"click", "1"}).status == 0;
    }
    // The width a push button with this title takes on this display.
    int buttonWidth(const std::string& title) const
    {
        return std::atoi(run({QUORVIA_SCREEN_GRAB, "button-width", title}).output.c_str());
    }
    bool screenshot(const std::filesystem::path& png) const { return run({QUORVIA_SCREEN_GRAB, "grab", png.string()}).status == 0; }

    // What the display, the window manager and the tools said, for a failure's message.
    std::string diagnostics() const
    {
        std::string text = "display " + displayName_ + "\nwindows (id, name, visible):\n";
        const auto visible = xdotool({"search", "--onlyvisible", "--name", "."}).output;
        std::istringstream windows(xdotool({"search", "--name", "."}).output);
        for (std::string id; std::getline(windows, id);)
            if (!id.empty())
                text += id + " \"" + xdotool({"getwindowname", id}).output + "\" " +
                        (visible.find(id) != std::string::npos ? "visible" : "hidden") + "\n";
        for (const char* name : {"xvfb.txt", "window-manager.txt", "tools.txt"}) {
            std::ifstream file(folder_ / name);
            text += std::string(name) + ":\n" + std::string(std::istreambuf_iterator<char>(file), {}) + "\n";
        }
        return text;
    }
    // Every notification shown so far, in order: {"id", "app", "summary", "body", "actions"}.
    std::vector<nlohmann::json> notifications() const
    {
        std::vector<nlohmann::json> shown;
        std::ifstream log(notificationLog());
        for (std::string line; std::getline(log, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("summary"))
                shown.push_back(std::move(entry));
        }
        return shown;
    }
    // The notifications on screen after each request the service took, in order (each a list
    // of identifiers); the last one is what shows now.
    std::vector<std::vector<unsigned>> onScreen() const
    {
        std::vector<std::vector<unsigned>> states;
        std::ifstream log(notificationLog());
        for (std::string line; std::getline(log, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("open"))
                states.push_back(entry["open"].get<std::vector<unsigned>>());
        }
        return states;
    }
    std::size_t onScreenNow() const
    {
        const auto states = onScreen();
        return states.empty() ? 0 : states.back().size();
    }
    std::size_t mostOnScreenAtOnce() const
    {
        std::size_t most = 0;
        for (const auto& state : onScreen())
            most = std::max(most, state.size());
        return most;
    }
    // The user clicks the action of the notification.
    bool invoke(unsigned id, const std::string& action) const
    {
        return run({"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply", "--dest=org.freedesktop.Notifications",
                    "/org/freedesktop/Notifications", "org.freedesktop.Notifications.Invoke", "uint32:" + std::to_string(id),
                    "string:" + action})
                   .status == 0;
    }

private:
    std::filesystem::path notificationLog() const { return folder_ / "notifications.jsonl"; }
    static std::map<std::string, std::string> hostEnvironment()
    {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos)
                environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        return environment;
    }
    std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments, const std::string& output) const
    {
        ChildProcess::Options options;
        options.arguments = std::move(arguments);
        options.environment = environment(hostEnvironment());
        options.output = folder_ / output;
        return std::make_unique<ChildProcess>(std::move(options));
    }

    std::filesystem::path folder_;
    PrivateBus bus_;
    std::string displayName_;
    std::unique_ptr<ChildProcess> display_;
    std::unique_ptr<ChildProcess> windowManager_;
    std::unique_ptr<ChildProcess> notifications_;
};

}  // namespace quorvia::test
