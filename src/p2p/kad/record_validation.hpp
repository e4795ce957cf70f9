// Checks a record before it is stored: its key must be the key it is put
// under, and a public-key record ("/pk/" + peer ID bytes) must hold the key
// that peer ID was made from. Other namespaces are taken as they come.
#pragma once

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/kad/message.hpp"

namespace p2p::kad {

Status validateRecord(ByteView key, const Record& record);

}  // namespace p2p::kad
