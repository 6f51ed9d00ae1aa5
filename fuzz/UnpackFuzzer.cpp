// Feeds each input, as a downloaded archive, to the unpacker. Every input gets a fresh folder made
// by mkdtemp under /tmp and removed afterwards; the unpacker may refuse an archive only with its own
// errors, and whatever it does, nothing may appear in that folder outside the library folder.
#include "updater/CustomError.h"
#include "updater/DomainError.h"
#include "updater/install/BundleInstaller.h"
#include "updater/LogLevel.h"
#include "updater/Logger.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

using namespace updater;
namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "halvio_fuzz_unpack_";
const std::string kBundleId = "aaaaaBBBBB";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_unpack: %s\n", what.c_str());
  std::abort();
}

void writeFile(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) fail("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a real folder directly in /tmp with our prefix is ever removed.
void removeScratch(const fs::path& scratch) {
  std::error_code error;
  if (scratch.parent_path() != "/tmp" || !scratch.filename().string().starts_with(kPrefix) ||
      !fs::is_directory(fs::symlink_status(scratch, error)))
    fail("refusing to remove " + scratch.string());
  fs::remove_all(scratch, error);
  if (error) fail("cannot remove " + scratch.string() + ": " + error.message());
}

// Besides the library folder, only the archive and the untouched "outside" folder may be there.
void checkNothingEscaped(const fs::path& scratch) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(scratch, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto relative = it->path().lexically_relative(scratch).generic_string();
    if (relative == "library" || relative.starts_with("library/")) {
      it.disable_recursion_pending();
      continue;
    }
    if (relative == "download" || relative == "download/" + kBundleId || relative == "outside") continue;
    if (relative == "outside/keep.txt" && fs::is_regular_file(fs::symlink_status(it->path())) &&
        readFile(it->path()) == "keep")
      continue;
    fail("written outside the library folder: " + relative);
  }
  if (error) fail("cannot list " + scratch.string() + ": " + error.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Logger logger{"fuzz"};
  logger.setLevel(LogLevel::silent);

  std::string name = std::string("/tmp/") + kPrefix + "XXXXXX";
  if (!mkdtemp(name.data())) fail("mkdtemp failed");
  const fs::path scratch = name;
  const fs::path library = scratch / "library";
  const fs::path archive = scratch / "download" / kBundleId;
  fs::create_directories(library / "bundles");
  fs::create_directories(scratch / "download");
  fs::create_directories(scratch / "outside");
  writeFile(scratch / "outside" / "keep.txt", "keep", 4);
  writeFile(archive, data, size);

  BundleInstaller installer(logger, library);
  try {
    installer.unzipBundle(archive, kBundleId, library / "bundles", true);
  } catch (const CustomError&) {
  } catch (const DomainError&) {
  } catch (const fs::filesystem_error&) {
  }
  checkNothingEscaped(scratch);
  removeScratch(scratch);
  return 0;
}
