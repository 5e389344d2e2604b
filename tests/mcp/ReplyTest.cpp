/*
 * Checks that a Reply gives its sink exactly one message. Dropping it unanswered sends a JSON-RPC
 * internal error that carries the id, and a move or a deliberate empty send still counts as that
 * one answer.
 */
#include "mcp/Reply.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tavro::mcp {
namespace {

struct Recorder {
  std::vector<std::optional<Json>> given;
  // Records every message the Reply gives, in order. The lambda captures this, so the Recorder
  // must outlive each Reply built with it.
  Reply::Sink sink() {
    return [this](std::optional<Json> message) { given.push_back(std::move(message)); };
  }
};

TEST(ReplyTest, AReplyDroppedUnansweredAnswersWithAnInternalError) {
  Recorder recorder;
  { Reply reply(7, recorder.sink()); }
  ASSERT_EQ(recorder.given.size(), 1u);
  ASSERT_TRUE(recorder.given[0]);
  EXPECT_EQ((*recorder.given[0])["id"], 7);
  EXPECT_EQ((*recorder.given[0])["error"]["code"], -32603);
}

TEST(ReplyTest, IsGivenExactlyOnceWhetherMovedOrDeliberatelyEmpty) {
  Recorder recorder;
  {
    Reply first("a", recorder.sink());
    Reply moved(std::move(first));
    moved.send(std::nullopt);  // a cancelled request: nothing goes out, and nothing more
    EXPECT_THROW(moved.send(Json::object()), std::logic_error);
  }
  ASSERT_EQ(recorder.given.size(), 1u);
  EXPECT_FALSE(recorder.given[0]);
}

}  // namespace
}  // namespace tavro::mcp
