// A stream of one byte range of an open file, for the app scheme's answers. WebKit reads a
// scheme's answer in small pieces, each through the stream's asynchronous read; a plain file stream
// sends every piece to a worker thread and back, which costs more than the piece itself. This one
// is pollable and ready at once, as a stream in memory is, so each piece is read where it is asked
// for, on the main loop, when its bytes are in the page cache (a bundle's files have mostly just
// been written or read): the read asks for cached pages only. A piece that would wait for the disk
// (a cold cache, a network home folder) is read on a pool thread instead, a block at a time, and
// the stream is not ready until it is in; the block's pages then serve the next pieces again.
//
// WebKit passes each piece on as soon as it is read, whether or not the page's process has taken
// the last; what it has not taken waits in this process. So a stream may keep a bounded lead: it
// hands out at most `lead` bytes beyond what the reader's side has confirmed taking, asks for a
// confirmation every `step` bytes, and is not ready while the lead is used up. A reader that cannot
// confirm while it waits for the whole body (a synchronous load) must not wait for ever: each time
// no confirmation came for `patience`, the stream grants one more lead, never the rest.
//
// Thread-safety: one stream is read from one thread at a time, as every GInputStream; its pacing
// (the confirmations, the patience) runs in the thread-default main context of the thread that
// made it, which must be the thread that reads it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace runtime::webkit {

struct StreamPace {
  // Calls `taken` once the reader's side has taken every byte handed out before the call (at
  // once when there is nobody left to ask). Empty: no lead is kept.
  std::function<void(std::function<void()> taken)> confirm;
  std::uint64_t lead = 16u << 20;
  std::uint64_t step = 1u << 20;
  std::chrono::milliseconds patience{10000};
};

// Takes `fd` (it is closed with the stream); the stream gives `length` bytes from `offset` on, and
// fails when the file ends before them (it was cut short meanwhile).
GInputStream* newFileRangeStream(int fd, std::uint64_t offset, std::uint64_t length, StreamPace pace = {});

}  // namespace runtime::webkit
