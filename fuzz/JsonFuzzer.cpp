// The JSON reader and writers on any bytes: parseJSON accepts exactly what nlohmann's own
// grammar accepts within the depth limit; what it reads has no unsigned number above INT64_MAX
// and no nesting deeper than kMaxJSONDepth; and what it reads is written and read back equal,
// through both writers, unless it holds a number JSON cannot carry (then only that refusal).

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/Json.h"

namespace {

using tavro::fuzz::require;
using tavro::platform::Json;

// Measures nesting while nlohmann's iterative SAX parser checks the grammar, so the verdict
// needs neither our depth scan nor a recursive walk.
class DepthMeter : public nlohmann::json_sax<Json> {
 public:
  int deepest = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

struct Shape {
  int depth = 0;
  bool unsignedAboveInt64 = false;
  bool nonFinite = false;
};

// Iterative, since the value may nest hundreds deep.
Shape shapeOf(const Json& root) {
  Shape shape;
  std::vector<std::pair<const Json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (value->is_structured()) {
      shape.depth = std::max(shape.depth, depth + 1);
      for (const Json& element : *value) pending.emplace_back(&element, depth + 1);
    } else if (value->is_number_unsigned()) {
      shape.unsignedAboveInt64 |=
          value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    } else if (value->is_number_float()) {
      shape.nonFinite |= !std::isfinite(value->get<double>());
    }
  }
  return shape;
}

void checkRoundTrip(const Json& value, std::string (*write)(const Json&), const char* writer) {
  std::string text;
  try {
    text = write(value);
  } catch (const tavro::platform::JSONWriteError&) {
    require(shapeOf(value).nonFinite, "a writer refused a value whose numbers are all finite");
    return;
  }
  require(!shapeOf(value).nonFinite, "a writer wrote a non-finite number");
  const std::optional<Json> again = tavro::platform::parseJSON(text);
  require(again.has_value(), writer);
  require(*again == value, writer);
  require(write(*again) == text, "writing what was read back gives another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavro::fuzz::asText(data, size);
  const std::optional<Json> parsed = tavro::platform::parseJSON(text);

  DepthMeter meter;
  const bool grammatical =
      text.find('\0') == std::string_view::npos && Json::sax_parse(text.begin(), text.end(), &meter);
  require(parsed.has_value() == (grammatical && meter.deepest <= tavro::platform::kMaxJSONDepth),
          "parseJSON's verdict differs from the grammar and the depth limit");
  if (!parsed) return 0;

  const Shape shape = shapeOf(*parsed);
  // Shallower is possible: of a key given twice only the last value is kept.
  require(shape.depth <= meter.deepest, "the parsed value nests deeper than the text");
  require(!shape.unsignedAboveInt64, "an unsigned number above INT64_MAX was read as an integer");
  checkRoundTrip(*parsed, tavro::platform::writeJSON, "writeJSON's text does not read back equal");
  checkRoundTrip(*parsed, tavro::platform::writeJSONEscapingSlashes,
                 "writeJSONEscapingSlashes' text does not read back equal");
  return 0;
}
