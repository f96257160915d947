// Owns one well-known name on the bus at the given address until it is ended, as a file-manager
// extension would: test peers need a process of their own behind a name.
#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUS-ADDRESS NAME\n", argv[0]);
        return 2;
    }
    auto bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "holder");
    if (!bus.isConnected() || !bus.registerService(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "could not own %s\n", argv[2]);
        return 1;
    }
    return application.exec();
}
