// Starts the built tavro-mcp binary and speaks to it with the official MCP TypeScript SDK client,
// which validates every result it receives against the protocol's schemas.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const SKIP_REASON = "e2e skipped: node_modules missing (run npm ci in tests/e2e)";

async function loadSDK() {
  try {
    const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
    const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
    return { Client, StdioClientTransport };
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
  const env = { ...process.env };
  delete env.TAVRO_DIAGNOSTICS_DIR;
  delete env.TAVRO_TELEMETRY_SPOOL_DIR;
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_STATE_HOME: path.join(root, "state"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_CACHE_HOME: path.join(root, "cache"),
  });
  fs.mkdirSync(env.HOME);
  return { env };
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
  const { tools } = await client.listTools();
  assert.ok(Array.isArray(tools));
});

test("the server's version matches --version", { skip: sdk ? false : SKIP_REASON }, async () => {
  const { execFileSync } = await import("node:child_process");
  const { env } = temporaryHome();
  const printed = execFileSync(process.env.TAVRO_MCP_BINARY, ["--version"], { env, encoding: "utf8" });
  const { client } = await connect();
  assert.equal(printed, client.getServerVersion().version + "\n");
});
