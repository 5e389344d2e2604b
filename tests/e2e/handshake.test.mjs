// Starts the built tavro-mcp binary and speaks to it with the official MCP TypeScript SDK client,
// which validates every result it receives against the protocol's schemas.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { homeEnvironment } from "./sampleMemory.mjs";

const SKIP_REASON = "e2e skipped: node_modules missing (run npm ci in tests/e2e)";

async function loadSDK() {
  try {
    const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
    const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
    const { AjvJsonSchemaValidator } = await import("@modelcontextprotocol/sdk/validation/ajv");
    return { Client, StdioClientTransport, AjvJsonSchemaValidator };
  } catch (error) {
    if (error && error.code === "ERR_MODULE_NOT_FOUND") return null;
    throw error;
  }
}

const sdk = await loadSDK();

// A fresh home so the server never touches the real user's memory or logs.
function temporaryHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-e2e-"));
  after(() => fs.rmSync(root, { recursive: true, force: true }));
  return { env: homeEnvironment(root) };
}

async function connect(capabilities = {}) {
  const binary = process.env.TAVRO_MCP_BINARY;
  assert.ok(binary, "TAVRO_MCP_BINARY must name the built tavro-mcp binary");
  const { env } = temporaryHome();
  const transport = new sdk.StdioClientTransport({ command: binary, args: [], env, stderr: "pipe" });
  transport.stderr?.resume();
  const client = new sdk.Client({ name: "tavro-e2e", version: "1.0.0" }, { capabilities });
  await client.connect(transport);
  after(() => client.close());
  return { client };
}

test("the SDK client completes the handshake", { skip: sdk ? false : SKIP_REASON }, async () => {
  // Clients send experimental capabilities as objects; the server must still accept them.
  const { client } = await connect({ experimental: { "tavro.e2e": { nested: { flag: true } } } });

  const info = client.getServerVersion();
  assert.equal(info.name, "tavro-memory");
  assert.equal(info.title, "Tavro Conversation Memory");
  assert.match(info.version, /^(unknown|\S+( \(\S+\))?)$/);

  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.ok(client.getInstructions()?.startsWith("Tavro"), "instructions name the product first");

  assert.deepEqual(await client.ping(), {});
  // listTools also compiles every output schema, so a schema the SDK cannot use fails here.
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
});

const TOOL_NAMES = [
  "get_usage_guide", "list_conversations", "search_conversations", "get_conversation_context",
  "get_boosted_phrases", "set_boosted_phrases", "set_agent_notes", "set_speaker_names", "add_agent_notes",
  "remove_agent_notes", "get_agent_notes_history", "get_speaker_names_history", "get_boosted_phrases_history",
  "get_attachment",
];

// What the tools write, as clients receive it.
const note = { id: "n1", created_at: "2026-01-02T03:04:05.678Z", client: null, kind: null, text: "Decided." };
const meeting = {
  detected_near_end_speaker_count: 1, detected_far_end_speaker_count: null,
  manual_notes: [], manual_typos: ["Tavro"], speaker_names: ["Ada"],
};
const listItem = {
  conversation_id: "c1", started_at: "2026-01-02T03:04:05.000Z", ended_at: null, duration_seconds: null,
  status: "recording", audio_source_mode: "microphone", meeting_metadata: meeting, note_count: 1, character_count: 42,
};
const match = { ...listItem, boosted_words: [], excerpt: "…", anchor: "YW5jaG9y" };
const { anchor: _, ...matchWithoutAnchor } = match;
const errorEnvelope = { error: { code: "database_busy", message: "Conversation memory is busy. Try again.", retryable: true } };

