// For tests only: the interrupt flag set or cleared without a signal.
#pragma once

namespace interrupt {

// Sets or clears the flag as if SIGINT had arrived.
void set_requested_for_tests(bool value);

}  // namespace interrupt
