/*
 * Covers small helpers that stand alone: list search, query strings, size texts, the autostart
 * entry, volume names, version parsing and theme colours. Helpers that depend on the machine are
 * given temporary folders or a callback in place of the real source, so their answers can be
 * fixed. A few checks still read the running Linux system, such as the kernel version and /proc,
 * and therefore ask only for what holds on any such machine. Tests that build up files on disk
 * depend on the order of their steps.
 */
#include "CoreLib/Base/ArrayUtil.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ByteCountFormatter.h"
#include "CoreLib/Base/DeviceUtil.h"
#include "CoreLib/Base/LoginItems.h"
#include "CoreLib/Base/NetworkUtil.h"
#include "CoreLib/Base/Resources.h"
#include "CoreLib/Base/SystemVersion.h"
#include "CoreLib/Base/ThemeDefault.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvia {
namespace {

using Strings = std::vector<std::string>;

TEST(ArrayUtilTest, RangeOfContainingArrayFindsTheFirstOccurrence)
{
    // A range is a start and a length. For {a, a, a, b} and {a, a, b}, the try at 0 fails on its
    // third element and the one at 1 succeeds, giving {1, 3}. No match gives {0, 0}, the same as
    // an empty pattern, so callers must look at the length.
    struct Case {
        Strings list, pattern;
        Range expected;
    } cases[] = {
        {{"a", "b", "c"}, {"b", "c"}, {1, 2}},
        {{"a", "a", "b"}, {"a", "b"}, {1, 2}},
        {{"a", "a", "a", "b"}, {"a", "a", "b"}, {1, 3}},  // a restart inside a failed partial match
        {{"a", "b"}, {}, {0, 0}},
        {{"a"}, {"a", "b"}, {0, 0}},
        {{"a", "c", "b"}, {"a", "b"}, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArrayUtil::rangeOfContainingArray(c.list, c.pattern), c.expected);
    EXPECT_EQ(ArrayUtil::subarrayFromIndex(Strings{"a", "b", "c"}, 1), (Strings{"b", "c"}));
    // An index equal to the size is allowed and gives an empty list.
    EXPECT_EQ(ArrayUtil::subarrayFromIndex(Strings{"a"}, 1), Strings{});
}

TEST(NetworkUtilTest, QueryParametersReplaceTheirNamesAndKeepTheRest)
{
    EXPECT_EQ(NetworkUtil::URLByAppendingQueryParameters("https://h/p?a=1&b=2", {{"b", "3"}}), "https://h/p?a=1&b=3");
    // The ampersand in the value has to be escaped, or "c" would read as a parameter of its own.
    EXPECT_EQ(NetworkUtil::URLByAppendingQueryParameters("https://h/p", {{"q", "a b&c"}}), "https://h/p?q=a%20b%26c");
    // New parameters go before the fragment; placed after "#", they would belong to it and not to
    // the query.
    EXPECT_EQ(NetworkUtil::URLByAppendingQueryParameters("https://h/p?x=1#frag", {{"y", "2"}}),
              "https://h/p?x=1&y=2#frag");
    EXPECT_EQ(NetworkUtil::URLByAppendingQueryParameters("https://h/p?a=1", {}), "https://h/p?a=1");
    for (auto [status, valid] : {std::pair{199, false}, {200, true}, {299, true}, {300, false}})
        EXPECT_EQ(NetworkUtil::isValid(status), valid) << status;
    EXPECT_FALSE(NetworkUtil::isValid(std::nullopt));
}

// Sizes read as the desktop's file manager writes them.
TEST(ByteCountFormatterTest, DecimalUnitsAsTheFileManagerWritesThem)
{
    // Units step by 1000, and the unit is chosen after rounding: 999499 is 999.499 and reads
    // "999.5 kB", but 999999 would round to 1000.0 kB and so moves up to "1.0 MB". The sign does
    // not affect the unit.
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},
                 {1000, "1.0 kB"},        {1499, "1.5 kB"},       {999499, "999.5 kB"},
                 {999999, "1.0 MB"},      {1500000, "1.5 MB"},    {1234567890, "1.2 GB"},
                 {999999999, "1.0 GB"},   {5000000000000, "5.0 TB"}, {-2500, "-2.5 kB"}};
    for (const auto& c : cases)
        EXPECT_EQ(ByteCountFormatter::numberAsHumanReadableFileSizeString(c.bytes), c.text) << c.bytes;
}

