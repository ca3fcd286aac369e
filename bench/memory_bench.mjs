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
const rounds = [];
if (mode === 'abort') {
  const big = Buffer.alloc(60 * 1024 * 1024, 7);
  for (const delay of [300, 400, 500, 600, 700, 800, 900, 1000]) {
    const ws = await open();
    await sent(ws, big);
    await sleep(delay);
    ws.terminate();
    await sleep(1500);
    rounds.push(status('VmRSS'));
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
  rounds.push(status('VmRSS'));
  ws.terminate();
} else {
  throw new Error(`unknown mode ${mode}`);
}
await sleep(500);
console.log(
  `${mode}: RSS before ${before} MB, peak ${status('VmHWM')} MB, after ${status('VmRSS')} MB` +
    (rounds.length ? `, during [${rounds.join(', ')}] MB` : ''),
);
