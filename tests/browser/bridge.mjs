// Starts the real bridge program in a temporary home with loopback-only settings
// and stops it again; every process started here is killed by its own id.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './fakes.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The local print key the point-of-sale page must send for a token.
export function lokaalKey(token) {
  const inner = crypto.createHash('sha256').update(token).digest('hex');
  return crypto.createHmac('sha256', inner).update('kovra-zendoor-local').digest('hex');
}

export async function waitFor(what, fn, timeoutMs = 10000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? ` (${last.message})` : ''));
    await sleep(everyMs);
  }
}

// The program that runs the bridge, from ZENDOOR_BRIDGE_RUNNER: none, or "wine"
// for the Windows program, which then gets its paths in Wine's form (drive Z:).
const runner = process.env.ZENDOOR_BRIDGE_RUNNER || '';
const programPath = (p) => (runner ? 'Z:' + p.replaceAll('/', '\\') : p);
// Whether the program under test is the Windows program.
export const windowsBridge = runner !== '';

export class Bridge {
  // opts: binary, artifacts (dir for the log), name, config (object for config.json or null),
  // lan (true for a loopback LAN listener, false for "uit"), lanPort (its port, else a free one),
  // scan (KOVRA_ZENDOOR_SCAN value).
  constructor(opts) {
    this.opts = opts;
  }

  async start() {
    const o = this.opts;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zd-browser-'));
    this.dataDir = path.join(this.tmp, 'data');
    fs.mkdirSync(this.dataDir, { recursive: true });
    fs.mkdirSync(path.join(this.tmp, 'home'), { recursive: true });
    if (o.config) fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify(o.config));
    this.uiPort = await freePort();
    this.lanPort = o.lan ? (o.lanPort || await freePort()) : 0;
    this.scan = o.scan || `127.0.0.1:${await freePort()}`;
    this.ui = `http://127.0.0.1:${this.uiPort}`;
    this.lan = o.lan ? `http://127.0.0.1:${this.lanPort}` : '';
    const env = {
      PATH: process.env.PATH || '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      KOVRA_ZENDOOR_DIR: programPath(this.dataDir),
      HOME: path.join(this.tmp, 'home'),
      KOVRA_ZENDOOR_UI: `127.0.0.1:${this.uiPort}`,
      KOVRA_ZENDOOR_LAN: o.lan ? `127.0.0.1:${this.lanPort}` : 'uit',
      KOVRA_ZENDOOR_NOBROWSER: '1',
      KOVRA_ZENDOOR_SCAN: this.scan,
      // A print system nobody answers on: never this machine's CUPS.
      CUPS_SERVER: '127.0.0.1:1',
    };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
      if (process.env[k]) env[k] = process.env[k];
    }
    if (runner) {
      for (const k of Object.keys(process.env)) if (k.startsWith('WINE')) env[k] = process.env[k];
    }
    fs.mkdirSync(o.artifacts, { recursive: true });
    this.logPath = path.join(o.artifacts, `${o.name}.bridge.log`);
    const log = fs.openSync(this.logPath, 'w');
    this.proc = runner ? spawn(runner, [o.binary], { env, stdio: ['ignore', log, log] })
      : spawn(o.binary, [], { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    this.exit = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
      this.proc.on('error', (err) => resolve({ code: null, signal: null, error: err }));
    });
    this.exited = null;
    this.exit.then((e) => { this.exited = e; });
    const ready = waitFor('the control page to answer', async () => (await fetch(this.ui + '/status.json', { signal: AbortSignal.timeout(2000) })).ok, 20000);
    const died = this.exit.then((e) => {
      throw new Error(`bridge exited at start: ${JSON.stringify(e)}, see ${this.logPath}`);
    });
    died.catch(() => {}); // a later, ordinary exit must not count as an unhandled failure
    ready.catch(() => {});
    await Promise.race([ready, died]);
    return this;
  }

  async status() {
    const r = await fetch(this.ui + '/status.json', { signal: AbortSignal.timeout(5000) });
    return r.json();
  }

  config() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'config.json'), 'utf8'));
  }

  async stop() {
    if (this.proc && !this.exited) {
      try { this.proc.kill('SIGTERM'); } catch { /* gone already */ }
      const done = await Promise.race([this.exit, sleep(3000).then(() => null)]);
      if (!done) {
        try { this.proc.kill('SIGKILL'); } catch { /* gone already */ }
        await Promise.race([this.exit, sleep(2000)]);
      }
    }
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}
