#include "integration/EndToEnd/EndToEndTest.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"
#include "support/TestHome.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorvia::test {
namespace {

constexpr const char* kPlaceholderType = "application/x-quorvia-placeholder";

// The client installed as one person installs it: `cmake --install` of this build into the
// test home's ~/.local, whose share/ is also where the client keeps its data
// (~/.local/share/com.quorvia.Quorvia), then started from there against the reference service.
class InstalledClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        client.startService();
        environment = client.home().environment();
        environment.erase("QUORVIA_RESOURCES_DIR");
        environment["XDG_DATA_HOME"] = dataHome.string();
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    }

    // `cmake --install` of this build; the output names every file it put in place.
    ChildProcess::Result install(const fs::path& into, const std::map<std::string, std::string>& changes = {})
    {
        ChildProcess::Options step;
        step.arguments = {"cmake", "--install", QUORVIA_BINARY_DIR, "--prefix", into.string()};
        step.environment = environment;
        for (const auto& [key, value] : changes) {
            if (value.empty())
                step.environment.erase(key);
            else
                step.environment[key] = value;
        }
        return ChildProcess::run(std::move(step), 600);
    }
    // The install's file list, as it told it.
    static std::vector<fs::path> installedFiles(const std::string& output)
    {
        std::vector<fs::path> files;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            for (const std::string lead : {"-- Installing: ", "-- Up-to-date: "})
                if (line.starts_with(lead))
                    files.emplace_back(line.substr(lead.size()));
        return files;
    }
    // Installs into ~/.local and points the installed service settings at the test's service,
    // as a site's settings would; the string tables stay the installed ones.
    void installIntoTheHome()
    {
        const auto result = install(prefix);
        ASSERT_EQ(result.status, 0) << result.output;
        const fs::path settings = client.home().root() / "service-settings";
        writeServiceResources(settings, client.server().port());
        for (const char* name : {"WebServiceConfig-PROD.plist", "WebServiceConfig-Mantest.plist"})
            fs::copy_file(settings / name, prefix / "share" / "quorvia" / name, fs::copy_options::overwrite_existing);
        client.launchInstalled(prefix / "bin" / "quorvia");
    }
    void launch(const std::map<std::string, std::string>& extra = {})
    {
        auto launched = environment;
        for (const auto& [key, value] : extra)
            launched[key] = value;
        client.launch(true, launched);
    }
    // A file manager started by the session has only the system's folders on its PATH.
    enum class SearchPath { InstalledFirst, SystemOnly };
    // A tool of the desktop run as the person runs it, with the installed prefix first.
    ChildProcess::Result desktopTool(const std::vector<std::string>& arguments, SearchPath path = SearchPath::InstalledFirst)
    {
        ChildProcess::Options options;
        options.arguments = arguments;
        options.environment = environment;
        options.environment["PATH"] = path == SearchPath::SystemOnly ? std::string("/usr/local/bin:/usr/bin:/bin")
                                                                     : (prefix / "bin").string() + ":" + environment["PATH"];
        options.environment["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
        // No desktop named: the desktop's tools answer from the shared databases alone.
        for (const char* named : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                  "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"})
            options.environment.erase(named);
        return ChildProcess::run(std::move(options), 120);
    }

    PrivateBus bus;
    SignedInClient client;
    std::map<std::string, std::string> environment;
    const fs::path local = client.home().home() / ".local";
    const fs::path prefix = local;
    const fs::path dataHome = local / "share";
    const fs::path dataDirectory = dataHome / "com.quorvia.Quorvia";
};

std::set<std::string> treeBelow(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions(); }

