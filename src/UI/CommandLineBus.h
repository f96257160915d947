#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace quorvia {

// The front of `quorvia --command` in the running instance: one method taking the command's
// words, answered with an empty reply once the command was done or queued and with an error
// carrying one line of reason when nothing was done. Callers running as another user are
// refused.
class CommandLineBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvia.Quorvia.CommandLine")
public:
    static constexpr const char* kObjectPath = "/com/quorvia/Quorvia/CommandLine";
    static constexpr const char* kInterface = "com.quorvia.Quorvia.CommandLine";
    static constexpr const char* kRefusedError = "com.quorvia.Quorvia.CommandLine.Refused";

    // Empty refusal: done or queued.
    using Answer = std::function<void(const std::string& refusal)>;
    // Runs the words; by default the client's own command-line verbs.
    using Perform = std::function<void(const std::vector<std::string>& words, Answer answer)>;

    explicit CommandLineBus(QDBusConnection connection = QDBusConnection::sessionBus(), Perform perform = {},
                            QObject* parent = nullptr);
    ~CommandLineBus() override;

    bool registerObject();

    struct Result {
        enum class Kind { Done, Refused, NoInstance };
        Kind kind = Kind::NoInstance;
        std::string reason;
    };
    // For `quorvia --command`: what the instance owning the application's bus name made of it.
    static Result callRunningInstance(const std::vector<std::string>& words);

public slots:
    void Run(const QStringList& words);

private:
    QDBusConnection connection_;
    Perform perform_;
    bool registered_ = false;
};

}  // namespace quorvia
