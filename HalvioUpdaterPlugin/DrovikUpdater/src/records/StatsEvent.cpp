/*
 * Stores an event as one flat JSON object, with the InfoObject fields beside the metadata and the
 * timestamp, and reads it back. Only the timestamp is required.
 */
#include "updater/records/StatsEvent.h"

#include "updater/records/DecodingError.h"

#include <platform/JsonReader.h>

namespace updater {

nlohmann::ordered_json StatsEvent::encode() const {
  // This builds the whole object, so it has to come before the event's own keys are added.
  nlohmann::ordered_json json = infoObjectToDictionary(*this);
  if (metadata) json["metadata"] = *metadata;
  json["timestamp"] = timestamp;
  return json;
}

StatsEvent StatsEvent::decode(const nlohmann::json& json) {
  StatsEvent event;
  event.decodeFields(json);
  event.metadata = platform::jsonread::optionalStringMap(json, "metadata");
  const auto timestamp = platform::jsonread::optionalInt64(json, "timestamp");
  if (!timestamp) throw DecodingError("timestamp", "No value associated with key \"timestamp\"");
  event.timestamp = *timestamp;
  return event;
}

}  // namespace updater
