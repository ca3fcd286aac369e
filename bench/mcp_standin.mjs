// A light stand-in for the Playwright MCP server over streamable HTTP, for the
// gateway benchmark: it takes the same command line, keeps MCP sessions,
// answers initialize, tools/list and notifications, serves the GET event
// stream and DELETE, and has one tool, "emit", that writes `count` events to
// the session's event stream `intervalMs` apart. Each event carries the
// moment it was written (process.hrtime, the system's monotonic clock), so a
// client on the same machine can tell how long it took to arrive.
//
//   node mcp_standin.mjs --port P --host 127.0.0.1 [--cdp-endpoint URL] [--output-dir DIR]
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const sessions = new Map(); // id -> { stream: ServerResponse | null }

const TOOLS = [
  {
    name: 'emit',
    description: 'Writes events to the event stream',
    inputSchema: { type: 'object', properties: { count: { type: 'number' }, intervalMs: { type: 'number' } } },
  },
];

function json(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function emit(session, count, intervalMs) {
  let seq = 0;
  const one = () => {
    if (!session.stream || seq >= count) return;
    const sent = process.hrtime.bigint().toString();
    const msg = { jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: { seq: seq++, sent } } };
    session.stream.write(`event: message\ndata: ${JSON.stringify(msg)}\n\n`);
    setTimeout(one, intervalMs);
  };
  one();
}

const server = http.createServer({ noDelay: true }, (req, res) => {
  const id = req.headers['mcp-session-id'];
  const session = id && sessions.get(id);
  if (id && !session) return json(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
  if (req.method === 'GET') {
    if (!session) return json(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'no session' }, id: null });
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    session.stream = res;
    res.on('close', () => {
      if (session.stream === res) session.stream = null;
    });
    return;
  }
  if (req.method === 'DELETE') {
    if (!session) return json(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'no session' }, id: null });
    sessions.delete(id);
    session.stream?.end();
    res.writeHead(200);
    return res.end();
  }
  if (req.method !== 'POST') return json(res, 405, { jsonrpc: '2.0', error: { code: -32000, message: 'Method not allowed' }, id: null });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let msg;
    try {
      msg = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return json(res, 400, { jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
    }
    if (msg.method === 'initialize') {
      const sid = randomUUID();
      sessions.set(sid, { stream: null });
      const result = { protocolVersion: msg.params?.protocolVersion ?? '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'mcp-standin', version: '1.0.0' } };
      return json(res, 200, { jsonrpc: '2.0', id: msg.id, result }, { 'mcp-session-id': sid });
    }
    if (!session) return json(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'Mcp-Session-Id header is required' }, id: null });
    if (msg.id === undefined || msg.method === undefined) {
      res.writeHead(202);
      return res.end();
    }
    if (msg.method === 'tools/list') return json(res, 200, { jsonrpc: '2.0', id: msg.id, result: { tools: TOOLS } });
    if (msg.method === 'tools/call' && msg.params?.name === 'emit') {
      const { count = 1, intervalMs = 5 } = msg.params.arguments ?? {};
      emit(session, count, intervalMs);
      return json(res, 200, { jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: `emitting ${count}` }] } });
    }
    json(res, 200, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `method not found: ${msg.method}` } });
  });
});

server.listen(Number(args.port ?? 0), args.host ?? '127.0.0.1', () => {
  console.error(`Listening on http://${args.host ?? '127.0.0.1'}:${server.address().port}`);
});
