#include "integration/Pipeline/DriveChangesFixture.h"
#include "support/ChildProcess.h"

#include <QtCore/QSaveFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <unistd.h>

namespace quorvia::test {
namespace {

// Common Linux programs save on the mounted drive. A save over an existing document ends as
// exactly one new version of that document (same identifier, the new bytes on the service); a
// save of a new file as exactly one new document; no temporary, backup, swap or lock file ever
// becomes a document.
class LinuxSavesTest : public DriveChangesTest {
public:
    using DriveChangesTest::collection;

protected:
    void SetUp() override
    {
        DriveChangesTest::SetUp();
        if (HasFatalFailure())
            return;
        char folderTemplate[] = "/tmp/quorvia-saves-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        outside = folderTemplate;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(outside, ignored);
        DriveChangesTest::TearDown();
    }

public:
    static std::string quoted(const fs::path& path)
    {
        std::string text = "'";
        for (char c : path.string())
            text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return text + "'";
    }
    // Runs a shell command line as a user would, in the collection's folder.
    void run(const std::string& command)
    {
        const std::string line = "cd " + quoted(collection()) + " && " + command + " 2>&1";
        std::string output;
        FILE* pipe = popen(line.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        std::size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        const int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ":\n" << output;
    }
    // A file outside the drive, as a source of copies.
    fs::path source(const std::string& name, const std::string& content)
    {
        fs::create_directories(outside / "src");
        write(outside / "src" / name, content);
        return outside / "src" / name;
    }
    std::set<std::string> documentNames()
    {
        std::set<std::string> names;
        const auto records = state();
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                names.insert(document.value("filename", ""));
        return names;
    }
    // The document as one upload made it; its identifier and version.
    nlohmann::json uploaded(const std::string& name, const std::string& content)
    {
        write(collection() / name, content);
        EXPECT_TRUE(becomesOneDocument(name, content));
        settle(1.5);
        auto found = documentsNamed(name);
        return found.empty() ? nlohmann::json() : found[0];
    }
    // After a save over `before`: one new version of the same document holding `content`.
    void expectOneNewVersion(const nlohmann::json& before, const std::string& name, const std::string& content,
                             std::uint64_t since)
    {
        ASSERT_TRUE(becomesOneDocument(name, content));
        settle(1.5);
        const auto after = documentsNamed(name);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0]["id"], before["id"]) << "the document keeps its identity";
        EXPECT_EQ(after[0]["version"], before["version"].get<int>() + 1);
        EXPECT_EQ(uploadsSince(since).size(), 1u) << nlohmann::json(uploadsSince(since)).dump();
    }
    void saveQt(const fs::path& file, const std::string& content)
    {
        QSaveFile save(QString::fromStdString(file.string()));
        ASSERT_TRUE(save.open(QIODevice::WriteOnly)) << save.errorString().toStdString();
        save.write(content.data(), static_cast<qint64>(content.size()));
        ASSERT_TRUE(save.commit()) << save.errorString().toStdString();
    }
    std::string office(const fs::path& input)
    {
        return "HOME=" + quoted(outside) + " soffice -env:UserInstallation=file://" + (outside / "office").string() +
               " --headless --convert-to odt --outdir . " + quoted(input);
    }

