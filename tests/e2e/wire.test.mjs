// The byte form of tool results as they leave the binary, read line by line without an MCP
// client: one result of each of the fourteen tools and one error. The text content is compact
// JSON with keys sorted at every level and "/" written as "\/"; the JSON-RPC line itself (and
// so the structured content) is compact, sorted and leaves "/" alone; every optional output
// field is present, as null when unset; timestamps carry exactly three fraction digits and "Z";
// a success has no isError key.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import readline from "node:readline";
import { TIMESTAMP, makeSampleMemory, sampleMemorySkipReason } from "./sampleMemory.mjs";

const skip = sampleMemorySkipReason() ?? false;

// Compact JSON with sorted keys; with `escapeSlashes`, "/" as "\/" (JSON has "/" only in strings).
function canonical(value, escapeSlashes) {
  const write = (v) => {
    if (Array.isArray(v)) return `[${v.map(write).join(",")}]`;
    if (v !== null && typeof v === "object") {
      return `{${Object.keys(v).sort().map((key) => `${JSON.stringify(key)}:${write(v[key])}`).join(",")}}`;
    }
    return JSON.stringify(v);
  };
  const text = write(value);
  return escapeSlashes ? text.replaceAll("/", "\\/") : text;
}

// Every property the success schema names is present at every level, null where nullable.
function assertAllKeys(schema, value, where) {
  if (schema.oneOf) {
    if (value === null) {
      assert.ok(schema.oneOf.some((s) => s.type === "null"), `${where} is null but not nullable`);
      return;
    }
    schema = schema.oneOf[0];
  }
  if (schema.type === "object" && schema.properties) {
    assert.deepEqual(Object.keys(value).sort(), Object.keys(schema.properties).sort(), where);
    for (const [key, sub] of Object.entries(schema.properties)) assertAllKeys(sub, value[key], `${where}.${key}`);
  } else if (schema.type === "array") {
    value.forEach((item, i) => assertAllKeys(schema.items, item, `${where}[${i}]`));
  }
}

function assertTimestamps(value, where) {
  if (Array.isArray(value)) return value.forEach((item, i) => assertTimestamps(item, `${where}[${i}]`));
  if (value === null || typeof value !== "object") return;
  for (const [key, inner] of Object.entries(value)) {
    if (["started_at", "ended_at", "created_at"].includes(key) && inner !== null) assert.match(inner, TIMESTAMP, `${where}.${key}`);
    else assertTimestamps(inner, `${where}.${key}`);
  }
}

// The server on its own pipes: one JSON-RPC line out per request, the reply line back by id.
function startServer(env) {
  const child = spawn(process.env.TAVRO_MCP_BINARY, [], { env, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const { id } = JSON.parse(line);
    waiting.get(id)?.resolve(line);
    waiting.delete(id);
  });
  child.on("exit", (code) => {
    for (const { reject } of waiting.values()) reject(new Error(`tavro-mcp exited with ${code}`));
  });
  let nextID = 1;
  return {
    request(method, params) {
      const id = nextID++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      });
    },
    notify(method) {
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method }) + "\n");
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

test("each tool's result has the byte form clients rely on", { skip }, async () => {
  const memory = makeSampleMemory();
  const { rows } = memory;
  const server = startServer(memory.env);
  // The server logs its stop into the home, so the home goes once the server has gone.
  after(async () => {
    await server.stop();
    memory.remove();
  });
  // A client name with "/" reaches the results as the author of every write.
  await server.request("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "wire/e2e", version: "1.0" },
  });
  server.notify("notifications/initialized");
  const { tools } = JSON.parse(await server.request("tools/list", {})).result;
  const successSchema = Object.fromEntries(tools.map((tool) => [tool.name, tool.outputSchema.oneOf[0]]));

  // One call per tool, in order (the writes build on each other); each result holds a "/".
  const calls = [
    ["get_usage_guide", { topic: "annotations" }],
    ["list_conversations", { after: "2025-01-02T00:00:00Z", before: "2025-01-03T00:00:00Z" }],
    ["search_conversations", { query: "quokka" }],
    ["get_conversation_context", { conversation_id: rows.open_ended }],
    ["set_boosted_phrases", { boosted_phrases: ["TCP/IP", "Zanzibar"] }],
    ["get_boosted_phrases", {}],
    ["get_boosted_phrases_history", { limit: 2 }],
    ["set_agent_notes", { conversation_id: rows.pre_epoch, agent_notes: [{ text: "Plan A/B", kind: "decision" }, "Ask Bo"] }],
    ["add_agent_notes", { conversation_id: rows.pre_epoch, notes: ["Follow up on 1/2"] }],
    ["remove_agent_notes", { conversation_id: rows.pre_epoch, note_ids: ["n2"] }],
    ["get_agent_notes_history", { conversation_id: rows.pre_epoch }],
    ["set_speaker_names", { conversation_id: rows.backwards, speaker_names: ["Ada/Bo"] }],
    ["get_speaker_names_history", { conversation_id: rows.backwards }],
    ["get_attachment", { conversation_id: rows.open_ended, attachment_id: rows.png_attachment }],
  ];
  assert.deepEqual(calls.map(([name]) => name).sort(), tools.map((tool) => tool.name).sort());

  const outputs = {};
  for (const [name, args] of calls) {
    const line = await server.request("tools/call", { name, arguments: args });
    assert.equal(line, canonical(JSON.parse(line), false), `${name}: the line is compact, sorted, "/" unescaped`);
    const { result } = JSON.parse(line);
    assert.deepEqual(Object.keys(result), ["content", "structuredContent"], `${name}: no isError on success`);
    const [{ type, text }] = result.content;
    assert.equal(type, "text");
    assert.equal(text, canonical(JSON.parse(text), true), `${name}: the text is compact, sorted, "/" as "\\/"`);
    assert.ok(text.includes("\\/"), `${name}: the result holds a "/"`);
    assert.deepEqual(JSON.parse(text), result.structuredContent, name);
    assertAllKeys(successSchema[name], result.structuredContent, name);
    assertTimestamps(result.structuredContent, name);
    outputs[name] = result;
  }

  // Unset optional fields are written, as null.
  const openEnded = outputs.list_conversations.structuredContent.conversations
    .find((item) => item.conversation_id === rows.open_ended);
  assert.deepEqual([openEnded.ended_at, openEnded.duration_seconds, openEnded.meeting_metadata.detected_far_end_speaker_count],
    [null, null, null]);
  assert.equal(outputs.list_conversations.structuredContent.next_cursor, null);
  assert.equal(outputs.search_conversations.structuredContent.matches[0].anchor, null);
  const context = outputs.get_conversation_context.structuredContent;
  assert.deepEqual([context.ended_at, context.agent_notes[0].client, context.agent_notes[0].kind], [null, null, null]);
  assert.equal(outputs.get_agent_notes_history.structuredContent.revisions[0].client, "wire/e2e 1.0");
  assert.deepEqual(outputs.get_attachment.content.map((item) => item.type), ["text", "image"]);

  // An error result: isError true, the same byte rules, and unset error fields left out.
  const line = await server.request("tools/call", { name: "list_conversations", arguments: { "a/b": 1 } });
  assert.equal(line, canonical(JSON.parse(line), false));
  const { result } = JSON.parse(line);
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, canonical(result.structuredContent, true));
  assert.deepEqual(Object.keys(result.structuredContent.error), ["code", "message", "retryable"]);
  assert.ok(result.content[0].text.includes("Unknown field a\\/b."));
});
