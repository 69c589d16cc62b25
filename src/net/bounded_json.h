#pragma once
// The one way a JSON document from outside (a service's answer, a JSON text
// inside one, a program's output) becomes a tree: parsed with a bound on its
// size and on how deeply it nests, so that nothing that later copies, dumps or
// walks the tree recursively can run out of a worker's stack.
//
//   Result<nlohmann::json> doc = ParseJson(answer.body);   // kMaxJsonDepth, kMaxJsonBytes
//   if (!doc) return Fail(doc.error());                      // the decoder's error text
//
// A document that does not parse fails with nlohmann's own error text (the
// same as json::parse would throw); one larger than the size limit, or one
// whose objects and arrays nest deeper than the depth limit, fails with a
// text that names the limit. No tree is built past the depth limit.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace trel {

// Deepest nesting of objects and arrays accepted. The answers of the remote
// services nest a handful of levels; each level costs stack in a copy or a
// dump (some 250 bytes, 2.7 KB in an AddressSanitizer build, where some 180
// levels already fill a worker's 512 KiB).
inline constexpr size_t kMaxJsonDepth = 100;
// Largest document accepted.
inline constexpr size_t kMaxJsonBytes = size_t{32} << 20;

struct JsonLimits {
  size_t max_depth = kMaxJsonDepth;
  size_t max_bytes = kMaxJsonBytes;
};

// A refusal's kind tells the cases apart: kTooLarge (over the size or the
// depth limit) or kMalformed (not one JSON value).
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits = {});
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits = {});

// The tree as indented text (`indent` blanks a level, non-ASCII kept, invalid
// UTF-8 replaced), or an error once the text would pass `max_bytes`: a
// small document indented deeply can be many times its own size.
Result<std::string> DumpIndented(const nlohmann::json& value, int indent, size_t max_bytes);

}  // namespace trel
