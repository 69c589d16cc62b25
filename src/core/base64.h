#pragma once
// Base64 decoding: the standard alphabet, padding required; line feeds and
// carriage returns in the input are skipped. An error reads "illegal base64
// data at input byte N".

#include <string>

#include "core/error.h"

namespace trel {

Result<std::string> DecodeBase64(const std::string& src);

}  // namespace trel
