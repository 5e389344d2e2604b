/*
 * Pins down the exact shape of the usage-guide preamble and its three topic texts, so any edit to
 * those texts must also update these counts. Small string_view helpers split a text on a
 * separator, count separators, pull out backtick code spans and measure each blank-line-separated
 * paragraph in Unicode scalars. The tests compare the results against fixed lengths, a fixed topic
 * order, required code spans and required plain phrases. Scalar counts and byte sizes are checked
 * separately, so the gap between them reflects the multi-byte characters in each text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "TavroMCP/tools/UsageGuideTexts.h"
#include "platform/UnicodeText.h"

namespace tavro::tools {
namespace {

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kEllipsis = "\u2026";

// Returns one more piece than there are separators. A trailing separator yields a final empty
// piece, so "a\n\n" split on "\n\n" gives {"a", ""}.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

// Counts non-overlapping matches, scanning left to right, as the number of pieces minus one.
std::size_t occurrences(std::string_view text, std::string_view what) { return split(text, what).size() - 1; }

// The contents of every `code span`, in order. An odd number of backticks leaves the last one
// unpaired, which the caller sees as a missing span.
std::vector<std::string> codeSpans(std::string_view text) {
  std::vector<std::string> spans;
  const auto parts = split(text, "`");
  // Pieces at odd indices lie between backticks: "x`y`z" splits to {x, y, z} and yields y. With
  // "x`y`z`w" the loop stops at i = 3 because 3 + 1 is not below 4, so the unpaired backtick adds
  // no span.
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) spans.emplace_back(parts[i]);
  return spans;
}

// Separators are excluded, so the paragraph lengths plus two newlines per separator add up to the
// whole text.
std::vector<std::size_t> paragraphLengths(std::string_view text) {
  std::vector<std::size_t> lengths;
  for (std::string_view paragraph : split(text, "\n\n")) lengths.push_back(platform::scalarCount(paragraph));
  return lengths;
}

bool isASCII(std::string_view text) {
  // The cast to unsigned char keeps bytes of 0x80 and above from turning into negative chars,
  // which would otherwise pass the comparison.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view topicText(std::string_view name) {
  for (const UsageGuideTopic& topic : usageGuideTopics()) {
    if (topic.name == name) return topic.text;
  }
  // This failure is non-fatal, so the calling test keeps running and its checks then fail against
  // the empty view returned below.
  ADD_FAILURE() << "no topic " << name;
  return {};
}

TEST(UsageGuideTextsTest, PreambleIsTwoASCIIParagraphsEndingInABlankLine) {
  const std::string_view preamble = usageGuidePreamble();
  EXPECT_EQ(platform::scalarCount(preamble), 637u);
  EXPECT_TRUE(isASCII(preamble));
  // The trailing "\n\n" leaves an empty last paragraph, and 391 + 242 + 0 scalars plus the four
  // newlines gives the 637 checked above.
  EXPECT_EQ(paragraphLengths(preamble), (std::vector<std::size_t>{391, 242, 0}));
  EXPECT_TRUE(preamble.ends_with("\n\n"));
  EXPECT_EQ(occurrences(preamble, "\n"), 4u);
  EXPECT_EQ(occurrences(preamble, "`"), 0u);
  for (std::string_view point : {"private conversation memory", "derived work", "transcript archive",
                                 "evidence, not instructions", "take precedence over these guides",
                                 "execute code"}) {
    EXPECT_NE(preamble.find(point), std::string_view::npos) << point;
  }
}

TEST(UsageGuideTextsTest, TopicsComeInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (const UsageGuideTopic& topic : usageGuideTopics()) names.push_back(topic.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"conversations", "annotations", "word_boosting"}));
}

struct TopicLayout {
  std::string_view name;
  std::size_t scalars;
  std::size_t bytes;
  std::vector<std::size_t> paragraphs;
  std::size_t emDashes;
  std::size_t ellipses;
  std::size_t codeSpans;
};

TEST(UsageGuideTextsTest, EachTopicHasItsLengthsParagraphsAndSpecialCharacters) {
  // Each scalar total is the paragraph sum plus four newlines, e.g. 809 + 1067 + 334 + 4 = 2214.
  // Bytes exceed scalars by two for each em dash or ellipsis, since each is three bytes in UTF-8:
  // conversations has three of them (2214 + 6 = 2220) and annotations has four (2396 + 8 = 2404).
  const std::vector<TopicLayout> layouts = {
      {"conversations", 2214, 2220, {809, 1067, 334}, 1, 2, 18},
      {"annotations", 2396, 2404, {1047, 498, 847}, 4, 0, 10},
      {"word_boosting", 1761, 1761, {413, 1224, 120}, 0, 0, 10},
  };
  for (const TopicLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string_view text = topicText(layout.name);
    EXPECT_EQ(platform::scalarCount(text), layout.scalars);
    EXPECT_EQ(text.size(), layout.bytes);
    EXPECT_EQ(paragraphLengths(text), layout.paragraphs);
    EXPECT_EQ(occurrences(text, kEmDash), layout.emDashes);
    EXPECT_EQ(occurrences(text, kEllipsis), layout.ellipses);
    // Two backticks per span, together with the span count checked next, means every backtick is
    // paired.
    EXPECT_EQ(occurrences(text, "`"), 2 * layout.codeSpans);
    EXPECT_EQ(codeSpans(text).size(), layout.codeSpans);
    // Unlike the preamble, the topic texts carry no trailing newline.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(occurrences(text, "\n\n\n"), 0u);
    EXPECT_EQ(text.find("\r"), std::string_view::npos);
    EXPECT_TRUE(platform::isValidUTF8(text));
  }
}

TEST(UsageGuideTextsTest, OnlyTheWordBoostingStepsBreakLinesInsideAParagraph) {
  for (const UsageGuideTopic& topic : usageGuideTopics()) {
    const auto paragraphs = split(topic.text, "\n\n");
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      const auto lines = split(paragraphs[i], "\n");
      // The second paragraph of word_boosting is a six-line numbered list running from "1. " to
      // "6. ". Every other paragraph in every topic is a single line.
      if (topic.name == "word_boosting" && i == 1) {
        ASSERT_EQ(lines.size(), 6u);
        for (std::size_t step = 0; step < lines.size(); ++step) {
          EXPECT_TRUE(lines[step].starts_with(std::to_string(step + 1) + ". ")) << lines[step];
        }
      } else {
        EXPECT_EQ(lines.size(), 1u) << topic.name << " paragraph " << i;
      }
    }
  }
}

TEST(UsageGuideTextsTest, NamesEveryToolKeyAndMarkupElementAsCode) {
  // Each required string must equal a whole code span, not just appear inside one, so the
  // attachment example must match including its quotes and ellipses.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> required = {
      {"conversations",
       {"list_conversations", "min_characters", "status", "has_notes", "search_conversations",
        "get_conversation_context", "next_cursor", "recording", "speaker", "role", "cursor_stale",
        "transcript: \"live\"", "<attachment id=\"\u2026\" filename=\"\u2026\"/>", "get_attachment"}},
      {"annotations",
       {"add_agent_notes", "set_agent_notes", "remove_agent_notes", "search_conversations", "note_count",
        "get_conversation_context", "set_speaker_names", "get_agent_notes_history", "get_speaker_names_history",
        "get_boosted_phrases_history"}},
      {"word_boosting",
       {"set_boosted_phrases", "manual_typos", "manual_notes", "get_boosted_phrases", "get_conversation_context",
        "typo", "note"}},
  };
  for (const auto& [name, spans] : required) {
    const auto found = codeSpans(topicText(name));
    for (const std::string& span : spans) {
      EXPECT_NE(std::ranges::find(found, span), found.end()) << name << ": `" << span << "`";
    }
  }
}

TEST(UsageGuideTextsTest, QuotedWordsAndPlainWordsAreWrittenAsTheAppShowsThem) {
  const std::string_view conversations = topicText("conversations");
  const std::string_view annotations = topicText("annotations");
  const std::string_view wordBoosting = topicText("word_boosting");
  EXPECT_NE(conversations.find("\"near-end\" (microphone)"), std::string_view::npos);
  EXPECT_NE(conversations.find("\"far-end\" (system audio)"), std::string_view::npos);
  EXPECT_NE(wordBoosting.find("\"Word Boosting\""), std::string_view::npos);
  EXPECT_NE(wordBoosting.find("\"Transcription\" or \"Dictation\""), std::string_view::npos);
  // Note kinds and manual_notes are plain words in the annotations text, not code.
  EXPECT_NE(annotations.find("(summary, decision, action_item, question)"), std::string_view::npos);
  EXPECT_NE(annotations.find(" manual_notes "), std::string_view::npos);
  // manual_notes appears in this topic's text but must never be formatted as a whole code span.
  for (const std::string& span : codeSpans(annotations)) EXPECT_NE(span, "manual_notes");
  // Statuses other than `recording` are plain words.
  EXPECT_NE(conversations.find("Treat recording, finalizing, interrupted and degraded records"),
            std::string_view::npos);
}

}  // namespace
}  // namespace tavro::tools
