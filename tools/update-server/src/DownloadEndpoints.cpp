/*
 * Answers a download by streaming a file from disk, whole or as one byte range, and can cut the
 * stream short or slow it down. serveFile resolves the path, turns the Range header into a slice,
 * sets status and headers, then gives the server library a content provider. That provider runs
 * chunk by chunk after serveFile has returned, so it owns its state through copies and shared
 * pointers.
 */
#include "DownloadEndpoints.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "JsonBodies.h"
#include "RequestPaths.h"
#include "ServedFolder.h"

namespace updateserver {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t value = 0;
  // from_chars stops at the first character that is no digit, so "12a" ends short of the end and
  // gives none. Empty text needs its own test, because there the stop position equals the end.
  if (s.empty() || std::from_chars(s.data(), s.data() + s.size(), value).ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

// `partial` picks 206 over 200, and is also set when a range happens to cover the whole file.
struct Slice {
  uint64_t start = 0;
  uint64_t length = 0;
  bool partial = false;
};

// Reads one "bytes=" range against `size`. A missing, multi-part or reversed range is ignored and
// the whole file is sent; a range starting at or past the end gives none (416).
std::optional<Slice> sliceFor(const std::string& header, uint64_t size) {
  const Slice whole{0, size, false};
  if (!startsWith(header, "bytes=") || header.find(',') != header.npos) return whole;
  std::string_view spec = std::string_view(header).substr(6);
  size_t dash = spec.find('-');
  if (dash == spec.npos) return whole;
  auto first = parseNumber(spec.substr(0, dash));
  auto last = parseNumber(spec.substr(dash + 1));
  if (dash == 0) {  // "bytes=-N": the last N bytes
    if (!last) return whole;
    if (*last == 0 || size == 0) return std::nullopt;
    // Asking for more than there is gives all of it: with size 1000, "bytes=-300" starts at 700,
    // while "bytes=-5000" starts at 0.
    uint64_t n = std::min(*last, size);
    return Slice{size - n, n, true};
  }
  if (!first) return whole;
  // This also turns away every start when the file is empty, so `size - 1` below cannot wrap.
  if (*first >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (dash + 1 < spec.size()) {
    if (!last || *last < *first) return whole;
    end = std::min(*last, size - 1);
  }
  // Both ends are inclusive, hence the + 1: "bytes=200-299" of 1000 bytes gives start 200 and
  // length 100.
  return Slice{*first, end - *first + 1, true};
}

}  // namespace

bool serveFile(const fs::path& base, const std::string& rel, const httplib::Request& req, httplib::Response& res,
               const Switch* truncate, const Switch* pace) {
  auto file = resolveInside(base, rel);
  std::error_code ec;
  bool found = file && fs::is_regular_file(*file, ec);
  uint64_t size = found ? fs::file_size(*file, ec) : 0;
  if (!found || ec) {
    reply(res, 404, errorBody("not_found", "No such file"));
    return false;
  }
  std::optional<Slice> slice = sliceFor(req.get_header_value("Range"), size);
  res.set_header("Accept-Ranges", "bytes");
  if (!slice) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return true;
  }
  res.status = slice->partial ? 206 : 200;
  if (slice->partial) {
    res.set_header("Content-Range", "bytes " + std::to_string(slice->start) + "-" +
                                        std::to_string(slice->start + slice->length - 1) + "/" + std::to_string(size));
  }
  const char* type = file->extension() == ".zip" ? "application/zip" : "application/octet-stream";
  // Only an empty file sent whole gets here, since a partial slice holds at least one byte.
  // Leaving now also keeps a zero length from cutOf(), which subtracts one from it.
  if (slice->length == 0) {
    res.set_content("", type);
    return false;  // nothing to cut; a truncation switch then declares one byte and sends none
  }
  // The cut counts from the start of the slice, not of the file. The provider is still declared
  // with the full slice length, so the client can tell that bytes are missing.
  uint64_t cut = truncate ? truncate->cutOf(slice->length) : slice->length;
  auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
  auto buffer = std::make_shared<std::vector<char>>(kChunk);
  uint64_t start = slice->start;
  const uint64_t rate = pace ? pace->bytesPerSecond() : 0;
  auto began = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // Streams from disk in chunks: bundles may be large and must never sit in memory whole.
  res.set_content_provider(slice->length, type,
                           [in, buffer, start, cut, rate, began](size_t offset, size_t length, httplib::DataSink& sink) {
                             // `offset` counts from the start of the slice. Returning false makes
                             // the library give up on the connection.
                             if (offset >= cut) return false;
                             size_t want = std::min<uint64_t>({length, buffer->size(), cut - offset});
                             if (rate) {
                               // Each slice leaves when the rate allows it.
                               auto now = std::chrono::steady_clock::now();
                               if (!*began) *began = now;
                               // The due time follows from the total sent so far, so delays do not
                               // add up: at 65536 bytes per second, offset 32768 is due 500000
                               // microseconds after the first call.
                               auto due = **began + std::chrono::microseconds(offset * 1'000'000 / rate);
                               if (due > now) std::this_thread::sleep_for(due - now);
                               // 65536 bytes per second gives slices of 3276 bytes. Below 20 the
                               // division yields 0, and a read of nothing would end the stream,
                               // hence the minimum of 1.
                               want = std::min<uint64_t>(want, std::max<uint64_t>(1, rate / 20));
                             }
                             // A read that came up short leaves the stream in a failed state, in
                             // which seekg() would do nothing.
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(start + offset));
                             in->read(buffer->data(), static_cast<std::streamsize>(want));
                             // Nothing could be read, for instance because the file shrank after
                             // its size was taken.
                             if (in->gcount() <= 0) return false;
                             return sink.write(buffer->data(), static_cast<size_t>(in->gcount()));
                           });
  return true;
}

}  // namespace updateserver
