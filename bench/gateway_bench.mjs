// MCP over streamable HTTP straight to an MCP server and through `qor
// gateway` to the same kind of server, taking turns request by request.
// Prints medians and p99 of each side and what the gateway adds:
//   - `tools/list` round trips (sequential, after a warm-up), and one
//     `browser_evaluate` call repeated, against the real Playwright MCP server;
//   - how long events of the server's event stream take to reach the client,
//     against the light stand-in (bench/mcp_standin.mjs), which stamps each
//     event with the moment it wrote it;
//   - the gateway's resident memory with 0, 1 and 32 idle sessions (its
//     children not counted).
//
//   node bench/gateway_bench.mjs --direct URL --gateway URL [--gateway-pid PID]
//        [--standin-direct URL --standin-gateway-pid PID --standin-urls URL,URL,...]
//        [--rounds 1000] [--evals 20] [--events 500]
//
// Run by bench/gateway_bench.sh, which sets it all up. Not a test.
import http from 'node:http';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { McpHttpClient } from '../tests/e2e/mcp_http_client.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.direct || !args.gateway) {
  console.error('usage: node gateway_bench.mjs --direct URL --gateway URL [...]');
  process.exit(2);
}
const rounds = Number(args.rounds ?? 1000);
const evals = Number(args.evals ?? 20);
const eventCount = Number(args.events ?? 500);
const log = (s) => process.stderr.write(s + '\n');

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const us = (ms) => `${(ms * 1000).toFixed(0)} µs`;

// One side: an MCP session set up by the test client, then raw POSTs over
// one kept-alive connection, so the client adds as little as it can.
async function openSide(url) {
  const client = new McpHttpClient(url, { roots: [] });
  await client.initialize();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const target = new URL(url);
  let id = 1000;
  const call = (method, params) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify({ jsonrpc: '2.0', id: id++, method, params });
      const req = http.request(
        {
          agent,
          host: target.hostname,
          port: target.port,
          path: target.pathname + target.search,
          method: 'POST',
          headers: {
            'content-type': 'application/json',
            accept: 'application/json, text/event-stream',
            'content-length': Buffer.byteLength(body),
            'mcp-session-id': client.sessionId,
            'mcp-protocol-version': client.protocolVersion,
          },
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            if (res.statusCode !== 200 || !text.includes('"result"')) reject(new Error(`${method}: HTTP ${res.statusCode} ${text.slice(0, 300)}`));
            else resolve(text);
          });
          res.on('error', reject);
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  return { client, agent, call };
}

// Runs `fn(side)` for every side in turn, `n` times, reversing the order
// every other round; returns the times in ms per side.
async function alternate(sides, n, fn) {
  const times = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
  const names = Object.keys(sides);
  for (let i = 0; i < n; i++) {
    for (const name of i % 2 ? [...names].reverse() : names) {
      const t0 = performance.now();
      await fn(sides[name]);
      times[name].push(performance.now() - t0);
    }
  }
  return times;
}

// Prints both sides' median and p99, and what the gateway adds to the
// other side: `times` holds `gateway` and one of `direct` (another MCP
// server) or `session` (the gateway's own session server, reached directly).
function report(title, times) {
  const base = times.session ? 'session' : 'direct';
  const label = { direct: 'direct', session: "gateway's session server, directly" }[base];
  const b = times[base], g = times.gateway;
  const row = (xs) => ({ median: us(quantile(xs, 0.5)), p99: us(quantile(xs, 0.99)) });
  console.log(`${title} (${b.length} per side)`);
  console.table({ [label]: row(b), 'through qor gateway': row(g) });
  console.log(
    `  gateway adds: median ${us(quantile(g, 0.5) - quantile(b, 0.5))}, p99 ${us(quantile(g, 0.99) - quantile(b, 0.99))}`,
  );
}

// The URL of the MCP server that the gateway `pid` started for its one
// session: its child's --port.
function sessionServerUrl(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat, cmdline;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
    const at = cmdline.indexOf('--port');
    if (ppid === String(pid) && at >= 0) return `http://127.0.0.1:${cmdline[at + 1]}/mcp`;
  }
  throw new Error(`no MCP server child of the gateway ${pid}`);
}

const sides = { direct: await openSide(args.direct), gateway: await openSide(args.gateway) };
if (args['gateway-pid']) sides.session = await openSide(sessionServerUrl(args['gateway-pid']));
log(`sessions open on ${Object.keys(sides).length} sides`);

// tools/list round trips, the gateway taking turns with one other side at a
// time. Two sides in turn (a b b a a b ...) follow each other equally
// often; among three, one side would always come right after a request to
// its own server, while it is still awake, and look faster than it is.
// Against the direct server, the figure includes how two server processes
// differ (by more than the gateway adds, in some runs); against the
// session's own server, only the gateway differs.
const list = (base) => alternate({ [base]: sides[base], gateway: sides.gateway }, rounds, (s) => s.call('tools/list', {}));
await alternate(sides, 100, (s) => s.call('tools/list', {}));
report('MCP tools/list round trip', await list('direct'));
if (sides.session) report('MCP tools/list round trip, against the same server', await list('session'));
console.log('  (target: the gateway adds at most 300 µs at the median)');

