/*
 * Declares the collection variant of an erase, which feeds its ID, path and ownership flag into
 * the flow of DPErase.
 */
#pragma once

#include "CoreLib/DataProvider/Erase/DPErase.h"

namespace quorvia {

class DPCollectionErase : public DPErase {
public:
    DPCollectionErase(std::string collectionID, bool onlyOwnedDocuments);

    const std::string& collectionID() const { return collectionID_; }
    std::string path() const override { return pathWithIdentifier("collection", collectionID_); }

    // Overridden together: a field added to the comparison may stay out of the hash, but not the
    // other way round.
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

protected:
    std::string containerID() const override { return collectionID_; }
    bool isCollection() const override { return true; }
    bool onlyOwnedDocuments() const override { return onlyOwnedDocuments_; }

private:
    const std::string collectionID_;
    const bool onlyOwnedDocuments_;
};

}  // namespace quorvia
