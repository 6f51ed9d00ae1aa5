// What the engine reports about one file or folder.
#pragma once

#include <cstdint>

namespace zphfile {

enum class ZPHFILEItemType { directory, file };

struct ZPHFILEItemAttributeModel {
  double creationDateTimestamp = 0;      // ms since 1970; 0 when the file system keeps none
  double modificationDateTimestamp = 0;  // ms since 1970
  std::uint64_t size = 0;
  ZPHFILEItemType type = ZPHFILEItemType::file;
};

}  // namespace zphfile
