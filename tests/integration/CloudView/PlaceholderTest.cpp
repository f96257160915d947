#include "integration/RefServer/ServiceClient.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>
#include <vector>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// The running client in cloud view, with an opener that records what it is asked to open (and
// what it then reads there) instead of starting a desktop application.
class PlaceholderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        opener = client.home().root() / "opener.sh";
        openerRecord = client.home().root() / "opened.txt";
        std::ofstream(opener) << "#!/bin/sh\ncat \"$1\" > \"" << openerRecord.string() << ".content\"\n"
                              << "printf '%s\\n' \"$1\" >> \"" << openerRecord.string() << "\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        std::ofstream(client.home().configHome() / "com.quorvia.Quorvia.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<true/>
	<key>OpenerCommand</key>
	<array><string>)" << opener.string() << R"(</string></array>
</dict>
</plist>
)";
        // A bus of this test's own: instances of other tests must not take the application's name.
        ChildProcess::Options bus;
        bus.arguments = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
        bus.output = client.home().root() / "bus-address.txt";
        busDaemon = std::make_unique<ChildProcess>(bus);
        ASSERT_TRUE(waitUntil([&] { return readTextFile(bus.output).find('\n') != std::string::npos; }, kEventDeadlineSeconds, 0.01));
        busAddress = readTextFile(bus.output);
        busAddress.erase(busAddress.find('\n'));

        client.startService();
        client.launch(true, {{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
        ASSERT_TRUE(client.waitForMount());
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
        if (busDaemon)
            busDaemon->signal(SIGTERM);
    }

    // Waits until the service holds one live document named `name` with `bytes`: what it holds
    // then, for the checks and their messages.
    std::vector<nlohmann::json> oneDocumentHolding(const std::string& name, const std::string& bytes)
    {
        std::vector<nlohmann::json> found;
        auto named = [&] {
            found.clear();
            const auto records = client.server().tenantState("acme");
            for (const auto& document : records["documents"])
                if (document.value("filename", "") == name && !document.value("trashed", false))
                    found.push_back(document);
            return found.size() == 1 && found[0].value("hash", "") == md5Hex(bytes);
        };
        EXPECT_TRUE(waitUntil(named, kEventDeadlineSeconds, 0.1)) << nlohmann::json(found).dump() << client.logTail(80);
        return found;
    }

    // Lists the folder until `name` shows up: each listing may ask the service for more.
    bool appears(const fs::path& folder, const std::string& name, double seconds = 60)
    {
        return waitUntil(
            [&] {
                std::error_code error;
                for (const auto& entry : fs::directory_iterator(folder, error))
                    if (entry.path().filename() == name)
                        return true;
                return false;
            },
            seconds, 0.25);
    }

    std::string attribute(const fs::path& file, const std::string& name)
    {
        char buffer[4096];
        ssize_t size = ::getxattr(file.c_str(), name.c_str(), buffer, sizeof buffer);
        return size < 0 ? std::string() : std::string(buffer, static_cast<size_t>(size));
    }

    std::string serverHash(const std::string& tenant, const std::string& documentID)
    {
        const auto state = client.server().tenantState(tenant);
        for (const auto& document : state["documents"])
            if (document["id"] == documentID)
                return document.value("hash", "");
        return {};
    }

    SignedInClient client;
    std::unique_ptr<ChildProcess> busDaemon;
    std::string busAddress;
    fs::path opener;
    fs::path openerRecord;
};

TEST_F(PlaceholderTest, DocumentsWithoutContentAreListedAsPlaceholdersWithTheirAttributes)
{
    const fs::path marketing = client.drive("Acme Corp/Marketing");
    ASSERT_TRUE(appears(client.drive("Acme Corp"), "Marketing")) << client.logTail();
    ASSERT_TRUE(appears(marketing, "Plan final 6.txt.quorvia")) << client.logTail();
    const fs::path placeholder = marketing / "Plan final 6.txt.quorvia";

    ChildProcess::Options getfattrOptions;
    getfattrOptions.arguments = {"/usr/bin/getfattr", "--absolute-names", "--only-values", "-n", "user.documentID",
                                 placeholder.string()};
    auto getfattr = ChildProcess::run(getfattrOptions, 20);
    EXPECT_EQ(getfattr.status, 0);
    EXPECT_EQ(getfattr.output, "d13");

    // The preview is fetched on the first read of the path that names it.
    const fs::path preview = attribute(placeholder, "user.previewPath");
    const fs::path dataDirectory = client.home().appData();
    EXPECT_EQ(preview.string().rfind(dataDirectory.string() + "/", 0), 0u) << preview;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(preview) && fs::file_size(preview) > 0; }, kEventDeadlineSeconds, 0.1)) << preview;

    // Any reader reads its note, as long as the drive says it is, and the document stays where
    // it is: a read downloads nothing.
    std::ifstream reader(placeholder, std::ios::binary);
    const std::string note((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(note.starts_with("QUORVIA PLACEHOLDER\n")) << note;
    EXPECT_EQ(fs::file_size(placeholder), note.size());
    EXPECT_EQ(fs::status(placeholder).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(marketing / "Plan final 6.txt"));
}

TEST_F(PlaceholderTest, OpeningAPlaceholderDownloadsRenamesAndHandsTheRealFileToTheOpener)
{
    const fs::path marketing = client.drive("Acme Corp/Marketing");
    ASSERT_TRUE(appears(client.drive("Acme Corp"), "Marketing")) << client.logTail();
    ASSERT_TRUE(appears(marketing, "Plan final 6.txt.quorvia")) << client.logTail();

    // What the desktop entry runs: a second process that hands the path over and ends quietly.
    ChildProcess::Options options;
    options.arguments = {SignedInClient::binary("src/quorvia").string(), "--open",
                         (marketing / "Plan final 6.txt.quorvia").string()};
    options.environment = client.home().environment();
    options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    options.output = client.home().root() / "second-output.txt";
    auto second = ChildProcess::run(options, 30);
    EXPECT_EQ(second.status, 0) << readTextFile(options.output);

    const fs::path real = marketing / "Plan final 6.txt";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(openerRecord); }, 60, 0.1)) << client.logTail();
    EXPECT_EQ(readTextFile(openerRecord), real.string() + "\n");
    // The opener found the downloaded content under the real name.
    EXPECT_EQ(md5Hex(readTextFile(openerRecord.string() + ".content")), serverHash("acme", "d13"));
    EXPECT_TRUE(fs::exists(real));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "the content is here";
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(marketing / "Plan final 6.txt.quorvia"); }, kEventDeadlineSeconds, 0.1)) << client.logTail();
    EXPECT_TRUE(client.running()) << "the running instance goes on";

    // A path that is not there is said, not dropped: the hand-over ends with 1.
    options.arguments.back() = (marketing / "No such plan.txt.quorvia").string();
    options.errors = client.home().root() / "second-errors.txt";
    auto missing = ChildProcess::run(options, 30);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(readTextFile(options.errors), "quorvia: " + options.arguments.back() + ": no such file\n");
    EXPECT_TRUE(client.running());
}

