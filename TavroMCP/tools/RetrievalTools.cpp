// The four reading tools through which an agent finds and reads conversations: list, search,
// one page of a transcript, and one attachment.

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "TavroMCP/tools/ToolArguments.h"
#include "TavroMCP/tools/ToolHandlers.h"
#include "TavroMCP/tools/ToolOutputs.h"
#include "memory/ConversationStore.h"
#include "platform/Base64.h"
#include "platform/MimeTypes.h"
#include "platform/UnicodeText.h"

namespace tavro::tools {

namespace {

using platform::Json;

constexpr std::int64_t kDefaultPageSize = 10;
constexpr std::int64_t kDefaultContextCharacters = 12000;
// What a search continuation passes as its query: the store checks that a query holds a word
// before it reads the cursor, whose own words then replace it.
constexpr std::string_view kContinuationQuery = "cursor";
constexpr std::string_view kAttachmentURIScheme = "tavro-attachment://";

memory::ConversationStore& storeOf(const ToolCall& call) {
  // The dispatch opens a store for every reading tool; none here is a wiring fault.
  if (!call.store) throw std::logic_error("A conversation tool was called without a store.");
  return *call.store;
}

// The media types a client is handed as an image it can show.
const std::set<std::string, std::less<>>& inlineImageMediaTypes() {
  static const std::set<std::string, std::less<>> kTypes{"image/png", "image/jpeg", "image/gif", "image/webp"};
  return kTypes;
}

// From the text after the last "." of the file name, whatever precedes it; the MIME layer
// compares extensions without regard to case, so "IMG_0001.PNG" is an image too.
std::string mediaTypeOf(std::string_view filename) {
  const auto dot = filename.rfind('.');
  return platform::mimeTypeForExtension(dot == std::string_view::npos ? std::string_view{} : filename.substr(dot + 1));
}

// The content item that carries the attachment itself, and the Unicode scalars it adds to the
// response.
std::pair<Json, std::int64_t> attachmentContent(const memory::ConversationAttachment& attachment,
                                                const std::string& mediaType) {
  if (inlineImageMediaTypes().contains(mediaType)) {
    std::string data = platform::base64Encode(attachment.data);
    const auto size = static_cast<std::int64_t>(data.size());
    return {Json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", mediaType}}, size};
  }
  if (platform::isValidUTF8(attachment.data)) {
    return {Json{{"type", "text"}, {"text", attachment.data}},
            static_cast<std::int64_t>(platform::scalarCount(attachment.data))};
  }
  std::string blob = platform::base64Encode(attachment.data);
  const auto size = static_cast<std::int64_t>(blob.size());
  Json resource{{"uri", std::string(kAttachmentURIScheme) + attachment.conversationID + "/" + attachment.id},
                {"mimeType", mediaType},
                {"blob", std::move(blob)}};
  return {Json{{"type", "resource"}, {"resource", std::move(resource)}}, size};
}

}  // namespace

ToolExecution listConversations(const ToolCall& call) {
  const Json& arguments = call.arguments;
  rejectUnknownArguments(arguments, kListConversationsArguments);
  std::optional<std::string> cursor = continuationCursor(arguments);
  const std::int64_t limit = integerArgument(arguments, "limit", kDefaultPageSize);
  const auto after = parseTimestampArgument(arguments, "after");
  const auto before = parseTimestampArgument(arguments, "before");
  const auto minCharacters = optionalIntegerArgument(arguments, "min_characters");
  const auto status = statusFilterArgument(arguments);
  const auto hasNotes = booleanArgument(arguments, "has_notes");

  const auto page =
      storeOf(call).listConversations(limit, after, before, minCharacters, status, hasNotes, std::move(cursor));
  return makeToolExecution(ListOutput::from(page), static_cast<std::int64_t>(page.items.size()));
}

ToolExecution searchConversations(const ToolCall& call) {
  const Json& arguments = call.arguments;
  rejectUnknownArguments(arguments, kSearchConversationsArguments);
  std::optional<std::string> cursor = continuationCursor(arguments);
  const std::string query = cursor ? std::string(kContinuationQuery) : requiredStringArgument(arguments, "query");
  const std::int64_t limit = integerArgument(arguments, "limit", kDefaultPageSize);
  const auto after = parseTimestampArgument(arguments, "after");
  const auto before = parseTimestampArgument(arguments, "before");

  const auto page = storeOf(call).searchConversations(query, limit, after, before, std::move(cursor));
  return makeToolExecution(SearchOutput::from(page), static_cast<std::int64_t>(page.items.size()));
}

ToolExecution getConversationContext(const ToolCall& call) {
  const Json& arguments = call.arguments;
  rejectUnknownArguments(arguments, kGetConversationContextArguments);
  const std::string conversationID = requiredStringArgument(arguments, "conversation_id");
  std::optional<std::string> anchor = optionalStringArgument(arguments, "anchor");
  std::optional<std::string> cursor = optionalStringArgument(arguments, "cursor");
  const std::int64_t maxCharacters = integerArgument(arguments, "max_characters", kDefaultContextCharacters);
  const memory::ConversationTranscript transcript = transcriptArgument(arguments);

  const memory::ConversationContext context = storeOf(call).getConversationContext(
      conversationID, std::move(anchor), std::move(cursor), maxCharacters, transcript);
  return makeToolExecution(ContextOutput::from(context), 1);
}

ToolExecution getAttachment(const ToolCall& call) {
  const Json& arguments = call.arguments;
  rejectUnknownArguments(arguments, kGetAttachmentArguments);
  const std::string conversationID = requiredStringArgument(arguments, "conversation_id");
  const std::string attachmentID = requiredStringArgument(arguments, "attachment_id");

  const memory::ConversationAttachment attachment = storeOf(call).attachment(conversationID, attachmentID);
  const AttachmentOutput output{.conversationID = attachment.conversationID,
                                .attachmentID = attachment.id,
                                .filename = attachment.filename,
                                .mediaType = mediaTypeOf(attachment.filename),
                                .byteCount = static_cast<std::int64_t>(attachment.data.size())};
  ToolExecution execution = makeToolExecution(output, 1);
  auto [item, size] = attachmentContent(attachment, output.mediaType);
  // The structured content stays the output alone; the attachment is a second content item.
  execution.result["content"].push_back(std::move(item));
  execution.responseCharacterCount += size;
  return execution;
}

}  // namespace tavro::tools
