#pragma once

#include <QPixmap>
#include <QString>

#include <filesystem>
#include <map>
#include <string>

namespace quorvia::uninstaller {

// The uninstaller's texts (table "Main" in the user's language, English otherwise) and its logo.
class UninstallStrings {
public:
    explicit UninstallStrings(std::filesystem::path resourcesDirectory);

    QString text(const std::string& key) const;
    // A format with one placeholder "{}".
    QString format(const std::string& key, const QString& argument) const;
    QPixmap logo() const;

private:
    std::filesystem::path resourcesDirectory_;
    std::map<std::string, QString> table_;
    std::map<std::string, QString> english_;
};

}  // namespace quorvia::uninstaller