    fs::path outside;
};

struct Save {
    const char* name;
    // Saves `content` over the existing file `file` in the collection's folder.
    std::function<void(LinuxSavesTest&, const std::string& file, const std::string& content)> save;
};

// Saves that both tables use, new file or existing one alike.
using T = LinuxSavesTest;
const Save kCopy{"cp", [](T& t, const std::string& file, const std::string& content) {
    t.run("cp " + T::quoted(t.source("cp.txt", content)) + " " + file);
}};
const Save kRsync{"rsync", [](T& t, const std::string& file, const std::string& content) {
    t.run("rsync " + T::quoted(t.source("rsync.txt", content)) + " " + file);
}};
const Save kPythonReplace{"python os.replace", [](T& t, const std::string& file, const std::string& content) {
    t.run("python3 -c 'import os,sys,tempfile\n"
          "fd,tmp=tempfile.mkstemp(dir=\".\",prefix=\".tmp-\")\n"
          "os.write(fd,sys.argv[2].encode()); os.close(fd); os.replace(tmp,sys.argv[1])' " +
          file + " " + T::quoted(content));
}};
const Save kQtSaveFile{"Qt QSaveFile", [](T& t, const std::string& file, const std::string& content) {
    t.saveQt(t.collection() / file, content);
}};
const Save kGioSave{"gio save", [](T& t, const std::string& file, const std::string& content) {
    t.run("printf '%s' " + T::quoted(content) + " | gio save " + file);
}};

TEST_F(LinuxSavesTest, SavingOverAnExistingDocumentMakesOneNewVersion)
{
    using T = LinuxSavesTest;
    const Save saves[] = {
        kCopy,
        {"mv of a new file in the same folder", [](T& t, const std::string& file, const std::string& content) {
             t.run("cp " + quoted(t.source("mv.txt", content)) + " incoming.txt && mv incoming.txt " + file);
         }},
        {"sed -i", [](T& t, const std::string& file, const std::string& content) {
             t.run("printf '%s' " + quoted(content) + " > /dev/null && sed -i 's/.*/" + content + "/' " + file);
         }},
        kRsync,
        {"rsync --inplace", [](T& t, const std::string& file, const std::string& content) {
             t.run("rsync --inplace " + quoted(t.source("inplace.txt", content)) + " " + file);
         }},
        {"rsync --backup", [](T& t, const std::string& file, const std::string& content) {
             t.run("rsync --backup " + quoted(t.source("backup.txt", content)) + " " + file);
         }},
        kPythonReplace,
        kQtSaveFile,
        {"vim", [](T& t, const std::string& file, const std::string& content) {
             t.run("vim -u NONE -N -n -es -c '%s/.*/" + content + "/' -c wq " + file);
         }},
        kGioSave,
        {"gio copy", [](T& t, const std::string& file, const std::string& content) {
             t.run("gio copy " + quoted(t.source("gio.txt", content)) + " " + file);
         }},
        // As Qt programs save with QFile: a temporary written, the original removed, the
        // temporary renamed into place.
        {"write temporary, remove, rename", [](T& t, const std::string& file, const std::string& content) {
             t.run("cp " + quoted(t.source("removed.txt", content)) + " " + file + ".new && rm " + file + " && mv " + file +
                   ".new " + file);
         }},
        {"write temporary, rename away, rename in, delete backup", [](T& t, const std::string& file, const std::string& content) {
             t.run("cp " + quoted(t.source("swapped.txt", content)) + " " + file + ".new && mv " + file + " " + file +
                   ".old && mv " + file + ".new " + file + " && rm " + file + ".old");
         }},
        {"rsync --delay-updates", [](T& t, const std::string& file, const std::string& content) {
             t.run("rsync --delay-updates " + quoted(t.source("delayed.txt", content)) + " " + file);
         }},
    };
    int round = 0;
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        ++round;
        const std::string name = "doc" + std::to_string(round) + ".txt";
        const auto before = uploaded(name, "first version");
        ASSERT_FALSE(before.is_null());
        const std::set<std::string> names = documentNames();
        const std::uint64_t since = journalEnd();
        // Programs that end lines write one; the content compared is what the file holds.
        const std::string content = std::string("saved by round ") + std::to_string(round);
        save.save(*this, name, content);
        const std::string written = read(collection() / name);
        ASSERT_NE(written.find(content), std::string::npos) << written;
        expectOneNewVersion(before, name, written, since);
        EXPECT_EQ(documentNames(), names) << "no other document appears";
    }
}

