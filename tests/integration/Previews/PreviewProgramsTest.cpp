// The thumbnailer and the preview window run as the desktop starts them, on files of a mounted
// drive whose extended attributes the test chooses.

#include "integration/Fuse/MemoryDelegate.h"
#include "support/ChildProcess.h"
#include "support/TestHome.h"
#include "support/Wait.h"

#include "Platform/UserFileSystem.h"
#include "QuickLook/ExtendedAttributes.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// Answers the attributes each file was given, and nothing else.
class AttributesDelegate : public MemoryDelegate {
public:
    // Two paths get a made-up value whatever attribute is asked for; the others answer from what
    // addDriveFile stored in nodes. An unknown path and a missing attribute both give nullopt. The
    // lock covers nodes and the counter, which the test also touches.
    std::optional<std::string> valueOfExtendedAttribute(const UserFileSystemCall&, const std::string& name,
                                                        const std::string& path, int64_t,
                                                        Error*) override
    {
        std::lock_guard lock(mutex);
        // A value that changes between the size probe and the read, as a preview being fetched does.
        if (path == "/growing.pdf" || path == "/always-growing.pdf") {
            ++growingReads;
            // growing.pdf gives 10 bytes once and 20 from then on, so a second probe and read
            // agree. always-growing.pdf gives 10, 20, 30, 40 and so on, so each read outgrows the
            // probe before it.
            int length = path == "/growing.pdf" ? (growingReads == 1 ? 10 : 20) : 10 * growingReads;
            return std::string(static_cast<size_t>(length), 'x');
        }
        auto node = nodes.find(path);
        if (node == nodes.end())
            return std::nullopt;
        auto value = node->second.extendedAttributes.find(name);
        if (value == node->second.extendedAttributes.end())
            return std::nullopt;
        return value->second;
    }

    // Read under the lock: the drive's thread counts, and the kernel's order between it and the
    // test is not seen by the race checker.
    int reads()
    {
        std::lock_guard lock(mutex);
        return growingReads;
    }
    void resetReads()
    {
        std::lock_guard lock(mutex);
        growingReads = 0;
    }

    int growingReads = 0;  // guarded by mutex
};

// Left half red, right half blue, so that a stretched or cropped drawing shows.
std::string pngOf(int width, int height, bool noise = false)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            QRgb colour = x < width / 2 ? qRgb(220, 0, 0) : qRgb(0, 0, 220);
            // Random pixels hardly compress, which is how a 400 x 300 PNG gets past 64 KiB. The
            // strong channel stays in 200 to 239 and the others at 39 or below, so the halves
            // still read as red and blue.
            if (noise)
                colour = qRgb(x < width / 2 ? 200 + QRandomGenerator::global()->bounded(40) : 0,
                              QRandomGenerator::global()->bounded(40),
                              x < width / 2 ? 0 : 200 + QRandomGenerator::global()->bounded(40));
            image.setPixel(x, y, colour);
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

void writeFile(const fs::path& path, const std::string& contents)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Mounts a real drive over an in-memory delegate and runs the built programs against it as child
// processes. Each test has its own home folder, mount and previews folder, and fills the drive
// through addDriveFile.
class PreviewProgramsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountPath = home.home() / "Drive";
        fs::create_directories(mountPath);
        delegate = std::make_shared<AttributesDelegate>();
        UserFileSystem::Options options;
        // addDriveFile stores the attributes under these bare names, while a reader on the mount
        // asks for the user. form, such as user.previewData; the aliases connect the two.
        options.userNamespaceAliases = {"documentID", "previewPath", "previewData"};
        drive = std::make_unique<UserFileSystem>(delegate, options);
        std::atomic<bool> mounted = false;
        drive->setDidMountHandler([&](const std::string&) { mounted = true; });
        ASSERT_TRUE(drive->mount(mountPath.string()));
        ASSERT_TRUE(waitUntil([&] { return mounted.load(); }));
        previews = home.appData() / "previews";
        fs::create_directories(previews);
    }

    void TearDown() override
    {
        UserFileSystem::forceUnmount(mountPath.string());
        drive->waitUntilUnmounted(std::chrono::seconds(10));
    }

    // A drive file with the given attributes; answers its path on the mount.
    fs::path addDriveFile(const std::string& name, const std::map<std::string, std::string>& attributes)
    {
        delegate->addFile("/" + name, "content");
        std::lock_guard lock(delegate->mutex);
        // The delegate keys its nodes by the path inside the drive, with a leading slash, while
        // the caller gets the path on the mount. The assignment replaces all the attributes of the
        // file.
        delegate->nodes["/" + name].extendedAttributes = attributes;
        return mountPath / name;
    }

    struct Run {
        std::optional<int> status;  // none: still running (the preview window stays open)
        std::string log;
    };
    // Runs a program to its end or, when logWhenRunning is given, until that text shows in its
    // error output. The second way is for the preview window, which does not exit by itself: once
    // the text appears, the program ends or 30 seconds pass, it is stopped and its log returned.
    Run run(const std::vector<std::string>& arguments, const std::string& logWhenRunning = {})
    {
        // A new file for each run, so that text left by an earlier program cannot satisfy the
        // search below.
        fs::path errors = home.root() / ("stderr-" + std::to_string(++runs));
        ChildProcess child({arguments, environment(), {}, {}, errors, false});
        Run result;
        if (logWhenRunning.empty()) {
            result.status = child.waitForExit(30);
        } else {
            waitUntil([&] { return readTextFile(errors).find(logWhenRunning) != std::string::npos || !child.running(); },
                      30, 0.02);
            // The status is taken before the signal is sent, so it is set only for a program that
            // ended by itself; an exit brought on by SIGTERM is not mistaken for one.
            if (!child.running())
                result.status = child.waitForExit(1);
            child.signal(SIGTERM);
            child.waitForExit(10);
        }
        result.log = readTextFile(errors);
        return result;
    }

    std::map<std::string, std::string> environment() const
    {
        auto environment = home.environment();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        return environment;
    }

    static std::string program(const char* name)
    {
        return (fs::path(QUORVIA_BINARY_DIR) / "src" / "QuickLook" / name).string();
    }

    TestHome home;
    fs::path mountPath;
    fs::path previews;
    std::shared_ptr<AttributesDelegate> delegate;
    std::unique_ptr<UserFileSystem> drive;
    int runs = 0;
};

