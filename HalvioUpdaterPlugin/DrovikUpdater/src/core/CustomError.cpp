/*
 * Builds exceptions from a fixed table that gives each error kind an English message and a short
 * comment. The constructors and withCause settle the what() text once, passing table text through
 * LocalizedString, whereas the static message and comment return the table's text as it stands.
 */
#include "updater/CustomError.h"

#include "updater/records/LocalizedString.h"

#include <array>

namespace updater {
namespace {

struct Text {
  CustomError::Kind kind;
  const char* message;
  const char* comment;
};

// Keep the size equal to the number of rows: too few rows would leave entries with null text
// pointers.
constexpr std::array<Text, 10> kTexts{{
    {CustomError::Kind::unexpected, "An unexpected error occurred.", "Unexpected Error"},
    {CustomError::Kind::cannotUnzip, "The file cannot be unzip", "Invalid zip"},
    {CustomError::Kind::cannotWrite, "Cannot write to the destination", "Invalid destination"},
    {CustomError::Kind::cannotDecode, "Decoding the zip failed with this key", "Invalid public key"},
    {CustomError::Kind::cannotUnflat, "The file cannot be unflat", "Invalid folder"},
    {CustomError::Kind::cannotCreateDirectory, "The folder cannot be created", "Invalid folder"},
    {CustomError::Kind::cannotDeleteDirectory, "The folder cannot be deleted", "Invalid folder"},
    {CustomError::Kind::cannotDecryptSessionKey, "Decrypting the session key failed", "Invalid session key"},
    {CustomError::Kind::invalidBase64, "Decrypting the base64 failed", "Invalid checksum key"},
    {CustomError::Kind::insufficientDiskSpace, "Insufficient disk space for download", "Not enough storage"},
}};

const Text& textOf(CustomError::Kind kind) {
  for (const auto& text : kTexts)
    if (text.kind == kind) return text;
  // A kind without a row gets the first entry, so unexpected must stay first.
  return kTexts[0];
}

}  // namespace

CustomError::CustomError(Kind kind, int code)
    : std::runtime_error(LocalizedString(textOf(kind).message).value), kind_(kind), code_(code) {}

CustomError::CustomError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind), code_(0) {}

// With cannotWrite and "disk full", untranslated, what() reads "Cannot write to the destination:
// disk full"; the code is 0.
CustomError CustomError::withCause(Kind kind, const std::string& cause) {
  return CustomError(kind, LocalizedString(textOf(kind).message).value + ": " + cause);
}

std::string CustomError::message(Kind kind) { return textOf(kind).message; }

std::string CustomError::comment(Kind kind) { return textOf(kind).comment; }

}  // namespace updater
