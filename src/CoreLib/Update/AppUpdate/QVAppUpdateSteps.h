#pragma once

#include "CoreLib/Update/AppUpdate/QVAppUpdateBase.h"

#include <filesystem>

namespace quorvia {

// The one-time update steps that ship with the application, in the order they run.

// First launch of an installation: a fresh data directory, and launching at login.
class QVAppUpdate_000_000_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000-000-000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "FirstRun"; }
    std::string stepDescription() const override { return "Delete data folder and auto launch app at startup."; }
    void updateBlock() override;
};

class QVAppUpdate_000_020_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000-020-000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000-020-000"; }
    std::string stepDescription() const override { return "Enable automatic updates."; }
    void updateBlock() override;
};

// Disabled: never runs and leaves no record.
class QVAppUpdate_000_024_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_024_000"; }
    bool canExecuteUpdate() const override { return false; }
    std::string stepName() const override { return "upd_000-024-000"; }
    std::string stepDescription() const override { return "Delete AppleDouble(._) files from DBFile table."; }
};

// Moves the legacy data folder of the home folder to the data directory.
class QVAppUpdate_000_027_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_027_000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000_027_000"; }
    std::string stepDescription() const override
    {
        return "Move content from ~/.data-folder/ to '~/Library/Application Support/bundle-id'.";
    }
    void updateBlock() override;
};

// Resync, first form: records each tenant's synced collections, resets the tenants and
// removes the tenant stores and the command store.
class QVAppUpdate_000_030_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_030_000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000_030_000"; }
    std::string stepDescription() const override { return "Resync."; }
    void updateBlock() override;
};

// Creates the account record from the first tenant, on a store stack of its own.
class QVAppUpdate_000_032_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_032_000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000_032_000"; }
    std::string stepDescription() const override { return "Extract login account from tenant table."; }
    void updateBlock() override;
};

// Resync, second form: records every tenant's desired-synced nodes. It never runs in a process
// that ran 000_030_000, which also records it as run.
class QVAppUpdate_000_035_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_035_000"; }
    bool canExecuteUpdate() const override;
    std::string stepName() const override { return "upd_000_035_000"; }
    std::string stepDescription() const override { return "Resync all synced entities."; }
    void updateBlock() override;
};

// After mounting: fetches every tenant's collections again.
class QVAppUpdate_000_036_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_036_000"; }
    bool canExecuteUpdate() const override { return false; }
    std::string stepName() const override { return "upd_000_036_000"; }
    std::string stepDescription() const override
    {
        return "Fetch all collections so that owner gets mapped for each collection.";
    }
    bool canExecuteAfterMountUpdate() const override { return true; }
    void afterMountUpdateBlock() override;
};

class QVAppUpdate_000_037_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_037_000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000_037_000"; }
    std::string stepDescription() const override { return "Logout user so that cloud view can start from scratch."; }
    bool canExecuteAfterMountUpdate() const override { return false; }
    void updateBlock() override;
};

// Removes "tweaks.config"; after mounting, makes every collection and top-level shared folder
// a root and fetches the root containers again.
class QVAppUpdate_000_038_000 : public QVAppUpdateBase {
public:
    using QVAppUpdateBase::QVAppUpdateBase;
    std::string version() const override { return "000_038_000"; }
    bool canExecuteUpdate() const override { return true; }
    std::string stepName() const override { return "upd_000_038_000"; }
    std::string stepDescription() const override { return "Delete tweaks.config file since it's no longer needed."; }
    bool canExecuteAfterMountUpdate() const override { return true; }
    void updateBlock() override;
    void afterMountUpdateBlock() override;
};

}  // namespace quorvia
