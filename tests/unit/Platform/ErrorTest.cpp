#include "Platform/Error.h"

#include <gtest/gtest.h>

using namespace quorvia;

TEST(Error, AbstractMethodRaisesTheNamedException)
{
    try {
        QVException::abstractMethod();
        FAIL();
    } catch (const QVException& e) {
        EXPECT_EQ(e.name(), kQVOperationNotImplementedException);
        EXPECT_EQ(e.reason(), "abstract class method");
    }
}

TEST(Error, ComparesByDomainAndCode)
{
    Error e{kQVErrorDomain, -20005, "token changed", {}};
    EXPECT_TRUE(e.is(kQVErrorDomain, -20005));
    EXPECT_FALSE(e.is(kPOSIXErrorDomain, -20005));
}
