#include "FileRangeStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace {

using runtime::webkit::StreamPace;

struct Pacing {
  StreamPace pace;
  std::uint64_t given = 0;      // bytes handed out
  std::uint64_t confirmed = 0;  // of them, taken as last confirmed
  std::uint64_t asked = 0;      // what was handed out when a confirmation was last asked for
  bool freeRunning = false;     // the patience ran out and no confirmation came since
  GSource* patience = nullptr;
  GCancellable* wake = nullptr;  // cancelled when a stream that was not ready becomes ready

  bool paced() const { return static_cast<bool>(pace.confirm); }
  bool blocked() const { return paced() && !freeRunning && given - confirmed >= pace.lead; }
};

struct HalvioFileRangeStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t remaining;
  Pacing* pacing;
};

struct HalvioFileRangeStreamClass {
  GInputStreamClass parent;
};

void pollableInit(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HalvioFileRangeStream, halvio_file_range_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, pollableInit))

HalvioFileRangeStream* self(gpointer stream) { return reinterpret_cast<HalvioFileRangeStream*>(stream); }

void wakeUp(Pacing& p) {
  if (!p.wake) return;
  GCancellable* wake = std::exchange(p.wake, nullptr);
  g_cancellable_cancel(wake);
  g_object_unref(wake);
}

void stopPatience(Pacing& p) {
  if (!p.patience) return;
  g_source_destroy(p.patience);
  g_source_unref(std::exchange(p.patience, nullptr));
}

void startPatience(HalvioFileRangeStream* stream) {
  Pacing& p = *stream->pacing;
  if (p.patience) return;
  p.patience = g_timeout_source_new(static_cast<guint>(p.pace.patience.count()));
  g_source_set_callback(
      p.patience,
      [](gpointer data) -> gboolean {
        Pacing& p = *self(data)->pacing;
        g_source_unref(std::exchange(p.patience, nullptr));
        p.freeRunning = true;
        wakeUp(p);
        return G_SOURCE_REMOVE;
      },
      stream, nullptr);  // the stream destroys the source before it goes
  g_source_attach(p.patience, g_main_context_get_thread_default());
}

void taken(HalvioFileRangeStream* stream, std::uint64_t mark) {
  Pacing& p = *stream->pacing;
  p.confirmed = std::max(p.confirmed, mark);
  p.freeRunning = false;
  if (p.blocked()) return;
  stopPatience(p);
  wakeUp(p);
}

// Asks for a confirmation of everything handed out so far. It may come after the stream is gone.
void askConfirmation(HalvioFileRangeStream* stream) {
  Pacing& p = *stream->pacing;
  p.asked = p.given;
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), stream);
  p.pace.confirm([weak, mark = p.given] {
    if (GObject* object = static_cast<GObject*>(g_weak_ref_get(weak.get()))) {
      taken(self(object), mark);
      g_object_unref(object);
    }
  });
}

gssize readRange(HalvioFileRangeStream* stream, void* buffer, gsize count, GError** error) {
  if (stream->remaining == 0) return 0;
  auto wanted = std::min<std::uint64_t>({count, stream->remaining, G_MAXSSIZE});
  Pacing& p = *stream->pacing;
  if (p.paced() && !p.freeRunning) wanted = std::min(wanted, p.pace.lead - (p.given - p.confirmed));
  ssize_t got;
  do got = pread(stream->fd, buffer, static_cast<std::size_t>(wanted), static_cast<off_t>(stream->offset));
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
  p.given += static_cast<std::uint64_t>(got);
  return got;
}

// A blocking read is never held back: it has no way to wait for a confirmation.
gssize readFn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto* s = self(stream);
  const bool freeRunning = std::exchange(s->pacing->freeRunning, true);
  const gssize got = readRange(s, buffer, count, error);
  s->pacing->freeRunning = freeRunning;
  return got;
}

gboolean closeFn(GInputStream* stream, GCancellable*, GError**) {
  auto* s = self(stream);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  stopPatience(*s->pacing);
  return TRUE;
}

void finalize(GObject* object) {
  auto* s = self(object);
  if (s->fd >= 0) close(s->fd);
  stopPatience(*s->pacing);
  if (s->pacing->wake) g_object_unref(s->pacing->wake);
  delete s->pacing;
  G_OBJECT_CLASS(halvio_file_range_stream_parent_class)->finalize(object);
}

gboolean canPoll(GPollableInputStream*) { return TRUE; }
gboolean isReadable(GPollableInputStream* stream) { return !self(stream)->pacing->blocked(); }

// While the lead lasts, a source that fires at once, as a memory stream's does; then one that fires
// when a confirmation or the patience frees the stream.
GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
  Pacing& p = *self(stream)->pacing;
  GSource* ready = nullptr;
  if (p.blocked()) {
    if (!p.wake) p.wake = g_cancellable_new();
    ready = g_cancellable_source_new(p.wake);
    startPatience(self(stream));
  } else {
    ready = g_timeout_source_new(0);
  }
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return source;
}

gssize readNonblocking(GPollableInputStream* pollable, void* buffer, gsize count, GError** error) {
  auto* stream = self(pollable);
  Pacing& p = *stream->pacing;
  if (stream->remaining > 0 && p.blocked()) {
    if (p.asked <= p.confirmed) askConfirmation(stream);  // nothing else would free it
    startPatience(stream);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "waiting for the reader to take what it was given");
    return -1;
  }
  // Everything handed out before this read has been passed on: a confirmation asked now covers it.
  if (p.paced() && stream->remaining > 0 && p.given - p.asked >= p.pace.step) askConfirmation(stream);
  return readRange(stream, buffer, count, error);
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

void halvio_file_range_stream_init(HalvioFileRangeStream* stream) {
  stream->fd = -1;
  stream->pacing = new Pacing;
}

}  // namespace

namespace runtime::webkit {

GInputStream* newFileRangeStream(int fd, std::uint64_t offset, std::uint64_t length, StreamPace pace) {
  auto* stream = self(g_object_new(halvio_file_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  pace.lead = std::max<std::uint64_t>(pace.lead, 1);
  pace.step = std::clamp<std::uint64_t>(pace.step, 1, pace.lead);
  stream->pacing->pace = std::move(pace);
  return G_INPUT_STREAM(stream);
}

}  // namespace runtime::webkit
