// The life-cycle status of a bundle, with its text forms and the tolerant reading of stored texts.
#pragma once

#include "updater/records/LocalizedString.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The order is part of the meaning: text lookups try the cases in this order.
enum class BundleStatus { SUCCESS, ERROR, PENDING, DELETED, DELETING, DOWNLOADING };

const std::array<BundleStatus, 6>& allBundleStatuses();

// "success", "error", ...: the form written to JSON.
std::string plainText(BundleStatus status);
// "SUCCESS", "ERROR", ...: the form written to log lines.
std::string caseName(BundleStatus status);
// The localized name of the case.
LocalizedString rawValue(BundleStatus status);
// The first case whose localized name equals `raw` exactly.
std::optional<BundleStatus> bundleStatusFromRawValue(std::string_view raw);

// Trimmed text matched against the localized names, then, lower-cased, against the plain texts.
std::optional<BundleStatus> bundleStatusFromText(std::string_view text);

// Reads a stored status: a text, or an object whose first key names the status ({"PENDING": {}}).
// Throws DecodingError("Invalid bundle status") otherwise.
BundleStatus decodeBundleStatus(const nlohmann::ordered_json& value, const std::string& codingPath = "status");

}  // namespace updater
