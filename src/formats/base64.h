// Base64 as the MIME codec offers it: the one codec of every layer
// (core/base64.h), named here as part of the codec's interface.
#pragma once

#include "core/base64.h"

namespace crv::formats {

using crv::Base64Decode;
using crv::Base64Decoder;
using crv::Base64EncodedSize;
using crv::Base64Encode;
using crv::Base64Encoder;
using crv::kBase64LineBytes;
using crv::kBase64LineChars;

}  // namespace crv::formats