TEST_F(LinuxSavesTest, SavingANewFileMakesOneNewDocument)
{
    using T = LinuxSavesTest;
    const Save saves[] = {
        kCopy,
        kRsync,
        kPythonReplace,
        kQtSaveFile,
        {"vim", [](T& t, const std::string& file, const std::string& content) {
             t.run("vim -u NONE -N -es -c 'normal i" + content + "' -c wq " + file);
         }},
        kGioSave,
    };
    int round = 0;
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        ++round;
        const std::string name = "new" + std::to_string(round) + ".txt";
        std::set<std::string> names = documentNames();
        const std::uint64_t since = journalEnd();
        const std::string content = std::string("new by round ") + std::to_string(round);
        save.save(*this, name, content);
        const std::string written = read(collection() / name);
        ASSERT_NE(written.find(content), std::string::npos) << written;
        ASSERT_TRUE(becomesOneDocument(name, written));
        settle(1.5);
        EXPECT_EQ(uploadsSince(since).size(), 1u) << nlohmann::json(uploadsSince(since)).dump();
        names.insert(name);
        EXPECT_EQ(documentNames(), names) << "only the new document appears";
    }
}

// The office suite writes a temporary file and a lock file beside the document; a new document
// is copied into place, an existing one replaced by a rename.
TEST_F(LinuxSavesTest, OfficeSuiteSavesNewAndExistingDocuments)
{
    const fs::path input = source("report.txt", "first words of the report\n");
    run(office(input));
    std::string written = read(collection() / "report.odt");
    ASSERT_TRUE(becomesOneDocument("report.odt", written, 60));
    settle(1.5);
    const auto before = documentsNamed("report.odt")[0];
    EXPECT_EQ(documentNames(), std::set<std::string>{"report.odt"});

    const std::uint64_t since = journalEnd();
    write(input, "second, longer words of the report\n");
    run(office(input));
    written = read(collection() / "report.odt");
    expectOneNewVersion(before, "report.odt", written, since);
    EXPECT_EQ(documentNames(), std::set<std::string>{"report.odt"});
}

// How one step of the office suite ended. The suite and its scripting bridge now and then crash
// on a loaded machine: that is their fault, not the client's, and the test judges the client
// only on what the suite stored.
struct OfficeStep {
    bool stored = false;          // the step's store completed (after crashes, on a later try)
    bool cutWhileStoring = false;  // a crash cut a store short: the versions it made are not counted
    std::string failure;          // why the step failed when the suite did not crash
};