// An install into the home puts nothing where the client keeps its data and leaves that folder's
// mode alone; a prefix at or below the data directory is refused before anything is copied; a
// log out (the data directory removed) leaves the installed client whole: it signs in with the
// settings it finds beside itself and speaks in words.
TEST_F(InstalledClient, AnInstallIntoTheHomeLeavesTheDataDirectoryAloneAndOutlivesALogOut)
{
    fs::create_directories(dataDirectory / "logs");
    std::ofstream(dataDirectory / "logs" / "quorvia.log") << "an earlier run\n";
    fs::permissions(dataDirectory, fs::perms::owner_all);
    const auto before = treeBelow(dataDirectory);
    const auto modeBefore = modeOf(dataDirectory);

    fs::create_directory_symlink(dataDirectory, client.home().root() / "data-link");
    const struct {
        const char* name;
        fs::path prefix;
        std::map<std::string, std::string> changes;
    } refused[] = {
        {"the data directory", dataDirectory, {}},
        {"below it", dataDirectory / "usr", {}},
        {"through a link", client.home().root() / "data-link" / "usr", {}},
        {"found from HOME", dataDirectory / "opt", {{"XDG_DATA_HOME", ""}, {"HOME", client.home().home().string()}}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const auto result = install(row.prefix, row.changes);
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("Not installing into"), std::string::npos) << result.output;
        EXPECT_TRUE(installedFiles(result.output).empty()) << result.output;
    }
    EXPECT_EQ(treeBelow(dataDirectory), before);

    const auto result = install(prefix);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto files = installedFiles(result.output);
    const auto canonicalData = fs::canonical(dataDirectory);
    for (const auto& file : files) {
        const auto where = fs::weakly_canonical(file).string();
        EXPECT_FALSE(where == canonicalData.string() || where.starts_with(canonicalData.string() + "/")) << where;
    }
    for (const auto& expected : {prefix / "bin" / "quorvia", prefix / "share" / "quorvia" / "strings" / "en" / "Main.json",
                                 prefix / "share" / "quorvia" / "WebServiceConfig-PROD.plist"})
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected << "\n" << result.output;
    EXPECT_EQ(treeBelow(dataDirectory), before);
    EXPECT_EQ(modeOf(dataDirectory), modeBefore);

    // The log out removes the data directory; the installed client starts after it.
    fs::remove_all(dataDirectory);
    installIntoTheHome();
    launch();
    ASSERT_TRUE(client.waitForMount(120)) << client.logTail();
    EXPECT_TRUE(fs::exists(prefix / "share" / "quorvia" / "strings" / "en" / "Main.json"));
    EXPECT_EQ(modeOf(dataDirectory), fs::perms::owner_all);

    // A second start meets the running one and says so from the installed string tables. (Off
    // the bus, so that it cannot hand itself to the running one's window.)
    ChildProcess::Options second;
    second.arguments = {(prefix / "bin" / "quorvia").string()};
    second.environment = environment;
    second.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (client.home().root() / "no-bus").string();
    const auto said = ChildProcess::run(std::move(second), 60);
    EXPECT_EQ(said.status, 1);
    EXPECT_NE(said.output.find("Quorvia is already running: another instance holds "), std::string::npos) << said.output;
    EXPECT_EQ(said.output.find("app.already"), std::string::npos) << said.output;
    EXPECT_TRUE(client.stop());
}

// After the README's install a placeholder is the opener's type, by its name and by its note;
// only the opener claims that type, so the desktop's open of it runs `quorvia --open`, which
// downloads the document and hands it to the person's opener; a copy out of the drive (by the
// desktop's copy or `cp`) is the placeholder's note, and downloads nothing.
TEST_F(InstalledClient, APlaceholderOpensWithADoubleClickAndCopiesOutAsItsNote)
{
    installIntoTheHome();
    for (const auto& update : {std::vector<std::string>{"update-mime-database", (dataHome / "mime").string()},
                               std::vector<std::string>{"update-desktop-database", (dataHome / "applications").string()}}) {
        const auto result = desktopTool(update);
        ASSERT_EQ(result.status, 0) << update[0] << ": " << result.output;
    }
    // The person's opener, recording what it is handed.
    const fs::path opener = client.home().root() / "opener.sh", opened = client.home().root() / "opened.txt";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    std::ofstream(client.home().configHome() / "com.quorvia.Quorvia.plist", std::ios::trunc)
        << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<true/>
	<key>OpenerCommand</key>
	<array><string>)" << opener.string()
        << R"(</string></array>
