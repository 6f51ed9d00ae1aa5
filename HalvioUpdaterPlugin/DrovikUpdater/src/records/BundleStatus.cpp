/*
 * Converts a bundle status to text and back. The plain text is fixed English, while the raw value
 * goes through the string table of LocalizedString and so may be translated. Reading is tolerant:
 * decodeBundleStatus hands a text or an object key to bundleStatusFromText, which tries the raw
 * values first and then the plain texts.
 */
#include "updater/records/BundleStatus.h"

#include "updater/records/DecodingError.h"
#include "records/DynamicCodingKey.h"
#include "updater/records/Text.h"

namespace updater {

const std::array<BundleStatus, 6>& allBundleStatuses() {
  static const std::array<BundleStatus, 6> all = {BundleStatus::SUCCESS, BundleStatus::ERROR,
                                                  BundleStatus::PENDING, BundleStatus::DELETED,
                                                  BundleStatus::DELETING, BundleStatus::DOWNLOADING};
  return all;
}

std::string plainText(BundleStatus status) {
  switch (status) {
    case BundleStatus::SUCCESS: return "success";
    case BundleStatus::ERROR: return "error";
    case BundleStatus::PENDING: return "pending";
    case BundleStatus::DELETED: return "deleted";
    case BundleStatus::DELETING: return "deleting";
    case BundleStatus::DOWNLOADING: return "downloading";
  }
  return "error";
}

std::string caseName(BundleStatus status) {
  std::string name = plainText(status);
  // Plain arithmetic is enough because the plain texts hold only the letters a to z; a new text
  // with a space or a digit would come out garbled.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return name;
}

LocalizedString rawValue(BundleStatus status) { return LocalizedString(plainText(status)); }

std::optional<BundleStatus> bundleStatusFromRawValue(std::string_view raw) {
  for (auto status : allBundleStatuses())
    if (rawValue(status).value == raw) return status;
  return std::nullopt;
}

std::optional<BundleStatus> bundleStatusFromText(std::string_view text) {
  const std::string clean = text::trimmed(text);
  if (auto status = bundleStatusFromRawValue(clean)) return status;
  // Raw values were compared with their exact case; plain texts ignore ASCII case, so " Error " is
  // trimmed, lowered to "error" and matched even while the table translates that status.
  const std::string lower = text::lowercased(clean);
  for (auto status : allBundleStatuses())
    if (plainText(status) == lower) return status;
  return std::nullopt;
}

BundleStatus decodeBundleStatus(const nlohmann::ordered_json& value, const std::string& codingPath) {
  if (value.is_string())
    if (auto status = bundleStatusFromText(value.get_ref<const std::string&>())) return *status;
  if (value.is_object() && !value.empty()) {
    // Only the first key counts, and the ordered JSON type keeps it the first one written:
    // {"deleting": 1, "success": 2} reads as DELETING.
    const DynamicCodingKey firstKey(value.begin().key());
    if (auto status = bundleStatusFromText(firstKey.stringValue)) return *status;
  }
  throw DecodingError(codingPath, "Invalid bundle status");
}

}  // namespace updater
