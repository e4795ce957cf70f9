// The JSON document of an explorer report.
#pragma once

#include <string>
#include <string_view>

namespace mirl {

// `text` as a JSON string in quotes: quote and backslash backslashed; \n \r
// \t named; other control bytes as \u00xx; <, > and & as \u003c, \u003e and
// \u0026; U+2028 and U+2029 escaped; each byte that is not part of valid
// UTF-8 replaced by \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// {"ip":"...","server_cert":"..."} in compact form, without a line end.
std::string explorerRequestBody(std::string_view ip, std::string_view serverCert);

}  // namespace mirl
