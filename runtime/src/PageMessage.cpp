/*
 * Checks messages from the page and turns them into call requests or refusals with a code and a
 * reason. Text goes through the size and nesting limits first, then the JSON parser, then the
 * check of the individual members. An already parsed value can enter at that last step. Nothing is
 * shared between calls, and the checks stop at the first problem found.
 */
#include "runtime/PageMessage.h"

namespace runtime {

using nlohmann::json;

namespace {

// The callback id is added whenever it is usable, whichever member was at fault, so the refusal
// can be matched to its call.
PageMessageRefusal refuse(const json& message, const char* code, std::string reason) {
  return PageMessageRefusal{PageMessage::callbackIdOf(message), code, std::move(reason)};
}

// The depth of an already parsed value, counting stops past the limit so the walk stays bounded.
bool depthAtMost(const json& value, std::size_t maxDepth) {
  if (!value.is_structured()) return true;
  // An array or object uses up one level even when empty: [[1]] fails with a limit of 1 and passes
  // with 2, as in nestsAtMost.
  if (maxDepth == 0) return false;
  for (const auto& member : value)
    if (!depthAtMost(member, maxDepth - 1)) return false;
  return true;
}

// Checks one text member; the reason says which and why.
std::optional<std::string> textField(const json& message, const char* key, std::string& reason) {
  auto it = message.find(key);
  if (it == message.end()) {
    reason = std::string("\"") + key + "\" is missing";
    return std::nullopt;
  }
  if (!it->is_string()) {
    reason = std::string("\"") + key + "\" is " + PageMessage::describe(*it) + ", not a text";
    return std::nullopt;
  }
  // A reference is enough here, as the text is copied only on return, once it has passed the
  // checks.
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > PageMessage::kMaxIdLength) {
    reason = std::string("\"") + key + "\" is " + (text.empty() ? "empty" : "longer than " +
                                                   std::to_string(PageMessage::kMaxIdLength) + " characters");
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string PageMessage::describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    // Covers binary and discarded values, which successfully parsed JSON text does not produce.
    default: return "not a JSON value";
  }
}

std::optional<std::string> PageMessage::callbackIdOf(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("callbackId");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  // The same bounds as in textField, so a refusal never carries an id that a call could not have
  // used.
  if (id.empty() || id.size() > kMaxIdLength) return std::nullopt;
  return id;
}

// Scans the raw text without building values, so the limit holds before the parser runs. Brackets
// inside strings do not count: {"a":"[["} has depth 1.
bool PageMessage::nestsAtMost(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the unsigned depth below zero, where it would wrap.
      // Malformed text is left for the parser to reject.
      --depth;
    }
  }
  return true;
}

PageMessage::Result PageMessage::parse(json message) {
  if (!message.is_object())
    return PageMessageRefusal{std::nullopt, kInvalidMessageCode, "the message is " + describe(message) + ", not an object"};
  // Repeated here for values that did not come through parseText. It runs before the members are
  // read, and its own recursion is bounded by the limit.
  if (!depthAtMost(message, kMaxDepth))
    return refuse(message, kInvalidMessageCode, "the message nests deeper than " + std::to_string(kMaxDepth) + " levels");

  std::string reason;
  auto type = message.find("type");
  // The order of the conditions matters: the iterator is dereferenced only if the member exists. A
  // type of 5 gives "type" is a number, not a text.
  if (type == message.end() || !type->is_string() || *type != "call")
    return refuse(message, kInvalidMessageCode,
                  type == message.end() ? "\"type\" is missing"
                  : type->is_string()   ? "\"type\" is not \"call\""
                                        : "\"type\" is " + describe(*type) + ", not a text");
  auto callbackId = textField(message, "callbackId", reason);
  if (!callbackId) return refuse(message, kInvalidMessageCode, reason);
  auto pluginId = textField(message, "pluginId", reason);
  if (!pluginId) return refuse(message, kInvalidMessageCode, reason);
  auto methodName = textField(message, "methodName", reason);
  if (!methodName) return refuse(message, kInvalidMessageCode, reason);

  json options = json::object();
  // A null counts as absent, and both give the plugin an empty object.
  if (auto it = message.find("options"); it != message.end() && !it->is_null()) {
    if (!it->is_object())
      return refuse(message, kInvalidOptionsCode, "\"options\" is " + describe(*it) + ", not an object");
    // Moved to avoid copying large options. This is possible because message was taken by value
    // and is not read again afterwards.
    options = std::move(*it);
  }
  return PageCallRequest{std::move(*callbackId), std::move(*pluginId), std::move(*methodName), std::move(options)};
}

std::optional<PageMessageRefusal> PageMessage::checkBeforeParsing(std::string_view text) {
  // The constant-time size test goes first, so an oversized text is not even scanned. A text of
  // exactly the limit passes. No callback id is given, since nothing has been parsed yet.
  if (text.size() > kMaxMessageBytes)
    return PageMessageRefusal{std::nullopt, kMessageTooLargeCode,
                              "the message is longer than " + std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB"};
  if (!nestsAtMost(text, kMaxDepth))
    return PageMessageRefusal{std::nullopt, kInvalidMessageCode,
                              "the message nests deeper than " + std::to_string(kMaxDepth) + " levels"};
  return std::nullopt;
}

PageMessage::Result PageMessage::parseText(std::string_view text) {
  if (auto refusal = checkBeforeParsing(text)) return std::move(*refusal);
  // The last argument turns exceptions off, so bad text yields a discarded value, which is tested
  // next.
  json message = json::parse(text.begin(), text.end(), nullptr, false);
  if (message.is_discarded())
    return PageMessageRefusal{std::nullopt, kInvalidMessageCode, "the message is not JSON text"};
  return parse(std::move(message));
}

}  // namespace runtime
