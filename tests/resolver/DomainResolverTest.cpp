#include <gtest/gtest.h>

#include "resolver/DomainResolver.h"

namespace {

// Stands in for the lookup, which is the only other writer of Host and Last.
struct Resolved : TDomainResolver {
    void Found(const std::string& host) {
        FHost.SetValue(host);
        FLast.SetValue(TDateTime::Now());
    }
};

}  // namespace

TEST(DomainResolver, StartsIdleAndDoStopReturnsToIdle) {
    Resolved r;
    EXPECT_EQ(r.Host.Value(), "");
    EXPECT_TRUE(r.Last.Value().IsZero());

    r.Found("192.0.2.7");
    ASSERT_EQ(r.Host.Value(), "192.0.2.7");
    ASSERT_FALSE(r.Last.Value().IsZero());

    r.DoStop();
    EXPECT_EQ(r.Host.Value(), "");
    EXPECT_TRUE(r.Last.Value().IsZero());
}
