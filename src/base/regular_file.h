// Opening the files named by the configuration so that a wrong name cannot stop the
// process: the open never blocks (a FIFO without a writer, a device), and what opens is
// used only when it is a regular file. A FIFO, a device or a directory counts as a file
// that does not open.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "base/resource.h"

// Opens path with flags (O_NONBLOCK and O_CLOEXEC added) and mode, and keeps the
// descriptor only when it names a regular file. Holds nothing on failure, with *why (when
// given) set to the reason: strerror(errno) of the open, or "a directory", "a FIFO", "a
// device" or "not a regular file".
unique_fd open_regular(const char* path, int flags, mode_t mode = 0, const char** why = nullptr);
// The same as a stream in the given fopen mode ("r", "a", "a+", "w"): null on failure, with
// *why set as above.
file_ptr fopen_regular(const char* path, const char* mode, const char** why = nullptr);
// What path is when it is there and not a regular file ("a directory", "a FIFO", "a
// device", "not a regular file"), else null; never opens it.
const char* non_regular_kind(const char* path);
