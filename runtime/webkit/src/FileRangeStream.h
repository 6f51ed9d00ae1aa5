// A stream of one byte range of an open file, for the app scheme's answers. WebKit reads a
// scheme's answer in small pieces, each through the stream's asynchronous read; a plain file stream
// sends every piece to a worker thread and back, which costs more than the piece itself. This one
// is pollable and always ready, as a stream in memory is, so each piece is read at once where it is
// asked for (the bytes come from the page cache: a bundle's files have just been written or read).
//
// Thread-safety: one stream is read from one thread at a time, as every GInputStream.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace runtime::webkit {

// Takes `fd` (it is closed with the stream); the stream gives `length` bytes from `offset` on, and
// fails when the file ends before them (it was cut short meanwhile).
GInputStream* newFileRangeStream(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace runtime::webkit
