// A sample conversation memory in a temporary home for the end-to-end suites: the sample-data
// tool fills it as the desktop app would, then the unusual-rows tool adds the rows a real
// database can hold that the app rarely makes. Nothing here touches the real user's files.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const SDK_SKIP_REASON = "e2e skipped: node_modules missing (run npm ci in tests/e2e)";

// Why the suites that need a sample memory cannot run here, or nothing when they can.
export function sampleMemorySkipReason() {
  for (const name of ["TAVRO_MCP_BINARY", "TAVRO_SAMPLE_DATA_BINARY", "TAVRO_E2E_ROWS_BINARY"]) {
    const file = process.env[name];
    if (!file) return `e2e skipped: ${name} is not set (run the suite through ctest)`;
    if (!fs.existsSync(file)) return `e2e skipped: ${name} names ${file}, which is not built`;
  }
  return undefined;
}

export async function loadSDK() {
  try {
    const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
    const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
    return { Client, StdioClientTransport };
  } catch (error) {
    if (error && error.code === "ERR_MODULE_NOT_FOUND") return null;
    throw error;
  }
}

// The process environment pointed at a home of its own under `root` (whose home folder it
// creates), so a server never touches the real user's memory or logs.
export function homeEnvironment(root) {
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
  return env;
}

// A fresh home holding a small sample memory. Returns the environment that points the server at
// it, the ids of the unusual rows and a function that removes the home.
export function makeSampleMemory() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tavro-e2e-"));
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  const env = homeEnvironment(root);
  try {
    return { env, rows: fill(env), remove };
  } catch (error) {
    remove();
    throw error;
  }
}

function fill(env) {
  // Five attachments: one of each name the tool uses (text, CSV, PNG name, Markdown, no extension).
  execFileSync(process.env.TAVRO_SAMPLE_DATA_BINARY, [
    "--conversations", "30", "--words", "300", "--attachments", "5", "--languages", "en,de",
    "--notes-fraction", "0.5", "--speaker-names-fraction", "0.5", "--live-lines", "8", "--seed", "7",
  ], { env, stdio: ["ignore", "ignore", "inherit"] });
  return JSON.parse(execFileSync(process.env.TAVRO_E2E_ROWS_BINARY, [], { env, encoding: "utf8" }));
}

// A timestamp as tool outputs write it: UTC, exactly three fraction digits, "Z".
export const TIMESTAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
