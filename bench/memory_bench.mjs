// One memory scenario against a `qor cdp` endpoint whose host echoes (see
// memory_bench.sh); prints qor's resident set size before, at its peak and
// after, in MB. Not a test.
//
//   node bench/memory_bench.mjs MODE ENDPOINT QOR_PID
//     abort      8 rounds: send 60 MiB, drop the connection 0.3 to 1 s
//                later, while the answer may be coming back
//     chunks     send one message; the hostile host answers after its
//                empty chunks
//     noread     send one message of 8 MiB and never read the answers (the
//                host sends it back 40 times)
//     pool       a client that never reads sends one 70 kB message, which
//                the host sends back ROUNDS times (QOR_BENCH_POOL_ROUNDS,
//                default 300), each with its last chunk 100 ms late, while
//                other clients, one at a time, get 16 MiB echoes
//     streams    8 clients each send just under 64 MiB to a host that never
//                finishes its replies; prints how each client was closed
//     idle       RSS at rest, after 100 idle clients have come and gone, and
//                3 s after a client has had ten 8 MiB results (the host's
//                back end is a Chromium)
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');

const [mode, endpoint, pidText] = process.argv.slice(2);
const pid = Number(pidText);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function status(field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return Math.round(Number(m[1]) / 1024);
}

async function open() {
  const url = (await (await fetch(`${endpoint}/json/version`)).json()).webSocketDebuggerUrl;
  const ws = new WebSocket(url, { maxPayload: 128 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return ws;
}

const sent = (ws, data) => new Promise((resolve, reject) => ws.send(data, (e) => (e ? reject(e) : resolve())));

const before = status('VmRSS');
const during = [];
let extra = '';
if (mode === 'abort') {
  const big = Buffer.alloc(60 * 1024 * 1024, 7);
  for (const delay of [300, 400, 500, 600, 700, 800, 900, 1000]) {
    const ws = await open();
    await sent(ws, big);
    await sleep(delay);
    ws.terminate();
    await sleep(1500);
    during.push(status('VmRSS'));
  }
} else if (mode === 'chunks') {
  const ws = await open();
  const answered = new Promise((resolve) => ws.once('message', resolve));
  await sent(ws, Buffer.from('x'));
  await answered;
  ws.close();
} else if (mode === 'noread') {
  const ws = await open();
  ws._socket.pause();
  await sent(ws, Buffer.alloc(8 * 1024 * 1024, 3));
  await sleep(5000);
  during.push(status('VmRSS'));
  ws.terminate();
} else if (mode === 'pool') {
  // The host sends the stalled client's message back ROUNDS times, each
  // finished 100 ms late; meanwhile other clients come one after another for
  // a 16 MiB echo, and free large blocks between the beginnings and the ends.
  const rounds = Number(process.env.QOR_BENCH_POOL_ROUNDS || 300);
  const stalled = await open();
  stalled._socket.pause();
  await sent(stalled, Buffer.alloc(70 * 1000, 6));
  const large = Buffer.alloc(16 * 1024 * 1024, 5);
  const until = Date.now() + rounds * 100;
  for (let i = 0; Date.now() < until; ++i) {
    const reader = await open();
    const echoed = new Promise((resolve) => reader.once('message', resolve));
    await sent(reader, large);
    await echoed;
    reader.terminate();
    if (i % 5 === 0) during.push(status('VmRSS'));
  }
  await sleep(1000);
  extra = `, ${rounds} copies`;
  stalled.terminate();
} else if (mode === 'streams') {
  const clients = [];
  const big = Buffer.alloc(64 * 1024 * 1024 - 1, 9);
  for (let i = 0; i < 8; ++i) {
    const ws = await open();
    ws.closedWith = 'open';
    ws.once('close', (code, reason) => (ws.closedWith = `${code} ${reason}`));
    clients.push(ws);
  }
  for (const ws of clients) {
    await sent(ws, big);
    await sleep(1000);
    during.push(status('VmRSS'));
  }
  await sleep(2000);
  const summary = new Map();
  for (const ws of clients) summary.set(ws.closedWith, (summary.get(ws.closedWith) || 0) + 1);
  extra = `, clients: ${[...summary].map(([how, n]) => `${n}x ${how}`).join('; ')}`;
  for (const ws of clients) ws.terminate();
} else if (mode === 'idle') {
  // The host is a Chromium: the results are 8 MiB strings, as a CDP client
  // gets them.
  await sleep(1000);
  const rest = status('VmRSS');
  const idle = [];
  for (let i = 0; i < 100; ++i) idle.push(await open());
  for (const ws of idle) ws.close();
  await sleep(2000);
  const afterIdle = status('VmRSS');
  const ws = await open();
  let nextId = 1;
  const pending = new Map();
  ws.on('message', (data) => {
    const reply = JSON.parse(data);
    if (pending.has(reply.id)) pending.get(reply.id)(reply);
  });
  const call = (method, params = {}, sessionId) =>
    new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, resolve);
      ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  const { result: target } = await call('Target.createTarget', { url: 'about:blank' });
  const { result: attached } = await call('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  for (let i = 0; i < 10; ++i) {
    const r = await call('Runtime.evaluate', { expression: `'x'.repeat(${8 * 1024 * 1024})`, returnByValue: true },
      attached.sessionId);
    if (r.result.result.value.length !== 8 * 1024 * 1024) throw new Error('short result');
  }
  await call('Target.closeTarget', { targetId: target.targetId });
  ws.close();
  await sleep(3000);
  extra = `, at rest ${rest} MB, after 100 idle clients ${afterIdle} MB, 3 s after 8 MiB results ${status('VmRSS')} MB`;
} else {
  throw new Error(`unknown mode ${mode}`);
}
await sleep(Number(process.env.QOR_BENCH_AFTER_MS || 500));
console.log(
  `${mode}: RSS before ${before} MB, peak ${status('VmHWM')} MB, after ${status('VmRSS')} MB` +
    (during.length ? `, during [${during.join(', ')}] MB` : '') +
    extra,
);