// A colleague moves a document whose edit this client has not sent yet into a folder this
// client never listed: the folder is fetched and the document follows there; the edit reaches
// the service as that document's version, and no second document is made of it.
TEST_F(PlaceholderTest, AColleaguesMoveIntoAFolderNotYetListedTakesTheUnsentEditAlong)
{
    const fs::path marketing = client.drive("Acme Corp/Marketing");
    const fs::path reports = marketing / "Reports 1";
    ASSERT_TRUE(appears(client.drive("Acme Corp"), "Marketing")) << client.logTail();
    ASSERT_TRUE(appears(marketing, "Reports 1")) << client.logTail();
    ASSERT_TRUE(appears(reports, "Schedule customer 7.txt.quorvia")) << client.logTail();
    // Opened as the desktop opens it: downloaded, and the real file handed to the opener.
    ChildProcess::Options open;
    open.arguments = {SignedInClient::binary("src/quorvia").string(), "--open",
                      (reports / "Schedule customer 7.txt.quorvia").string()};
    open.environment = client.home().environment();
    open.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
    open.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    open.output = client.home().root() / "open-output.txt";
    ASSERT_EQ(ChildProcess::run(open, 30).status, 0) << readTextFile(open.output);
    const fs::path real = reports / "Schedule customer 7.txt";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(openerRecord); }, 60, 0.1)) << client.logTail();

    // The edit's upload is held at the service, unanswered: the edit is not sent yet.
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    const std::string edit = "the edit not sent yet";
    std::ofstream(real, std::ios::trunc) << edit;
    ASSERT_TRUE(waitUntil([&] { return client.server().control("GET", "hold-uploads").value("waiting", 0) >= 1; }, 60,
                          0.05))
        << client.logTail();
    client.server().control("POST", "event",
                            {{"tenant", "acme"},
                             {"type", "document-moved-to-folder"},
                             {"document-id", "d14"},
                             {"source-folder", "f2"},
                             {"target-folder", "f5"}});
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(real); }, 60, 0.1)) << client.logTail(80);
    client.server().control("POST", "hold-uploads", {{"hold", false}});

    const auto found = oneDocumentHolding("Schedule customer 7.txt", edit);
    ASSERT_EQ(found.size(), 1u) << "no second document is made of the edit: " << nlohmann::json(found).dump();
    EXPECT_EQ(found[0]["id"], "d14");
    EXPECT_EQ(readTextFile(marketing / "Drafts 2" / "Schedule customer 7.txt"), edit) << client.logTail(80);
}