// browser_evaluate: the page is opened first, then the same call repeated.
const page = 'data:text/html,' + encodeURIComponent('<title>bench</title><p>gateway bench</p>');
const pair = { direct: sides.direct, gateway: sides.gateway };
for (const s of Object.values(pair)) await s.call('tools/call', { name: 'browser_navigate', arguments: { url: page } });
await alternate(pair, 2, (s) => s.call('tools/call', { name: 'browser_evaluate', arguments: { function: '() => 6 * 7' } }));
const evaluate = await alternate(pair, evals, (s) =>
  s.call('tools/call', { name: 'browser_evaluate', arguments: { function: '() => 6 * 7' } }),
);
report('MCP browser_evaluate call', evaluate);
for (const s of Object.values(sides)) {
  await s.client.close();
  s.agent.destroy();
}

// Resident memory of the stand-in gateway, and event-stream latency.
if (args['standin-gateway-pid'] && args['standin-urls'] && args['standin-direct']) {
  const pid = args['standin-gateway-pid'];
  const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  const settle = () => new Promise((r) => setTimeout(r, 2000));
  const urls = args['standin-urls'].split(',');
  const rss0 = rss();
  const clients = [new McpHttpClient(urls[0], { roots: [] })];
  await clients[0].initialize();
  await settle();
  const rss1 = rss();
  for (let i = 1; i < urls.length; i += 8) {
    const batch = urls.slice(i, i + 8).map((u) => new McpHttpClient(u, { roots: [] }));
    await Promise.all(batch.map((c) => c.initialize()));
    clients.push(...batch);
  }
  await settle();
  const rssN = rss();
  const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
  console.log(`qor gateway resident memory (children excluded): 0 sessions ${mib(rss0)}, 1 session ${mib(rss1)}, ` +
    `${clients.length} idle sessions ${mib(rssN)}`);
  console.log(`  per session: ${mib((rssN - rss0) / clients.length)} counting from 0, ` +
    `${mib((rssN - rss1) / (clients.length - 1))} from 1 (target <= 1 MiB)`);

  // Events written by the stand-in 2 ms apart, timed from the write to their
  // arrival at the client; blocks of each side in turn.
  const eventSides = { direct: new McpHttpClient(args['standin-direct'], { roots: [] }), gateway: clients[0] };
  await eventSides.direct.initialize();
  const streams = {};
  for (const [name, c] of Object.entries(eventSides)) streams[name] = await c.openEventStream();
  const delays = { direct: [], gateway: [] };
  const block = Math.max(1, Math.floor(eventCount / 4));
  for (let b = 0; b < 4; b++) {
    for (const name of b % 2 ? ['gateway', 'direct'] : ['direct', 'gateway']) {
      const c = eventSides[name];
      c.serverMessages.length = 0;
      await c.request('tools/call', { name: 'emit', arguments: { count: block, intervalMs: 2 } });
      await c.waitForServerMessage((e) => e.message.params?.data?.seq === block - 1, 60000);
      for (const e of c.serverMessages) {
        const sent = e.message.params?.data?.sent;
        if (sent) delays[name].push(Number(e.at - BigInt(sent)) / 1e6);
      }
    }
  }
  report('Event-stream event, from the server writing it to the client reading it', delays);
  console.log(`  through the gateway: max ${us(Math.max(...delays.gateway))} (target: within 1 ms of leaving the server)`);
  for (const s of Object.values(streams)) s.abort();
  for (const c of [eventSides.direct, ...clients]) await c.close().catch(() => {});

  // A flood of connections that each hold an unfinished head of 60 KiB:
  // the gateway's memory meanwhile and after they close, and how long a new
  // client waits for an answer meanwhile.
  const heads = Number(args.heads ?? 3000);
  const { port } = new URL(urls[0]);
  const net = await import('node:net');
  const head = `POST /mcp/x HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Pad: ${'a'.repeat(60 * 1024)}`;
  const sockets = [];
  const before = rss();
  for (let i = 0; i < heads; i += 100) {
    await Promise.all(Array.from({ length: Math.min(100, heads - i) }, () => new Promise((resolve) => {
      const s = net.connect(Number(port), '127.0.0.1');
      s.on('error', () => {});
      s.on('close', resolve);
      s.write(head, resolve);
      sockets.push(s);
    })));
  }
  await settle();
  const during = rss();
  const waited = performance.now();
  const answer = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/x', agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', (e) => resolve(e.message));
    req.end();
  });
  const waitedMs = performance.now() - waited;
  const open = sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
  for (const s of sockets) s.destroy();
  await settle();
  const after = rss();
  console.log(`qor gateway resident memory under ${heads} unfinished heads of 60 KiB: before ${mib(before)}, ` +
    `meanwhile ${mib(during)} (${open} still open), after they closed ${mib(after)}`);
  console.log(`  a new client meanwhile: answer ${answer} after ${waitedMs.toFixed(1)} ms`);
}
