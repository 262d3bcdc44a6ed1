#pragma once
// A GInputStream over one byte range of an open file. WebKit reads it on GIO's worker threads in
// bounded chunks, so a large file is never held in memory and the window thread never blocks on disk.
#include <gio/gio.h>

#include <cstdint>

namespace audiary::host::gtk {

// Takes ownership of `fd` (closed with the stream). Reading ends after `length` bytes; a file that
// ends earlier fails the read instead of sending a short body under a longer Content-Length.
GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace audiary::host::gtk
