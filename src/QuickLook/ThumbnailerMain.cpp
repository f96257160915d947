// quorvia-thumbnailer -s SIZE INPUT OUTPUT: the desktop's thumbnail service asks it for a PNG of
// a drive placeholder, drawn from the preview image that the drive offers for the file.

#include "QuickLook/QLHelper.h"
#include "QuickLook/SystemLog.h"
#include "QuickLook/ThumbnailProvider.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <string>

using namespace quorvia::quicklook;

namespace {

// Desktops ask for 128 to 1024 pixels; far larger sizes would only exhaust memory.
constexpr int kLargestSize = 4096;

int usage()
{
    std::fprintf(stderr, "usage: quorvia-thumbnailer -s SIZE INPUT OUTPUT (SIZE from 1 to %d)\n", kLargestSize);
    return 1;
}

bool writePng(const QImage& image, const QString& output)
{
    // Written under a temporary name and renamed: a failure leaves no output file.
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!image.save(&file, "PNG"))
        return false;
    return file.commit();
}

}  // namespace

int main(int argc, char* argv[])
{
    openSystemLog("quorvia-thumbnailer");
    if (argc != 5 || std::strcmp(argv[1], "-s") != 0)
        return usage();
    bool numeric = false;
    int size = QString::fromLocal8Bit(argv[2]).toInt(&numeric);
    if (!numeric || size < 1 || size > kLargestSize)
        return usage();
    const std::string input = argv[3];
    const QString output = QString::fromLocal8Bit(argv[4]);

    // Image formats come as plug-ins, which need an application object.
    QCoreApplication application(argc, argv);
    auto thumbnail = ThumbnailProvider::provideThumbnail(input, QSize(size, size));
    if (!thumbnail || !writePng(*thumbnail, output)) {
        systemLog("Thumbnail of " + input + " failed: " + errorDescription(kQVErrorThumbnailFailed));
        return 1;
    }
    return 0;
}
