// Drives `halvora mcp` with the official TypeScript client of the Model
// Context Protocol, as a desktop client would: start it over stdio,
// initialize, list and call every tool, list and read resources, and check
// the answers. Usage: node mcp_sdk_client.mjs <halvora binary> <tools dir>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [halvora, tools] = process.argv.slice(2);
const sdk = path.join(tools, "node_modules/@modelcontextprotocol/sdk/dist/esm/client");
const { Client } = await import(pathToFileURL(path.join(sdk, "index.js")));
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, "stdio.js")));

const root = fs.mkdtempSync(path.join(os.tmpdir(), "halvora-mcp-sdk-"));
const wiki = path.join(root, "wiki");
const state = path.join(root, "state");
const bin = path.join(root, "bin");
const write = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};
const git = (...args) => execFileSync("git", ["-C", wiki, ...args], { encoding: "utf8" }).trim();

write(path.join(wiki, "people/ada-park.md"),
      "---\nself: true\nemail: ada@example.org\n---\n# Ada Park\nRuns the harbor project.\n");
write(path.join(wiki, "projects/harbor-redesign.md"), "# Harbor Redesign\nNew quay by June.\n");
git("init", "-q", "-b", "main");
git("-c", "user.name=t", "-c", "user.email=t@example.org", "add", "-A");
git("-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", "seed");
const now = new Date();
const stamp = now.toISOString().replace(/\.\d+Z$/, "+00:00");
const clock = stamp.slice(11, 16);
write(path.join(state, "observations.jsonl"),
      JSON.stringify({ source: "imessage", sender: "Omar", text: "harbor permits came through",
                       timestamp: stamp, id_key: "k1" }) + "\n");
// A search tool that always fails, so pages come from the file scan.
write(path.join(bin, "qmd"), "#!/bin/sh\nexit 1\n");
fs.chmodSync(path.join(bin, "qmd"), 0o755);

const transport = new StdioClientTransport({
  command: halvora,
  args: ["mcp"],
  env: {
    PATH: `${bin}:/usr/bin:/bin`,
    HOME: root,
    HALVORA_HOME: state,
    HALVORA_WIKI: wiki,
    GEMINI_API_KEY: "test-key-not-used-000",
    TZ: "UTC",
  },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });
const client = new Client({ name: "halvora-conformance", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "halvora", version: "0.2.0" });
  assert.match(client.getInstructions(), /^You have a personal context engine called Halvora/);
  assert.ok(client.getServerCapabilities().tools);
  assert.ok(client.getServerCapabilities().resources);
  await client.ping();

  const { tools: listed } = await client.listTools();
  assert.deepEqual(listed.map((t) => t.name), ["get_context", "update_wiki", "recent_activity"]);
  assert.deepEqual(listed[0].inputSchema.required, ["topic"]);
  assert.deepEqual(listed[1].inputSchema.required, ["action", "category", "slug", "reason"]);
  assert.equal(listed[2].inputSchema.properties.minutes.type, "integer");

  const text = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
  };

  const context = await text("get_context", { topic: "harbor" });
  assert.ok(context.startsWith("## Who the user is\n\n**Ada Park** (ada@example.org)\n\n"), context);
  assert.ok(context.includes('## Wiki pages matching "harbor"\n\n### projects/harbor-redesign\n\n'
                             + "# Harbor Redesign\nNew quay by June."), context);
  assert.ok(context.endsWith('## Live activity mentioning "harbor" (last hour)\n\n'
                             + `[${clock}] [imessage] Omar: harbor permits came through`), context);

  assert.equal(await text("update_wiki", {
    action: "write", category: "projects", slug: "lighthouse",
    content: "# Lighthouse\nRepaint in May.\n", reason: "user asked to remember it",
  }), "created projects/lighthouse");
  assert.equal(fs.readFileSync(path.join(wiki, "projects/lighthouse.md"), "utf8"),
               "# Lighthouse\nRepaint in May.\n");
  assert.equal(git("log", "-1", "--format=%s"), "mcp: created projects/lighthouse");
  assert.equal(await text("update_wiki", {
    action: "write", category: "people", slug: "Not Kebab", content: "x", reason: "r",
  }), "slug must be kebab-case ([a-z0-9-]+), got 'Not Kebab'");

  assert.equal(await text("recent_activity", { minutes: 60 }),
               `[${clock}] [imessage] Omar: harbor permits came through`);
  assert.equal(await text("recent_activity", { minutes: 5000, source: "email" }),
               "(no observations in the last 1440 minutes)");
  assert.equal(await text("no_such_tool", {}), "(unknown tool: no_such_tool)");

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), [
    "halvora://index", "halvora://reflection", "halvora://wiki/people/ada-park",
    "halvora://wiki/projects/harbor-redesign", "halvora://wiki/projects/lighthouse",
  ]);
  assert.deepEqual(resources[3], {
    uri: "halvora://wiki/projects/harbor-redesign", name: "projects/harbor-redesign",
    description: "Harbor Redesign", mimeType: "text/markdown",
  });
  const read = async (uri) => {
    const { contents } = await client.readResource({ uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, uri);
    assert.equal(contents[0].mimeType, "text/markdown");
    return contents[0].text;
  };
  assert.ok((await read("halvora://index")).includes("lighthouse"));
  assert.equal(await read("halvora://reflection"), "(no reflection notes)");
  assert.ok((await read("halvora://wiki/people/ada-park")).includes("# Ada Park"));
  assert.equal(await read("halvora://wiki/people/../../state/observations"), "(page not found)");

  // Offered nothing else: prompts are a protocol error, not a crash.
  await assert.rejects(client.listPrompts(), /-32601/);
  assert.equal(await text("get_context", { topic: "" }),
               "(empty topic \u2014 tell me what you need context about)");
  console.log("mcp sdk client: all checks passed");
} catch (error) {
  console.error(error);
  console.error("server standard error:\n" + stderr);
  process.exitCode = 1;
} finally {
  await client.close();
  fs.rmSync(root, { recursive: true, force: true });
}
