#pragma once

#include "CoreLib/App/ADHandlerProd.h"

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace quorvia {

class ApplicationBus;
class ScriptingBus;
class ServiceRegistry;
class QtMainQueueBackend;

// The application object: owns the one service registry and runs the life cycle of the launch
// handler on Qt's event loop. SIGTERM and SIGINT ask to quit as the desktop would.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv, std::vector<std::string> arguments, std::shared_ptr<ServiceRegistry> registry);
    ~Application() override;

    ServiceRegistry& serviceRegistry() { return *registry_; }
    static Application* instance();

    // Exceptions cannot pass Qt's event loop: one escaping an event ends the process here.
    bool notify(QObject* receiver, QEvent* event) override;

    // Asks the launch handler, then quits now or when it confirms.
    void requestQuit();

    // SIGTERM and SIGINT are caught from the start of main: one that arrives before the
    // application exists quits it as soon as its event loop runs, with status 0.
    static void catchQuitSignals();

private:
    void launch();
    // Hands "--command NAME ARGUMENTS..." to the running instance and ends this launch; false when
    // this launch has no such arguments.
    bool handOverCommand();
    void installQuitSignals();
    // Ends the event loop with status 0, whatever the windows answer to a close.
    static void endEventLoop();

    std::shared_ptr<ServiceRegistry> registry_;
    std::vector<std::string> arguments_;
    std::shared_ptr<QtMainQueueBackend> mainQueueBackend_;
    std::unique_ptr<ADHandlerProd> handler_;
    QSocketNotifier* signalNotifier_ = nullptr;
    ApplicationBus* bus_ = nullptr;
    ScriptingBus* scripting_ = nullptr;
    bool quitRequested_ = false;
    // Set once this launch runs as the instance: its quit then tears the client down.
    bool launched_ = false;
};

}  // namespace quorvia
