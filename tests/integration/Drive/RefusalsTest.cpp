/*
 * Attempts changes that the mounted drive has to refuse, first as direct system calls and then
 * with ordinary shell tools. For each call the first test compares the error number and looks for
 * one new warning with the reason; the second compares what the tools print. Both then check that
 * nothing was created, moved or removed. The fixture adds a placeholder to Specs for the cases
 * about documents whose content is not here.
 */
#include "MirrorDriveFixture.h"

#include "support/LogScan.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvia::test {
namespace {

// What a shell user meets on the mounted drive when it refuses a change: the error number the
// command prints, and a warning in the log that names what was refused and why.
class DriveRefusals : public MirrorDriveFixture {
protected:
    void SetUp() override
    {
        // Installed before the base fixture sets up, so that warnings logged during that time are
        // recorded as well.
        LogScan::install();
        MirrorDriveFixture::SetUp();
        // A document without content, shown in Specs as a placeholder. The cases below try to
        // rename it, move it and open it for writing.
        addDocument("d4", "c.pdf.quorvia", tenantDao->folder().findByID("f1"), std::nullopt, 10);
        tenantDao->save();
    }

    // Needs the result straight from the system call and on the same thread, since errno belongs
    // to the thread and a later call may overwrite it. A result of 0 gives 0 without a look at
    // errno, which a successful call does not reset.
    static int errorOf(int result) { return result == 0 ? 0 : errno; }
};

TEST_F(DriveRefusals, EachRefusalAnswersItsErrorNumberAndLogsItsReason)
{
    const std::string specs = "/Acme/Projects/Specs";
    // One refused call, with the number it must answer and the pieces of text its warning must
    // contain. The name only labels the failure messages.
    struct Case {
        const char* name;
        std::function<int()> call;  // the errno of the call, 0 when it succeeded
        int error;
        std::vector<std::string> logged;  // all in one warning line
    };
    // EPERM: the level never allows the change; EACCES: the item's state in the mirror forbids it.
    // Never ENOMEM (tools read it as a reason to retry) nor EXDEV (mv would copy and delete).
    const std::vector<Case> cases = {
        {"mkdir at the root", [&] { return errorOf(::mkdir(at("/New tenant").c_str(), 0755)); }, EPERM,
         {"Refused to create the folder ", ": this level of the drive does not allow it (EPERM)"}},
        {"file at the root", [&] { return errorOf(::creat(at("/note.txt").c_str(), 0644)); }, EPERM,
         {"Refused to create the file ", ": this level of the drive does not allow it (EPERM)"}},
        {"file at the tenant level", [&] { return errorOf(::creat(at("/Acme/note.txt").c_str(), 0644)); }, EPERM,
         {"Refused to create the file ", ": this level of the drive does not allow it (EPERM)"}},
        {"tenant renamed", [&] { return errorOf(::rename(at("/Acme").c_str(), at("/Acme Two").c_str())); }, EPERM,
         {"Refused to rename ", ": this level of the drive does not allow it (EPERM)"}},
        {"tenant removed", [&] { return errorOf(::rmdir(at("/Acme").c_str())); }, EPERM,
         {"Refused to remove the folder ", ": this level of the drive does not allow it (EPERM)"}},
        {"collection moved to the root",
         [&] { return errorOf(::rename(at("/Acme/Projects").c_str(), at("/Projects").c_str())); }, EPERM,
         {"Refused to move ", ": this level of the drive does not allow it (EPERM)"}},
        {"file moved to the tenant level",
         [&] { return errorOf(::rename(at("/Acme/Projects/notes.md").c_str(), at("/Acme/notes.md").c_str())); }, EPERM,
         {"Refused to move ", ": this level of the drive does not allow it (EPERM)"}},
        {"placeholder renamed to a file",
         [&] { return errorOf(::rename(at(specs + "/c.pdf.quorvia").c_str(), at(specs + "/c.pdf").c_str())); }, EACCES,
         {"Refused to rename ", ": a placeholder does not become a file by a rename: open it to download the document (EACCES)"}},
        {"file renamed to a placeholder",
         [&] { return errorOf(::rename(at(specs + "/a.txt").c_str(), at(specs + "/a.txt.quorvia").c_str())); },
         EACCES, {"Refused to rename ", ": a file does not become a placeholder by a rename (EACCES)"}},
        {"placeholder moved to a file",
         [&] { return errorOf(::rename(at(specs + "/c.pdf.quorvia").c_str(), at("/Acme/Projects/c.pdf").c_str())); },
         EACCES, {"Refused to move ", ": a placeholder does not become a file by a move, nor a file a placeholder (EACCES)"}},
        {"ln -s", [&] { return errorOf(::symlink("a.txt", at(specs + "/link").c_str())); }, EPERM,
         {"Refused to make the symbolic link ", ": the drive holds no links"}},
        {"ln", [&] { return errorOf(::link(at(specs + "/a.txt").c_str(), at(specs + "/hard").c_str())); }, EPERM,
         {"Refused to make the hard link ", ": the drive holds no links"}},
        {"write to a placeholder",
         [&] {
             int descriptor = ::open(at(specs + "/c.pdf.quorvia").c_str(), O_WRONLY);
             // A successful `open` returns a descriptor and not 0, so success is recognised by its
             // sign. The descriptor is closed so that an unexpected success does not leave the
             // file open on the drive.
             if (descriptor >= 0)
                 ::close(descriptor);
             return descriptor >= 0 ? 0 : errno;
         },
         EACCES,
         {"Refused to open for writing ",
          ": a placeholder holds no content to write: open it from the file manager or with \"quorvia --open\" and "
          "its path, which downloads the document and opens it (EACCES)"}},
    };
    for (const auto& c : cases) {
        // Warnings pile up over all the cases and several cases expect the same text. Searching
        // only from this count on keeps a case from being satisfied by the warning of an earlier
        // one.
        const auto before = LogScan::warnings().size();
        // The lambda makes the call and reads errno on one thread, and the number comes back as a
        // plain return value.
        EXPECT_EQ(offMain(c.call), c.error) << c.name << ": " << std::strerror(c.error);
        const auto warnings = LogScan::warnings();
        const bool logged = std::any_of(warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end(),
                                        [&](const std::string& line) {
                                            // All the parts must stand in the same line. For `ln`
                                            // that means one warning with both "Refused to make
                                            // the hard link " and ": the drive holds no links";
                                            // what stands between them is not compared.
                                            return std::all_of(c.logged.begin(), c.logged.end(), [&](const std::string& part) {
                                                return line.find(part) != std::string::npos;
                                            });
                                        });
        EXPECT_TRUE(logged) << c.name << ": no warning with \"" << c.logged.back() << "\"";
    }
    // Nothing changed on the drive.
    for (const char* gone : {"/New tenant", "/note.txt", "/Acme/note.txt", "/Acme Two", "/Projects", "/Acme/notes.md",
                             "/Acme/Projects/c.pdf", "/Acme/Projects/Specs/link", "/Acme/Projects/Specs/hard",
                             "/Acme/Projects/Specs/c.pdf", "/Acme/Projects/Specs/a.txt.quorvia"})
        EXPECT_EQ(statError(gone), ENOENT) << gone;
    // These are the items the cases tried to rename, move, remove or open, each still at its old
    // path. Together with the check above, this rules out both a lost original and a finished
    // move.
    for (const char* kept : {"/Acme", "/Acme/Projects", "/Acme/Projects/notes.md", "/Acme/Projects/Specs/c.pdf.quorvia",
                             "/Acme/Projects/Specs/a.txt"})
        EXPECT_EQ(statError(kept), 0) << kept;
}

// The shell's own tools: each prints the refusal in its words, and mv neither copies the item
// elsewhere nor removes the original.
TEST_F(DriveRefusals, ShellToolsPrintTheRefusalAndCopyNothing)
{
    struct Case {
        std::string command;
        const char* printed;
    };
    // The expected words are the C library's texts for the error numbers: "Operation not
    // permitted" for EPERM and "Permission denied" for EACCES. The first path is quoted because
    // its space would otherwise split it into two arguments.
    const std::vector<Case> cases = {
        {"mkdir '" + at("/New tenant") + "'", "Operation not permitted"},
        {"touch " + at("/Acme/note.txt"), "Operation not permitted"},
        {"mv " + at("/Acme/Projects/notes.md") + " " + at("/Acme/notes.md"), "Operation not permitted"},
        {"mv " + at("/Acme/Projects") + " " + at("/Projects"), "Operation not permitted"},
        {"mv " + at("/Acme/Projects/Specs/c.pdf.quorvia") + " " + at("/Acme/Projects/Specs/c.pdf"), "Permission denied"},
    };
    for (const auto& c : cases) {
        const auto result = shell(c.command);
        EXPECT_NE(result.status, 0) << c.command;
        EXPECT_NE(result.output.find(c.printed), std::string::npos) << c.command << ": " << result.output;
        // This is the text for ENOMEM, the number the drive must not answer with.
        EXPECT_EQ(result.output.find("Cannot allocate memory"), std::string::npos) << result.output;
    }
    // Whole listings are compared, so a stray copy is noticed as well as a missing original:
    // notes.md copied to the tenant level would add a second line here.
    EXPECT_EQ(shell("ls -1 " + at("/Acme")).output, "Projects\n");
    EXPECT_EQ(shell("ls -1 " + at("/Acme/Projects")).output, "Specs\nnotes.md\n");
    // A refused change must not leave a command behind that would be sent to the server later.
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty());
}

}  // namespace
}  // namespace quorvia::test
