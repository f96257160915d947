#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

// Reads the node the link window shows to learn its link and owner, then that link. Neither
// read is retried: any failure ends it with the fail notification.
class DPEntityLink : public DPUnit {
public:
    explicit DPEntityLink(std::string entityID);

    const std::string& entityID() const { return entityID_; }
    std::string linkID() const;

    void start() override;
    void retrieveLink();

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override { return std::hash<std::string>()(entityID_); }

private:
    void retrieveEntity();
    void fail(const char* format, const Error& error);

    const std::string entityID_;
    mutable std::mutex linkMutex_;
    std::string linkID_;  // guarded by linkMutex_
};

}  // namespace quorvia
