#pragma once

#include "platform/Json.h"

// The JSON Schemas that tools/list publishes for the tools that find and read conversations:
// list_conversations, search_conversations, get_conversation_context, get_attachment, and the
// argument-free input of get_boosted_phrases. Output schemas are returned already wrapped
// (success schema or error envelope). They describe the arguments and results for clients;
// nothing in the server validates against them.
//
// Each value is built on first use under a one-time guard and never changes; the references stay
// valid for the life of the process and may be read from any thread.
namespace tavro::server {

// Input schemas.
const platform::Json& listConversationsInputSchema();
const platform::Json& searchConversationsInputSchema();
const platform::Json& conversationContextInputSchema();
const platform::Json& emptyArgumentsSchema();
const platform::Json& getAttachmentInputSchema();

// Published output schemas.
const platform::Json& listConversationsOutputSchema();
const platform::Json& searchConversationsOutputSchema();
const platform::Json& conversationContextOutputSchema();
const platform::Json& attachmentOutputSchema();

// One element of `conversations` (list) and of `matches` (search).
const platform::Json& listConversationItemSchema();
const platform::Json& searchMatchItemSchema();

}  // namespace tavro::server
