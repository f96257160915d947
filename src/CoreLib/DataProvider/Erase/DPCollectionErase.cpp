/*
 * Supplies the collection's identity for an erase: two are equal when both collection and
 * ownership flag match.
 */
#include "CoreLib/DataProvider/Erase/DPCollectionErase.h"

namespace quorvia {

DPCollectionErase::DPCollectionErase(std::string collectionID, bool onlyOwnedDocuments)
    : collectionID_(std::move(collectionID)), onlyOwnedDocuments_(onlyOwnedDocuments)
{
}

bool DPCollectionErase::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPCollectionErase*>(&other);
    return o && o->collectionID_ == collectionID_ && o->onlyOwnedDocuments_ == onlyOwnedDocuments_;
}

std::size_t DPCollectionErase::hash() const
{
    // Built from the same two fields as isEqual(), so equal erases hash alike.
    return std::hash<std::string>()(collectionID_) * 31 + (onlyOwnedDocuments_ ? 1 : 0);
}

}  // namespace quorvia