// Puts each file through both programs and compares exit status, log and drawn image. The
// thumbnailer insists on a document id, a preview path and image data; the preview window makes do
// with the data, yet still refuses a path that leads outside the previews folder.
TEST_F(PreviewProgramsTest, ThumbnailAndPreviewFollowTheAttributesOfTheFile)
{
    const std::string landscape = pngOf(400, 200);
    const std::string large = pngOf(400, 300, true);
    // Linux caps the value of an extended attribute at 64 KiB, so this image cannot arrive whole
    // through previewData. The large.pdf row therefore passes only if the file at its previewPath,
    // which holds the same bytes, is used.
    ASSERT_GT(large.size(), 64u * 1024);
    writeFile(previews / "doc-large" / "1" / "doc-large", large);
    const fs::path outside = home.root() / "outside" / "preview.png";
    writeFile(outside, large);
    fs::create_directories(previews / "doc-link");
    // The link's own path lies inside the previews folder, so only resolving it shows that the
    // image is outside.
    fs::create_symlink(outside, previews / "doc-link" / "preview.png");

    auto withPreview = [&](const std::string& id, const std::string& data, const std::string& path) {
        std::map<std::string, std::string> attributes{{"documentID", id}, {"previewPath", path}};
        if (!data.empty())
            attributes["previewData"] = data;
        return attributes;
    };
    // Nothing is written at this path. Files that name it and still succeed must have got their
    // image from previewData.
    const std::string previewPath = (previews / "doc" / "1" / "doc").string();
    addDriveFile("landscape.pdf", withPreview("doc1", landscape, previewPath));
    addDriveFile("portrait.pdf", withPreview("doc2", pngOf(200, 400), previewPath));
    addDriveFile("square.pdf", withPreview("doc3", pngOf(300, 300), previewPath));
    addDriveFile("large.pdf", withPreview("doc4", large, (previews / "doc-large" / "1" / "doc-large").string()));
    addDriveFile("outside.pdf", withPreview("doc5", large, outside.string()));
    addDriveFile("linked-outside.pdf", withPreview("doc6", large, (previews / "doc-link" / "preview.png").string()));
    addDriveFile("no-id.pdf", {{"previewPath", previewPath}, {"previewData", landscape}});
    addDriveFile("empty-id.pdf", {{"documentID", ""}, {"previewPath", previewPath}, {"previewData", landscape}});
    addDriveFile("no-path.pdf", {{"documentID", "doc7"}, {"previewData", landscape}});
    addDriveFile("not-fetched.pdf", withPreview("doc8", "", previewPath));
    addDriveFile("no-image.pdf", withPreview("doc9", "%PDF-1.4 not an image", previewPath));
    // A link to a drive file is read as itself: it has no attributes of its own.
    const fs::path link = home.root() / "link.pdf";
    // The target has a full set of attributes, so a program that followed the link would produce
    // an image and fail the row.
    fs::create_symlink(mountPath / "landscape.pdf", link);

    const std::string thumbnailFailed = "Error Domain=QuorviaErrorDomain Code=-20201";
    const std::string previewFailed = "Error Domain=QuorviaErrorDomain Code=-20200";
    struct Row {
        fs::path file;
        int thumbnailStatus;
        QSize thumbnailSize;  // empty: no output file
        std::string thumbnailLog;
        bool previewShown;
        std::string previewLog;
    };
    // Thumbnails fit a 256-pixel square with their proportions kept: 400 x 200 is scaled by 0.64
    // to 256 x 128, and 400 x 300 to 256 x 192. The preview's log gives the full size of the image
    // instead.
    const std::vector<Row> rows = {
        {mountPath / "landscape.pdf", 0, {256, 128}, "", true, "(400 x 200)"},
        {mountPath / "portrait.pdf", 0, {128, 256}, "", true, "(200 x 400)"},
        {mountPath / "square.pdf", 0, {256, 256}, "", true, "(300 x 300)"},
        {mountPath / "large.pdf", 0, {256, 192}, "", true, "(400 x 300)"},
        {mountPath / "outside.pdf", 1, {}, "is outside the previews folder", false, "is outside the previews folder"},
        {mountPath / "linked-outside.pdf", 1, {}, "is outside the previews folder", false,
         "is outside the previews folder"},
        // The preview window asks for the image only.
        {mountPath / "no-id.pdf", 1, {}, "documentID for " + (mountPath / "no-id.pdf").string() + " is nil", true,
         "(400 x 200)"},
        {mountPath / "empty-id.pdf", 1, {}, "documentID for " + (mountPath / "empty-id.pdf").string() + " is nil",
         true, "(400 x 200)"},
        {mountPath / "no-path.pdf", 1, {}, "No previewPath for " + (mountPath / "no-path.pdf").string(), true,
         "(400 x 200)"},
        {mountPath / "not-fetched.pdf", 1, {}, "Error reading image preview data: Error Domain=NSPOSIXErrorDomain Code=61",
         false, "Error reading image preview data: Error Domain=NSPOSIXErrorDomain Code=61"},
        {mountPath / "no-image.pdf", 1, {}, thumbnailFailed, false, previewFailed},
        {link, 1, {}, "documentID for " + link.string() + " is nil", false, "Error reading image preview data"},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.string());
        const fs::path output = home.root() / "thumbnail.png";
        // The rows share this output path; a thumbnail left by an earlier one would break the
        // check that a failure writes nothing.
        fs::remove(output);
        auto thumbnail = run({program("quorvia-thumbnailer"), "-s", "256", row.file.string(), output.string()});
        EXPECT_EQ(thumbnail.status, row.thumbnailStatus) << thumbnail.log;
        EXPECT_NE(thumbnail.log.find(row.thumbnailLog), std::string::npos) << thumbnail.log;
        if (row.thumbnailSize.isEmpty()) {
            EXPECT_FALSE(fs::exists(output));
            EXPECT_NE(thumbnail.log.find(thumbnailFailed), std::string::npos) << thumbnail.log;
        } else {
            QImage image(QString::fromStdString(output.string()));
            EXPECT_EQ(image.size(), row.thumbnailSize);
            // Drawn whole: red on the left edge, blue on the right.
            EXPECT_GT(qRed(image.pixel(0, image.height() / 2)), 150);
            // 150 lies well below the 220 of the plain images and the 200 to 239 of the noisy one,
            // which leaves room for blending when the image is scaled.
            EXPECT_GT(qBlue(image.pixel(image.width() - 1, image.height() / 2)), 150);
            EXPECT_TRUE(thumbnail.log.empty()) << thumbnail.log;
        }

        auto preview = run({program("quorvia-preview"), row.file.string()}, row.previewShown ? "Showing preview" : "");
        if (row.previewShown) {
            EXPECT_FALSE(preview.status) << preview.log;  // the window stays until it is closed
        } else {
            EXPECT_EQ(preview.status, 1) << preview.log;
            EXPECT_NE(preview.log.find(previewFailed), std::string::npos) << preview.log;
        }
        EXPECT_NE(preview.log.find(row.previewLog), std::string::npos) << preview.log;
    }
}