TEST(LoginItemsTest, AutostartEntryIsAddedOnceAndRemoved)
{
    test::TemporaryFolder folder;
    // The autostart folder does not exist yet, so switching the setting on has to create it.
    LoginItems items(folder.path() / "autostart", "/opt/quorvia/bin/quorvia");
    EXPECT_FALSE(items.currentAppLaunchesAtStartup());
    items.setCurrentAppLaunchesAtStartup(true);
    EXPECT_TRUE(items.currentAppLaunchesAtStartup());
    std::string entry = test::readFile(items.entryPath());
    EXPECT_NE(entry.find("Exec=\"/opt/quorvia/bin/quorvia\""), std::string::npos);
    items.setCurrentAppLaunchesAtStartup(true);
    // Switching on again must leave the text identical, with no second Exec line appended.
    EXPECT_EQ(test::readFile(items.entryPath()), entry);
    items.setCurrentAppLaunchesAtStartup(false);
    EXPECT_FALSE(std::filesystem::exists(items.entryPath()));

    // An entry the user hid in the desktop's settings does not count.
    test::writeFile(items.entryPath(), "[Desktop Entry]\nExec=/opt/quorvia/bin/quorvia\nHidden=true\n");
    EXPECT_FALSE(items.currentAppLaunchesAtStartup());
}

// The entry starts the installed program: the running one when its prefix holds the
// application's resources, else the first installed one on the search path, else none.
TEST(LoginItemsTest, TheEntryStartsTheInstalledProgramNeverABuildFolders)
{
    test::TemporaryFolder folder;
    const auto root = folder.path();
    // Lays out an installed program: an empty file under bin plus the resources folder that
    // belongs to it. That folder is what sets it apart from the build below, which has only the
    // program file.
    auto install = [&](const std::filesystem::path& prefix) {
        test::writeFile(prefix / "bin" / "quorvia", "");
        std::filesystem::create_directories(installedResourcesDirectory(prefix / "bin" / "quorvia"));
        return prefix / "bin" / "quorvia";
    };
    const auto system = install(root / "usr");
    const auto local = install(root / "usr" / "local");
    const auto build = root / "src" / "build" / "src" / "quorvia";
    test::writeFile(build, "");
    std::filesystem::create_directories(root / "empty");
    // In the first row the search path leads only to the system copy, yet the running local one
    // wins. The last row also has an empty element between two colons and a folder without the
    // program, and neither may yield a result.
    struct Row {
        const char* name;
        std::filesystem::path running;
        std::string searchPath;
        std::optional<std::filesystem::path> started;
    } rows[] = {
        {"installed and running", local, (root / "usr" / "bin").string(), local},
        {"build folder, installed on the path", build, (root / "empty").string() + ":" + (root / "usr" / "bin").string(), system},
        {"build folder, the first installed one", build,
         (root / "usr" / "local" / "bin").string() + ":" + (root / "usr" / "bin").string(), local},
        {"build folder, nothing installed", build, (root / "empty").string() + "::" + (root / "src").string(), std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LoginItems::installedProgram(row.running, row.searchPath), row.started) << row.name;

    // Without an installed program no entry is written.
    LoginItems items(root / "autostart", "");
    // With an empty program path, switching on does nothing, and the setting still reads as off.
    items.setCurrentAppLaunchesAtStartup(true);
    EXPECT_FALSE(std::filesystem::exists(items.entryPath()));
    EXPECT_FALSE(items.currentAppLaunchesAtStartup());
}

// The volume holding a path is named as the system names it: its file system's label, else its
// disk's model, else the folder it is mounted at.
TEST(DeviceUtilTest, TheVolumeIsNamedByLabelThenModelThenMountPoint)
{
    test::TemporaryFolder sysfs, dev;
    struct stat info {};
    ASSERT_EQ(::stat("/", &info), 0);
    auto disk = sysfs.path() / "devices" / "sda";
    std::filesystem::create_directories(disk / "sda1");
    std::filesystem::create_directories(sysfs.path() / "dev" / "block");
    // Links the real device number of "/" into the made-up tree. If that number were 8:1,
    // dev/block/8:1 would lead to devices/sda/sda1, whose parent folder stands for the whole disk
    // and later holds the model.
    std::filesystem::create_directory_symlink(
        disk / "sda1", sysfs.path() / "dev" / "block" /
                           (std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev))));
    test::writeFile(dev.path() / "sda1", "");
    test::writeFile(dev.path() / "sdb1", "");
    std::filesystem::create_directories(dev.path() / "disk" / "by-label");

    EXPECT_EQ(DeviceUtil::diskType("/", sysfs.path(), dev.path()), "/") << "nothing known: the mount point";
    // The blanks and the newline around the model must be trimmed from the name.
    test::writeFile(disk / "device" / "model", "  Fast SSD 1TB \n");
    EXPECT_EQ(DeviceUtil::diskType("/", sysfs.path(), dev.path()), "Fast SSD 1TB") << "the disk's model";
    // This label leads to sdb1 while the volume is sda1, so a lookup that took the first label it
    // found would fail here.
    std::filesystem::create_symlink("../../sdb1", dev.path() / "disk" / "by-label" / "Other");
    EXPECT_EQ(DeviceUtil::diskType("/", sysfs.path(), dev.path()), "Fast SSD 1TB") << "another volume's label";
    // The link's name holds a literal backslash followed by x20, the escaped form of a blank in
    // label names, and it has to be decoded to give "My Data".
    std::filesystem::create_symlink("../../sda1", dev.path() / "disk" / "by-label" / "My\\x20Data");
    EXPECT_EQ(DeviceUtil::diskType("/", sysfs.path(), dev.path()), "My Data") << "the label first";
    // A path that cannot be looked up is returned unchanged in place of a name.
    EXPECT_EQ(DeviceUtil::diskType("/no/such/path", sysfs.path(), dev.path()), "/no/such/path");

    EXPECT_EQ(DeviceUtil::mountPointOf("/proc/self/fd"), "/proc");
    EXPECT_EQ(DeviceUtil::mountPointOf("/"), "/");
}

