/*
 * Turns JSON text into a nlohmann tree, and a tree back into indented text, each under a limit
 * that stops the work midway. Both parse functions share one template: it checks the byte size,
 * then runs nlohmann's event parser into a builder that counts nesting and forwards each event to
 * the library's own tree builder. Dumping runs the library's serializer into an output that throws
 * once its limit would be passed, and the throw becomes an ordinary error before it leaves.
 */
#include "net/bounded_json.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace trel {
namespace {

// nlohmann's own tree builder behind a gate that counts open objects and
// arrays: past the depth limit the parse stops before anything deeper is
// built.
template <typename Json>
class DepthLimitedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // The tree grows directly inside `root`, so `root` must outlive the builder. With exceptions
  // off, a syntax error makes the library's builder return false instead of throwing.
  DepthLimitedBuilder(Json& root, size_t max_depth) : dom_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool end_object() {
    // Pairs with the increment in Open(), so siblings do not add up: "[[],[]]" never counts beyond
    // 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // The text is kept here because sax_parse itself reports a failure only as false.
    error_ = ex.what();
    return dom_.parse_error(position, token, ex);
  }

  const std::optional<std::string>& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  // Counts the container about to open. With a limit of 2, "[[1]]" passes, while the third bracket
  // of "[[[" raises the count to 3; returning false ends the parse before the tree builder hears
  // of it.
  bool Open() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    error_ = fmt::format("json: the document nests deeper than {} levels", max_depth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<std::string> error_;
};

template <typename Json>
Result<Json> ParseWithin(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail(ErrorKind::kTooLarge,
                fmt::format("json: the document of {} bytes is larger than {} bytes", text.size(), limits.max_bytes));
  }
  Json root;
  DepthLimitedBuilder<Json> builder(root, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorKind::kMalformed, e.what());  // a failure outside the grammar (none is known)
  }
  // A depth refusal and a syntax error both arrive as false; too_deep() tells which kind to
  // report. The partly built root is dropped.
  if (!ok || builder.error()) {
    return Fail(builder.too_deep() ? ErrorKind::kTooLarge : ErrorKind::kMalformed,
                builder.error().value_or("json: the document could not be parsed"));
  }
  return root;
}

// Serializer output that refuses to grow past its limit.
class BoundedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};

  BoundedOutput(std::string& out, size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    // Compares with the room left rather than adding sizes, which could wrap. The stored text
    // never exceeds the limit, so the subtraction cannot go below zero: with a limit of 10 and 8
    // stored, 2 more characters fit and 3 throw, storing none of them.
    if (n > max_bytes_ - out_.size()) throw Full{};
    out_.append(s, n);
  }

 private:
  std::string& out_;
  size_t max_bytes_;
};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return ParseWithin<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return ParseWithin<nlohmann::ordered_json>(text, limits);
}

Result<std::string> DumpIndented(const nlohmann::json& value, int indent, size_t max_bytes) {
  std::string out;
  try {
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<BoundedOutput>(out, max_bytes), ' ',
                                                             nlohmann::json::error_handler_t::replace);
    // `indent` must not be negative, since the cast would make it a huge width.
    serializer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, static_cast<unsigned>(indent));
  } catch (const BoundedOutput::Full&) {
    return Fail(ErrorKind::kTooLarge, fmt::format("json: the indented text is larger than {} bytes", max_bytes));
  }
  return out;
}

}  // namespace trel
