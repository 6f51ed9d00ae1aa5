#include "FileRangeStream.h"

#include "BundleFileResponder.h"

#include <platform/Dispatch.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

using runtime::webkit::FileDescriptor;
using runtime::webkit::StreamPace;

// What one read off the main loop reads at most: a thread's round trip per such block costs little
// beside it, and the pages it brings in serve the reads after it on the main loop.
constexpr std::uint64_t kBlock = 1u << 20;

struct Pacing {
  StreamPace pace;
  std::uint64_t given = 0;      // bytes handed out
  std::uint64_t confirmed = 0;  // of them, taken as last confirmed
  std::uint64_t asked = 0;      // what was handed out when a confirmation was last asked for
  std::uint64_t granted = 0;    // beyond the lead past `confirmed`, what patience granted since
  GSource* patience = nullptr;
  GCancellable* wake = nullptr;  // cancelled when a stream that was not ready becomes ready

  bool paced() const { return static_cast<bool>(pace.confirm); }
  std::uint64_t allowed() const { return confirmed + pace.lead + granted; }
  bool blocked() const { return paced() && given >= allowed(); }
};

// One read made off the main loop, handed over once done.
struct Block {
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  int error = 0;      // errno of a read that failed
  std::string bytes;  // what it read
};

struct State {
  std::shared_ptr<FileDescriptor> file;  // a read off the main loop holds it too
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  Pacing pacing;
  GMainContext* context = g_main_context_ref_thread_default();
  bool noWait = true;               // whether reads of cached pages alone can be asked for
  std::shared_ptr<Block> block;     // the read under way off the main loop, if any
  std::string buffered;             // what the last such read brought and was not handed out yet
  std::size_t bufferedAt = 0;

  ~State() { g_main_context_unref(context); }
  bool reading() const {
    if (!block) return false;
    std::lock_guard lock(block->mutex);
    return !block->done;
  }
};

struct HalvioFileRangeStream {
  GInputStream parent;
  State* state;
};

struct HalvioFileRangeStreamClass {
  GInputStreamClass parent;
};

void pollableInit(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HalvioFileRangeStream, halvio_file_range_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, pollableInit))

HalvioFileRangeStream* self(gpointer stream) { return reinterpret_cast<HalvioFileRangeStream*>(stream); }

std::shared_ptr<GWeakRef> weakRefTo(gpointer object) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), object);
  return weak;
}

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
  State& s = *stream->state;
  Pacing& p = s.pacing;
  if (p.patience) return;
  p.patience = g_timeout_source_new(static_cast<guint>(p.pace.patience.count()));
  g_source_set_callback(
      p.patience,
      [](gpointer data) -> gboolean {
        Pacing& p = self(data)->state->pacing;
        g_source_unref(std::exchange(p.patience, nullptr));
        // One more lead from where it stands, never the rest: a reader that cannot confirm while it
        // waits for the whole body still gets it, a lead per patience.
        p.granted = p.given - p.confirmed;
        wakeUp(p);
        return G_SOURCE_REMOVE;
      },
      stream, nullptr);  // the stream destroys the source before it goes
  g_source_attach(p.patience, s.context);
}

void taken(HalvioFileRangeStream* stream, std::uint64_t mark) {
  Pacing& p = stream->state->pacing;
  p.confirmed = std::max(p.confirmed, mark);
  p.granted = 0;
  if (p.blocked()) return;
  stopPatience(p);
  wakeUp(p);
}

// Asks for a confirmation of everything handed out so far. It may come after the stream is gone.
void askConfirmation(HalvioFileRangeStream* stream) {
  Pacing& p = stream->state->pacing;
  p.asked = p.given;
  p.pace.confirm([weak = weakRefTo(stream), mark = p.given] {
    if (GObject* object = static_cast<GObject*>(g_weak_ref_get(weak.get()))) {
      taken(self(object), mark);
      g_object_unref(object);
    }
  });
}