// The office suite, driven through its scripting bridge as a user works in it: it opens a
// document from the drive, changes it and stores it over itself, with its backup copy off and on.
// Every store over a document is one new version of it, a document stored for the first time one
// new document; the lock file and the backup (kept in the suite's profile) stay local.
TEST_F(LinuxSavesTest, OfficeSuiteOpensChangesAndStoresDocumentsOnTheDrive)
{
    const std::string script = QUORVIA_SOURCE_DIR "/tests/integration/Saves/office_store.py";
    if (std::system("command -v soffice >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no office suite (soffice) installed";
    if (std::system((quoted(script) + " --check >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "the office suite's scripting bridge for the system's Python is not installed";
    const std::string pipe = "quorvia-saves-" + outside.filename().string();
    const fs::path profile = outside / "office";
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (const auto equals = text.find('='); equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["HOME"] = outside.string();
    std::unique_ptr<ChildProcess> office;
    auto startOffice = [&] {
        ChildProcess::Options options;
        options.arguments = {"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless", "--invisible",
                             "--norestore", "--nologo", "--accept=pipe,name=" + pipe + ";urp;"};
        options.environment = environment;
        options.output = outside / "office.log";
        options.newProcessGroup = true;
        office = std::make_unique<ChildProcess>(std::move(options));
        return office->started();
    };
    ASSERT_TRUE(startOffice());

    // After the suite crashed: what it left behind as any crashed program does (its lock file
    // beside the document, its profile's lock) goes, and a suite that died starts again.
    auto recover = [&](const std::string& name) {
        std::error_code ignored;
        fs::remove(collection() / (".~lock." + name + "#"), ignored);
        if (office->running())
            return true;
        office->signal(SIGKILL);
        fs::remove(profile / ".lock", ignored);
        return startOffice();
    };
    // One step: a try that the suite crashed before it stored is made again, one that it crashed
    // while storing is made again too but marked, and any other failure is the test's to report.
    auto store = [&](const char* action, const std::string& name, bool backup) {
        constexpr int kTries = 4;
        OfficeStep step;
        for (int attempt = 1; attempt <= kTries; ++attempt) {
            ChildProcess::Options options;
            options.arguments = {script, pipe, action, (collection() / name).string(), backup ? "backup" : "nobackup"};
            options.environment = environment;
            const auto result = ChildProcess::run(std::move(options), kEventDeadlineSeconds);
            const bool crashed = result.status >= 128 || !office->running();
            if (result.status == 0 || (crashed && result.output.find("stored") != std::string::npos)) {
                step.stored = true;
                if (crashed && !recover(name))
                    step.failure = "the office suite could not be started again";
                return step;
            }
            if (!crashed) {
                step.failure = std::string(action) + " " + name + " ended with " + std::to_string(result.status) + ":\n" +
                               result.output;
                return step;
            }
            step.cutWhileStoring = step.cutWhileStoring || result.output.find("storing") != std::string::npos;
            if (!recover(name)) {
                step.failure = "the office suite could not be started again";
                return step;
            }
        }
        step.failure = "the office suite crashed in every try of " + std::string(action) + " " + name;
        return step;
    };

    std::set<std::string> names = documentNames();
    for (const bool backup : {false, true}) {
        for (const std::string extension : {".docx", ".xlsx", ".doc", ".odt"}) {
            const std::string name = std::string(backup ? "with backup" : "report") + extension;
            SCOPED_TRACE(name);
            std::uint64_t since = journalEnd();
            const auto made = store("new", name, backup);
            ASSERT_TRUE(made.stored) << made.failure;
            ASSERT_TRUE(becomesOneDocument(name, read(collection() / name), kEventDeadlineSeconds));
            settle(1.5);
            if (!made.cutWhileStoring) {
                EXPECT_EQ(uploadsSince(since).size(), 1u) << nlohmann::json(uploadsSince(since)).dump();
            }
            names.insert(name);
            EXPECT_EQ(documentNames(), names) << "only the new document appears";

            const auto before = documentsNamed(name)[0];
            since = journalEnd();
            const auto edited = store("edit", name, backup);
            ASSERT_TRUE(edited.stored) << edited.failure;
            if (edited.cutWhileStoring) {
                ASSERT_TRUE(becomesOneDocument(name, read(collection() / name), kEventDeadlineSeconds));
                EXPECT_EQ(documentsNamed(name)[0]["id"], before["id"]) << "the document keeps its identity";
            } else {
                expectOneNewVersion(before, name, read(collection() / name), since);
            }
            EXPECT_EQ(documentNames(), names) << "no lock file, temporary or backup becomes a document";
        }
    }
    std::set<std::string> onTheDrive;
    for (const auto& entry : fs::directory_iterator(collection()))
        onTheDrive.insert(entry.path().filename().string());
    EXPECT_EQ(onTheDrive, names);
    office->signal(SIGTERM);
    office->waitForExit(30);
}

// While another process holds the file open, the drive's file-system layer hides the replaced
// file under a ".fuse_hidden" name until it is closed.
TEST_F(LinuxSavesTest, SaveOverAFileHeldOpenMakesOneNewVersion)
{
    const auto before = uploaded("held.txt", "first version");
    ASSERT_FALSE(before.is_null());
    const std::uint64_t since = journalEnd();
    auto holder = std::make_unique<std::ifstream>(collection() / "held.txt");
    ASSERT_TRUE(holder->is_open());
    run("sed -i 's/first/second/' held.txt");
    expectOneNewVersion(before, "held.txt", "second version", since);
    EXPECT_EQ(documentNames(), std::set<std::string>{"held.txt"});

    holder.reset();
    settle(2);
    const auto after = documentsNamed("held.txt");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["id"], before["id"]);
    EXPECT_EQ(documentNames(), std::set<std::string>{"held.txt"}) << "the hidden file never becomes a document";
    EXPECT_EQ(uploadsSince(since).size(), 1u);
}

// A file moved over a document, in another folder or in its own: the target document gets the
// moved file's content as its next version; the moved file's own document is deleted.
TEST_F(LinuxSavesTest, MoveOverAFileInAnotherFolderMakesOneNewVersionOfTheTarget)
{
    run("mkdir Other");
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto records = state();
            for (const auto& folder : records["folders"])
                if (folder.value("name", "") == "Other")
                    return true;
            return false;
        }, kEventDeadlineSeconds, 0.1))
        << state().dump();
    write(collection() / "Other" / "b.txt", "target content");
    ASSERT_TRUE(becomesOneDocument("b.txt", "target content"));
    const auto moved = uploaded("a.txt", "moved content, longer");
    ASSERT_FALSE(moved.is_null());
    const auto target = documentsNamed("b.txt")[0];
    const std::uint64_t since = journalEnd();

    run("mv a.txt Other/b.txt");
    expectOneNewVersion(target, "b.txt", "moved content, longer", since);
    EXPECT_TRUE(waitUntil([&] { return documentsNamed("a.txt").empty(); }, kEventDeadlineSeconds, 0.1)) << "the moved file's document goes";
    EXPECT_EQ(documentNames(), std::set<std::string>{"b.txt"});
    EXPECT_EQ(read(collection() / "Other" / "b.txt"), "moved content, longer");
    EXPECT_FALSE(fs::exists(collection() / "a.txt"));

    // The same within one folder.
    write(collection() / "d.txt", "replaced content");
    ASSERT_TRUE(becomesOneDocument("d.txt", "replaced content"));
    const auto renamed = uploaded("c.txt", "renamed content, longest");
    ASSERT_FALSE(renamed.is_null());
    const auto replaced = documentsNamed("d.txt")[0];
    const std::uint64_t later = journalEnd();
    run("mv c.txt d.txt");
    expectOneNewVersion(replaced, "d.txt", "renamed content, longest", later);
    EXPECT_TRUE(waitUntil([&] { return documentsNamed("c.txt").empty(); }, kEventDeadlineSeconds, 0.1)) << "the renamed file's document goes";
    EXPECT_EQ(documentNames(), (std::set<std::string>{"b.txt", "d.txt"}));
    EXPECT_FALSE(fs::exists(collection() / "c.txt"));
}

// A folder tree made and removed again before the drive falls quiet never reaches the service.
TEST_F(LinuxSavesTest, FolderTreeCreatedAndRemovedWithinTheQuietPeriodSendsNothing)
{
    settle(1.5);
    const std::uint64_t since = journalEnd();
    run("mkdir -p Tree/Branch && printf leaf > Tree/Branch/leaf.txt && rm -rf Tree");
    settle(3);
    std::vector<nlohmann::json> changes;
    for (const auto& entry : client.server().journal(since))
        if (entry.value("method", "GET") != "GET" && entry.value("path", "") != "/api/timeline")  // polls change nothing
            changes.push_back(entry);
    EXPECT_TRUE(changes.empty()) << nlohmann::json(changes).dump();
    EXPECT_TRUE(documentNames().empty());
    EXPECT_FALSE(fs::exists(collection() / "Tree"));
}

}  // namespace
}  // namespace quorvia::test
