/*
 * Checks that exceptions carry their name and reason, that errors match on domain and code
 * together, and that object IDs survive the way to a URI and back.
 */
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

#include "Platform/ObjectID.h"

TEST(ObjectID, RoundTripsThroughItsURIAndRefusesMalformedOnes)
{
    ObjectID id{"5A0C3F0E-1111-2222-3333-444455556666", "DBNode", 42};
    EXPECT_EQ(ObjectID::fromURI(id.uri()), id);
    // The strings lack the p or the digits, have a letter after them, a key of 0, another scheme,
    // or nothing after the store.
    for (const char* bad : {"", "x-qvdata://s/DBNode/42", "x-qvdata://s/DBNode/p", "x-qvdata://s/DBNode/p4x",
                            "x-qvdata://s/DBNode/p0", "http://s/DBNode/p1", "x-qvdata://s"})
        EXPECT_FALSE(ObjectID::fromURI(bad).has_value()) << bad;
}
