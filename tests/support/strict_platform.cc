// strict_platform.cc: every test program runs the storage service strict
// (VZ_PLATFORM_STRICT=1, vzplat/settings.h), so that a caller reading what
// the service handed out after a later call on the handle, or calling a
// closed handle, is caught by the tests. Linked into each test program as
// an object (never through the support archive, which would drop it): the
// variable is set before main, before the platform reads its settings, and
// the daemon and tools a test starts inherit it. A global test environment fails the
// program when the service runs in its normal mode all the same.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vzplat/settings.h"

namespace {

const int g_strict_set = setenv("VZ_PLATFORM_STRICT", "1", 1);

class StrictPlatform : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(0, g_strict_set);
    ASSERT_EQ(1, plat_strict()) << "the storage service runs in its normal mode: the platform "
                                   "read its settings before VZ_PLATFORM_STRICT was set";
  }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new StrictPlatform);

}  // namespace
