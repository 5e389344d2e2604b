/*
 * Checks how telemetry values compare, hash and decode from JSON, and how whole events pass
 * through encode, toJSON and decode in the two time codings. The iso8601 coding is what the spool
 * writes: one line per event, with the time as whole-second text. The number coding keeps
 * fractional seconds, shifted by a fixed offset.
 */
#include "telemetry/TelemetryEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tavro::telemetry {
namespace {

using platform::Json;

// 2026-03-09T08:15:02Z
constexpr double kTime = 1'773'044'102'000.0;

TEST(TelemetryValueTest, EqualityAndHashingFollowTheCaseThenThePayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(TelemetryValue::integer(3), TelemetryValue::number(3.0));
  EXPECT_NE(TelemetryValue::label("3"), TelemetryValue::integer(3));
  EXPECT_NE(TelemetryValue::boolean(true), TelemetryValue::integer(1));
  EXPECT_EQ(TelemetryValue::number(0.0), TelemetryValue::number(-0.0));
  EXPECT_NE(TelemetryValue::number(nan), TelemetryValue::number(nan));
  const std::hash<TelemetryValue> hash;
  EXPECT_EQ(hash(TelemetryValue::number(0.0)), hash(TelemetryValue::number(-0.0)));
  EXPECT_EQ(hash(TelemetryValue::label("a")), hash(TelemetryValue::label("a")));
}

// A JSON number becomes an integer only if it fits in int64. The int64 minimum stays an integer,
// while one above the maximum becomes a double. Null, arrays and objects give no value.
TEST(TelemetryValueTest, DecodesBooleanThenIntegerThenDoubleThenText) {
  const struct {
    const char* json;
    std::optional<TelemetryValue> value;
  } cases[] = {
      {"true", TelemetryValue::boolean(true)},
      {"3", TelemetryValue::integer(3)},
      {"-9223372036854775808", TelemetryValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", TelemetryValue::number(9223372036854775808.0)},  // above int64: a double
      {"3.5", TelemetryValue::number(3.5)},
      {"1e3", TelemetryValue::number(1000.0)},
      {"\"3\"", TelemetryValue::label("3")},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TelemetryValue::fromJSON(*platform::parseJSON(c.json)), c.value) << c.json;
  }
}

TEST(TelemetryEventTest, RoundTripsInBothTimeCodings) {
  const TelemetryEvent event{"mcp_tool_invoked", kTime + 750,
                             {{"tool", TelemetryValue::label("get_attachment")},
                              {"n_returned", TelemetryValue::integer(3)},
                              {"age", TelemetryValue::number(42.5)},
                              {"flag", TelemetryValue::boolean(false)},
                              {"note", TelemetryValue::label("line\nbreak")}}};

  // The label's newline has to be escaped so that one event stays one spool line.
  const std::string spoolLine = encode(event, TelemetryTimeCoding::iso8601);
  EXPECT_EQ(spoolLine.find('\n'), std::string::npos);
  // kTime + 750 ms is written as 08:15:02 with the 750 ms dropped, so the decoded event matches a
  // copy set to exactly kTime.
  EXPECT_NE(spoolLine.find(R"("ts":"2026-03-09T08:15:02Z")"), std::string::npos);  // whole seconds, floored
  TelemetryEvent wholeSeconds = event;
  wholeSeconds.occurredAt = kTime;
  EXPECT_EQ(decode(spoolLine, TelemetryTimeCoding::iso8601), wholeSeconds);

  const Json numbered = toJSON(event, TelemetryTimeCoding::number);
  // (1,773,044,102,000 + 750) / 1000 = 1,773,044,102.75, less 978,307,200, gives 794,736,902.75
  // seconds.
  EXPECT_DOUBLE_EQ(numbered["ts"].get<double>(), (kTime + 750) / 1000.0 - 978'307'200.0);
  const auto back = decode(platform::writeJSON(numbered), TelemetryTimeCoding::number);
  ASSERT_TRUE(back);
  // The milliseconds go through a division and back, so the result is compared within 1 ms.
  EXPECT_NEAR(back->occurredAt, event.occurredAt, 0.001);
  EXPECT_EQ(back->properties, event.properties);
}

TEST(TelemetryEventTest, DecodingIsLenientAboutOrderAndStrictAboutShape) {
  const struct {
    const char* name;
    const char* json;
    bool decodes;
  } cases[] = {
      {"any key order, extra key", R"({"props":{"a":1},"ts":"2026-03-09T08:15:02Z","event":"x","extra":[]})", true},
      {"integral number reads as an integer", R"({"event":"x","ts":"2026-03-09T08:15:02Z","props":{"d":3}})", true},
      {"null property", R"({"event":"x","ts":"2026-03-09T08:15:02Z","props":{"a":null}})", false},
      {"array property", R"({"event":"x","ts":"2026-03-09T08:15:02Z","props":{"a":[1]}})", false},
      {"props missing", R"({"event":"x","ts":"2026-03-09T08:15:02Z"})", false},
      {"props not an object", R"({"event":"x","ts":"2026-03-09T08:15:02Z","props":[]})", false},
      {"event not a string", R"({"event":1,"ts":"2026-03-09T08:15:02Z","props":{}})", false},
      {"fractional seconds", R"({"event":"x","ts":"2026-03-09T08:15:02.5Z","props":{}})", false},
      {"number where the spool writes text", R"({"event":"x","ts":794736902,"props":{}})", false},
      {"no date", R"({"event":"x","ts":"yesterday","props":{}})", false},
      {"not an object", R"("x")", false},
      {"not JSON", "{", false},
  };
  // Key order and extra keys are ignored. The event must be a string, props an object whose every
  // value decodes, and ts must be ISO text with whole seconds. A numeric ts fails under iso8601
  // even though the number coding writes one.
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.json, TelemetryTimeCoding::iso8601).has_value(), c.decodes) << c.name;
  }
  EXPECT_EQ(decode(R"({"event":"x","ts":"2026-03-09T08:15:02Z","props":{"d":3}})", TelemetryTimeCoding::iso8601)
                ->properties.at("d"),
            TelemetryValue::integer(3));
}

// Throws JSONWriteError, rather than writing null, for NaN or infinite properties and for an
// infinite timestamp.
TEST(TelemetryEventTest, NonFiniteNumbersFailEncodingInsteadOfBecomingNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto coding : {TelemetryTimeCoding::iso8601, TelemetryTimeCoding::number}) {
    EXPECT_THROW(encode({"x", kTime, {{"d", TelemetryValue::number(nan)}}}, coding), platform::JSONWriteError);
    EXPECT_THROW(encode({"x", kTime, {{"d", TelemetryValue::number(-inf)}}}, coding), platform::JSONWriteError);
    EXPECT_THROW(encode({"x", inf, {}}, coding), platform::JSONWriteError);
  }
}

}  // namespace
}  // namespace tavro::telemetry
