// Talks MCP over streamable HTTP to one endpoint, the way a hosted MCP client
// would: initialize, list the tools, open the server's event stream, open a
// page and read its accessibility snapshot, then end the MCP session.
//
//   node mcp_http.mjs http://127.0.0.1:PORT/mcp/TOKEN
//
// Checks every step: the server's requests on the event stream (roots/list
// and ping, which the client answers) arrive while the stream is open, and
// the stream ends cleanly when DELETE ends the session. Prints one JSON line
// with what it saw; exits non-zero on any failure.
import assert from 'node:assert/strict';
import { McpHttpClient, toolText } from './mcp_http_client.mjs';

const url = process.argv[2];
assert.ok(url, 'usage: node mcp_http.mjs http://127.0.0.1:PORT/mcp/TOKEN');

const client = new McpHttpClient(url);
const seen = {};
let events;
try {
  const init = await client.initialize();
  assert.ok(init.result.serverInfo?.name, 'initialize names the server');
  assert.ok(client.sessionId, 'initialize gives an mcp-session-id');
  assert.equal(init.status, 202, 'notifications/initialized is accepted');
  seen.server = init.result.serverInfo.name;
  seen.protocol = client.protocolVersion;

  const { result: list } = await client.request('tools/list');
  const names = list.tools.map((t) => t.name);
  for (const name of ['browser_navigate', 'browser_snapshot', 'browser_evaluate']) assert.ok(names.includes(name), `tool ${name}`);
  seen.tools = names.length;

  // The server's own stream: it asks for the client's roots on it when the
  // first tool call sets up the browser, and pings the client from then on.
  // Until then it writes nothing but a keep-alive comment every 15 s, so its
  // head has to come through on its own, well before that.
  const head = client.openEventStream();
  events = await Promise.race([head, new Promise((r) => setTimeout(r, 10000).unref())]);
  assert.ok(events, 'the event stream answers before the server sends anything on it');
  assert.equal(events.status, 200, `GET event stream: ${events.body}`);
  assert.match(events.contentType, /^text\/event-stream/);

  const html = '<title>qor gateway</title><h1>Hello from the hosted session</h1><button>Press me</button>';
  const { result: nav } = await client.request('tools/call', {
    name: 'browser_navigate',
    arguments: { url: 'data:text/html,' + encodeURIComponent(html) },
  });
  assert.ok(!nav.isError, `browser_navigate: ${toolText(nav)}`);
  const { result: snap } = await client.request('tools/call', { name: 'browser_snapshot', arguments: {} });
  assert.ok(!snap.isError, `browser_snapshot: ${toolText(snap)}`);
  const snapshot = toolText(snap);
  assert.match(snapshot, /heading "Hello from the hosted session"/);
  assert.match(snapshot, /button "Press me"/);
  seen.title = /Page Title: (.*)/.exec(snapshot)?.[1];
  seen.snapshot = snapshot.split('\n').filter((l) => /^\s*- /.test(l)).join('\n');

  const onStream = (method) => client.waitForServerMessage((e) => e.via === 'get' && e.message.method === method, 30000);
  await onStream('roots/list');
  await onStream('ping');
  seen.streamEvents = client.serverMessages.filter((e) => e.via === 'get').map((e) => e.message.method);

  // DELETE ends the MCP session: the event stream ends cleanly with it, and
  // the session id is not known any more.
  seen.delete = await client.close();
  assert.equal(seen.delete, 200);
  const ended = await Promise.race([events.closed, new Promise((r) => setTimeout(() => r({ timeout: true }), 30000).unref())]);
  assert.deepEqual(ended, { clean: true }, 'the event stream ends with the session');
  const after = await client.post({ jsonrpc: '2.0', id: 99, method: 'tools/list', params: {} });
  assert.equal(after.status, 404, 'a request on the ended session');
  seen.afterDelete = after.status;

  console.log(JSON.stringify(seen));
} catch (e) {
  console.error(e.stack ?? String(e));
  console.error(`seen so far: ${JSON.stringify(seen)}`);
  events?.abort();
  process.exit(1);
}
