/*
 * Turns a finished in-memory answer into a content provider of known size. encodeAnswer checks the
 * body and its type, acceptedEncoding picks a coding from the request header, and brotli or gzip
 * then packs the whole body in one call. If neither coding is accepted, or the encoder fails, the
 * plain bytes go out through the same provider. It needs the body and Content-Type already set on
 * the response, so it has to run after the handler.
 */
#include "AnswerEncoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>

namespace updateserver {
namespace {

// The fastest setting: an offer of 2,000 files compresses in a few milliseconds and still to a
// fifth of its size, where the slowest takes half a second.
constexpr int kBrotliQuality = 1;

enum class AnswerEncoding { identity, brotli, gzip };

// The lambdas take unsigned char because isspace and tolower are undefined for negative values,
// which bytes above 127 would be as plain char.
std::string lowerTrimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // base() of the reverse iterator points one past the last non-blank character, so the erase
  // removes just the trailing blanks.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::string> brotli(const std::string& body) {
  std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  // size goes in as the capacity of out and comes back as the number of bytes written, hence the
  // resize below.
  size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const uint8_t*>(body.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> gzip(const std::string& body) {
  z_stream stream{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can take
  // the whole input; a result other than Z_STREAM_END therefore counts as failure.
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Runs before the result is checked, so zlib's state is freed on the failure path too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// What the request's Accept-Encoding allows, Brotli first: a coding named without "q=0".
AnswerEncoding acceptedEncoding(const std::string& acceptEncoding) {
  bool br = false, gz = false;
  std::istringstream items(acceptEncoding);
  for (std::string item; std::getline(items, item, ',');) {
    const auto semicolon = item.find(';');
    // Without a semicolon the position is npos, and substr takes the whole item.
    const std::string coding = lowerTrimmed(item.substr(0, semicolon));
    bool refused = false;
    if (semicolon != std::string::npos) {
      std::string parameters = lowerTrimmed(item.substr(semicolon + 1));
      parameters.erase(std::remove(parameters.begin(), parameters.end(), ' '), parameters.end());
      // With the blanks gone, "br; q = 0" reads as "q=0" and is refused, as is "q=0.000";
      // "gzip;q=0.5" stays accepted.
      if (parameters.rfind("q=", 0) == 0) refused = std::strtod(parameters.c_str() + 2, nullptr) <= 0;
    }
    if (refused) continue;
    br = br || coding == "br";
    gz = gz || coding == "gzip";
  }
  // Weights above zero don't rank the codings: "gzip;q=1.0, br;q=0.1" still gives Brotli. Names
  // other than these two, "*" included, leave the answer uncompressed.
  return br ? AnswerEncoding::brotli : gz ? AnswerEncoding::gzip : AnswerEncoding::identity;
}

// Whether the server library would compress an answer of this type (its own rule).
bool compressibleType(const std::string& contentType) {
  // The text types match by prefix, the others exactly: "text/html; charset=utf-8" passes,
  // "application/json; charset=utf-8" doesn't.
  return (contentType.rfind("text/", 0) == 0 && contentType != "text/event-stream") ||
         contentType == "image/svg+xml" || contentType == "application/javascript" ||
         contentType == "application/json" || contentType == "application/xml" ||
         contentType == "application/protobuf" || contentType == "application/xhtml+xml";
}

}  // namespace

void encodeAnswer(const httplib::Request& req, httplib::Response& res) {
  if (res.body.empty() || res.content_provider_) return;
  const std::string type = res.get_header_value("Content-Type");
  if (!compressibleType(type)) return;  // the library sends it as it is
  // The library calls the provider after this function has returned, so the lambda shares
  // ownership of the bytes; a reference to a local would dangle.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const AnswerEncoding encoding = acceptedEncoding(req.get_header_value("Accept-Encoding"));
  std::optional<std::string> encoded;
  if (encoding == AnswerEncoding::brotli) encoded = brotli(*body);
  if (encoding == AnswerEncoding::gzip) encoded = gzip(*body);
  if (encoded) {
    *body = std::move(*encoded);
    res.set_header("Content-Encoding", encoding == AnswerEncoding::brotli ? "br" : "gzip");
  }
  // The headers are a multimap and set_content_provider adds its own Content-Type, so the old
  // entry goes first or the header would be sent twice.
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
    // Caps the piece at the end of the body: with 10 bytes, offset 8 and length 16, 2 bytes are
    // written.
    return sink.write(body->data() + offset, std::min(length, body->size() - offset));
  });
}

}  // namespace updateserver
