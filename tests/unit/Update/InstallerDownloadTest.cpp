/*
 * Downloads installer packages from a local test server and checks what ends up on disk, in the
 * settings and with the receiver of a verified package. A test publishes a release, starts a
 * download with the link and digest it got back, and runs the main queue until the outcome
 * arrives. Hand-over is a separate step after that, and its answer comes through the queue as
 * well. The callbacks write into a Run record, which the tests read once the queue has been run.
 */
#include "CoreLib/Update/InstallerDownload.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Update/InstallerFiles.h"
#include "support/RefServerFixture.h"

#include "UpdateTestSupport.h"

#include <sys/stat.h>

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Outcome = InstallerDownload::Outcome;

// Adds a running server to the update fixture. The server is up before a test publishes, because
// links are built from its port, and it is stopped before the base fixture is torn down.
class InstallerDownloadTest : public test::UpdateFixture {
protected:
    void SetUp() override
    {
        UpdateFixture::SetUp();
        port_ = server_.start(test::RefServerFixture::standardSeed());
    }
    void TearDown() override
    {
        server_.stop();
        UpdateFixture::TearDown();
    }

    // Publishes a release; answers its package link and digest as the update information names them.
    std::pair<std::string, std::string> publish(json extra = json::object())
    {
        // Fills in defaults only where the caller gave no value, so a test names just what matters
        // to it. The version has to be set before the package name is derived from it.
        extra["version"] = extra.value("version", "0.2.0");
        extra["package-size"] = extra.value("package-size", 200000);
        json published = server_.control("POST", "update", extra);
        std::string name = extra.value("package-name", "quorvia_" + extra["version"].get<std::string>() + "_amd64.deb");
        // A redirect goes through a separate link path, so the address asked for differs from the
        // one that finally serves the package.
        std::string link = "http://127.0.0.1:" + std::to_string(port_) +
                           (extra.value("redirect", false) ? "/updates/link/" : "/updates/packages/") + name;
        return {link, published["sha512"]};
    }

    // Collects what the callbacks report. An empty outcome means the download has not ended yet.
    struct Run {
        std::shared_ptr<InstallerDownload> download;
        std::optional<Outcome> outcome;
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        std::vector<fs::path> handedOver;
    };
    std::unique_ptr<Run> start(const std::string& link, const std::string& sha)
    {
        // Lives on the heap because the callbacks keep its plain address; returning the unique_ptr
        // does not move the record. It must outlive any callback still to come.
        auto run = std::make_unique<Run>();
        InstallerDownload::Environment environment;
        environment.registry = registry_.get();
        Run* raw = run.get();
        environment.handOver = [raw](const fs::path& package) { raw->handedOver.push_back(package); };
        environment.progress = [raw](std::int64_t received, std::int64_t total) { raw->progress.emplace_back(received, total); };
        environment.finished = [raw](Outcome outcome, const Error&) { raw->outcome = outcome; };
        run->download = InstallerDownload::create(link, sha, environment);
        run->download->startDownload();
        return run;
    }
    // A failed assertion here leaves only this helper, so the tests check the outcome again before
    // relying on it.
    void finish(Run& run) { ASSERT_TRUE(queue_->runUntil([&] { return run.outcome.has_value(); }, 60)); }
    fs::path updates() { return registry_->context()->updatesDirectoryURL(); }
    std::optional<std::string> storedName() { return defaults_->stringForKey(kSettingsInstallerFilename); }

    test::RefServerFixture server_;
    int port_ = 0;
};

