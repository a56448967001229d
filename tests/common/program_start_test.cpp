// The entry's first step: no core file may hold the session.

#include "common/program_start.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sstream>

#include <gtest/gtest.h>

namespace alpha {
namespace {

TEST(ProgramStart, CoreDumpsOffAfterTheStart) {
  // Raised first as far as allowed, so that the check does not pass by the sanitizer's
  // own setting.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  before.rlim_cur = before.rlim_max;
  ::setrlimit(RLIMIT_CORE, &before);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

  std::ostringstream out;
  std::ostringstream err;
  const ProgramStart start = start_program({"--version"}, LocationInputs{}, "1.0", out, err);
  EXPECT_EQ(start.exit_code, 0);

  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  EXPECT_EQ(after.rlim_max, 0u);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

}  // namespace
}  // namespace alpha
