// Feeds each input, as the text of an update-service answer, to every decoder of those answers. A
// decoder may refuse the text only with DecodingError; whatever it accepts must encode again, and a
// manifest entry must come back equal from its own encoding.
#include "updater/records/AppVersionDec.h"
#include "updater/records/ChannelInfo.h"
#include "updater/records/DecodingError.h"
#include "updater/records/GetChannelDec.h"
#include "updater/records/ListChannelsDec.h"
#include "updater/records/ManifestEntry.h"
#include "updater/records/SetChannelDec.h"

#include <platform/JsonReader.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace updater;

namespace {

template <typename F>
void decodeOrRefuse(F&& decode) {
  try {
    decode();
  } catch (const DecodingError&) {
  }
}

void checkEntry(const ManifestEntry& entry) {
  const auto text = entry.encode().dump();
  const auto again = platform::jsonread::parseBounded(text);
  if (!again || !(ManifestEntry::decode(*again) == entry)) {
    std::fprintf(stderr, "manifest entry changed on its way through %s\n", text.c_str());
    std::abort();
  }
  (void)entry.toDict().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = platform::jsonread::parseBounded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto& json = *parsed;

  decodeOrRefuse([&] {
    const auto answer = AppVersionDec::decode(json);
    if (answer.manifest)
      for (const auto& entry : *answer.manifest) checkEntry(entry);
  });
  decodeOrRefuse([&] { checkEntry(ManifestEntry::decode(json)); });
  if (json.is_array())
    for (const auto& element : json) decodeOrRefuse([&] { checkEntry(ManifestEntry::decode(element)); });
  decodeOrRefuse([&] { (void)GetChannelDec::decode(json); });
  decodeOrRefuse([&] { (void)SetChannelDec::decode(json); });
  decodeOrRefuse([&] {
    const auto answer = ListChannelsDec::decode(json);
    if (answer.channels)
      for (const auto& channel : *answer.channels) (void)channel.toDict().dump();
  });
  return 0;
}