TEST_F(InstallerDownloadTest, PackagesLandVerifiedIn0600FilesOfTheUpdatesFolderWithCountersOnRepeats)
{
    auto [link, sha] = publish();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto run = start(link, sha);
        // True straight after the start, before the queue has been run.
        EXPECT_TRUE(run->download->downloading());
        finish(*run);
        ASSERT_EQ(run->outcome, Outcome::Verified);
        const fs::path file = run->download->downloadFileURL();
        EXPECT_EQ(file.parent_path(), updates());
        // Looks at the entry itself, so a symbolic link would not pass with the mode of its
        // target.
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(InstallerFiles::sha512OfFile(file), sha);
        ASSERT_FALSE(run->progress.empty());
        // The last report must show the full size, here the default of 200000 bytes, for both
        // received and total.
        EXPECT_EQ(run->progress.back(), (std::pair<std::int64_t, std::int64_t>{200000, 200000}));
        names.push_back(file.filename().string());
    }
    // The first file keeps the plain name and counting starts at 2. The earlier files stay in
    // place, which is what forces the counters.
    EXPECT_EQ(names, (std::vector<std::string>{"quorvia_0.2.0_amd64.deb", "quorvia_0.2.0_amd64 (2).deb",
                                               "quorvia_0.2.0_amd64 (3).deb"}));
    EXPECT_EQ(storedName(), "quorvia_0.2.0_amd64.deb") << "the name without its counter, for the clean-up";
    struct stat folder {};
    ASSERT_EQ(::stat(updates().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(InstallerDownloadTest, ACorruptPackageOrAnUpperCaseDigestIsNeverHandedOver)
{
    auto [corruptLink, corruptSha] = publish({{"corrupt", true}});
    auto corrupt = start(corruptLink, corruptSha);
    finish(*corrupt);
    EXPECT_EQ(corrupt->outcome, Outcome::Corrupted);
    EXPECT_TRUE(corrupt->download->downloadFailed());
    EXPECT_EQ(countLogLines("Calculated SHA512 is not equal to expected."), 1u);

    auto [link, sha] = publish({{"version", "0.3.0"}});
    std::string upper = sha;
    // Only the letters of the hex digest change, so it still names the same bytes. The download
    // ends as Corrupted all the same, because the comparison respects case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto shouting = start(link, upper);
    finish(*shouting);
    EXPECT_EQ(shouting->outcome, Outcome::Corrupted);

    for (auto* run : {corrupt.get(), shouting.get()}) {
        // Starts as true so that the false expected below can only come from the callback.
        bool answered = false, handed = true;
        run->download->handOverVerifiedPackage([&](bool handedOver) {
            answered = true;
            handed = handedOver;
        });
        queue_->runUntil([&] { return answered; }, 10);
        EXPECT_TRUE(answered);
        EXPECT_FALSE(handed);
        EXPECT_TRUE(run->handedOver.empty());
    }
}

TEST_F(InstallerDownloadTest, TheVerifiedPathIsHandedOverUnlessItsBytesChangedSince)
{
    auto [link, sha] = publish();
    auto run = start(link, sha);
    finish(*run);
    ASSERT_EQ(run->outcome, Outcome::Verified);
    bool handed = false;
    run->download->handOverVerifiedPackage([&](bool handedOver) { handed = handedOver; });
    // Waits for the path, not for the callback, so the check after it also expects the answer to
    // have come by the time the wait returns.
    ASSERT_TRUE(queue_->runUntil([&] { return !run->handedOver.empty(); }, 10));
    EXPECT_TRUE(handed);
    EXPECT_EQ(run->handedOver, std::vector<fs::path>{run->download->downloadFileURL()});

    auto second = start(link, sha);
    finish(*second);
    ASSERT_EQ(second->outcome, Outcome::Verified);
    {
        // Opening for reading and writing keeps the content, so one byte at offset 100 is
        // overwritten and the length stays the same. The block closes the stream, which puts the
        // change on disk before the hand-over.
        std::ofstream tamper(second->download->downloadFileURL(), std::ios::binary | std::ios::in | std::ios::out);
        tamper.seekp(100);
        tamper.put('!');
    }
    // The flag handed is still true from the first run, so false below shows that the second
    // callback refused.
    bool answered = false;
    second->download->handOverVerifiedPackage([&](bool handedOver) {
        answered = true;
        handed = handedOver;
    });
    ASSERT_TRUE(queue_->runUntil([&] { return answered; }, 10));
    EXPECT_FALSE(handed);
    EXPECT_TRUE(second->handedOver.empty());
}

TEST_F(InstallerDownloadTest, TheServersNameStaysInTheFolderAndRedirectsAreFollowed)
{
    auto [link, sha] = publish({{"content-disposition", "attachment; filename=\"../../x.deb\""}, {"redirect", true}});
    EXPECT_NE(link.find("/updates/link/"), std::string::npos);
    auto run = start(link, sha);
    finish(*run);
    ASSERT_EQ(run->outcome, Outcome::Verified);
    EXPECT_EQ(run->download->downloadFileURL(), updates() / "x.deb");
    // Where the name would have led if its two parent steps had been followed from the updates
    // folder.
    EXPECT_FALSE(fs::exists(updates().parent_path().parent_path() / "x.deb"));
    EXPECT_EQ(storedName(), "x.deb");

    auto [plainLink, plainSha] = publish({{"version", "0.4.0"}, {"redirect", true}, {"package-name", "quorvia-0.4.0.tar.xz"}});
    auto redirected = start(plainLink, plainSha);
    finish(*redirected);
    ASSERT_EQ(redirected->outcome, Outcome::Verified);
    EXPECT_EQ(redirected->download->downloadFileURL().filename(), "quorvia-0.4.0.tar.xz") << "named after the final address";
}

TEST_F(InstallerDownloadTest, AbortingASlowBodyEndsWithoutAnErrorAndAFailureWithoutAnswerForgetsTheName)
{
    auto [link, sha] = publish({{"package-size", 2000000}});
    // Slows the body down so that the download is still under way when it is cancelled.
    server_.addFault({{"path", "/updates/packages/*"}, {"chunk-delay-ms", 200}, {"times", -1}});
    auto run = start(link, sha);
    // Waits for the first bytes, so the cancel meets a running body and not a request that has yet
    // to be answered.
    ASSERT_TRUE(queue_->runUntil([&] { return !run->progress.empty(); }, 30));
    run->download->cancel();
    finish(*run);
    EXPECT_EQ(run->outcome, Outcome::Cancelled);
    EXPECT_TRUE(run->download->canceledOnPurpose());

    // Gives the failing download a name to forget; without it an empty setting would prove
    // nothing.
    defaults_->setString(kSettingsInstallerFilename, "old.deb");
    // Later requests now get no answer at all. TearDown stops the server again, so stop has to
    // bear a second call.
    server_.stop();
    auto failed = start(link, sha);
    finish(*failed);
    EXPECT_EQ(failed->outcome, Outcome::Failed);
    EXPECT_FALSE(storedName()) << "no answer, no name";
    EXPECT_EQ(countLogLines("Error downloading package installer:"), 2u);
}

TEST_F(InstallerDownloadTest, AnErrorStatusIsAFailedDownloadThatKeepsNoFile)
{
    auto [link, sha] = publish();
    server_.addFault({{"path", "/updates/packages/*"}, {"status", 404}, {"body", "gone"}, {"content-type", "text/plain"}});
    auto run = start(link, sha);
    finish(*run);
    EXPECT_EQ(run->outcome, Outcome::Failed);
    // An error status is still an answer, so the name is kept, unlike after a failure without any
    // answer.
    EXPECT_EQ(storedName(), "quorvia_0.2.0_amd64.deb");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(updates()))
        left.push_back(entry.path().filename().string());
    // Lists the whole folder instead of asking for one path, so a leftover under a temporary name
    // would be noticed too.
    EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace quorvia
