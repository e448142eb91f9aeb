// Waiting in a test for something another thread brings about, where no
// event of the code under test can be waited on (the state of a desktop, a
// file another process writes, a record that changes on its own time).
//
// `eventually` looks at its condition every 2 ms of real time until it holds
// or the limit has passed; the limit is generous, since it is reached only
// when the test fails. With a FakeClock it also runs the clock forward by
// `step` between looks, for code whose waits and time-outs run on it.
//
// A check that something does not happen is no use of it: wait instead for
// a marker that goes through the same queue after the thing that must not
// come, and then look.
#pragma once

#include <functional>

#include "base/clock.h"

namespace tazu::test {

// True once `cond` holds; false when it still does not after `limit`.
bool eventually(const std::function<bool()>& cond, Duration limit = std::chrono::seconds(30));
// The same, advancing `clock` by `step` after every look that fails.
bool eventually(FakeClock& clock, Duration step, const std::function<bool()>& cond,
                Duration limit = std::chrono::seconds(30));

}  // namespace tazu::test
