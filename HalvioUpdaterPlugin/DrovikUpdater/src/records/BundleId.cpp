/*
 * Draws random alphanumeric bundle ids and checks the form of given ones.
 */
#include "updater/records/BundleId.h"

#include "updater/records/SystemRandom.h"

#include <algorithm>
#include <array>

namespace updater {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool isAsciiAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string randomBundleId(std::size_t length) {
  // 248 = 4 * 62: bytes from 248 up are drawn again, so every character is exactly equally likely.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string id;
  id.reserve(length);
  std::array<unsigned char, 32> pool{};
  // Refills the pool until enough bytes were accepted; a length of 0 draws nothing. Byte 247 gives
  // index 61, the final '9', while 248 is skipped.
  while (id.size() < length) {
    fillRandom(pool.data(), pool.size());
    for (unsigned char byte : pool) {
      if (id.size() == length) break;
      if (byte < kLimit) id += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return id;
}

// Accepts a single length, so an id drawn with another length fails here.
bool isValidBundleId(std::string_view id) {
  return id.size() == kBundleIdLength && std::all_of(id.begin(), id.end(), isAsciiAlphanumeric);
}

}  // namespace updater
