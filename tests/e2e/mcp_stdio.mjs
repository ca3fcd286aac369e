// Talks MCP over standard input and output to `qor mcp`, the way an MCP
// client (an IDE, an agent) would: initialize, list the tools, open a page
// and read its accessibility snapshot. qor itself must write nothing on
// standard output: every line there has to be the MCP server's JSON-RPC.
//
//   node mcp_stdio.mjs QOR_BINARY PEER [extra qor arguments...]
//
// The environment (QOR_CONFIG_DIR, PATH) is passed on to qor unchanged.
// Prints one JSON line with what it saw; exits non-zero on any failure.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import readline from 'node:readline';

const [qor, peer, ...extra] = process.argv.slice(2);
assert.ok(qor && peer, 'usage: node mcp_stdio.mjs QOR_BINARY PEER');

const child = spawn(qor, ['mcp', '--peer', peer, ...extra], { stdio: ['pipe', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

const pending = new Map();
const lines = readline.createInterface({ input: child.stdout });
lines.on('line', (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    console.error(`not JSON-RPC on standard output: ${JSON.stringify(line)}`);
    process.exit(1);
  }
  if (msg.id !== undefined && pending.has(msg.id)) {
    pending.get(msg.id)(msg);
    pending.delete(msg.id);
  }
});

let nextId = 1;
function request(method, params, timeoutMs = 60000) {
  const id = nextId++;
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${method}: no answer in ${timeoutMs} ms`)), timeoutMs);
    pending.set(id, (msg) => {
      clearTimeout(timer);
      if (msg.error) reject(new Error(`${method}: ${JSON.stringify(msg.error)}`));
      else resolve(msg.result);
    });
  });
}
function notify(method, params) {
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
}
const text = (result) => (result.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');

try {
  const init = await request('initialize', {
    protocolVersion: '2025-06-18',
    capabilities: {},
    clientInfo: { name: 'qor-e2e', version: '1.0.0' },
  });
  assert.ok(init.serverInfo?.name, 'initialize names the server');
  notify('notifications/initialized', {});

  const { tools } = await request('tools/list', {});
  const names = tools.map((t) => t.name);
  for (const name of ['browser_navigate', 'browser_snapshot']) assert.ok(names.includes(name), `tool ${name}`);

  const html = '<title>qor mcp</title><h1>Hello from the remote browser</h1><button>Press me</button>';
  const nav = await request('tools/call', {
    name: 'browser_navigate',
    arguments: { url: 'data:text/html,' + encodeURIComponent(html) },
  });
  assert.ok(!nav.isError, `browser_navigate: ${text(nav)}`);
  const snap = await request('tools/call', { name: 'browser_snapshot', arguments: {} });
  assert.ok(!snap.isError, `browser_snapshot: ${text(snap)}`);
  const snapshot = text(snap);
  assert.match(snapshot, /Hello from the remote browser/);
  assert.match(snapshot, /button "Press me"/);

  // Closing the MCP server's input ends it, and qor ends with its exit code.
  child.stdin.end();
  const { code, signal } = await exited;
  console.log(JSON.stringify({ server: init.serverInfo.name, tools: names.length, exit: code, signal }));
  process.exit(0);
} catch (e) {
  console.error(e.stack ?? String(e));
  child.kill('SIGKILL');
  process.exit(1);
}
