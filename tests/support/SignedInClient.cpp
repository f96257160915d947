/*
 * Runs the client program against a reference service and judges it from outside, by its exit
 * status, the mount table, its output and its log. startService() or useServiceOf() comes before
 * launch(), since they write the resource files that carry the service's port. launch() can first
 * obtain a sign-in code, then starts the process; waitForMount() tells when the drive answers. The
 * password and codes used on the way collect in secrets_, which logsAreFreeOfSecrets() later
 * searches for.
 */
#include "support/SignedInClient.h"

#include "support/Wait.h"

#include <csignal>
#include <fstream>
#include <random>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quorvia::test {

namespace fs = std::filesystem;

namespace {

// Draws 20 characters after "pw-", 23 in all, so a hit in a log is hardly chance. The alphabet
// leaves out l, I, O, 0 and 1, which are easily confused, and the length taken from sizeof is
// reduced by one for the terminating zero.
std::string randomPassword()
{
    std::random_device device;
    std::mt19937_64 generator(device());
    static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password = "pw-";
    for (int i = 0; i < 20; ++i)
        password += kAlphabet[generator() % (sizeof kAlphabet - 1)];
    return password;
}

std::string propertyList(int port)
{
    const std::string portText = std::to_string(port);
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)";
    const std::pair<const char*, std::string> entries[] = {
        {"protocol", "http"},          {"host", "127.0.0.1"},         {"port", portText},
        {"serviceurl", "/api"},        {"oauth2-protocol", "http"},   {"oauth2-host", "127.0.0.1"},
        {"oauth2-port", portText},     {"oauth2-auth-url", "/auth"},
        {"download-host", "http://127.0.0.1:" + portText + "/updates"},
    };
    for (const auto& [key, value] : entries)
        text += "\t<key>" + std::string(key) + "</key>\n\t<string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

}  // namespace

void writeServiceResources(const fs::path& folder, int port)
{
    fs::create_directories(folder);
    const fs::path source = fs::path(QUORVIA_SOURCE_DIR) / "resources";
    // The copy overwrites what is there, so it has to come before the two configuration files are
    // written; afterwards it would put the source tree's versions back.
    fs::copy(source, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* name : {"WebServiceConfig-PROD.plist", "WebServiceConfig-Mantest.plist"})
        std::ofstream(folder / name, std::ios::trunc) << propertyList(port);
}

// Only the account of kEmail gets the password; the others keep what the seed file says.
nlohmann::json SignedInClient::demoSeed(const std::string& password)
{
    std::ifstream stream(fs::path(QUORVIA_SOURCE_DIR) / "tools/refserver/seeds/demo.json");
    auto seed = nlohmann::json::parse(stream);
    for (auto& account : seed["accounts"])
        if (account.value("email", "") == kEmail)
            account["password"] = password;
    return seed;
}

fs::path SignedInClient::binary(const std::string& relative) { return fs::path(QUORVIA_BINARY_DIR) / relative; }

SignedInClient::SignedInClient() : password_(randomPassword())
{
    secrets_.push_back({"password", password_});
    // As in the demo, every document is listed: those without content as placeholders.
    std::ofstream(home_.configHome() / "com.quorvia.Quorvia.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>EnableCloudView</key>
	<true/>
</dict>
</plist>
)";
}

// The client ends while its service can still answer. Only the object's own server is stopped: one
// borrowed through useServiceOf() is left to its owner.
SignedInClient::~SignedInClient()
{
    endClient();
    ownServer_.stop();
}

// Asks with SIGTERM, and after 20 seconds without an exit uses SIGKILL. A client that had already
// ended is only asked for its status. The status is read before reset() drops the process object
// that supplies it.
void SignedInClient::endClient()
{
    if (!client_)
        return;
    std::optional<int> status;
    if (client_->running()) {
        client_->signal(SIGTERM);
        status = client_->waitForExit(20);
        if (!status)
            client_->signal(SIGKILL);
    } else {
        status = client_->waitForExit(0);
    }
    failOnSanitizerReport(status);
    client_.reset();
}

