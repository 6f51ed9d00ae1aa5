/*
 * Writes the result of a channel query as one JSON object with fixed keys.
 */
#include "updater/records/GetChannel.h"

namespace updater {

nlohmann::ordered_json GetChannel::toDict() const {
  return {{"channel", channel}, {"status", status}, {"error", error}, {"message", message}, {"allowSet", allowSet}};
}

}  // namespace updater
