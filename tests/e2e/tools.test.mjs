// Every tool, called by the official MCP TypeScript SDK client on a sample memory. The client
// lists the tools first, so it checks the structured content of every result (errors included)
// against the tool's published output schema and throws on any mismatch; each call below is
// therefore also a schema check of what a real database row turns into. The reading and the
// writing tools run side by side, each group on a memory and a server of its own, and the tests
// of a group run together too, so none of them depends on another.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { SDK_SKIP_REASON, TIMESTAMP, loadSDK, makeSampleMemory, sampleMemorySkipReason } from "./sampleMemory.mjs";

const sdk = await loadSDK();
const skip = sdk ? (sampleMemorySkipReason() ?? false) : SDK_SKIP_REASON;
const CLIENT = { name: "tavro-e2e", version: "1.0.0" };
const AUTHOR = "tavro-e2e 1.0.0";

// A server of its own on a sample memory of its own, and the calls the tests make through it.
function session() {
  const s = {};
  before(async () => {
    s.memory = makeSampleMemory();
    s.rows = s.memory.rows;
    const transport = new sdk.StdioClientTransport({
      command: process.env.TAVRO_MCP_BINARY, args: [], env: s.memory.env, stderr: "pipe",
    });
    transport.stderr?.resume();
    s.client = new sdk.Client(CLIENT);
    await s.client.connect(transport);
    const { tools } = await s.client.listTools();
    assert.equal(tools.length, 14);
    for (const tool of tools) assert.equal(tool.outputSchema?.type, "object", `${tool.name} publishes an output schema`);
    // Every conversation, newest first, as one list page shows them before any test runs.
    s.all = (await s.ok("list_conversations", { limit: 50 })).conversations;
  });
  after(async () => {
    await s.client?.close();
    s.memory?.remove();
  });

  s.byID = (id) => s.all.find((item) => item.conversation_id === id);

  // The full result of a successful call: no error flag.
  s.okResult = async (name, args) => {
    const result = await s.client.callTool({ name, arguments: args });
    assert.ok(!result.isError, `${name} ${JSON.stringify(args)} failed: ${result.content?.[0]?.text}`);
    return result;
  };

  // The output of a successful call, whose text content is its structured content.
  s.ok = async (name, args) => {
    const result = await s.okResult(name, args);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  };

  // A refused call: an error result (never a JSON-RPC error) with `code` and a message that
  // equals or matches `message`.
  s.refused = async (name, args, code, message) => {
    const result = await s.client.callTool({ name, arguments: args });
    const label = `${name} ${JSON.stringify(args)}`;
    assert.equal(result.isError, true, `${label} succeeded`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    const { error } = result.structuredContent;
    assert.equal(error.code, code, `${label}: ${error.message}`);
    if (message instanceof RegExp) assert.match(error.message, message, label);
    else assert.equal(error.message, message, label);
  };

  // A table of refused calls, sent together: none of them changes anything.
  s.refusals = (name, code, cases) => Promise.all(cases.map(([args, message]) => s.refused(name, args, code, message)));

  // Follows next_cursor from `first` to the last page; the items of every page and the page count.
  s.allPages = async (name, first, key) => {
    let page = await s.ok(name, first);
    const items = [...page[key]];
    let count = 1;
    while (page.next_cursor !== null) {
      page = await s.ok(name, { cursor: page.next_cursor });
      items.push(...page[key]);
      count += 1;
    }
    return { items, count };
  };

  // Pages through one transcript; the pages' texts.
  s.contextPages = async (args) => {
    const texts = [];
    let page = await s.ok("get_conversation_context", args);
    texts.push(page.context);
    while (page.next_cursor !== null) {
      page = await s.ok("get_conversation_context", { ...args, cursor: page.next_cursor });
      texts.push(page.context);
    }
    return texts;
  };
  return s;
}

const scalars = (text) => [...text].length;
const decoded = (token) => JSON.parse(Buffer.from(token, "base64url").toString("utf8"));
const encoded = (object) => Buffer.from(JSON.stringify(object)).toString("base64url");

describe("the fourteen tools", { skip, concurrency: true }, () => {
  describe("reading", { concurrency: true }, () => {
    const reading = session();

    test("get_usage_guide answers each topic and refuses any other", async () => {
      const { client, ok, refusals } = reading;
      const version = client.getServerVersion().version;
      const preambles = new Set();
      for (const topic of ["conversations", "annotations", "word_boosting"]) {
        const guide = await ok("get_usage_guide", { topic });
        assert.equal(guide.topic, topic);
        assert.equal(guide.mcp_server_version, version);
        const paragraphs = guide.instructions.split("\n\n");
        assert.ok(paragraphs.length >= 5 && paragraphs.every((p) => p.length > 0), `${topic}: paragraphs`);
        preambles.add(paragraphs.slice(0, 2).join("\n\n"));
      }
      assert.equal(preambles.size, 1, "every guide begins with the same preamble");
      await refusals("get_usage_guide", "invalid_arguments", [
        [{ topic: "notes" }, "topic must be one of conversations, annotations, word_boosting."],
        [{ topic: "Conversations" }, "topic must be one of conversations, annotations, word_boosting."],
        [{}, "topic is required."],
        [{ topic: 1 }, "topic must be a string."],
        [{ topic: "annotations", verbose: true }, "Unknown field verbose. This tool accepts: topic."],
      ]);
    });

    test("list_conversations pages to the end newest first and filters exactly", async () => {
      const { ok, refusals, allPages, rows, all, byID } = reading;
      assert.ok(all.length > 30, `${all.length} conversations`);
      for (let i = 1; i < all.length; i += 1) assert.ok(all[i - 1].started_at >= all[i].started_at, "newest first");
      for (const id of Object.values(rows).filter((id) => id.startsWith("E2E00000"))) assert.ok(byID(id), id);

      const paged = await allPages("list_conversations", { limit: 12 }, "conversations");
      assert.deepEqual(paged.items, all);
      assert.equal(paged.count, Math.ceil(all.length / 12));

      const window = (item) => item.started_at >= "2025-01-02T00:00:00.000Z" && item.started_at < "2025-01-03T00:00:00.000Z";
      const filters = [
        [{ status: "recording" }, (item) => item.status === "recording"],
        [{ status: "finalizing" }, (item) => item.status === "finalizing"],
        [{ has_notes: false }, (item) => item.note_count === 0],
        [{ after: "2025-01-02T00:00:00Z", before: "2025-01-03T00:00:00.000Z" }, window],
        [{ status: "ready", has_notes: true, min_characters: 100 },
          (item) => item.status === "ready" && item.note_count > 0 && item.character_count >= 100],
      ];
      await Promise.all(filters.map(async ([filter, holds]) => {
        const expected = all.filter(holds);
        assert.ok(expected.length > 0 && expected.length < all.length, `${JSON.stringify(filter)} narrows`);
        const { conversations } = await ok("list_conversations", { ...filter, limit: 50 });
        assert.deepEqual(conversations, expected, JSON.stringify(filter));
      }));
      // The cursor carries the filters to the later pages.
      const withNotes = await allPages("list_conversations", { has_notes: true, limit: 6 }, "conversations");
      assert.ok(withNotes.count >= 3);
      assert.deepEqual(withNotes.items, all.filter((item) => item.note_count > 0));
      const recording = all.filter((item) => item.status === "recording");
      assert.equal(recording.length, 1);
      assert.equal(recording[0].ended_at, null);
      assert.equal(recording[0].duration_seconds, null);

      const { next_cursor: cursor } = await ok("list_conversations", { limit: 1 });
      await refusals("list_conversations", "invalid_arguments", [
        [{ cursor, limit: 5 }, "A continuation request contains only cursor."],
        [{ limit: 0 }, "limit must be between 1 and 50."],
        [{ status: "Ready" }, "status must be a known conversation status."],
        [{ after: "yesterday" }, "after must be an RFC 3339 UTC timestamp."],
        [{ page: 2, foo: 1 }, "Unknown field foo, page. This tool accepts: after, before, cursor, has_notes, limit, min_characters, status."],
      ]);
    });

    // A recording keeps its text in its live lines, not in the stored body.
    test("list_conversations with min_characters keeps the call being recorded", async () => {
      const { ok, all } = reading;
      const recording = all.find((item) => item.status === "recording");
      assert.ok(recording.character_count >= 1500);
      const { conversations } = await ok("list_conversations", { min_characters: 1500, limit: 50 });
      assert.ok(conversations.some((item) => item.conversation_id === recording.conversation_id), "the recording is listed");
      assert.equal(conversations.length, all.filter((item) => item.character_count >= 1500).length);
    });

    test("search_conversations finds transcripts and notes, pages with its cursor and refuses empty queries", async () => {
      const { ok, refusals, allPages, rows, all } = reading;
      const stopped = [rows.open_ended, rows.backwards, rows.pre_epoch, rows.far_future, rows.finalizing];
      const { items, count } = await allPages("search_conversations", { query: "Zanzibar", limit: 2 }, "matches");
      assert.deepEqual(items.map((m) => m.conversation_id).sort(), [...stopped].sort());
      assert.equal(count, 3);
      for (const match of items) {
        assert.match(match.excerpt, /zanzibar/i);
        assert.equal(typeof match.anchor, "string", "a transcript hit has an anchor");
        assert.deepEqual(match.boosted_words, ["Zanzibar"]);
      }

      // A hit in a note only: no anchor, and the note count rather than the note.
      const { matches: [note], next_cursor } = await ok("search_conversations", { query: "quokka" });
      assert.equal(next_cursor, null);
      assert.equal(note.conversation_id, rows.open_ended);
      assert.equal(note.anchor, null);
      assert.equal(note.note_count, 1);
      assert.match(note.excerpt, /quokka contract w\/ legal/);

      // The meeting being recorded never matches, though its live text holds the word.
      const recording = all.find((item) => item.status === "recording").conversation_id;
      const live = await ok("get_conversation_context", { conversation_id: recording, max_characters: 20000 });
      assert.match(live.context, /budget/i);
      const budget = await ok("search_conversations", { query: "budget", limit: 50 });
      assert.ok(budget.matches.length > 5);
      assert.ok(!budget.matches.some((m) => m.conversation_id === recording));
      assert.ok(budget.matches.every((m) => scalars(m.excerpt) <= 600 && /budget/i.test(m.excerpt)));

      const { next_cursor: cursor } = await ok("search_conversations", { query: "budget", limit: 1 });
      await refusals("search_conversations", "invalid_arguments", [
        [{ query: "" }, "Search requires at least one word or number."],
        [{}, "query is required."],
        [{ query: "budget", cursor }, "A continuation request contains only cursor."],
        [{ query: "budget", status: "ready" }, "Unknown field status. This tool accepts: after, before, cursor, limit, query."],
      ]);
    });

    test("get_conversation_context reads from the start and around a search hit, and refuses stale cursors", async () => {
      const { ok, refused, refusals, rows } = reading;
      const whole = await ok("get_conversation_context", { conversation_id: rows.open_ended });
      assert.ok(whole.context.startsWith("Ada: The zanzibar rollout ships on 2025/01/09 — after the TCP/IP review."));
      assert.equal(whole.next_cursor, null);
      assert.equal(whole.body_format, "tavro-transcript-v1");
      assert.equal(whole.status, "ready");
      assert.equal(whole.potentially_incomplete, false);

      const { matches } = await ok("search_conversations", { query: "zanzibar", limit: 50 });
      const { anchor } = matches.find((m) => m.conversation_id === rows.open_ended);
      const around = await ok("get_conversation_context", { conversation_id: rows.open_ended, anchor, max_characters: 40 });
      assert.match(around.context, /zanzibar/);
      assert.ok(scalars(around.context) <= 40);

      // A cursor or an anchor from before the transcript changed is stale; a foreign one is refused.
      const { next_cursor: cursor } = await ok("get_conversation_context", { conversation_id: rows.open_ended, max_characters: 100 });
      const changed = (token) => encoded({ ...decoded(token), bodyRevision: decoded(token).bodyRevision + 1 });
      await Promise.all([
        refused("get_conversation_context", { conversation_id: rows.open_ended, cursor: changed(cursor) },
          "cursor_stale", "The conversation changed during retrieval. Restart from the first page."),
        refused("get_conversation_context", { conversation_id: rows.open_ended, anchor: changed(anchor) },
          "anchor_stale", "The conversation changed after search. Search again."),
        refused("get_conversation_context", { conversation_id: "no-such-conversation" },
          "conversation_not_found", "The conversation was not found."),
        refusals("get_conversation_context", "invalid_arguments", [
          [{ conversation_id: rows.open_ended, anchor, cursor }, "Anchor and cursor are mutually exclusive."],
          [{ conversation_id: rows.backwards, cursor }, /conversation/i],
          [{ conversation_id: rows.pre_epoch, transcript: "live" }, /no saved live transcript/],
          [{ conversation_id: rows.open_ended, max_characters: 20001 }, "max_characters must be between 1 and 20000."],
          [{ conversation_id: 5 }, "conversation_id is required."],
          [{ conversation_id: rows.open_ended, page: 1 },
            "Unknown field page. This tool accepts: anchor, conversation_id, cursor, max_characters, transcript."],
        ]),
      ]);
    });

    test("get_conversation_context pages a transcript to its end on next_cursor", async () => {
      const { ok, contextPages, all } = reading;
      const long = all.find((item) => item.status === "ready" && item.character_count > 2000);
      const full = await ok("get_conversation_context", { conversation_id: long.conversation_id, max_characters: 20000 });
      assert.equal(full.next_cursor, null);
      assert.equal(scalars(full.context), long.character_count);
      const pages = await contextPages({ conversation_id: long.conversation_id, max_characters: 900 });
      assert.ok(pages.length >= 3 && pages.every((text) => scalars(text) <= 900), `${pages.length} pages`);
      assert.equal(pages.join(""), full.context);
      // A stopped call keeps its live text beside the final one.
      const stoppedLive = await ok("get_conversation_context", { conversation_id: long.conversation_id, transcript: "live" });
      assert.ok(stoppedLive.context.length > 0);
    });

    test("get_conversation_context reads the call being recorded, live and incomplete", async () => {
      const { ok, contextPages, rows, all } = reading;
      const recording = all.find((item) => item.status === "recording").conversation_id;
      const livePages = await contextPages({ conversation_id: recording, transcript: "live", max_characters: 800 });
      assert.ok(livePages.length > 2);
      const live = await ok("get_conversation_context", { conversation_id: recording, transcript: "live", max_characters: 20000 });
      assert.equal(livePages.join(""), live.context);
      assert.equal(live.status, "recording");
      assert.equal(live.ended_at, null);
      assert.equal(live.potentially_incomplete, true);
      const finalizing = await ok("get_conversation_context", { conversation_id: rows.finalizing });
      assert.equal(finalizing.potentially_incomplete, true);
    });

    test("get_attachment delivers images, text and binary files as the transcript names them", async () => {
      const { ok, okResult, refused, refusals, rows } = reading;
      // Find the attachments as an agent would: search for the element, read its id in the excerpt.
      const element = /<attachment id="([^"]+)" filename="([^"]*)"\/>/g;
      const { matches } = await ok("search_conversations", { query: "attachment", limit: 50 });
      const attachments = matches.flatMap(({ conversation_id, excerpt }) =>
        [...excerpt.matchAll(element)].map(([, id]) => ({ conversation_id, id })));
      assert.equal(attachments.length, 5 + 3, "five sample attachments and three unusual ones");

      const delivered = new Map();
      await Promise.all(attachments.filter((a) => a.id !== rows.missing_attachment).map(async ({ conversation_id, id }) => {
        const result = await okResult("get_attachment", { conversation_id, attachment_id: id });
        const [text, item] = result.content;
        assert.equal(result.content.length, 2);
        assert.deepEqual(JSON.parse(text.text), result.structuredContent);
        assert.equal(result.structuredContent.conversation_id, conversation_id);
        assert.equal(result.structuredContent.attachment_id, id);
        delivered.set(result.structuredContent.filename, { ...result.structuredContent, item });
      }));
      assert.deepEqual([...delivered.keys()].sort(),
        ["Q3 budget & \"plan\".csv", "README", "agenda.txt", "capture.bin", "notes.final.md", "photo.PNG", "whiteboard.png"]);

      const bytesOf = (entry) => entry.item.type === "text" ? Buffer.from(entry.item.text, "utf8")
        : Buffer.from(entry.item.type === "image" ? entry.item.data : entry.item.resource.blob, "base64");
      for (const entry of delivered.values()) assert.equal(bytesOf(entry).length, entry.byte_count, entry.filename);

      const media = Object.fromEntries([...delivered.values()].map((e) => [e.filename, [e.media_type, e.item.type]]));
      assert.deepEqual(media["agenda.txt"], ["text/plain", "text"]);
      assert.deepEqual(media["whiteboard.png"], ["image/png", "image"]);
      assert.deepEqual(media["photo.PNG"], ["image/png", "image"]);
      assert.deepEqual(media["README"], ["application/octet-stream", "text"]);
      assert.deepEqual(media["capture.bin"], ["application/octet-stream", "resource"]);
      for (const name of ["Q3 budget & \"plan\".csv", "notes.final.md"]) assert.equal(media[name][1], "text", name);
      assert.match(delivered.get("agenda.txt").item.text, /^Sample attachment /);

      const png = delivered.get("photo.PNG");
      assert.equal(png.item.mimeType, "image/png");
      assert.deepEqual([...bytesOf(png).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
      const binary = delivered.get("capture.bin");
      assert.equal(binary.item.resource.uri, `tavro-attachment://${rows.open_ended}/${rows.binary_attachment}`);
      assert.equal(binary.item.resource.mimeType, "application/octet-stream");
      assert.deepEqual([...bytesOf(binary)], Array.from({ length: 256 }, (_, i) => 255 - i));

      await refused("get_attachment", { conversation_id: rows.open_ended, attachment_id: rows.missing_attachment },
        "memory_unavailable", "The attachment's stored file is missing.");
      await refused("get_attachment", { conversation_id: "no-such-conversation", attachment_id: rows.png_attachment },
        "conversation_not_found", "The conversation was not found.");
      await refusals("get_attachment", "invalid_arguments", [
        [{ conversation_id: rows.backwards, attachment_id: rows.png_attachment }, /attachment/i],
        [{ conversation_id: rows.open_ended, attachment_id: "../../conversations.sqlite3" }, /attachment/i],
        [{ attachment_id: rows.png_attachment }, "conversation_id is required."],
        [{ conversation_id: rows.open_ended, attachment_id: rows.png_attachment, "as/path": 1 },
          "Unknown field as/path. This tool accepts: attachment_id, conversation_id."],
      ]);
    });

    test("unusual rows a real database can hold come out as the schemas describe them", async () => {
      const { ok, rows, all, byID } = reading;
      for (const item of all) {
        assert.match(item.started_at, TIMESTAMP);
        if (item.ended_at !== null) assert.match(item.ended_at, TIMESTAMP);
      }
      // Ready without an end time; the diarizer's negative "unknown" counts become null.
      const openEnded = byID(rows.open_ended);
      assert.deepEqual([openEnded.status, openEnded.ended_at, openEnded.duration_seconds], ["ready", null, null]);
      assert.deepEqual(openEnded.meeting_metadata, {
        detected_near_end_speaker_count: null, detected_far_end_speaker_count: null,
        manual_notes: ["Room 4/B"], manual_typos: ["TCP/IP"], speaker_names: [],
      });
      const { agent_notes: [note], ended_at } = await ok("get_conversation_context", { conversation_id: rows.open_ended });
      assert.equal(ended_at, null);
      assert.deepEqual([note.client, note.kind], [null, null]);
      // Negative counts and nothing else: no meeting metadata. An end before the start: zero seconds.
      const backwards = byID(rows.backwards);
      assert.equal(backwards.meeting_metadata, null);
      assert.equal(backwards.duration_seconds, 0);
      assert.ok(backwards.ended_at < backwards.started_at);
      assert.deepEqual([byID(rows.pre_epoch).started_at, byID(rows.pre_epoch).ended_at, byID(rows.pre_epoch).duration_seconds],
        ["1969-12-31T23:59:59.999Z", "1970-01-01T00:00:01.500Z", 1]);
      assert.equal(all[0].conversation_id, rows.far_future);
      assert.equal(all[0].started_at, "9999-12-31T23:59:59.999Z");
      const history = await ok("get_agent_notes_history", { conversation_id: rows.finalizing });
      assert.deepEqual([history.status, history.potentially_incomplete], ["finalizing", true]);
    });

    test("unknown tools and malformed calls are refused as tool errors", async () => {
      const { client, refused } = reading;
      for (const name of ["delete_everything", "List_Conversations", ""]) {
        await refused(name, {}, "invalid_arguments", "Unknown Tavro tool.");
      }
      // The SDK sends no arguments at all when none are given: the same as an empty object.
      const bare = await client.callTool({ name: "get_boosted_phrases" });
      assert.ok(!bare.isError);
      await refused("get_usage_guide", undefined, "invalid_arguments", "topic is required.");
    });
  });

  describe("writing", { concurrency: true }, () => {
    const writing = session();

    test("the word-boosting list is read, replaced, kept in a history and restored", async () => {
      const { ok, refusals, rows } = writing;
      const { boosted_phrases: original } = await ok("get_boosted_phrases", {});
      const seeded = await ok("get_boosted_phrases_history", {});
      assert.deepEqual(seeded.boosted_phrases, original);
      assert.deepEqual(seeded.revisions.map((r) => r.client), ["Codex 0.5.0", "Claude Code 2.1.3"]);
      assert.deepEqual(seeded.revisions[0].boosted_phrases, original);
      assert.equal(seeded.has_more, false);

      const wanted = ["TCP/IP", "Zanzibar", "Ada Lovelace"];
      assert.deepEqual(await ok("set_boosted_phrases", { boosted_phrases: [" TCP/IP ", "tcp/ip", "", "Zanzibar", "Ada Lovelace"] }),
        { boosted_phrases: wanted });
      assert.deepEqual(await ok("get_boosted_phrases", {}), { boosted_phrases: wanted });
      // Saving the same list again records nothing.
      await ok("set_boosted_phrases", { boosted_phrases: wanted });
      const history = await ok("get_boosted_phrases_history", {});
      assert.equal(history.revisions.length, 3);
      assert.equal(history.revisions[0].client, AUTHOR);
      assert.deepEqual(history.revisions[0].boosted_phrases, wanted);
      assert.ok(history.revisions.every((r) => TIMESTAMP.test(r.created_at)));

      // One revision a page, each page starting below the oldest of the one before.
      const paged = [];
      let page = await ok("get_boosted_phrases_history", { limit: 1 });
      for (;;) {
        paged.push(...page.revisions);
        if (!page.has_more) break;
        page = await ok("get_boosted_phrases_history", { limit: 1, before_revision: page.revisions.at(-1).revision });
      }
      assert.deepEqual(paged, history.revisions);

      // Undo: the oldest revision's phrases, passed back.
      const oldest = history.revisions.at(-1).boosted_phrases;
      assert.deepEqual(await ok("set_boosted_phrases", { boosted_phrases: oldest }), { boosted_phrases: oldest });
      assert.deepEqual(await ok("set_boosted_phrases", { boosted_phrases: [] }), { boosted_phrases: [] });

      await refusals("get_boosted_phrases", "invalid_arguments", [[{ limit: 5 }, "Unknown field limit. This tool accepts: none."]]);
      await refusals("set_boosted_phrases", "invalid_arguments", [
        [{ boosted_phrases: ["Tavro", 1] }, "boosted_phrases must be an array of strings."],
      ]);
      await refusals("get_boosted_phrases_history", "invalid_arguments", [
        [{ limit: 0 }, "limit must be between 1 and 100."],
        [{ before_revision: 0 }, "before_revision must be positive."],
        [{ conversation_id: rows.open_ended }, "Unknown field conversation_id. This tool accepts: before_revision, limit."],
      ]);
    });

    test("agent notes are added, replaced, removed, kept in a history and restored as themselves", async () => {
      const { ok, refused, refusals, rows, all } = writing;
      const id = rows.far_future;
      const added = await ok("add_agent_notes", { conversation_id: id, notes: ["Ship the zorblax API w/ v2", "Call Ada"], kind: "decision" });
      assert.equal(added.note_count, 2);
      assert.equal(added.revision, 1);
      for (const note of added.agent_notes) {
        assert.equal(note.kind, "decision");
        assert.equal(note.client, AUTHOR);
        assert.match(note.created_at, TIMESTAMP);
      }
      // A text already there (in any letter case) is not added twice; no kind gives null.
      const more = await ok("add_agent_notes", { conversation_id: id, notes: ["call ada", "Budget/plan?"], kind: null });
      assert.deepEqual(more.agent_notes.map((n) => [n.text, n.kind]),
        [["Ship the zorblax API w/ v2", "decision"], ["Call Ada", "decision"], ["Budget/plan?", null]]);
      assert.equal(more.revision, 2);

      const [first] = added.agent_notes;
      const replaced = await ok("set_agent_notes", {
        conversation_id: id, agent_notes: [{ id: first.id, text: first.text, kind: "decision" }, { text: "So far, so good.", kind: "summary" }],
      });
      assert.equal(replaced.revision, 3);
      assert.deepEqual(replaced.agent_notes[0], first, "a note kept by id keeps its identity and time");
      assert.equal(replaced.agent_notes[1].kind, "summary");
      // The same set again is no change and no revision.
      const again = await ok("set_agent_notes", { conversation_id: id, agent_notes: replaced.agent_notes.map(({ id, kind, text }) => ({ id, kind, text })) });
      assert.deepEqual(again, replaced);

      const removed = await ok("remove_agent_notes", { conversation_id: id, note_ids: [first.id] });
      assert.deepEqual(removed.agent_notes, replaced.agent_notes.slice(1));
      assert.equal(removed.note_count, 1);
      assert.equal(removed.revision, 4);

      // Notes are visible to context, list and search, and kept in the history, newest first.
      const [context, list, summaryHit, history, newest, older] = await Promise.all([
        ok("get_conversation_context", { conversation_id: id, max_characters: 10 }),
        ok("list_conversations", { limit: 50 }),
        ok("search_conversations", { query: "so good" }),
        ok("get_agent_notes_history", { conversation_id: id }),
        ok("get_agent_notes_history", { conversation_id: id, limit: 2 }),
        ok("get_agent_notes_history", { conversation_id: id, limit: 2, before_revision: 3 }),
      ]);
      assert.deepEqual(context.agent_notes, removed.agent_notes);
      assert.equal(list.conversations.find((c) => c.conversation_id === id).note_count, 1);
      assert.deepEqual(summaryHit.matches.map((m) => [m.conversation_id, m.anchor]), [[id, null]]);
      assert.deepEqual(history.revisions.map((r) => r.revision), [4, 3, 2, 1]);
      assert.deepEqual(history.revisions[0].agent_notes, history.agent_notes);
      assert.deepEqual(history.agent_notes, removed.agent_notes);
      assert.equal(history.status, "ready");
      assert.equal(history.potentially_incomplete, false);
      assert.equal(history.has_more, false);
      assert.equal(newest.has_more, true);
      assert.deepEqual(older.revisions, history.revisions.slice(2));

      // Undo back to revision 2: its notes come back under their own ids and kinds.
      const restoring = history.revisions[2].agent_notes.map(({ id, kind, text }) => ({ id, kind, text }));
      const restored = await ok("set_agent_notes", { conversation_id: id, agent_notes: restoring });
      assert.deepEqual(restored.agent_notes.map(({ id, kind, text }) => ({ id, kind, text })), restoring);
      assert.equal(restored.revision, 5);
      const cleared = await ok("set_agent_notes", { conversation_id: id, agent_notes: [] });
      assert.deepEqual([cleared.agent_notes, cleared.note_count], [[], 0]);

      const recording = all.find((item) => item.status === "recording").conversation_id;
      const notStopped = "Agent notes can only be saved on a conversation that has stopped.";
      await Promise.all([refusals("set_agent_notes", "invalid_arguments", [
        [{ conversation_id: recording, agent_notes: ["x"] }, notStopped],
        [{ conversation_id: id, agent_notes: [{ text: "t", colour: "red" }] }, "Unknown agent_notes field colour."],
        [{ conversation_id: id, agent_notes: [{ id: "bad id!", text: "x" }] }, "A note id must be 1 to 64 letters, digits, dashes, or underscores."],
        [{ conversation_id: id, agent_notes: [{ id: "n1", text: "a" }, { id: "n1", text: "b" }] }, /n1/],
      ]), refusals("add_agent_notes", "invalid_arguments", [
        [{ conversation_id: rows.finalizing, notes: ["x"] }, notStopped],
        [{ conversation_id: id, notes: ["x"], kind: "Summary" }, "kind must be one of summary, decision, action_item, question."],
      ]), refusals("remove_agent_notes", "invalid_arguments", [
        [{ conversation_id: rows.open_ended, note_ids: ["n99"] }, "This conversation has no note with id n99."],
      ]), refused("add_agent_notes", { conversation_id: "no-such-conversation", notes: ["x"] },
        "conversation_not_found", "The conversation was not found.")]);
      // A refused removal removes nothing.
      assert.equal((await ok("get_agent_notes_history", { conversation_id: rows.open_ended })).agent_notes.length, 1);
    });

    test("speaker names are replaced on stopped conversations and kept in a history", async () => {
      const { ok, refused, refusals, rows, all } = writing;
      // Not the conversation the notes test writes on, which runs at the same time.
      const id = all.find((item) => item.status === "ready" && item.meeting_metadata === null
        && item.conversation_id !== rows.far_future).conversation_id;
      const names = ["Ada Lovelace", "Grace/Hopper"];
      assert.deepEqual(await ok("set_speaker_names", { conversation_id: id, speaker_names: ["Ada Lovelace", " ada lovelace ", "", "Grace/Hopper"] }),
        { speaker_names: names });
      const listed = (await ok("list_conversations", { limit: 50 })).conversations.find((c) => c.conversation_id === id);
      assert.deepEqual(listed.meeting_metadata, {
        detected_near_end_speaker_count: null, detected_far_end_speaker_count: null, manual_notes: [], manual_typos: [], speaker_names: names,
      });
      assert.deepEqual(await ok("set_speaker_names", { conversation_id: id, speaker_names: [] }), { speaker_names: [] });

      const history = await ok("get_speaker_names_history", { conversation_id: id });
      assert.deepEqual(history.speaker_names, []);
      assert.deepEqual(history.revisions.map((r) => [r.revision, r.client, r.speaker_names]), [[2, AUTHOR, []], [1, AUTHOR, names]]);
      assert.equal(history.potentially_incomplete, false);
      // Undo: the names of revision 1, passed back.
      assert.deepEqual(await ok("set_speaker_names", { conversation_id: id, speaker_names: history.revisions[1].speaker_names }),
        { speaker_names: names });

      const recording = all.find((item) => item.status === "recording").conversation_id;
      const recordingHistory = await ok("get_speaker_names_history", { conversation_id: recording });
      assert.deepEqual([recordingHistory.status, recordingHistory.potentially_incomplete, recordingHistory.revisions, recordingHistory.has_more],
        ["recording", true, [], false]);
      await refusals("set_speaker_names", "invalid_arguments", [
        [{ conversation_id: recording, speaker_names: ["Ada"] }, "Speaker names can only be saved on a conversation that has stopped."],
        [{ conversation_id: id, speaker_names: ["Ada", 2] }, "speaker_names must be an array of strings."],
      ]);
      await refusals("get_speaker_names_history", "invalid_arguments", [
        [{ conversation_id: id, limit: 101 }, "limit must be between 1 and 100."],
      ]);
      await refused("get_speaker_names_history", { conversation_id: "no-such-conversation" }, "conversation_not_found", "The conversation was not found.");
    });
  });
});
