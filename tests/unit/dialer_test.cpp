// How the time of one dial is shared among the addresses of a family.
#include "net/dialer.hpp"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

using std::chrono::milliseconds;

TEST(AttemptDeadline, EqualShareOfWhatIsLeftWithAFloor) {
  struct Case {
    milliseconds left;
    std::size_t addresses;
    milliseconds share;
  };
  const Case cases[] = {
      {milliseconds(10'000), 1, milliseconds(10'000)},  // one address: all of it
      {milliseconds(10'000), 2, milliseconds(5'000)},   // the first of two: half
      {milliseconds(10'000), 4, milliseconds(2'500)},
      {milliseconds(10'000), 10, milliseconds(2'000)},  // a tenth is below the floor
      {milliseconds(1'500), 3, milliseconds(1'500)},    // the floor is more than is left
      {milliseconds(0), 2, milliseconds(0)},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(attemptDeadline(now, now + c.left, c.addresses), now + c.share)
        << c.left.count() << " ms, " << c.addresses << " addresses";
  }
  EXPECT_EQ(attemptDeadline(now + milliseconds(5), now, 3), now);  // past the limit already
}

}  // namespace
}  // namespace korvel::net
