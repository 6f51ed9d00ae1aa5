// The places inside the application's container that belong to its own machinery (the update
// engine, the defaults stores, the web view's data), never to the page: the one list every check of
// a page's path uses (the file-system plugin, the share sheet's Open). A page reaching them could
// rewrite a verified bundle, plant a cache entry or a bundle record, or read the engine's state.
//
// A place is a folder with everything below it, or the entries of a folder whose names begin with
// a prefix (the engine's files that sit among the page's, with everything below them).
//
// A value; its checks read the file system (to follow links) and change nothing. Safe to share
// between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct EnginePlace {
  std::filesystem::path folder;
  std::string namePrefix;  // empty: `folder` itself is the place
  std::string what;        // what lives there, for readers and messages
};

class EnginePlaces {
 public:
  EnginePlaces() = default;
  explicit EnginePlaces(std::vector<EnginePlace> places);

  const std::vector<EnginePlace>& list() const { return places_; }

  // True when `absolute` (free of "." and "..") lies in a place, as written or once every symbolic
  // link on the way is followed. A path whose links cannot be followed counts as held.
  bool holds(const std::filesystem::path& absolute) const;
  // True when removing, moving or copying `absolute` would take a place along: it lies in one, or
  // a place (or the folder a place's names live in) lies below it.
  bool encloses(const std::filesystem::path& absolute) const;

 private:
  struct Resolved {
    EnginePlace place;
    std::filesystem::path realFolder;  // the folder once its links are followed (as written when that fails)
  };
  std::vector<EnginePlace> places_;
  std::vector<Resolved> resolved_;
};

}  // namespace platform