// ADD_FAILURE records the failure without leaving the function, so this also works from the
// destructor. An empty status, as after a forced kill in endClient(), equals no number and reports
// nothing.
void SignedInClient::failOnSanitizerReport(std::optional<int> status) const
{
    // A sanitizer's report ends the client with this status (the tests' TSAN_OPTIONS keep the
    // default): the test fails even when it never looked at the client again.
    constexpr int kSanitizerReportStatus = 66;
    if (status == kSanitizerReportStatus)
        ADD_FAILURE() << "the client ended on a sanitizer's report; client output:\n" << readTextFile(clientOutput());
}

pid_t SignedInClient::pid() const { return client_ ? client_->pid() : -1; }

void SignedInClient::startService() { startService(demoSeed(password_)); }

// Whatever seed is given, the account of kEmail receives this object's password, because
// signInCode() signs in with it.
void SignedInClient::startService(nlohmann::json seed)
{
    for (auto& account : seed["accounts"])
        if (account.value("email", "") == kEmail)
            account["password"] = password_;
    // start() runs while the arguments are evaluated, so the port it returns is known before the
    // files are written.
    writeServiceResources(resourcesDirectory(), server_->start(seed));
}

// Shares the running service of `first`, which must have been started, as its port is read here.
// `first` must also outlive this use, since its destructor stops the server. The password is taken
// over because the shared account expects it.
void SignedInClient::useServiceOf(SignedInClient& first)
{
    server_ = first.server_;
    password_ = first.password_;
    secrets_.push_back({"password", password_});
    writeServiceResources(resourcesDirectory(), server_->port());
}

// Runs the sign-in tool with the password on its standard input and takes the first line of its
// output as the code. A failed run or an empty line gives an empty string, which launch() turns
// into a test failure.
std::string SignedInClient::signInCode()
{
    ChildProcess::Options options;
    options.arguments = {binary("tools/signin/quorvia-sign-in").string(), kEmail};
    options.environment = home_.environment();
    options.environment["QUORVIA_RESOURCES_DIR"] = resourcesDirectory().string();
    options.input = password_ + "\n";
    options.errors = home_.root() / "sign-in-errors.txt";
    auto result = ChildProcess::run(std::move(options), 30);
    std::string code = result.output.substr(0, result.output.find('\n'));
    if (result.status != 0 || code.empty())
        return {};
    secrets_.push_back({"authorization code", code});
    return code;
}

// A failed ASSERT leaves only this function, not the test that called it. The caller's variables
// are applied last, so they can replace those of the test home and the resources folder.
void SignedInClient::launch(bool withCode, const std::map<std::string, std::string>& environment)
{
    ChildProcess::Options options;
    options.arguments = {installed_.value_or(binary("src/quorvia")).string()};
    if (withCode) {
        std::string code = signInCode();
        ASSERT_FALSE(code.empty()) << "the sign-in form refused the demo account: "
                                   << readTextFile(home_.root() / "sign-in-errors.txt");
        options.arguments.insert(options.arguments.end(), {"-code", code});
    }
    // An installed client has to find its resources by itself, so the variable is removed even if
    // the home's environment brings it.
    options.environment = home_.environment();
    if (installed_)
        options.environment.erase("QUORVIA_RESOURCES_DIR");
    else
        options.environment["QUORVIA_RESOURCES_DIR"] = resourcesDirectory().string();
    for (const auto& [key, value] : environment)
        options.environment[key] = value;
    options.output = clientOutput();
    // A client started again: the one before it has ended (or ends now, as it always did).
    if (client_ && !client_->running())
        failOnSanitizerReport(client_->waitForExit(0));
    // The assignment destroys the earlier process object, which is why its exit status is looked
    // at first.
    client_ = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(client_->started());
}

