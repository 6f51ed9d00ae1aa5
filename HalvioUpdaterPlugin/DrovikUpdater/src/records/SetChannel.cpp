/*
 * Writes status, error and message as one JSON object.
 */
#include "updater/records/SetChannel.h"

namespace updater {

nlohmann::ordered_json SetChannel::toDict() const {
  return {{"status", status}, {"error", error}, {"message", message}};
}

}  // namespace updater
