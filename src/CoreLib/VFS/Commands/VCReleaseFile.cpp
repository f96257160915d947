/*
 * Builds the marker for a closed file from its record, taking the size at that moment, and
 * replaces the base description with one that shows only class and path.
 */
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Persistence/DBFile.h"

namespace quorvia {

VCReleaseFile::VCReleaseFile(std::string tenantID, const DBFile& file, std::string path)
    : path_(std::move(path)), size_(file.size())
{
    setTenantID(std::move(tenantID));
    setEntityID(file.entityID());
    setEntityMID(file.objectID());
}

std::string VCReleaseFile::description() const
{
    return std::string("<") + className() + ": self.path=" + X(path_) + ">";
}

}  // namespace quorvia