// The reader asks for the size, then reads into a buffer of that size. If the value has grown in
// between, it repeats the pair once and then gives up with ERANGE.
TEST_F(PreviewProgramsTest, ValueThatGrowsDuringTheReadIsAskedForOnceMore)
{
    using quicklook::extendedAttribute;
    using quicklook::LinkTraversal;
    addDriveFile("growing.pdf", {});
    addDriveFile("always-growing.pdf", {});
    quicklook::AttributeError error;
    auto value = extendedAttribute("user.previewData", (mountPath / "growing.pdf").string(), LinkTraversal::NoFollow,
                                   &error);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, std::string(20, 'x'));
    EXPECT_EQ(delegate->reads(), 4);  // size, a read too small, size, read

    delegate->resetReads();
    // Probe and read see 10 and 20 bytes, then 30 and 40, so the second try fails as the first did
    // and no third follows.
    EXPECT_FALSE(extendedAttribute("user.previewData", (mountPath / "always-growing.pdf").string(),
                                   LinkTraversal::NoFollow, &error));
    EXPECT_EQ(error.code, ERANGE);
    EXPECT_EQ(delegate->reads(), 4);
}

// Zero, a negative number, a word and a size too large are each answered with the usage text and
// status 1. The input file does not exist either, so the usage text shows that the arguments were
// refused first.
TEST_F(PreviewProgramsTest, ThumbnailerRefusesBadArgumentsWithoutOutput)
{
    const fs::path output = home.root() / "thumbnail.png";
    for (const auto& size : {"0", "-5", "huge", "100000"}) {
        auto result = run({program("quorvia-thumbnailer"), "-s", size, "/nonexistent", output.string()});
        EXPECT_EQ(result.status, 1) << size;
        EXPECT_NE(result.log.find("usage"), std::string::npos) << result.log;
    }
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace quorvia::test
