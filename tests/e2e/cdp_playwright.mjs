// Drives a browser through a CDP endpoint with Playwright, the way a user of
// `qor cdp` would: opens a page, reads its title, evaluates script and takes
// a screenshot.
//
//   node cdp_playwright.mjs http://127.0.0.1:PORT
//
// Prints one JSON line with what it saw; exits non-zero on any failure.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

const endpoint = process.argv[2];
assert.ok(endpoint, 'usage: node cdp_playwright.mjs http://127.0.0.1:PORT');

const html = '<title>qor end to end</title><h1 id="greeting">Hello through the tunnel</h1>';
const browser = await chromium.connectOverCDP(endpoint, { timeout: 30000 });
try {
  const context = browser.contexts()[0] ?? (await browser.newContext());
  const page = await context.newPage();
  await page.goto('data:text/html,' + encodeURIComponent(html));
  const title = await page.title();
  assert.equal(title, 'qor end to end');
  const heading = await page.locator('#greeting').textContent();
  assert.equal(heading, 'Hello through the tunnel');
  const sum = await page.evaluate(() => [1, 2, 3, 4].reduce((a, b) => a + b, 0) * 7);
  assert.equal(sum, 70);
  // An answer of many chunks, with two-byte characters across every chunk
  // boundary, arrives whole and in order.
  const big = await page.evaluate(() => Array.from({ length: 60000 }, (_, i) => `${i}é`).join(''));
  assert.equal(big, Array.from({ length: 60000 }, (_, i) => `${i}é`).join(''));
  const png = await page.screenshot();
  assert.ok(png.length > 1000, `screenshot of ${png.length} bytes`);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // A second page over the same connection, and the browser's own version.
  const cdp = await browser.newBrowserCDPSession();
  const version = await cdp.send('Browser.getVersion');
  assert.match(version.product, /Chrome/);
  await page.close();
  console.log(JSON.stringify({ title, heading, sum, screenshotBytes: png.length, product: version.product }));
} finally {
  await browser.close();
}
