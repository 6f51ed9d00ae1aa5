// The checks a page → native message passes before anything acts on it.
//
// A page message is outside input: any frame may post anything. Every field is type-checked, the
// size and the nesting are bounded before the text is parsed (so no parse takes unbounded memory
// and no parser or printer recurses without limit), and nothing here throws. A refused message keeps its callback id when it had a usable one, so the
// caller can settle the page's promise with the refusal.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace runtime {

// Codes of refused page messages, as the page sees them in the error's "code".
inline constexpr const char* kInvalidMessageCode = "INVALID_MESSAGE";
inline constexpr const char* kInvalidOptionsCode = "INVALID_OPTIONS";
inline constexpr const char* kForbiddenCode = "FORBIDDEN";
inline constexpr const char* kMessageTooLargeCode = "MESSAGE_TOO_LARGE";
inline constexpr const char* kTooManyCallsCode = "TOO_MANY_CALLS";
inline constexpr const char* kTooManyBytesCode = "TOO_MANY_BYTES";

// A call that passed every check.
struct PageCallRequest {
  std::string callbackId;
  std::string pluginId;
  std::string methodName;
  nlohmann::json options;  // always an object
};

struct PageMessageRefusal {
  std::optional<std::string> callbackId;  // set when the message carried a usable one
  std::string code;                       // one of the codes above
  std::string reason;                     // for the log and the page; never quotes the content
};

class PageMessage {
 public:
  using Result = std::variant<PageCallRequest, PageMessageRefusal>;

  // Ids and names longer than this are refused: the page script makes ids of about 20 characters.
  static constexpr std::size_t kMaxIdLength = 256;
  // The deepest nesting of the whole message (the message object itself is depth 1).
  static constexpr std::size_t kMaxDepth = 64;
  // The longest message text. A parsed message takes several times its size in memory, and a page
  // that writes a large file sends it in appends of a few megabytes each; 16 MiB leaves room for
  // those and keeps one message's parse far from exhausting the process.
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

  // {"type": "call", "callbackId": text, "pluginId": text, "methodName": text, "options": object?}.
  // Missing or null options read as an empty object. Members not named here are ignored.
  static Result parse(nlohmann::json message);
  // The same for message text; text that is not JSON, is longer than kMaxMessageBytes or nests
  // deeper than kMaxDepth is refused.
  static Result parseText(std::string_view text);
  // The checks made before message text is parsed: its length, then its nesting.
  static std::optional<PageMessageRefusal> checkBeforeParsing(std::string_view text);

  // The callback id of a message, when it is a text of 1 to kMaxIdLength characters.
  static std::optional<std::string> callbackIdOf(const nlohmann::json& message);
  // False when the JSON text nests deeper than maxDepth (counted without parsing; strings skipped).
  static bool nestsAtMost(std::string_view text, std::size_t maxDepth);
  // The page's name for a JSON value's type ("a number", "null", ...), for refusal reasons.
  static std::string describe(const nlohmann::json& value);
};

}  // namespace runtime
