// The same CDP workload through Playwright against three endpoints of the
// same Chromium, taking turns: directly, through `ssh -L`, and through qor
// (local relay + host). Prints per path the round-trip latency (median, p90,
// p99), the throughput of screenshots and 8 MiB string results, and for qor
// its CPU time and memory; then the ratios against direct. Playwright's CDP
// session costs about 0.5 ms a call of its own: cdp_raw_bench measures the
// transport with raw WebSocket clients.
//
//   node bench/cdp_bench.mjs --rounds 5 --direct URL --ssh URL --qor URL --qor-pid PID --ssh-pid PID
//
// Run by bench/cdp_bench.sh, which sets it all up.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);

await main();

async function main() {
  const rounds = Number(args.rounds ?? 5);
  const sides = ['direct', 'ssh', 'qor'];
  for (const s of sides) {
    if (!args[s]) {
      console.error('usage: see the top of cdp_bench.mjs');
      process.exit(2);
    }
  }
  const qorPid = Number(args['qor-pid']);
  const sshPid = Number(args['ssh-pid']);

  // CPU time (user + system) of a process in ms, and its memory in MB.
  const ticksPerMs = 100 / 1000;  // USER_HZ on Linux
  const cpuMs = (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticksPerMs;
  };
  const statusMb = (pid, key) => {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
    return Number(line.split(/\s+/)[1]) / 1024;
  };
  const resetPeak = (pid) => {
    try {
      writeFileSync(`/proc/${pid}/clear_refs`, '5');
      return true;
    } catch {
      return false;
    }
  };

  const PAGE = `<style>body{margin:0;background:linear-gradient(135deg,#1e3c72,#2a5298 40%,#e96443 70%,#904e95)}
div{font:32px sans-serif;color:#fff;padding:40px}</style>
${Array.from({ length: 12 }, (_, i) => `<div>Row ${i}: the quick brown fox jumps over the lazy dog ${'•'.repeat(i)}</div>`).join('')}`;
  const BIG = 8 * 1024 * 1024;

  async function open(side) {
    const browser = await chromium.connectOverCDP(args[side], { timeout: 60000 });
    const context = browser.contexts()[0] ?? (await browser.newContext());
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.setContent(PAGE);
    const browserSession = await browser.newBrowserCDPSession();
    const pageSession = await context.newCDPSession(page);
    return { side, browser, page, browserSession, pageSession };
  }

  function connectWs(url) {
    return new Promise((resolve, reject) => {
      const sock = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 << 20 });
      sock.once('open', () => resolve(sock));
      sock.once('error', reject);
    });
  }

  const lat = {};  // side -> part -> [ms]
  const parts = {
    getVersion: async (c, rec) => {
      for (let i = 0; i < 2000; i++) {
        const t = performance.now();
        await c.browserSession.send('Browser.getVersion');
        rec.push(performance.now() - t);
      }
    },
    evaluate: async (c, rec) => {
      for (let i = 0; i < 2000; i++) {
        const t = performance.now();
        await c.pageSession.send('Runtime.evaluate', { expression: `${i} + 1`, returnByValue: true });
        rec.push(performance.now() - t);
      }
    },
    screenshot: async (c) => {
      let bytes = 0;
      for (let i = 0; i < 30; i++) {
        const { data } = await c.pageSession.send('Page.captureScreenshot', { format: 'png' });
        if (!data || data.length < 1000) throw new Error('empty screenshot');
        bytes += data.length;
      }
      return bytes;
    },
    big: async (c) => {
      for (let i = 0; i < 10; i++) {
        const r = await c.pageSession.send('Runtime.evaluate', { expression: `'${String.fromCharCode(97 + i)}'.repeat(${BIG})`, returnByValue: true });
        if (r.result.value.length !== BIG) throw new Error('short string');
      }
      return 10 * BIG;
    },
  };

  const conns = {};
  for (const side of sides) {
    conns[side] = await open(side);
    lat[side] = { getVersion: [], evaluate: [] };
    process.stderr.write(`connected to ${side} (${args[side]})\n`);
  }
  await new Promise((r) => setTimeout(r, 500));
  const rssIdle = statusMb(qorPid, 'VmRSS');

  // 100 idle clients on qor: each one is a stream to Chromium.
  const idle = [];
  const wsUrl = (await (await fetch(`${args.qor}/json/version`)).json()).webSocketDebuggerUrl;
  for (let i = 0; i < 100; i++) idle.push(await connectWs(wsUrl));
  await new Promise((r) => setTimeout(r, 1000));
  const rss100 = statusMb(qorPid, 'VmRSS');
  for (const s of idle) s.close();
  await new Promise((r) => setTimeout(r, 500));

  const mbps = {};  // side -> part -> [MB/s]
  const cpu = { rt: [], rtSsh: [], big: [] };  // qor's (and ssh's) CPU ms per run
  let peak = 0;
  let peakKnown = true;
  for (const side of sides) mbps[side] = { screenshot: [], big: [] };
  for (let r = 0; r < rounds; r++) {
    for (const part of Object.keys(parts)) {
      // Rotate which side goes first, so none always runs on a warm browser.
      const order = sides.map((_, i) => sides[(i + r) % sides.length]);
      for (const side of order) {
        const c = conns[side];
        // Headless Chromium paints only the page in front.
        await c.pageSession.send('Page.bringToFront');
        if (side === 'qor' && part === 'big') peakKnown = resetPeak(qorPid) && peakKnown;
        const watched = side === 'qor' ? qorPid : side === 'ssh' ? sshPid : 0;
        const c0 = watched ? cpuMs(watched) : 0;
        const t0 = performance.now();
        const bytes = await parts[part](c, lat[side][part] ?? []);
        const ms = performance.now() - t0;
        const used = watched ? cpuMs(watched) - c0 : 0;
        if (bytes) mbps[side][part].push(bytes / 1e6 / (ms / 1000));
        if (side === 'qor' && part === 'getVersion') cpu.rt.push(used);
        if (side === 'ssh' && part === 'getVersion') cpu.rtSsh.push(used);
        if (side === 'qor' && part === 'big') {
          cpu.big.push(used / (bytes / 1e9));
          peak = Math.max(peak, statusMb(qorPid, 'VmHWM'));
        }
        if (process.env.QOR_BENCH_VERBOSE) process.stderr.write(`  ${part} ${side} ${ms.toFixed(0)} ms\n`);
      }
    }
    process.stderr.write(`round ${r + 1}/${rounds} done\n`);
  }
  const rssAfter = statusMb(qorPid, 'VmRSS');

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const pct = (xs, p) => {
    const s = sorted(xs);
    return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
  };
  const median = (xs) => {
    const s = sorted(xs);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const us = (ms) => (ms * 1000).toFixed(0);

  console.log(`\nPlaywright CDP workload over ${rounds} rounds, paths alternating, all on the same CPUs`);
  const rows = {};
  for (const side of sides) {
    const g = lat[side].getVersion, e = lat[side].evaluate;
    rows[side] = {
      'getVersion µs p50/p90/p99': `${us(median(g))}/${us(pct(g, 90))}/${us(pct(g, 99))}`,
      'evaluate µs p50/p90/p99': `${us(median(e))}/${us(pct(e, 90))}/${us(pct(e, 99))}`,
      'screenshot MB/s': median(mbps[side].screenshot).toFixed(1),
      '8 MiB MB/s': median(mbps[side].big).toFixed(1),
    };
  }
  console.table(rows);

  const ratio = (side, f) => ({
    getVersion: median(lat[side].getVersion) / median(lat.direct.getVersion),
    evaluate: median(lat[side].evaluate) / median(lat.direct.evaluate),
    screenshot: median(mbps[side].screenshot) / median(mbps.direct.screenshot),
    big: median(mbps[side].big) / median(mbps.direct.big),
  })[f];
  const ratios = {};
  for (const f of ['getVersion', 'evaluate', 'screenshot', 'big'])
    ratios[f] = { 'ssh/direct': ratio('ssh', f).toFixed(2), 'qor/direct': ratio('qor', f).toFixed(2) };
  console.log('ratios (latency: time / direct; throughput: MB/s / direct)');
  console.table(ratios);

  const qorRt = median(cpu.rt) / 2, sshRt = median(cpu.rtSsh) / 2;  // per 1000 round trips
  console.log(`qor CPU per 1000 round trips: ${qorRt.toFixed(0)} ms   (ssh client: ${sshRt.toFixed(0)} ms)`);
  console.log(`qor CPU per GB of 8 MiB strings: ${(median(cpu.big) / 1000).toFixed(1)} s`);
  console.log(`qor RSS: idle ${rssIdle.toFixed(1)} MB, with 100 idle clients ${rss100.toFixed(1)} MB, ` +
    `peak during 8 MiB ${peakKnown ? peak.toFixed(1) : '?'} MB, after the runs ${rssAfter.toFixed(1)} MB`);

  const check = (ok, text) => console.log(`${ok ? 'met ' : 'MISS'}  ${text}`);
  console.log('targets:');
  check(qorRt <= sshRt, `qor CPU per round trip <= ssh client's (${us(qorRt / 1000)} vs ${us(sshRt / 1000)} µs)`);
  check(median(cpu.big) / 1000 <= 7, `qor CPU per GB <= 7 s (${(median(cpu.big) / 1000).toFixed(1)} s)`);
  check(ratio('qor', 'getVersion') <= 3, `getVersion through qor <= 3x direct (${ratio('qor', 'getVersion').toFixed(2)}x)`);
  check(ratio('qor', 'big') >= 0.95, `8 MiB strings >= 0.95x direct (${ratio('qor', 'big').toFixed(2)}x)`);
  check(peakKnown && peak <= rssIdle + 3 * 8.39, `peak RSS during 8 MiB <= idle + 3 x 8 MiB (${peak.toFixed(1)} vs ${(rssIdle + 25.2).toFixed(1)} MB)`);
  check(rssIdle <= 15, `idle RSS <= 15 MB (${rssIdle.toFixed(1)} MB)`);

  for (const c of Object.values(conns)) await c.browser.close();
}
