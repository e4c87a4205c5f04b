// The process around a run: its standard descriptors, the usage exit, and closing that keeps errno.
#pragma once

namespace transfer {

// Opens /dev/null on any of descriptors 0 to 2 that the parent left closed, so that no socket or
// file of the run can take their place; keeps errno.
void reserve_standard_descriptors();

// Points descriptor 2 at /dev/null, so that nothing stray is ever written there.
void silence_standard_error();

// Writes a usage text to standard error and exits with the usage status.
[[noreturn]] void exit_with_usage(const char* usage);

// Closes a descriptor when it is open (below 0: nothing); keeps errno.
void close_keeping_errno(int fd);

}  // namespace transfer
