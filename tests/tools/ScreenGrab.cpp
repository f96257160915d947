// What a person sees on the test's virtual display (the X screen named by DISPLAY):
//   grab OUTPUT.png       saves the whole screen as a PNG file;
//   button-width TEXT     prints the width a push button with that title takes there, so that a
//                         test can find the client's footer buttons, which take no keyboard focus.
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s grab OUTPUT.png | button-width TEXT\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    if (std::strcmp(argv[1], "button-width") == 0) {
        QPushButton button(QString::fromUtf8(argv[2]));
        button.adjustSize();
        std::printf("%d\n", button.width());
        return 0;
    }
    auto* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "could not grab the screen into %s\n", argv[2]);
        return 1;
    }
    return 0;
}
