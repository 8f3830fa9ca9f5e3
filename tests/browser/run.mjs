// Runs every browser test in sequence against the given bridge program:
//   node tests/browser/run.mjs <path-to-kovra-zendoor>
// (ZENDOOR_BRIDGE_RUNNER=wine with the Windows program: scripts/windows_tests.sh)
// One line per test, then "N passed, M failed"; exits non-zero on any failure.
// Each test has a hard time limit; bridges, fakes and browser contexts it started
// are always stopped, and a watchdog ends the whole run should anything hang.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Bridge, sleep, windowsBridge } from './bridge.mjs';
import { FakeBackoffice, FakePrinter, freePort } from './fakes.mjs';
import { tests } from './tests.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const TEST_LIMIT_MS = 90000;
const CLEANUP_LIMIT_MS = 15000;

const binary = process.argv[2] ? path.resolve(process.argv[2]) : '';
if (!binary || !fs.existsSync(binary)) {
  console.error('usage: node tests/browser/run.mjs <path-to-kovra-zendoor>');
  process.exit(2);
}
// Artifacts describe the latest run only.
fs.rmSync(artifacts, { recursive: true, force: true });
fs.mkdirSync(artifacts, { recursive: true });

// Every bridge still running, so that an abrupt end can kill them by id.
const liveBridges = new Set();
function killLive() {
  for (const b of liveBridges) {
    try { if (!b.exited) b.proc.kill('SIGKILL'); } catch { /* gone already */ }
  }
}
process.on('exit', killLive);
// A test abandoned at its time limit may still fail later; that must not end the run.
process.on('unhandledRejection', (e) => console.error(`  late failure: ${e && e.message ? e.message : e}`));
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killLive(); process.exit(130); });
const watchdog = setTimeout(() => {
  console.error('browser tests: overall time limit reached, giving up');
  killLive();
  process.exit(3);
}, (TEST_LIMIT_MS + CLEANUP_LIMIT_MS) * tests.length + 60000);
watchdog.unref();

const slug = (s) => s.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '').toLowerCase();

function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} exceeded ${ms} ms`)), ms); }),
  ]);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  timeout: 60000,
});

// ZD_BROWSER_ONLY (a regular expression) runs the tests whose name matches.
const only = process.env.ZD_BROWSER_ONLY ? new RegExp(process.env.ZD_BROWSER_ONLY) : null;
let passed = 0;
let failed = 0;
let skipped = 0;
for (const test of tests) {
  if (only && !only.test(test.name)) continue;
  // A test of what only the POSIX programs do says why it does not run here.
  if (windowsBridge && test.notOnWindows) {
    skipped++;
    console.log(`skip ${test.name}: ${test.notOnWindows}`);
    continue;
  }
  const name = slug(test.name);
  const cleanups = [];
  const pages = [];
  const t = {
    async bridge(opts) {
      const b = new Bridge({ binary, artifacts, name, lan: false, ...opts });
      liveBridges.add(b);
      cleanups.push(async () => { await b.stop(); liveBridges.delete(b); });
      return b.start();
    },
    async backoffice() {
      const bo = await new FakeBackoffice().start();
      cleanups.push(() => bo.stop());
      return bo;
    },
    async printer() {
      const p = await new FakePrinter().start();
      cleanups.push(() => p.stop());
      return p;
    },
    closedPort: freePort,
    // The demo backoffice of the same build, beside the program (ZD_TOOLS_DIR
    // names another folder: the Windows program has no tools); stopped by its id.
    async demoBackoffice(args) {
      const program = path.join(process.env.ZD_TOOLS_DIR || path.dirname(binary), 'demo-backoffice');
      if (!fs.existsSync(program)) throw new Error(`no ${program}`);
      const proc = spawn(program, args, { stdio: ['ignore', 'ignore', 'ignore'] });
      cleanups.push(() => { try { proc.kill('SIGTERM'); } catch { /* gone already */ } });
      return proc;
    },
    async page() {
      // A fresh context per page: no cookies or cache shared between tests.
      const ctx = await browser.newContext({ viewport: { width: 900, height: 1100 } });
      cleanups.push(() => ctx.close());
      ctx.setDefaultTimeout(15000);
      const page = await ctx.newPage();
      pages.push(page);
      return page;
    },
    async shot(page, label) {
      await page.screenshot({ path: path.join(artifacts, `${name}-${label}.png`), fullPage: true });
    },
    // The page at desktop width and at a phone's 375 px.
    async shots(page, label) {
      const size = page.viewportSize();
      await page.screenshot({ path: path.join(artifacts, `${name}-${label}.png`), fullPage: true });
      await page.setViewportSize({ width: 375, height: 800 });
      await page.screenshot({ path: path.join(artifacts, `${name}-${label}-375.png`), fullPage: true });
      await page.setViewportSize(size);
    },
    binary,
  };
  const started = Date.now();
  let error = null;
  try {
    await withLimit(test.run(t), TEST_LIMIT_MS, 'test time limit');
  } catch (e) {
    error = e;
    for (const [i, p] of pages.entries()) {
      await withLimit(p.screenshot({ path: path.join(artifacts, `${name}-failure-${i}.png`), fullPage: true }), 5000, 'screenshot')
        .catch(() => {});
    }
  }
  for (const c of cleanups.reverse()) {
    await withLimit(Promise.resolve().then(c), CLEANUP_LIMIT_MS, 'cleanup').catch((e) => {
      console.error(`  cleanup after "${test.name}": ${e.message}`);
    });
  }
  const secs = ((Date.now() - started) / 1000).toFixed(1);
  if (error) {
    failed++;
    console.log(`FAIL ${test.name} (${secs} s): ${error.message}`);
  } else {
    passed++;
    console.log(`ok   ${test.name} (${secs} s)`);
  }
}

await withLimit(browser.close(), 10000, 'browser close').catch(() => {});
await sleep(0);
console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ''));
process.exit(failed ? 1 : 0);