::testing::AssertionResult SignedInClient::waitForMount(double seconds)
{
    // A live drive: the dead mount a killed run leaves behind is in the mount table too, but
    // answers ENOTCONN until the next start replaces it. Asked of the file system itself: the
    // kernel answers `stat` of a dead drive from the attributes it keeps.
    auto live = [&] {
        // The mount table is asked as well because statvfs also succeeds on an ordinary folder
        // with no drive on it.
        struct statvfs info {};
        return isFuseMountedAt(mountPath()) && ::statvfs(mountPath().c_str(), &info) == 0;
    };
    // One look decides: a second look right after could see the drive in a passing state and
    // fail a start that had succeeded.
    bool mounted = false;
    // The wait also stops when the client has ended, so a failed start is reported at once and not
    // after the full time.
    waitUntil(
        [&] {
            mounted = live();
            return mounted || !running();
        },
        seconds);
    if (mounted)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no drive at " << mountPath() << " within " << seconds << " s"
                                         << (running() ? "" : " (the client ended)") << "; client output:\n"
                                         << readTextFile(clientOutput()) << "log, last lines:\n" << logTail(40);
}

::testing::AssertionResult SignedInClient::stop(double seconds)
{
    if (!client_)
        return ::testing::AssertionFailure() << "no client was started";
    // In contrast to endClient(), a client that is too slow is not killed but reported, and
    // client_ is kept, so the destructor still ends it.
    client_->signal(SIGTERM);
    auto status = client_->waitForExit(seconds);
    if (!status)
        return ::testing::AssertionFailure() << "the client did not end within " << seconds << " s";
    if (*status != 0)
        return ::testing::AssertionFailure() << "the client ended with " << *status;
    if (isFuseMountedAt(mountPath()))
        return ::testing::AssertionFailure() << "the drive is still mounted after the client ended";
    return ::testing::AssertionSuccess();
}

void SignedInClient::kill()
{
    if (!client_)
        return;
    // SIGKILL gives the client no chance to unmount, so its dead mount can stay behind;
    // waitForMount() is written to tell that from a live drive.
    client_->signal(SIGKILL);
    client_->waitForExit(20);
    if (!client_->running())
        return;
    // A thread of the killed client may be inside a call on its own drive, whose server thread is
    // gone: the process ends only once the drive's connection is aborted, as the next start does.
    ::umount2(mountPath().c_str(), MNT_FORCE | MNT_DETACH);
    client_->waitForExit(30);
}

std::string SignedInClient::logTail(std::size_t lines) const
{
    const std::string log = readTextFile(home_.logsDirectory() / "quorvia.log");
    // Walks back from the end, counting newlines. The one closing the last line counts too, hence
    // "<=": for the lines a, b, c and a count of 1 it stops at the newline after b and returns
    // that newline and c.
    std::size_t start = log.size();
    for (std::size_t count = 0; start > 0 && count <= lines; --start)
        if (log[start - 1] == '\n')
            ++count;
    return log.substr(start);
}

std::size_t SignedInClient::noticesSaying(const std::string& text) const
{
    std::size_t count = 0;
    // The largest possible count is never exceeded, so this returns the whole log.
    const std::string log = logTail(std::size_t(-1));
    // Each notice is cut from its marker to the end of the line, so `text` elsewhere in the log
    // does not count, and a notice that contains it twice counts once.
    for (auto at = log.find("User notification: "); at != std::string::npos; at = log.find("User notification: ", at + 1))
        count += log.substr(at, log.find('\n', at) - at).find(text) != std::string::npos ? 1 : 0;
    return count;
}

bool SignedInClient::running() { return client_ && client_->running(); }

std::optional<int> SignedInClient::waitForExit(double seconds)
{
    return client_ ? client_->waitForExit(seconds) : std::nullopt;
}

::testing::AssertionResult SignedInClient::logsAreFreeOfSecrets()
{
    // The store is read at the time of the call, because the client receives its tokens while it
    // runs. Values from earlier calls stay in the list, so tokens replaced since then are still
    // searched for, and a repeated value can give repeated findings.
    for (auto& stored : storedSecrets(home_.appData()))
        secrets_.push_back(std::move(stored));
    auto findings = scanForSecrets({home_.logsDirectory(), clientOutput()}, secrets_);
    if (findings.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "secrets in the client's logs:\n" << describe(findings);
}

}  // namespace quorvia::test
