#pragma once

#include <array>
#include <string_view>

// The fixed texts of get_usage_guide: one preamble shared by every topic and one text per topic.
// Program constants in UTF-8: paragraphs separated by one blank line, no line break inside a
// paragraph except between the numbered steps of word_boosting. Immutable, so thread-safe.
namespace tavro::tools {

struct UsageGuideTopic {
  std::string_view name;  // "conversations", "annotations" or "word_boosting"
  std::string_view text;  // the topic's own paragraphs, with no final line break
};

// The preamble; it ends with a blank line, so preamble + topic text starts a new paragraph.
std::string_view usageGuidePreamble();

// The three topics in the order the guide offers them: conversations, annotations, word_boosting.
const std::array<UsageGuideTopic, 3>& usageGuideTopics();

}  // namespace tavro::tools
