/*
 * Defines a private GObject type, derived from GInputStream, that delivers one fixed byte range of
 * a file descriptor. range_stream_new fills in the descriptor, start and length after
 * construction. Each read uses pread at the tracked offset, so the descriptor's own position never
 * moves, then advances offset and lowers remaining. Whichever of close or finalize runs first
 * closes the descriptor, and close_fd's reset to -1 keeps the other from closing it again.
 */
#include "host/gtk/range_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"

namespace {

// One read never asks the kernel for more than this.
constexpr gsize kMaxChunk = 256 * 1024;

struct AudiaryRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;     // next byte to read
  guint64 remaining;  // bytes still to deliver
};

struct AudiaryRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(AudiaryRangeStream, audiary_range_stream, G_TYPE_INPUT_STREAM)

gssize range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
  auto* self = reinterpret_cast<AudiaryRangeStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (self->remaining == 0 || count == 0) return 0;
  // Bounded by the caller's buffer, the chunk limit and what is left: with count 1 MB and
  // remaining 100, want is 100.
  gsize want = static_cast<gsize>(std::min<guint64>({count, kMaxChunk, self->remaining}));
  for (;;) {
    ssize_t got = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (got < 0) {
      // A read interrupted by a signal is retried with the same arguments.
      if (errno == EINTR) continue;
      int err = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err),
                          audiary::fs::os_error_text(err).c_str());
      return -1;
    }
    // Zero bytes while remaining is still above zero means the file is shorter than the range it
    // was opened for.
    if (got == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "file ended before the end of the range");
      return -1;
    }
    self->offset += static_cast<guint64>(got);
    self->remaining -= static_cast<guint64>(got);
    return got;
  }
}

void close_fd(AudiaryRangeStream* self) {
  if (self->fd >= 0) {
    close(self->fd);
    self->fd = -1;
  }
}

gboolean range_close(GInputStream* stream, GCancellable*, GError**) {
  close_fd(reinterpret_cast<AudiaryRangeStream*>(stream));
  return TRUE;
}

void range_finalize(GObject* object) {
  close_fd(reinterpret_cast<AudiaryRangeStream*>(object));
  G_OBJECT_CLASS(audiary_range_stream_parent_class)->finalize(object);
}

void audiary_range_stream_class_init(AudiaryRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_close;
}

// With fd at -1, finalizing a stream that never received a descriptor closes nothing.
void audiary_range_stream_init(AudiaryRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

}  // namespace

namespace audiary::host::gtk {

GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<AudiaryRangeStream*>(g_object_new(audiary_range_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace audiary::host::gtk
