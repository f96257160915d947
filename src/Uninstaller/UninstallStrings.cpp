/*
 * Loads the uninstaller's texts from JSON files below the resources directory and looks them up by
 * key. The constructor reads two tables once, one for the user's language and one for English. A
 * lookup tries them in that order and ends with the key itself, so a missing file or entry never
 * fails the caller.
 */
#include "Uninstaller/UninstallStrings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

namespace quorvia::uninstaller {

namespace {

std::map<std::string, QString> readTable(const std::filesystem::path& file)
{
    std::map<std::string, QString> table;
    QFile stream(QString::fromStdString(file.string()));
    if (!stream.open(QIODevice::ReadOnly))
        return table;
    // Malformed JSON gives an empty object here, so it ends like a file that cannot be opened: an
    // empty table.
    const QJsonObject object = QJsonDocument::fromJson(stream.readAll()).object();
    for (auto entry = object.begin(); entry != object.end(); ++entry)
        table[entry.key().toStdString()] = entry.value().toString();
    return table;
}

// The first language the user prefers, as its two-letter code.
std::string preferredLanguage()
{
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // "de_DE.UTF-8" gives "de"; an unset or empty variable, "C" and "POSIX" pass to the next
        // name.
        if (value && value[0] && std::string(value) != "C" && std::string(value) != "POSIX")
            return std::string(value).substr(0, 2);
    }
    return "en";
}

}  // namespace

// The tables are built from the member because the parameter is already moved from; this needs
// resourcesDirectory_ declared before them.
UninstallStrings::UninstallStrings(std::filesystem::path resourcesDirectory)
    : resourcesDirectory_(std::move(resourcesDirectory)),
      table_(readTable(resourcesDirectory_ / "strings" / preferredLanguage() / "Main.json")),
      english_(readTable(resourcesDirectory_ / "strings" / "en" / "Main.json"))
{
}

QString UninstallStrings::text(const std::string& key) const
{
    if (auto found = table_.find(key); found != table_.end())
        return found->second;
    if (auto found = english_.find(key); found != english_.end())
        return found->second;
    return QString::fromStdString(key);
}

QString UninstallStrings::format(const std::string& key, const QString& argument) const
{
    QString result = text(key);
    result.replace(QStringLiteral("{}"), argument);
    return result;
}

QPixmap UninstallStrings::logo() const
{
    return QPixmap(QString::fromStdString((resourcesDirectory_ / "logo.png").string()));
}

}  // namespace quorvia::uninstaller
