#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/VFS/PathHandlers/PathHandler.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

// Each drive call picks its level by the count of its path's components; the count made without
// the components must agree with the components for every shape of path the kernel can send.
TEST(PathHandlerTest, ComponentCountAgreesWithThePathsComponents)
{
    for (const std::string path : {"", "/", "//", "/Acme", "/Acme/", "/Acme//Projects", "/Acme/Projects/Specs/a.txt",
                                   "relative", "relative/two", "/a/b/c/d/e/f/g", "/.hidden", "/x//"})
        EXPECT_EQ(PathHandler::componentCount(path), PathUtil::pathComponents(path).size()) << "\"" << path << "\"";
}

}  // namespace
}  // namespace quorvia
