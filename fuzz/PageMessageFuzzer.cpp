// Feeds each input, as the text a frame posts to the bridge, to the checks every page message
// passes. Nothing may throw; an accepted call has its three names within bounds and an object for
// options; a refusal's answer must encode, and a refusal keeps only a usable callback id.
#include "runtime/Bridge.h"
#include "runtime/PageMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using runtime::PageCallRequest;
using runtime::PageMessage;
using runtime::PageMessageRefusal;

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "page message check broken: %s\n", what);
  std::abort();
}

bool nameWithinBounds(const std::string& name) { return !name.empty() && name.size() <= PageMessage::kMaxIdLength; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = PageMessage::parseText(text);
  if (const auto* call = std::get_if<PageCallRequest>(&result)) {
    require(nameWithinBounds(call->callbackId) && nameWithinBounds(call->pluginId) &&
                nameWithinBounds(call->methodName),
            "an accepted call has a name out of bounds");
    require(call->options.is_object(), "accepted options are not an object");
    require(PageMessage::nestsAtMost(text, PageMessage::kMaxDepth), "an accepted call nests too deep");
    require(text.size() <= PageMessage::kMaxMessageBytes, "an accepted call is too large");
    (void)call->options.dump();
  } else {
    const auto& refusal = std::get<PageMessageRefusal>(result);
    require(!refusal.code.empty() && !refusal.reason.empty(), "a refusal without code or reason");
    if (refusal.callbackId) require(nameWithinBounds(*refusal.callbackId), "a refusal kept an unusable id");
    (void)runtime::Bridge::refusalAnswer(refusal).dump();
  }
  return 0;
}