// A colleague moves a folder holding a new file this client has not sent yet into a folder
// this client never listed: the folder is fetched and the file follows there; once the service
// takes uploads again the file reaches it in the moved folder, as one document, and nothing is
// set aside.
TEST_F(PlaceholderTest, AColleaguesMoveOfAFolderIntoAFolderNotYetListedTakesTheUnsentDraftAlong)
{
    const fs::path marketing = client.drive("Acme Corp/Marketing");
    ASSERT_TRUE(appears(client.drive("Acme Corp"), "Marketing")) << client.logTail();
    ASSERT_TRUE(appears(marketing, "Reports 1")) << client.logTail();
    ASSERT_TRUE(appears(marketing / "Reports 1", "Drafts 2")) << client.logTail();

    // The draft's upload is refused for now: it waits on this client, unsent. Searches still pass.
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                              {"delay-ms", 1}, {"times", 0}});
    const std::string refused =
        client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
    const std::string draft = "a draft not sent yet";
    std::ofstream(marketing / "Reports 1" / "Drafts 2" / "draft.txt") << draft;
    auto hits = [&] {
        const auto rules = client.server().control("GET", "faults");
        for (const auto& rule : rules["faults"])
            if (rule.value("id", "") == refused)
                return rule.value("hits", 0);
        return 0;
    };
    ASSERT_TRUE(waitUntil([&] { return hits() >= 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail();

    // Bob, who owns the collection, moves "Reports 1/Drafts 2" (f4) into the top-level "Drafts 2"
    // (f5), never listed here.
    ServiceClient api(client.server().port());
    ASSERT_EQ(api.putJson("folder/f4", {{"parent", "f5"}}, client.server().actAs("acme", "u-acme-bob")).status, 204);
    const fs::path moved = marketing / "Drafts 2" / "Drafts 2" / "draft.txt";
    EXPECT_TRUE(waitUntil([&] { return fs::exists(moved); }, kEventDeadlineSeconds, 0.2)) << client.logTail(80);
    EXPECT_FALSE(fs::exists(marketing / "Reports 1" / "Drafts 2"));
    client.server().control("DELETE", "faults");

    const auto found = oneDocumentHolding("draft.txt", draft);
    ASSERT_EQ(found.size(), 1u) << "one document of the draft: " << nlohmann::json(found).dump();
    EXPECT_EQ(found[0]["folders"], nlohmann::json::array({"f4"}));
    EXPECT_EQ(readTextFile(moved), draft) << client.logTail(80);
    EXPECT_EQ(client.noticesSaying("kept in "), 0u) << "nothing was set aside";
}

// A placeholder's name is the drive's own: a copy of a placeholder (which would hold only its
// note) and a file renamed to such a name are refused, and nothing of either reaches the service.
TEST_F(PlaceholderTest, CopiesOfAPlaceholderAndFilesRenamedToAPlaceholderNameAreRefused)
{
    const fs::path marketing = client.drive("Acme Corp/Marketing");
    ASSERT_TRUE(appears(client.drive("Acme Corp"), "Marketing")) << client.logTail();
    ASSERT_TRUE(appears(marketing, "Plan final 6.txt.quorvia")) << client.logTail();
    const auto since = client.server().control("GET", "journal")["last"].get<std::uint64_t>();
    fs::create_directory(marketing / "Other");

    struct Copy {
        std::vector<std::string> arguments;
        fs::path made;
    };
    const Copy copies[] = {
        {{"/usr/bin/cp", (marketing / "Plan final 6.txt.quorvia").string(), (marketing / "Other").string() + "/"},
         marketing / "Other" / "Plan final 6.txt.quorvia"},
        {{"/usr/bin/cp", (marketing / "Plan final 6.txt.quorvia").string(), (marketing / "Copy.txt.quorvia").string()},
         marketing / "Copy.txt.quorvia"},
        {{"/usr/bin/touch", (marketing / "Made.pdf.quorvia").string()}, marketing / "Made.pdf.quorvia"},
    };
    for (const auto& copy : copies) {
        ChildProcess::Options options;
        options.arguments = copy.arguments;
        options.output = client.home().root() / "copy-output.txt";
        EXPECT_NE(ChildProcess::run(options, 30).status, 0) << copy.made << ": " << readTextFile(options.output);
        EXPECT_FALSE(fs::exists(copy.made)) << copy.made;
    }

    const fs::path written = marketing / "Notes.txt";
    std::ofstream(written) << "my own notes";
    EXPECT_EQ(::rename(written.c_str(), (marketing / "Notes.txt.quorvia").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fs::exists(written));
    EXPECT_FALSE(fs::exists(marketing / "Notes.txt.quorvia"));
    EXPECT_NE(client.logTail(400).find("Refused to create the file"), std::string::npos) << client.logTail();

    // The real file goes up under its own name; no name with the placeholder's extension ever does.
    auto sent = [&] {
        const nlohmann::json::json_pointer filename("/body/metadata/document/filename");
        std::vector<std::string> names;
        for (const auto& entry : client.server().journal(since))
            if (entry.contains("upload-size") && entry.contains(filename))
                names.push_back(entry[filename].get<std::string>());
        return names;
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto names = sent();
            return std::find(names.begin(), names.end(), "Notes.txt") != names.end();
        },
        60, 0.2))
        << nlohmann::json(sent()).dump() << client.logTail();
    for (const auto& name : sent())
        EXPECT_FALSE(name.ends_with(".quorvia")) << name;
    const auto records = client.server().tenantState("acme");
    for (const auto& document : records["documents"])
        EXPECT_FALSE(document.value("filename", "").ends_with(".quorvia")) << document.dump();
}

}  // namespace
}  // namespace quorvia::test
