#include "FileRangeStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

struct HalvioFileRangeStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t remaining;
};

struct HalvioFileRangeStreamClass {
  GInputStreamClass parent;
};

void pollableInit(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HalvioFileRangeStream, halvio_file_range_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, pollableInit))

HalvioFileRangeStream* self(gpointer stream) { return reinterpret_cast<HalvioFileRangeStream*>(stream); }

gssize readRange(HalvioFileRangeStream* stream, void* buffer, gsize count, GError** error) {
  if (stream->remaining == 0) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>({count, stream->remaining, G_MAXSSIZE}));
  ssize_t got;
  do got = pread(stream->fd, buffer, wanted, static_cast<off_t>(stream->offset));
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot read the file: %s", g_strerror(code));
    return -1;
  }
  if (got == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter while it was read");
    return -1;
  }
  stream->offset += static_cast<std::uint64_t>(got);
  stream->remaining -= static_cast<std::uint64_t>(got);
  return got;
}

gssize readFn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  return readRange(self(stream), buffer, count, error);
}

gboolean closeFn(GInputStream* stream, GCancellable*, GError**) {
  auto* s = self(stream);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  return TRUE;
}

void finalize(GObject* object) {
  auto* s = self(object);
  if (s->fd >= 0) close(s->fd);
  G_OBJECT_CLASS(halvio_file_range_stream_parent_class)->finalize(object);
}

gboolean canPoll(GPollableInputStream*) { return TRUE; }
gboolean isReadable(GPollableInputStream*) { return TRUE; }

// Always ready: a source that fires at once, as a memory stream's does.
GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* ready = g_timeout_source_new(0);
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return source;
}

gssize readNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  return readRange(self(stream), buffer, count, error);
}

void pollableInit(GPollableInputStreamInterface* iface) {
  iface->can_poll = canPoll;
  iface->is_readable = isReadable;
  iface->create_source = createSource;
  iface->read_nonblocking = readNonblocking;
}

void halvio_file_range_stream_class_init(HalvioFileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = readFn;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeFn;
}

void halvio_file_range_stream_init(HalvioFileRangeStream* stream) { stream->fd = -1; }

}  // namespace

namespace runtime::webkit {

GInputStream* newFileRangeStream(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream = self(g_object_new(halvio_file_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace runtime::webkit
