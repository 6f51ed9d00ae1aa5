/*
 * Reads an answer that is either an array of channels or an object that may carry an error text.
 */
#include "updater/records/ListChannelsDec.h"

#include "updater/records/DecodingError.h"

namespace updater {

ListChannelsDec ListChannelsDec::decode(const nlohmann::json& json) {
  ListChannelsDec answer;
  if (json.is_array()) {
    try {
      // Gathered in a local vector so that one bad item leaves the answer without a partial list;
      // the array then ends in the DecodingError below.
      std::vector<ChannelInfo> channels;
      channels.reserve(json.size());
      for (const auto& item : json) channels.push_back(ChannelInfo::decode(item));
      answer.channels = std::move(channels);
      return answer;
    } catch (const DecodingError&) {
      // falls through to the object reading, which an array cannot pass
    }
  }
  if (!json.is_object()) throw DecodingError("", "Expected an array of channels or an object");
  // An error that is absent or not a string is passed over, and the object still decodes.
  if (const auto it = json.find("error"); it != json.end() && it->is_string()) answer.error = it->get<std::string>();
  return answer;
}

}  // namespace updater