</dict>
</plist>
)";
    launch();
    ASSERT_TRUE(client.waitForMount(120)) << client.logTail();
    const fs::path engineering = client.drive("Acme Corp/Engineering");
    const fs::path placeholder = engineering / "Testing proposal 7.md.quorvia";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(placeholder); }, 60, 0.2)) << ::testing::PrintToString(namesIn(engineering));

    // Only the opener claims the type.
    auto query = desktopTool({"xdg-mime", "query", "default", kPlaceholderType});
    EXPECT_EQ(query.status, 0) << query.output;
    EXPECT_EQ(query.output, "com.quorvia.Quorvia.desktop\n");
    const std::string cache = readTextFile(dataHome / "applications" / "mimeinfo.cache");
    EXPECT_NE(cache.find(std::string(kPlaceholderType) + "=com.quorvia.Quorvia.desktop;\n"), std::string::npos) << cache;

    // The copies are the note, readable, and the note's first line gives the type.
    const fs::path out = client.home().root() / "out";
    fs::create_directories(out);
    auto copied = desktopTool({"gio", "copy", placeholder.string(), (out / "by-gio.md.quorvia").string()});
    EXPECT_EQ(copied.status, 0) << copied.output;
    copied = desktopTool({"cp", placeholder.string(), (out / "by-cp").string()});
    EXPECT_EQ(copied.status, 0) << copied.output;
    const std::string note = readTextFile(placeholder);
    EXPECT_TRUE(note.starts_with("QUORVIA PLACEHOLDER\n")) << note;
    EXPECT_EQ(static_cast<std::uintmax_t>(note.size()), fs::file_size(placeholder));
    for (const char* name : {"by-gio.md.quorvia", "by-cp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readTextFile(out / name), note);
        EXPECT_TRUE((modeOf(out / name) & fs::perms::owner_read) != fs::perms::none);
    }
    // By name on the drive, by its note where the name says nothing.
    for (const fs::path& file : {placeholder, out / "by-cp"}) {
        SCOPED_TRACE(file.string());
        auto info = desktopTool({"gio", "info", "--attributes=standard::content-type", file.string()});
        EXPECT_NE(info.output.find(std::string("standard::content-type: ") + kPlaceholderType), std::string::npos)
            << info.output;
    }
    // Reading and copying fetched nothing: the document is still a placeholder.
    EXPECT_TRUE(namesIn(engineering).contains("Testing proposal 7.md.quorvia"));
    EXPECT_FALSE(namesIn(engineering).contains("Testing proposal 7.md"));
    EXPECT_FALSE(fs::exists(opened));

    // The installed entries name the installed programs by their absolute paths.
    for (const char* entry : {"com.quorvia.Quorvia.desktop", "com.quorvia.Quorvia.Launcher.desktop"}) {
        const std::string text = readTextFile(dataHome / "applications" / entry);
        EXPECT_NE(text.find("\nExec=\"" + (prefix / "bin" / "quorvia").string() + "\""), std::string::npos) << entry << "\n" << text;
    }
    // A double-click from a file manager whose PATH does not hold the install's bin folder: the
    // desktop runs the opener's entry, the client downloads and opens it.
    auto open = desktopTool({"gio", "open", placeholder.string()}, SearchPath::SystemOnly);
    EXPECT_EQ(open.status, 0) << open.output;
    EXPECT_TRUE(waitUntil([&] { return readTextFile(opened) == (engineering / "Testing proposal 7.md").string() + "\n"; }, 120, 0.2))
        << readTextFile(opened) << client.logTail();
    EXPECT_TRUE(client.stop());
}

}  // namespace
}  // namespace quorvia::test