void handedOut(State& s, std::size_t count) {
  s.offset += count;
  s.remaining -= count;
  s.pacing.given += count;
}

gssize failed(GError** error, int code) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot read the file: %s", g_strerror(code));
  return -1;
}

gssize cutShort(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter while it was read");
  return -1;
}

// Hands out what the last read off the main loop brought, once it is done: the bytes, an error, or
// nothing (0) when there is none or it is still under way.
gssize takeBlock(State& s, void* buffer, std::size_t wanted, GError** error) {
  if (s.bufferedAt == s.buffered.size() && s.block) {
    std::lock_guard lock(s.block->mutex);
    if (!s.block->done) return 0;
    if (s.block->error) return failed(error, s.block->error);
    if (s.block->bytes.empty()) return cutShort(error);
    s.buffered = std::move(s.block->bytes);
    s.bufferedAt = 0;
  }
  if (s.bufferedAt == s.buffered.size()) return 0;
  s.block.reset();
  const std::size_t count = std::min(wanted, s.buffered.size() - s.bufferedAt);
  std::memcpy(buffer, s.buffered.data() + s.bufferedAt, count);
  s.bufferedAt += count;
  if (s.bufferedAt == s.buffered.size()) {
    s.buffered.clear();
    s.bufferedAt = 0;
  }
  handedOut(s, count);
  return static_cast<gssize>(count);
}

// Reads `size` bytes from the stream's offset on a pool thread; the stream is woken on its own
// context once they are in.
void readOffMain(HalvioFileRangeStream* stream, std::uint64_t size) {
  State& s = *stream->state;
  s.block = std::make_shared<Block>();
  g_main_context_ref(s.context);
  // What the wake-up is handed is made here, on the stream's own thread, where it is read and let
  // go: the pool thread only passes it on through GLib.
  auto* woken = new std::shared_ptr<GWeakRef>(weakRefTo(stream));
  platform::dispatch::globalQueue(platform::dispatch::QoS::UserInitiated)
      .async([file = s.file, block = s.block, offset = s.offset, size, woken, context = s.context] {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        ssize_t got;
        do got = pread(file->get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        while (got < 0 && errno == EINTR);
        {
          std::lock_guard lock(block->mutex);
          if (got < 0) block->error = errno;
          else bytes.resize(static_cast<std::size_t>(got)), block->bytes = std::move(bytes);
          block->done = true;
        }
        block->doneChanged.notify_all();
        GSource* done = g_idle_source_new();
        g_source_set_callback(
            done,
            [](gpointer data) -> gboolean {
              const auto& weak = *static_cast<std::shared_ptr<GWeakRef>*>(data);
              if (GObject* object = static_cast<GObject*>(g_weak_ref_get(weak.get()))) {
                wakeUp(self(object)->state->pacing);
                g_object_unref(object);
              }
              return G_SOURCE_REMOVE;
            },
            woken, [](gpointer data) { delete static_cast<std::shared_ptr<GWeakRef>*>(data); });
        g_source_attach(done, context);
        g_source_unref(done);
        g_main_context_unref(context);
      });
}

// A blocking read is never held back: it has no way to wait for a confirmation. What a read off the
// main loop brings comes first.
gssize readFn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  State& s = *self(stream)->state;
  if (s.remaining == 0) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>({count, s.remaining, G_MAXSSIZE}));
  if (s.block) {
    std::unique_lock lock(s.block->mutex);
    s.block->doneChanged.wait(lock, [&] { return s.block->done; });
  }
  if (const gssize got = takeBlock(s, buffer, wanted, error); got != 0) return got;
  ssize_t got;
  do got = pread(s.file->get(), buffer, wanted, static_cast<off_t>(s.offset));
  while (got < 0 && errno == EINTR);
  if (got < 0) return failed(error, errno);
  if (got == 0) return cutShort(error);
  handedOut(s, static_cast<std::size_t>(got));
  return got;
}

