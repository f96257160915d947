// quorvia-preview FILE: shows the preview image that the drive offers for a file in a window.

#include "QuickLook/PreviewViewController.h"
#include "QuickLook/QLHelper.h"
#include "QuickLook/SystemLog.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <string>

using namespace quorvia::quicklook;

int main(int argc, char* argv[])
{
    openSystemLog("quorvia-preview");
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvia-preview FILE\n");
        return 1;
    }
    const std::string path = argv[1];
    // Qt needs the application object before the first widget is built. The path is copied
    // beforehand, as QApplication may change argc and argv.
    QApplication application(argc, argv);
    PreviewViewController window;
    // The image is loaded before the window is shown, so a failure ends with status 1 and no
    // window appears.
    long result = window.preparePreviewOfFile(path);
    if (result != 0) {
        systemLog("Preview of " + path + " failed: " + errorDescription(result));
        return 1;
    }
    window.setWindowTitle(QFileInfo(QString::fromStdString(path)).fileName());
    window.show();
    // This is the image's own size in pixels, not the window's.
    const QSize size = window.imageView()->image().size();
    systemLog("Showing preview of " + path + " (" + std::to_string(size.width()) + " x " +
              std::to_string(size.height()) + ")");
    return application.exec();
}