// [tool, "input" or "output", value, valid?]
const SCHEMA_CASES = [
  ["list_conversations", "input", {}, true],
  ["list_conversations", "input", { limit: 50, status: "ready", has_notes: false, min_characters: 1 }, true],
  ["list_conversations", "input", { cursor: "abc" }, true],
  ["list_conversations", "input", { limit: 51 }, false],
  ["list_conversations", "input", { status: "Ready" }, false],
  ["list_conversations", "input", { page: 2 }, false],
  ["search_conversations", "input", { query: "budget", after: "2026-01-01T00:00:00Z" }, true],
  ["search_conversations", "input", { cursor: "abc" }, true],
  ["search_conversations", "input", { query: "" }, false],
  ["search_conversations", "input", { cursor: "" }, false],
  ["get_conversation_context", "input", { conversation_id: "c1", anchor: "a" }, true],
  // The schema lets an anchor with a cursor through; the server refuses the pair (tools.test.mjs).
  ["get_conversation_context", "input", { conversation_id: "c1", anchor: "a", cursor: "b" }, true],
  ["get_conversation_context", "input", { conversation_id: "c1", max_characters: 20001 }, false],
  ["get_boosted_phrases", "input", {}, true],
  ["get_boosted_phrases", "input", { limit: 1 }, false],
  ["set_agent_notes", "input", { conversation_id: "c1", agent_notes: [] }, true],
  ["set_agent_notes", "input", { conversation_id: "c1", agent_notes: ["x", { text: "t", kind: null, id: "n1" }] }, true],
  ["set_agent_notes", "input", { conversation_id: "c1", agent_notes: [""] }, false],
  ["set_agent_notes", "input", { conversation_id: "c1", agent_notes: [{ id: "n1", kind: "summary" }] }, false],
  ["set_agent_notes", "input", { conversation_id: "c1", agent_notes: [{ text: "t", colour: "red" }] }, false],
  ["add_agent_notes", "input", { conversation_id: "c1", notes: ["x"], kind: null }, true],
  ["add_agent_notes", "input", { conversation_id: "c1", notes: [] }, false],
  ["add_agent_notes", "input", { conversation_id: "c1", notes: ["x"], kind: "Summary" }, false],
  ["set_speaker_names", "input", { conversation_id: "c1", speaker_names: [] }, true],
  ["set_boosted_phrases", "input", { boosted_phrases: [""] }, false],
  ["get_boosted_phrases_history", "input", {}, true],
  ["get_boosted_phrases_history", "input", { before_revision: 0 }, false],
  ["get_agent_notes_history", "input", { conversation_id: "c1", limit: 101 }, false],
  ["get_usage_guide", "input", { topic: "word_boosting" }, true],
  ["get_usage_guide", "input", { topic: "notes" }, false],
  ["list_conversations", "output", { conversations: [listItem], next_cursor: null }, true],
  ["list_conversations", "output", { conversations: [{ ...listItem, ended_at: undefined }], next_cursor: null }, false],
  ["search_conversations", "output", { matches: [match, matchWithoutAnchor], next_cursor: "n" }, true],
  ["search_conversations", "output", { matches: [{ ...match, excerpt: "😀".repeat(600) }], next_cursor: null }, true],
  ["search_conversations", "output", { matches: [{ ...match, excerpt: "😀".repeat(601) }], next_cursor: null }, false],
  ["get_conversation_context", "output", {
    conversation_id: "c1", started_at: "2026-01-02T03:04:05.000Z", ended_at: "2026-01-02T04:04:05.000Z",
    status: "ready", body_format: "tavro-transcript-v1", body_revision: 3, agent_notes: [note], context: "x".repeat(20000),
    potentially_incomplete: false, next_cursor: null,
  }, true],
  ["get_boosted_phrases", "output", { boosted_phrases: ["Tavro"] }, true],
  ["add_agent_notes", "output", { agent_notes: [note], note_count: 1, revision: 2 }, true],
  ["add_agent_notes", "output", { agent_notes: [{ ...note, kind: undefined }], note_count: 1, revision: 2 }, false],
  ["get_speaker_names_history", "output", {
    conversation_id: "c1", status: "interrupted", potentially_incomplete: true, speaker_names: ["Ada"],
    revisions: [{ revision: 1, created_at: "2026-01-02T03:04:05.000Z", client: "codex 1.0", speaker_names: [] }],
    has_more: false,
  }, true],
  ["get_boosted_phrases_history", "output", {
    boosted_phrases: [], revisions: [{ revision: 4, created_at: "2026-01-02T03:04:05.000Z", client: null }], has_more: true,
  }, false],
  ["get_attachment", "output", {
    conversation_id: "c1", attachment_id: "a1", filename: "", media_type: "image/png", byte_count: 0,
  }, true],
  ["get_usage_guide", "output", { topic: "annotations", instructions: "…", mcp_server_version: "0.1.0" }, true],
  ...TOOL_NAMES.map((name) => [name, "output", errorEnvelope, true]),
  ["get_attachment", "output", { error: { ...errorEnvelope.error, extra: 1 } }, false],
];

test("the published schemas accept what the tools write and refuse the rest", { skip: sdk ? false : SKIP_REASON }, async () => {
  const { client } = await connect();
  const { tools } = await client.listTools();
  const byName = new Map(tools.map((tool) => [tool.name, tool]));
  const validator = new sdk.AjvJsonSchemaValidator();
  for (const [name, which, value, valid] of SCHEMA_CASES) {
    const schema = byName.get(name)[which === "input" ? "inputSchema" : "outputSchema"];
    // JSON round trip: drops the keys set to undefined above, as the wire would.
    const result = validator.getValidator(schema)(JSON.parse(JSON.stringify(value)));
    assert.equal(result.valid, valid, `${name} ${which} ${JSON.stringify(value).slice(0, 200)}: ${result.errorMessage}`);
  }
});

test("the server's version matches --version", { skip: sdk ? false : SKIP_REASON }, async () => {
  const { execFileSync } = await import("node:child_process");
  const { env } = temporaryHome();
  const printed = execFileSync(process.env.TAVRO_MCP_BINARY, ["--version"], { env, encoding: "utf8" });
  const { client } = await connect();
  assert.equal(printed, client.getServerVersion().version + "\n");
});
