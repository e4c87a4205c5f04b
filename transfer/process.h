// The process around a run: its standard descriptors and the usage exit.
#pragma once

namespace transfer {

// Opens /dev/null on any of descriptors 0 to 2 that the parent left closed, so that no socket or
// file of the run can take their place; keeps errno.
void reserve_standard_descriptors();

// Points descriptor 2 at /dev/null, so that nothing stray is ever written there.
void silence_standard_error();

// Writes a usage text to standard error and exits with the usage status.
[[noreturn]] void exit_with_usage(const char* usage);

}  // namespace transfer
