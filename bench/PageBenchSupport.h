// What the benchmarks that drive a page in the real window share: a plugin whose one method does
// nothing, a file of random bytes to read, and this process's resident memory.
#pragma once

#include <runtime/Plugin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace benchsupport {

// "BenchEmpty" with "noop", which resolves {"ok": true} at once: the bridge's own cost of a call.
class EmptyPlugin : public runtime::Plugin {
 public:
  EmptyPlugin() : Plugin("BenchEmptyPlugin", "BenchEmpty") {}

 protected:
  MethodTable methodTable() const override { return {method("noop", &EmptyPlugin::noop)}; }

 private:
  void noop(const CallPtr& call) { call->resolve({{"ok", true}}); }
};

// This process's resident memory, in KiB (0 when it cannot be read).
inline long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The same bytes on every run, so that runs compare.
inline void makeRandomFile(const std::filesystem::path& file, std::size_t megabytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < megabytes; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

}  // namespace benchsupport
