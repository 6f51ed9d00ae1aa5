// GET /bundles/<file> and GET /files/<path>: files streamed from disk, with byte ranges.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>

#include "FaultSwitches.h"

namespace updateserver {

// Answers with the file `rel` under `base`, or the part of it the Range header asks for; 404 when
// `rel` names no regular file inside `base`. A "truncate" switch cuts the stream short. Returns true
// when the answer is settled here (streamed, or 416) and false when a truncation of the body set in
// `res` is left to the caller. A "pace" switch sends the body at its rate, in slices of a twentieth
// of a second, so a client's progress moves for a visible time.
bool serveFile(const std::filesystem::path& base, const std::string& rel, const httplib::Request& req,
               httplib::Response& res, const Switch* truncate, const Switch* pace = nullptr);

}  // namespace updateserver
