// The compression of answers with a body (JSON, text): Brotli or gzip as the client accepts them,
// at the encoders' fastest settings. The server library would otherwise compress such answers
// itself, with Brotli at its slowest setting, which takes far longer than the loopback transfer
// it saves (over half a second for an offer of 2,000 files).
//
// Stateless; safe from any thread.
#pragma once

#include <httplib.h>

#include <string>

namespace updateserver {

// Hands a body set with set_content to the library as a sized content provider, compressed when
// the client accepts it and the type is one the library would compress; a sized provider is sent
// as it is. Other answers (streamed files, empty bodies) are left alone.
void encodeAnswer(const httplib::Request& req, httplib::Response& res);

}  // namespace updateserver