TEST(SystemVersionTest, ParsesKernelReleases)
{
    // The text after the first dash is dropped, and a missing third number, as in "5.15", counts
    // as 0.
    EXPECT_EQ(SemanticVersion::parse("6.1.0-18-amd64"), (SemanticVersion{6, 1, 0}));
    EXPECT_EQ(SemanticVersion::parse("5.15"), (SemanticVersion{5, 15, 0}));
    EXPECT_LT(SemanticVersion::parse("10.15.7"), SemanticVersion::parse("10.16.0"));
    EXPECT_GT(SystemVersion::systemVersion(), (SemanticVersion{2, 0, 0}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(SystemVersion::operatingSystemVersionString().rfind("Linux ", 0), 0u);
}

TEST(ThemeDefaultTest, LightUnlessTheStyleIsDarkAndTheProductColourNeverChanges)
{
    std::string style;
    // The callback captures style by reference and the theme must ask it each time; a value
    // remembered at construction would miss the later switch to "Dark".
    ThemeDefault theme([&] { return style; });
    // Only the exact text "Dark" selects the dark colours, so lower-case "dark" counts as light.
    for (const char* light : {"", "Light", "dark"}) {
        style = light;
        EXPECT_TRUE(theme.isLightMode()) << light;
        EXPECT_EQ(theme.colorSeparator(), Color::rgb255(214, 214, 214));
    }
    Color product = theme.colorProduct();
    style = "Dark";
    EXPECT_FALSE(theme.isLightMode());
    EXPECT_EQ(theme.colorBackgroundStrong(), Color::rgb255(30, 30, 30));
    EXPECT_EQ(theme.colorProduct(), product);
    // Comparing addresses shows that the icon is one kept object returned by reference, not a new
    // one for each call.
    EXPECT_EQ(&theme.offlineTrayIcon(), &theme.offlineTrayIcon());
    EXPECT_EQ(theme.offlineTrayIcon(), (TrayIcon{"logo-tray", 0.5}));
    EXPECT_EQ(theme.cloudExtension(), "quorvia");
    EXPECT_EQ(theme.updateInfoExternalLinkID().size(), 36u);
}

}  // namespace
}  // namespace quorvia
