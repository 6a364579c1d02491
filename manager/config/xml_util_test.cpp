#include <gtest/gtest.h>
#include "xml_util.h"
TEST(bvnmgr_helpers, Placeholder) { EXPECT_EQ(1, isDeviceAliasValid()); }
