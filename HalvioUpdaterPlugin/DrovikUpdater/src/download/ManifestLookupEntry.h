// The expected hash of a manifest file, found by the name it is installed under.
#pragma once

#include <string>

namespace updater {

struct ManifestLookupEntry {
  std::string hash;
  std::string originalFileName;  // as in the manifest, ".br" kept
};

}  // namespace updater