gboolean closeFn(GInputStream* stream, GCancellable*, GError**) {
  State& s = *self(stream)->state;
  s.file.reset();
  stopPatience(s.pacing);
  return TRUE;
}

void finalize(GObject* object) {
  State* s = self(object)->state;
  stopPatience(s->pacing);
  if (s->pacing.wake) g_object_unref(s->pacing.wake);
  delete s;
  G_OBJECT_CLASS(halvio_file_range_stream_parent_class)->finalize(object);
}

gboolean canPoll(GPollableInputStream*) { return TRUE; }
gboolean isReadable(GPollableInputStream* stream) {
  const State& s = *self(stream)->state;
  return !s.pacing.blocked() && !s.reading();
}

// While the lead lasts and nothing is read off the main loop, a source that fires at once, as a
// memory stream's does; else one that fires when a confirmation, the patience or the read frees it.
GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
  State& s = *self(stream)->state;
  Pacing& p = s.pacing;
  GSource* ready = nullptr;
  if (p.blocked() || s.reading()) {
    if (!p.wake) p.wake = g_cancellable_new();
    ready = g_cancellable_source_new(p.wake);
    if (p.blocked()) startPatience(self(stream));
  } else {
    ready = g_timeout_source_new(0);
  }
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return source;
}

gssize readNonblocking(GPollableInputStream* pollable, void* buffer, gsize count, GError** error) {
  auto* stream = self(pollable);
  State& s = *stream->state;
  Pacing& p = s.pacing;
  if (s.remaining == 0) return 0;
  if (p.blocked()) {
    if (p.asked <= p.confirmed) askConfirmation(stream);  // nothing else would free it
    startPatience(stream);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "waiting for the reader to take what it was given");
    return -1;
  }
  // Everything handed out before this read has been passed on: a confirmation asked now covers it.
  if (p.paced() && p.given - p.asked >= p.pace.step) askConfirmation(stream);
  auto wanted = std::min<std::uint64_t>({count, s.remaining, G_MAXSSIZE});
  if (p.paced()) wanted = std::min(wanted, p.allowed() - p.given);
  if (const gssize got = takeBlock(s, buffer, static_cast<std::size_t>(wanted), error); got != 0) return got;
  if (!s.reading()) {
    // On the main loop only pages already in memory are read; a read that would wait for the disk
    // (a cold cache, a network home folder) goes to a pool thread.
    if (s.noWait) {
      iovec piece{buffer, static_cast<std::size_t>(wanted)};
      ssize_t got;
      do got = preadv2(s.file->get(), &piece, 1, static_cast<off_t>(s.offset), RWF_NOWAIT);
      while (got < 0 && errno == EINTR);
      if (got > 0) {
        handedOut(s, static_cast<std::size_t>(got));
        return got;
      }
      if (got == 0) return cutShort(error);
      if (errno == EOPNOTSUPP || errno == EINVAL) s.noWait = false;  // this file system cannot tell
      else if (errno != EAGAIN) return failed(error, errno);
    }
    readOffMain(stream, std::min<std::uint64_t>(p.paced() ? p.allowed() - p.given : kBlock, std::min(kBlock, s.remaining)));
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "waiting for the disk");
  return -1;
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

void halvio_file_range_stream_init(HalvioFileRangeStream* stream) { stream->state = new State; }

}  // namespace

namespace runtime::webkit {

GInputStream* newFileRangeStream(int fd, std::uint64_t offset, std::uint64_t length, StreamPace pace) {
  auto* stream = self(g_object_new(halvio_file_range_stream_get_type(), nullptr));
  State& s = *stream->state;
  s.file = std::make_shared<FileDescriptor>(fd);
  s.offset = offset;
  s.remaining = length;
  pace.lead = std::max<std::uint64_t>(pace.lead, 1);
  pace.step = std::clamp<std::uint64_t>(pace.step, 1, pace.lead);
  s.pacing.pace = std::move(pace);
  return G_INPUT_STREAM(stream);
}

}  // namespace runtime::webkit
