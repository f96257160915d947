/*
 * Checks a controller that shows a file's preview from the "user.previewData" extended attribute.
 * One temporary file passes through three states in order: no attribute, a PNG, then bytes that
 * are no image; only the PNG may be shown, and the other two must answer with the failure code.
 */
#include "QuickLook/PreviewViewController.h"
#include "QuickLook/QLHelper.h"
#include "support/TestHome.h"
#include "ui/UiApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

namespace quorvia::quicklook {
namespace {

namespace fs = std::filesystem;

// Two rectangles on a blue ground, placed unevenly, so that a cropped, shifted or scaled picture
// puts other colours under the sampled points.
std::string pngBytes()
{
    QImage image(480, 320, QImage::Format_RGB32);
    image.fill(QColor(40, 110, 200));
    QPainter painter(&image);
    painter.fillRect(QRect(40, 40, 180, 240), QColor(250, 250, 250));
    painter.fillRect(QRect(260, 40, 180, 110), QColor(230, 120, 40));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST(PreviewWindowTest, ShowsTheFilesPreviewWholeOrReportsTheFailure)
{
    test::uiApplication();
    test::TestHome home;
    const fs::path file = home.root() / "report.pdf";
    std::ofstream(file) << "content";
    PreviewViewController window;
    EXPECT_EQ(window.preparePreviewOfFile(file.string()), kQVErrorPreviewFailed);  // no attributes

    const std::string png = pngBytes();
    if (::setxattr(file.c_str(), "user.previewData", png.data(), png.size(), 0) != 0)
        GTEST_SKIP() << "the temporary folder takes no user attributes";
    ASSERT_EQ(window.preparePreviewOfFile(file.string()), 0);
    EXPECT_EQ(window.imageView()->image().size(), QSize(480, 320));
    window.resize(window.sizeHint());
    window.show();
    // Drawn whole at its own size: each of the picture's parts is where the file's image has it.
    ASSERT_EQ(window.imageView()->size(), QSize(480, 320));
    const QImage shown = window.imageView()->grab().toImage();
    // The orange part covers x 260 to 439 and y 40 to 149, so (430, 140) lies just inside its far
    // corner; (470, 310) is ground near the picture's end.
    EXPECT_EQ(shown.pixelColor(10, 10), QColor(40, 110, 200));
    EXPECT_EQ(shown.pixelColor(100, 250), QColor(250, 250, 250));
    EXPECT_EQ(shown.pixelColor(430, 140), QColor(230, 120, 40));
    EXPECT_EQ(shown.pixelColor(470, 310), QColor(40, 110, 200));

    const std::string noImage = "%PDF-1.4";
    ASSERT_EQ(::setxattr(file.c_str(), "user.previewData", noImage.data(), noImage.size(), 0), 0);
    // A new controller, so the picture held by the first cannot count.
    PreviewViewController second;
    EXPECT_EQ(second.preparePreviewOfFile(file.string()), kQVErrorPreviewFailed);
}

}  // namespace
}  // namespace quorvia::quicklook
