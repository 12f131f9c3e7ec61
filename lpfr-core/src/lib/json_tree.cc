#include "lib/json_tree.h"

#include <string>
#include <utility>
#include <vector>

namespace lpfr {
namespace {

using Json = nlohmann::json;

// SAX handler that builds the tree and refuses deep nesting before it is
// built, so neither the parse nor the tree's destruction recurses far.
// Returning false from any event stops the parse.
class TreeBuilder {
 public:
  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) {
    // The reader only reports integers with a '-' sign here; zero is none.
    if (v == 0) return put(Json(-0.0)) != nullptr;
    return put(Json(v)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)) != nullptr; }
  bool string(std::string& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(std::string& k) {
    // operator[] returns the existing member for a repeated key; put() then
    // overwrites it, so the last value stays.
    pending_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  Json take() { return std::move(root_); }

 private:
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= kMaxJsonDepth) {
      failed_ = true;
      return false;
    }
    // Elements of the parent array are only appended after this container
    // closes, so the pointer stays valid while it is on the stack.
    Json* v = put(Json(type));
    stack_.push_back(v);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  bool failed_ = false;
};

}  // namespace

std::optional<Json> read_json_document(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the input, which would
  // let anything follow it. NUL is never valid in JSON text, so refuse it here.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    TreeBuilder builder;
    const bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
    if (!ok || builder.failed()) return std::nullopt;
    return builder.take();
  } catch (...) {
    // The library reports errors through parse_error; this only catches
    // allocation failures and anything the library throws regardless.
    return std::nullopt;
  }
}

}  // namespace lpfr
