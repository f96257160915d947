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
        LogScan::install();
        MirrorDriveFixture::SetUp();
        addDocument("d4", "c.pdf.quorvia", tenantDao->folder().findByID("f1"), std::nullopt, 10);
        tenantDao->save();
    }

    static int errorOf(int result) { return result == 0 ? 0 : errno; }
};

TEST_F(DriveRefusals, EachRefusalAnswersItsErrorNumberAndLogsItsReason)
{
    const std::string specs = "/Acme/Projects/Specs";
    struct Case {
        const char* name;
        std::function<int()> call;  // the errno of the call, 0 when it succeeded
        int error;
        std::vector<std::string> logged;  // all in one warning line
    };
    const std::vector<Case> cases = {
        {"mkdir at the root", [&] { return errorOf(::mkdir(at("/New tenant").c_str(), 0755)); }, ENOMEM,
         {"Refused to create the folder ", ": this level of the drive does not allow it (ENOMEM)"}},
        {"placeholder renamed to a file",
         [&] { return errorOf(::rename(at(specs + "/c.pdf.quorvia").c_str(), at(specs + "/c.pdf").c_str())); }, ENOMEM,
         {"Refused to rename ", ": a placeholder does not become a file by a rename: open it to download the document (ENOMEM)"}},
        {"file renamed to a placeholder",
         [&] { return errorOf(::rename(at(specs + "/a.txt").c_str(), at(specs + "/a.txt.quorvia").c_str())); },
         ENOMEM, {"Refused to rename ", ": a file does not become a placeholder by a rename (ENOMEM)"}},
        {"ln -s", [&] { return errorOf(::symlink("a.txt", at(specs + "/link").c_str())); }, EPERM,
         {"Refused to make the symbolic link ", ": the drive holds no links"}},
        {"ln", [&] { return errorOf(::link(at(specs + "/a.txt").c_str(), at(specs + "/hard").c_str())); }, EPERM,
         {"Refused to make the hard link ", ": the drive holds no links"}},
        {"write to a placeholder",
         [&] {
             int descriptor = ::open(at(specs + "/c.pdf.quorvia").c_str(), O_WRONLY);
             if (descriptor >= 0)
                 ::close(descriptor);
             return descriptor >= 0 ? 0 : errno;
         },
         EACCES,
         {"Refused to open for writing ",
          ": a placeholder holds no content to write: open it from the file manager or with \"quorvia --open\" and "
          "its path, which downloads the document and opens it (EACCES)"}},
        {"read a placeholder from a shell",
         [&] {
             int descriptor = ::open(at(specs + "/c.pdf.quorvia").c_str(), O_RDONLY);
             if (descriptor >= 0)
                 ::close(descriptor);
             return descriptor >= 0 ? 0 : errno;
         },
         EACCES, {"Refused to open ", ": only the file manager reads a placeholder: open it from the file manager"}},
    };
    for (const auto& c : cases) {
        const auto before = LogScan::warnings().size();
        EXPECT_EQ(offMain(c.call), c.error) << c.name << ": " << std::strerror(c.error);
        const auto warnings = LogScan::warnings();
        const bool logged = std::any_of(warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end(),
                                        [&](const std::string& line) {
                                            return std::all_of(c.logged.begin(), c.logged.end(), [&](const std::string& part) {
                                                return line.find(part) != std::string::npos;
                                            });
                                        });
        EXPECT_TRUE(logged) << c.name << ": no warning with \"" << c.logged.back() << "\"";
    }
    // Nothing changed on the drive.
    for (const char* gone : {"/New tenant", "/Acme/Projects/Specs/link", "/Acme/Projects/Specs/hard",
                             "/Acme/Projects/Specs/c.pdf", "/Acme/Projects/Specs/a.txt.quorvia"})
        EXPECT_EQ(statError(gone), ENOENT) << gone;
    EXPECT_EQ(statError("/Acme/Projects/Specs/c.pdf.quorvia"), 0);
    EXPECT_EQ(statError("/Acme/Projects/Specs/a.txt"), 0);
}

}  // namespace
}  // namespace quorvia::test
