// The same CDP workload against two endpoints of the same Chromium, taking
// turns: directly, and through qor (local relay + host). Prints the median
// time of each part for each side and the ratio qor/direct.
//
//   node bench/cdp_bench.mjs --direct http://127.0.0.1:A --qor http://127.0.0.1:B [--rounds 5]
//
// Parts: 2000 sequential Browser.getVersion round trips, 2000 Runtime.evaluate
// on a page session, 30 PNG screenshots of a 1280x800 page, 10 evaluations
// that return 8 MiB strings. Run by bench/cdp_bench.sh, which sets it all up.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const rounds = Number(args.rounds ?? 5);
const sides = { direct: args.direct, qor: args.qor };
if (!sides.direct || !sides.qor) {
  console.error('usage: node cdp_bench.mjs --direct URL --qor URL [--rounds N]');
  process.exit(2);
}

const PAGE = `<style>body{margin:0;background:linear-gradient(135deg,#1e3c72,#2a5298 40%,#e96443 70%,#904e95)}
div{font:32px sans-serif;color:#fff;padding:40px}</style>
${Array.from({ length: 12 }, (_, i) => `<div>Row ${i}: the quick brown fox jumps over the lazy dog ${'•'.repeat(i)}</div>`).join('')}`;
const BIG = 8 * 1024 * 1024;

async function open(endpoint) {
  const browser = await chromium.connectOverCDP(endpoint, { timeout: 60000 });
  const context = browser.contexts()[0] ?? (await browser.newContext());
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.setContent(PAGE);
  const browserSession = await browser.newBrowserCDPSession();
  const pageSession = await context.newCDPSession(page);
  return { browser, page, browserSession, pageSession };
}

const parts = {
  'Browser.getVersion x2000': async ({ browserSession }) => {
    for (let i = 0; i < 2000; i++) await browserSession.send('Browser.getVersion');
  },
  'Runtime.evaluate x2000': async ({ pageSession }) => {
    for (let i = 0; i < 2000; i++) await pageSession.send('Runtime.evaluate', { expression: `${i} + 1`, returnByValue: true });
  },
  'screenshot 1280x800 x30': async ({ pageSession }) => {
    for (let i = 0; i < 30; i++) {
      const { data } = await pageSession.send('Page.captureScreenshot', { format: 'png' });
      if (!data || data.length < 1000) throw new Error('empty screenshot');
    }
  },
  'evaluate -> 8 MiB string x10': async ({ pageSession }) => {
    for (let i = 0; i < 10; i++) {
      const r = await pageSession.send('Runtime.evaluate', { expression: `'${String.fromCharCode(97 + i)}'.repeat(${BIG})`, returnByValue: true });
      if (r.result.value.length !== BIG) throw new Error('short string');
    }
  },
};

const conns = {};
for (const [side, endpoint] of Object.entries(sides)) {
  conns[side] = await open(endpoint);
  process.stderr.write(`connected to ${side} (${endpoint})\n`);
}

const times = {};
for (const part of Object.keys(parts)) times[part] = { direct: [], qor: [] };
for (let r = 0; r < rounds; r++) {
  for (const part of Object.keys(parts)) {
    // Alternate which side goes first, so neither always runs on a warm browser.
    const order = r % 2 ? ['qor', 'direct'] : ['direct', 'qor'];
    for (const side of order) {
      // Headless Chromium paints only the page in front.
      await conns[side].pageSession.send('Page.bringToFront');
      const t0 = performance.now();
      await parts[part](conns[side]);
      times[part][side].push(performance.now() - t0);
      if (process.env.QOR_BENCH_VERBOSE) process.stderr.write(`  ${part} ${side} ${(performance.now() - t0).toFixed(0)} ms\n`);
    }
  }
  process.stderr.write(`round ${r + 1}/${rounds} done\n`);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const rows = [];
for (const [part, t] of Object.entries(times)) {
  const d = median(t.direct), q = median(t.qor);
  rows.push({ part, 'direct ms': d.toFixed(1), 'qor ms': q.toFixed(1), 'qor/direct': (q / d).toFixed(2) });
}
const rt = (part, n) => ({ direct: median(times[part].direct) / n, qor: median(times[part].qor) / n });
const gv = rt('Browser.getVersion x2000', 2000), ev = rt('Runtime.evaluate x2000', 2000);
const bulk = median(times['evaluate -> 8 MiB string x10'].direct) / median(times['evaluate -> 8 MiB string x10'].qor);
const shots = median(times['screenshot 1280x800 x30'].direct) / median(times['screenshot 1280x800 x30'].qor);
console.log(`CDP workload, median of ${rounds} rounds per side`);
console.table(rows);
console.log(`round trip (getVersion): direct ${(gv.direct * 1000).toFixed(0)} µs, qor ${(gv.qor * 1000).toFixed(0)} µs  (target qor <= 1.3x direct)`);
console.log(`round trip (evaluate):   direct ${(ev.direct * 1000).toFixed(0)} µs, qor ${(ev.qor * 1000).toFixed(0)} µs`);
console.log(`bulk throughput through qor: 8 MiB strings ${(bulk * 100).toFixed(0)} %, screenshots ${(shots * 100).toFixed(0)} % of direct (target >= 50 %)`);

for (const c of Object.values(conns)) await c.browser.close();
