// The browser tests: the control page and the local print API, driven from
// headless Chromium against the real bridge and the fakes in fakes.mjs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FAKE_TOKEN, freePort } from './fakes.mjs';
import { lokaalKey, sleep, waitFor, windowsBridge } from './bridge.mjs';

const TOKEN = 'a1'.repeat(32);
const GREEN_DOT = 'rgb(59, 165, 92)';
const GREY_DOT = 'rgb(196, 201, 208)';
const GREEN_NOTE_FILL = 'rgb(231, 246, 236)';

function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}

function eq(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

function printer(id, name, port, brand = 'epson') {
  return { id, name, brand, ip: '127.0.0.1', port, width: 42 };
}

function pairedConfig(bo, extra = {}) {
  return { server: bo.url, token: TOKEN, name: 'Testzaak', ...extra };
}

// Background colours of everything inside one list row (the status dot among them).
// A paired bridge's page that records every /actie request and answers each
// confirmation with dialogs.answer ('dismiss' until a test says 'accept').
async function pairedPageWithConfirmations(t) {
  const bo = await t.backoffice();
  const br = await t.bridge({ config: pairedConfig(bo) });
  const page = await t.page();
  const actions = [];
  page.on('request', (r) => { if (r.url().includes('/actie')) actions.push(r.url()); });
  const dialogs = { answer: 'dismiss' };
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); return dialogs.answer === 'accept' ? d.accept() : d.dismiss(); });
  await page.goto(br.ui + '/');
  await expectText(page.locator('#conn'), 'Verbonden', 'badge #conn');
  return { bo, br, page, actions, asked, dialogs };
}

async function rowColours(row) {
  return row.evaluate((li) => [li, ...li.querySelectorAll('*')].map((e) => getComputedStyle(e).backgroundColor));
}

// The green outcome note with its text.
// The green note with this text; a note that follows a scan may first say that
// it is still busy (on a slow machine the scan outlasts the page's first look).
async function expectGreenNote(page, text) {
  const note = page.getByRole('status');
  await note.waitFor({ timeout: 10000 });
  await expectText(note, text, 'green note', 20000);
  const fill = await note.evaluate((e) => getComputedStyle(e).backgroundColor);
  eq(fill, GREEN_NOTE_FILL, 'green note fill');
}

// The red note with this text, or none with it.
async function redNotes(page) {
  return (await page.getByRole('alert').allTextContents()).map((t) => t.trim());
}

// The right-hand status text of a printer row.
async function printerStatus(page, name) {
  const row = page.locator('#printers li', { hasText: name });
  return ((await row.locator(':scope > span.meta').textContent()) || '').trim();
}

async function expectPrinterStatus(page, name, text, timeout = 10000) {
  try {
    await waitFor(`printer "${name}" to read ${text}`, async () => (await printerStatus(page, name)) === text, timeout);
  } catch (e) {
    throw new Error(`printer "${name}": expected ${JSON.stringify(text)}, saw ${JSON.stringify(await printerStatus(page, name).catch(() => null))}`);
  }
}

function job(id, printerId) {
  return { id, printer: printerId, copies: 1, text: '', escpos: Buffer.from(`bon ${id}\n`).toString('base64') };
}

async function expectText(locator, text, what, timeout = 10000) {
  try {
    await waitFor(what, async () => ((await locator.textContent()) || '').trim() === text, timeout);
  } catch (e) {
    throw new Error(`${what}: expected ${JSON.stringify(text)}, saw ${JSON.stringify(await locator.textContent().catch(() => null))}`);
  }
}

export const tests = [
  {
    name: 'pair through the form',
    async run(t) {
      const fp = await t.printer();
      const closed = await t.closedPort();
      const bo = await t.backoffice();
      bo.printers = [printer(1, 'Bar', fp.port), printer(2, 'Keuken', closed, 'star')];
      const br = await t.bridge({ config: null });
      const page = await t.page();
      await page.goto(br.ui + '/');
      eq(await page.title(), 'Kovra Zendoor', 'title');
      await page.getByLabel('Website').fill(bo.url);
      await page.getByLabel('Koppelcode').fill('abcd 2345');
      await Promise.all([page.waitForURL(/\?ok=/), page.getByRole('button', { name: 'Koppelen' }).click()]);
      await expectGreenNote(page, 'Gekoppeld. De zendoor haalt nu de bonnen op.');

      await expectText(page.locator('#conn'), 'Verbonden', 'badge #conn');
      const bar = page.locator('#printers li', { hasText: 'Bar' });
      const keuken = page.locator('#printers li', { hasText: 'Keuken' });
      await waitFor('printer "Bar" to show OK', async () => (await bar.textContent()).trim().endsWith('OK'), 15000);
      assert((await bar.textContent()).includes(`127.0.0.1:${fp.port}`), 'row "Bar" shows ip:port');
      assert((await rowColours(bar)).includes(GREEN_DOT), 'row "Bar" has a green dot');
      const kText = await keuken.textContent();
      assert(kText.includes('niet bereikbaar'), `row "Keuken" reads "niet bereikbaar": ${kText}`);
      assert(kText.includes(`127.0.0.1:${closed}`), 'row "Keuken" shows ip:port');
      const kCol = await rowColours(keuken);
      assert(kCol.includes(GREY_DOT) && !kCol.includes(GREEN_DOT), `row "Keuken" has a grey dot: ${kCol}`);

      const koppel = bo.calls('brug/koppel');
      eq(koppel.length, 1, 'brug/koppel calls');
      eq(koppel[0].method, 'POST', 'brug/koppel method');
      eq(koppel[0].body && koppel[0].body.code, 'ABCD2345', 'brug/koppel code');
      assert(typeof koppel[0].body.naam === 'string', 'brug/koppel carries "naam"');
      eq(br.config().token, FAKE_TOKEN, 'stored token');
      await t.shot(page, 'paired');
    },
  },
  {
    name: 'markup in an event is literal',
    async run(t) {
      const fp = await t.printer();
      const bo = await t.backoffice();
      const evil = 'Bar <img src=x onerror=window.__pwned=1>';
      bo.printers = [printer(3, evil, fp.port)];
      bo.jobs = [{ id: 11, printer: 3, copies: 1, text: '', escpos: Buffer.from('hallo\n').toString('base64') }];
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      const event = page.locator('#log li', { hasText: evil });
      await waitFor('the job event naming the printer', async () => (await event.count()) > 0, 15000);
      const text = await event.first().textContent();
      assert(text.includes(`${evil}: bon geprint`), `event text is literal: ${text}`);
      await waitFor('the printer row', async () => (await page.locator('#printers li', { hasText: evil }).count()) > 0);
      await sleep(500); // give an injected image time to fail and run its handler
      eq(await page.evaluate(() => window.__pwned), undefined, 'window.__pwned');
      eq(await page.locator('#log img, #printers img').count(), 0, 'images in the lists');
      await t.shot(page, 'markup');
    },
  },
  {
    name: 'unpair asks first',
    async run(t) {
      const { bo, br, page, actions, asked, dialogs } = await pairedPageWithConfirmations(t);
      const url = page.url();

      await page.getByRole('button', { name: 'Ontkoppelen' }).click();
      await sleep(1000);
      eq(asked.length, 1, 'confirmations asked');
      eq(asked[0], 'Ontkoppelen? Er worden dan geen bonnen meer geprint via deze computer.', 'confirmation text');
      eq(actions.length, 0, 'requests to /actie after cancelling');
      eq(page.url(), url, 'page address after cancelling');
      eq(br.config().token, TOKEN, 'token after cancelling');
      assert(await page.getByRole('heading', { name: 'Verbinding' }).isVisible(), 'still the paired layout');

      dialogs.answer = 'accept';
      await Promise.all([page.waitForURL(/\?ok=/), page.getByRole('button', { name: 'Ontkoppelen' }).click()]);
      await expectGreenNote(page, 'Ontkoppeld op deze computer. Ontkoppel hem ook in de backoffice.');
      assert(await page.getByRole('heading', { name: 'Koppelen' }).isVisible(), 'the "Koppelen" card is shown');
      eq(await page.getByRole('heading', { name: 'Verbinding' }).count(), 0, '"Verbinding" cards');
      eq(await page.getByLabel('Website').inputValue(), bo.url, 'the "Website" field');
      eq(br.config().token || '', '', 'token after unpairing');
      eq(bo.calls('brug/koppel').length, 0, 'calls to the backoffice for unpairing');
      await t.shot(page, 'unpaired');
    },
  },
  {
    name: 'scan on request',
    async run(t) {
      const br = await t.bridge({ config: null });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await expectText(page.locator('#found'), 'Nog niets gevonden.', 'found list before the scan');
      const before = (await br.status()).log || [];
      const scansBefore = before.filter((l) => l.text.startsWith('Zoeken klaar')).length;
      await Promise.all([page.waitForURL(/\?ok=/), page.getByRole('button', { name: 'Opnieuw zoeken' }).click()]);
      // The note follows the scan: once it is done, it says so.
      await expectGreenNote(page, 'Zoeken klaar: 0 printer(s) gevonden.');
      // The scan of the one closed loopback port ends with a completion event.
      await waitFor('the scan to finish', async () => {
        const s = await br.status();
        return !s.scanning && (s.log || []).filter((l) => l.text.startsWith('Zoeken klaar')).length > scansBefore;
      }, 20000);
      await expectText(page.locator('#found'), 'Nog niets gevonden.', 'found list after the scan');
      await waitFor('the scan event on the page', async () =>
        (await page.locator('#log').textContent()).includes('Zoeken klaar: 0 printer(s) gevonden'), 8000);
      // The printers of this computer: this bridge has no print system to ask
      // (the Windows program always has its spooler, here without printers).
      const local = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Printers op deze computer' }) });
      eq(await local.count(), 1, '"Printers op deze computer" cards');
      const note = local.locator('p.muted:visible');
      await expectText(note, windowsBridge
        ? 'Geen printers gevonden op deze computer. Een USB-bonprinter voeg je toe in Instellingen → Bluetooth en ' +
          'apparaten → Printers en scanners; daarna staat hij hier en kies je hem in de backoffice.'
        : 'Geen printsysteem (CUPS) gevonden op deze computer, dus ook geen printers die met een ' +
          'kabel (USB) aan deze computer hangen.', 'printers of this computer without a print system');
      assert(await note.isVisible(), 'the note is visible');
      await t.shot(page, 'scan');
    },
  },
  {
    name: 'stop the bridge',
    async run(t) {
      const { bo, br, page, actions, asked, dialogs } = await pairedPageWithConfirmations(t);

      await page.getByRole('button', { name: 'Zendoor stoppen' }).click();
      await sleep(1000);
      eq(asked[0], 'Zendoor stoppen? Er worden dan geen bonnen meer geprint.', 'confirmation text');
      eq(actions.length, 0, 'requests to /actie after cancelling');
      assert(!br.exited, 'the bridge still runs after cancelling');

      dialogs.answer = 'accept';
      const clicked = Date.now();
      await Promise.all([page.waitForURL(/\?ok=/), page.getByRole('button', { name: 'Zendoor stoppen' }).click()]);
      await expectGreenNote(page, 'De zendoor stopt. Start hem opnieuw om weer te printen.');
      const exit = await Promise.race([br.exit, sleep(3000).then(() => null)]);
      assert(exit, `the bridge did not exit within 3 s of the confirmed stop`);
      eq(exit.code, 0, `exit status (signal ${exit.signal}, after ${Date.now() - clicked} ms)`);
      await expectText(page.locator('#conn'), 'Zendoor gestopt', 'badge #conn after the stop', 10000);
      await t.shot(page, 'stopped');
    },
  },
  {
    name: 'local print from the point-of-sale page',
    async run(t) {
      const fp = await t.printer();
      const bo = await t.backoffice();
      const foreign = await t.backoffice();
      bo.printers = [printer(4, 'Bar', fp.port, 'epson')];
      const br = await t.bridge({ config: pairedConfig(bo, { printers: bo.printers }), lan: true });
      await waitFor('the printer list from the backoffice', async () => ((await br.status()).printers || []).length === 1);
      const key = lokaalKey(TOKEN);
      const job = { printer: 4, text: '##Tafel 4\n1x Koffie', copies: 1 };
      const expected = Buffer.concat([
        Buffer.from([0x10, 0x04, 0x04]),
        Buffer.from([0x1b, 0x40, 0x1b, 0x74, 0x10, 0x1b, 0x45, 0x01, 0x1d, 0x21, 0x11]),
        Buffer.from('Tafel 4'),
        Buffer.from([0x1d, 0x21, 0x00, 0x1b, 0x45, 0x00, 0x0a]),
        Buffer.from('1x Koffie'),
        Buffer.from([0x0a, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x42, 0x00]),
      ]);
      const post = (page, url) => page.evaluate(async ({ url, key, job }) => {
        try {
          const r = await fetch(url, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Lokaal-Key': key },
            body: JSON.stringify(job),
          });
          return { status: r.status, body: await r.text() };
        } catch (e) {
          return { error: String(e) };
        }
      }, { url, key, job });

      const page = await t.page();
      await page.goto(bo.url + '/kassa/');

      // Over the shop-network listener, then over the control address.
      for (const [where, base] of [['LAN listener', br.lan], ['control address', br.ui]]) {
        const jobsBefore = fp.jobs().length;
        const r = await post(page, base + '/lokaal/print');
        assert(!r.error, `${where}: fetch failed: ${r.error}`);
        eq(r.status, 200, `${where}: status`);
        eq(r.body, '{"ok":true}\n', `${where}: body`);
        await waitFor(`${where}: the job at the printer`, async () => fp.jobs().length > jobsBefore, 5000);
        const got = fp.jobs()[jobsBefore].bytes;
        eq(got.toString('hex'), expected.toString('hex'), `${where}: bytes at the printer`);
      }
      // A wrong key still passes the preflight (the custom header forces one) and the
      // refusal carries the CORS headers, so the page can read it.
      const wrong = await page.evaluate(async ({ url, job }) => {
        try {
          const r = await fetch(url, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Lokaal-Key': '0'.repeat(64) },
            body: JSON.stringify(job),
          });
          return { status: r.status, body: await r.text() };
        } catch (e) {
          return { error: String(e) };
        }
      }, { url: br.lan + '/lokaal/print', job });
      assert(!wrong.error, `wrong key: fetch failed: ${wrong.error}`);
      eq(wrong.status, 401, 'wrong key: status');
      eq(wrong.body, '{"message":"sleutel klopt niet","ok":false}\n', 'wrong key: body');
      const events = ((await br.status()).log || []).filter((l) => l.text === 'Bar: bon geprint zonder internet');
      eq(events.length, 2, 'event log entries for the offline receipts');

      // The same page from another origin is refused and nothing reaches the printer.
      const other = await t.page();
      await other.goto(foreign.url + '/kassa/');
      const jobsBefore = fp.jobs().length;
      for (const [where, base] of [['LAN listener', br.lan], ['control address', br.ui]]) {
        const r = await post(other, base + '/lokaal/print');
        assert(r.error, `${where}: fetch from a foreign origin should fail, got ${JSON.stringify(r)}`);
      }
      await sleep(1000);
      eq(fp.jobs().length, jobsBefore, 'jobs at the printer after the foreign requests');
      await t.shot(page, 'kassa');
    },
  },
  {
    name: 'the demo point-of-sale page prints through the local print API',
    async run(t) {
      const fp = await t.printer();
      const [demoPort, lanPort] = [await freePort(), await freePort()];
      const demo = `http://127.0.0.1:${demoPort}`;
      await t.demoBackoffice(['--listen', `127.0.0.1:${demoPort}`, '--printer', `127.0.0.1:${fp.port}`,
        '--code', 'DEMO2345', '--receipts', '0', '--zendoor', `127.0.0.1:${lanPort}`]);
      await waitFor('the demo backoffice', async () => (await fetch(demo + '/stand.json')).ok, 20000);
      const paired = await (await fetch(demo + '/wp-json/kovra-printen/v1/brug/koppel', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: 'DEMO2345', naam: 'Browsertest' }),
      })).json();
      const br = await t.bridge({ config: { server: demo, token: paired.token, name: 'Demozaak' }, lan: true, lanPort });
      await waitFor('the printer list from the demo', async () => ((await br.status()).printers || []).length === 1);

      const page = await t.page();
      await page.goto(demo + '/kassa/');
      await expectText(page.locator('code'), `http://127.0.0.1:${lanPort}/lokaal/print`, 'the page naming the local print API');
      await page.locator('form input[type=number]').first().fill('2');
      await page.getByRole('button', { name: 'Afrekenen en direct via de zendoor printen' }).click();
      await expectText(page.locator('#uitkomst'), 'Geprint via de zendoor, zonder de backoffice.', 'the outcome');
      await waitFor('the receipt at the printer', async () => fp.jobs().length === 1, 5000);
      const receipt = fp.jobs()[0].bytes.toString('latin1');
      assert(receipt.includes('Offline bon') && receipt.includes('2x Koffie'), `receipt: ${JSON.stringify(receipt)}`);
      await page.getByRole('button', { name: 'Kassalade openen' }).click();
      await expectText(page.locator('#uitkomst'), 'Kassalade geopend.', 'the drawer outcome');
      const texts = ((await br.status()).log || []).map((l) => l.text);
      assert(texts.includes('Demo-bonprinter: bon geprint zonder internet'), `events: ${texts}`);
      assert(texts.includes('Demo-bonprinter: lade geopend zonder internet'), `events: ${texts}`);
      // Nothing went through the backoffice.
      eq(JSON.stringify((await (await fetch(demo + '/stand.json')).json()).open), '[]', 'receipts queued in the demo');
      await t.shot(page, 'demo-kassa');
    },
  },
  {
    name: 'a delivery updates its printer at once',
    async run(t) {
      const fp = await t.printer();
      const bo = await t.backoffice();
      bo.poll = 1;
      bo.printers = [printer(5, 'Bar', fp.port)];
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      // The first status report (due at the first poll) finds paper.
      await expectPrinterStatus(page, 'Bar', 'OK', 15000);
      const reported = Date.now();
      // The next report is 30 s away: what changes now comes from the deliveries.
      fp.paperOut = true;
      bo.jobs = [job(51, 5)];
      await expectPrinterStatus(page, 'Bar', 'papier op', 10000);
      const row = page.locator('#printers li', { hasText: 'Bar' });
      assert((await rowColours(row)).includes('rgb(224, 161, 0)'), 'row "Bar" has an amber dot');
      await t.shots(page, 'paper-out');
      fp.paperOut = false;
      bo.jobs = [job(52, 5)];
      await expectPrinterStatus(page, 'Bar', 'OK', 10000);
      await fp.stop();
      bo.jobs = [job(53, 5)];
      await expectPrinterStatus(page, 'Bar', 'niet bereikbaar', 10000);
      assert(Date.now() - reported < 29000, 'the deliveries were seen before the next status report');
      const events = ((await br.status()).log || []).map((l) => l.text);
      assert(events.includes('Bar: papier op (probeert het zo opnieuw)'), `events: ${events}`);
      await t.shots(page, 'switched-off');
    },
  },
  {
    name: 'printers read "controleren" until the first check',
    async run(t) {
      // Printers that take the connection and never answer the paper query: each
      // probe waits its 800 ms, so the first report takes a few seconds.
      const silent = [];
      for (let i = 0; i < 6; i++) {
        const p = await t.printer();
        p.silent = true;
        silent.push(p);
      }
      const bo = await t.backoffice();
      bo.printers = silent.map((p, i) => printer(i + 1, `Printer ${i + 1}`, p.port));
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await expectPrinterStatus(page, 'Printer 6', 'controleren…', 10000);
      const row = page.locator('#printers li', { hasText: 'Printer 6' });
      assert((await rowColours(row)).includes(GREY_DOT), 'a grey dot while checking');
      await t.shots(page, 'checking');
      // Accepting the connection without an answer counts as ready.
      await expectPrinterStatus(page, 'Printer 6', 'OK', 20000);
      eq((await br.status()).printers.every((p) => p.checked === true && p.status === 'OK'), true, 'all checked');
    },
  },
  {
    name: 'backoffice unreachable in plain Dutch',
    async run(t) {
      const bo = await t.backoffice();
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await expectText(page.locator('#conn'), 'Verbonden', 'badge #conn');
      await waitFor('the last contact time', async () => /^Laatst contact: \d\d:\d\d:\d\d$/.test(((await page.locator('#seen').textContent()) || '').trim()));
      assert(await page.locator('#offline').isHidden(), 'no offline note while connected');
      await bo.stop();
      await expectText(page.locator('#conn'), 'Geen verbinding', 'badge #conn', 15000);
      await expectText(page.locator('#err'), 'website niet bereikbaar: geen verbinding', 'error line');
      const seen = ((await page.locator('#seen').textContent()) || '').trim();
      assert(/^Laatst contact: \d\d:\d\d:\d\d$/.test(seen), `the last contact time stays: ${seen}`);
      assert(await page.locator('#seen').isVisible(), 'the last contact time is visible');
      await expectText(page.locator('#offline'), 'Printen vanaf de kassa werkt gewoon door.', 'offline note');
      assert(await page.locator('#offline').isVisible(), 'the offline note is visible');
      const body = await page.locator('body').textContent();
      assert(!/Failed|connect to|Couldn't/.test(body), 'no library text on the page');
      // The log keeps the library's words.
      await waitFor('the technical detail in the log', async () => /website niet bereikbaar: geen verbinding \(.*Failed to connect/.test(fs.readFileSync(br.logPath, 'utf8')));
      await t.shots(page, 'unreachable');
    },
  },
  {
    name: 'repeated events show once with their count',
    async run(t) {
      const fp = await t.printer();
      const offA = await t.closedPort();
      const offB = await t.closedPort();
      const bo = await t.backoffice();
      bo.poll = 1;
      bo.printers = [printer(1, 'Bar', fp.port), printer(2, 'Keuken', offA), printer(3, 'Terras', offB)];
      bo.jobs = [job(10, 1)];
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await waitFor('the printed receipt', async () => ((await br.status()).log || []).some((l) => l.text === 'Bar: bon geprint'), 15000);
      // Two switched-off printers, offered their job with every poll.
      bo.repeatJobs = [job(20, 2), job(30, 3)];
      await waitFor('many failures', async () => ((await br.status()).log || []).filter((l) => !l.ok).length >= 16, 40000, 250);
      const s = await br.status();
      // status.json keeps every entry as it is.
      assert(s.log.filter((l) => l.text.startsWith('Keuken: ')).length >= 8, 'the log keeps each failure');
      const rows = page.locator('#log li');
      await waitFor('the folded list', async () => (await rows.count()) === 4 && /×, /.test(await page.locator('#log').textContent()), 8000);
      const texts = (await rows.allTextContents()).map((x) => x.trim());
      const keuken = texts.filter((x) => x.includes('Keuken: printer niet bereikbaar'));
      eq(keuken.length, 1, `rows for Keuken's failure (${texts.join(' | ')})`);
      assert(/opnieuw\)\d+×, \d\d:\d\d:\d\d–\d\d:\d\d:\d\d$/.test(keuken[0]), `count and times: ${keuken[0]}`);
      assert(texts.some((x) => x.endsWith('Bar: bon geprint')), `"bon geprint" stays on the list: ${texts.join(' | ')}`);
      assert(texts.some((x) => x.includes('Terras: printer niet bereikbaar')), 'Terras has its row');
      await t.shots(page, 'folded');
    },
  },
  {
    name: 'only the bridge\'s own notes',
    async run(t) {
      const br = await t.bridge({ config: null });
      const page = await t.page();
      await page.goto(br.ui + '/?fout=' + encodeURIComponent('Bel 0900-1234 voor uw licentie') + '&ok=Gratis');
      const notes = await redNotes(page);
      assert(!notes.some((n) => n.includes('0900')), `a planted error is not shown: ${notes}`);
      eq(await page.getByRole('status').count(), 0, 'green notes');
      const body = await page.locator('body').textContent();
      assert(!body.includes('0900') && !body.includes('Gratis'), 'the planted texts appear nowhere');
      await t.shots(page, 'planted');
    },
  },
  {
    name: 'a wrong code keeps the typed website; a bare domain is taken',
    async run(t) {
      const bo = await t.backoffice();
      const br = await t.bridge({ config: null });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await page.getByLabel('Website').fill(bo.url);
      await page.getByLabel('Naam van deze computer').fill('Toonbank');
      await page.getByLabel('Koppelcode').fill('ZZZZ 9999');
      await Promise.all([page.waitForURL(/\?fout=/), page.getByRole('button', { name: 'Koppelen' }).click()]);
      assert((await redNotes(page)).includes('Deze koppelcode is onbekend of verlopen.'), `red notes: ${await redNotes(page)}`);
      eq(await page.getByLabel('Website').inputValue(), bo.url, 'the "Website" field');
      eq(await page.getByLabel('Naam van deze computer').inputValue(), 'Toonbank', 'the name field');
      eq(await page.getByLabel('Koppelcode').inputValue(), '', 'the code field');
      await t.shots(page, 'wrong-code');

      // A domain without https:// goes through the browser; the bridge adds it
      // (here a plain-http fake, so the secure connection fails, in Dutch).
      const bare = bo.url.replace('http://127.0.0.1', 'localhost');
      await page.getByLabel('Website').fill(bare);
      await page.getByLabel('Koppelcode').fill('ABCD 2345');
      await Promise.all([page.waitForURL(/\?fout=/, { timeout: 25000 }), page.getByRole('button', { name: 'Koppelen' }).click()]);
      const notes = await redNotes(page);
      assert(notes.some((n) => n.startsWith('website niet bereikbaar: ') && !/[A-Z]/.test(n.slice(25))), `red notes: ${notes}`);
      eq(await page.getByLabel('Website').inputValue(), bare, 'the "Website" field keeps the bare domain');
      eq(bo.calls('brug/koppel').length, 1, 'only the first (http) pairing reached the fake');
      await t.shots(page, 'bare-domain');
    },
  },
  {
    name: 'a revoked pairing is told on top',
    async run(t) {
      const bo = await t.backoffice();
      const br = await t.bridge({ config: pairedConfig(bo) });
      const page = await t.page();
      await page.goto(br.ui + '/');
      await expectText(page.locator('#conn'), 'Verbonden', 'badge #conn');
      bo.revoked = true;
      // The open page follows: it loads the unpaired layout by itself.
      await page.getByRole('heading', { name: 'Koppelen' }).waitFor({ timeout: 15000 });
      const first = page.getByRole('alert').first();
      eq((await first.textContent()).trim(), 'De koppeling is verbroken in de backoffice. Koppel opnieuw met een nieuwe code.', 'the first red note');
      const [noteY, cardY] = await Promise.all([first.boundingBox(), page.getByRole('heading', { name: 'Koppelen' }).boundingBox()]);
      assert(noteY.y < cardY.y, 'the reason stands above the "Koppelen" card');
      eq(await page.getByLabel('Website').inputValue(), bo.url, 'the "Website" field');
      await t.shots(page, 'revoked');
    },
  },
  {
    name: 'printers of this computer are live',
    async run(t) {
      const br = await t.bridge({ config: null });
      const page = await t.page();
      let queues = { source: 'notread', printers: [] };
      await page.route('**/status.json', async (route) => {
        const real = await route.fetch();
        const doc = await real.json();
        doc.queues = queues;
        await route.fulfill({ response: real, json: doc });
      });
      await page.goto(br.ui + '/');
      const card = page.locator('#local');
      await expectText(card.locator('p:visible'), 'De printers van deze computer worden gelezen…', 'before the reading');
      queues = { source: 'read', printers: [
        { name: 'Bon <b>', description: 'EPSON TM-T20III', state: 'klaar', address: '127.0.0.1:9101', dot: 'dot on' },
        { name: 'Terras', description: '', state: 'papier op', address: '127.0.0.1:9102', dot: 'dot warn' }] };
      await waitFor('the queues on the page', async () => (await card.locator('#queues li').count()) === 2, 8000);
      const rows = (await card.locator('#queues li').allTextContents()).map((x) => x.trim());
      eq(rows[0], 'Bon <b> EPSON TM-T20IIIklaar · 127.0.0.1:9101', 'first row');
      eq(rows[1], 'Terraspapier op · 127.0.0.1:9102', 'second row');
      assert((await card.locator('p:visible').textContent()).startsWith('Printers die aan deze computer hangen'), 'the note for queues');
      await t.shots(page, 'queues');
      queues = { source: 'nosystem', printers: [] };
      // Named as the shop knows its print system: CUPS, or Windows' spooler service.
      const noSystem = windowsBridge
        ? 'De printerwachtrij van Windows (de service Afdrukwachtrij) reageert niet, dus de printers die met een ' +
          'kabel (USB) aan deze computer hangen, zijn hier niet te zien.'
        : 'Geen printsysteem (CUPS) gevonden op deze computer, dus ook geen printers die met een kabel (USB) aan ' +
          'deze computer hangen.';
      await expectText(card.locator('p:visible'), noSystem, 'without a print system', 8000);
      eq(await card.locator('#queues').isVisible(), false, 'the list is hidden');
    },
  },
  {
    name: 'the bridge\'s icon',
    async run(t) {
      const br = await t.bridge({ config: null });
      const r = await fetch(br.ui + '/favicon.ico');
      eq(r.status, 200, 'status');
      eq(r.headers.get('content-type'), 'image/svg+xml', 'content type');
      const page = await t.page();
      await page.goto(br.ui + '/');
      const width = await page.evaluate(() => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(-1);
        img.src = document.querySelector('link[rel=icon]').href;
      }));
      eq(width, 128, 'the icon as the browser draws it');
    },
  },
  {
    name: 'second start without a browser prints the address',
    notOnWindows: 'replaces the POSIX openers (xdg-open, open) on PATH; Windows opens the page with ShellExecuteW',
    async run(t) {
      const br = await t.bridge({ config: null });
      // An opener that complains and fails, as xdg-open does without a browser.
      const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'zd-opener-'));
      try {
        for (const name of ['xdg-open', 'open']) {
          fs.writeFileSync(path.join(bin, name), '#!/bin/sh\necho "xdg-open: no method available for opening $1" >&2\necho gezeur\nexit 3\n', { mode: 0o755 });
        }
        const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, KOVRA_ZENDOOR_DIR: br.dataDir,
          KOVRA_ZENDOOR_UI: `127.0.0.1:${br.uiPort}`, KOVRA_ZENDOOR_LAN: 'uit', KOVRA_ZENDOOR_SCAN: br.scan,
          CUPS_SERVER: '127.0.0.1:1', HOME: path.join(br.tmp, 'home') };
        delete env.KOVRA_ZENDOOR_NOBROWSER;
        const second = spawn(t.binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        second.stdout.on('data', (d) => { out += d; });
        second.stderr.on('data', (d) => { err += d; });
        const code = await new Promise((resolve) => second.on('exit', resolve));
        eq(code, 0, 'exit status of the second start');
        eq(out, `Scherm: ${br.ui}/\n`, 'standard output');
        assert(!err.includes('no method') && !out.includes('gezeur'), `the opener's output stays off the terminal: ${err}`);
      } finally {
        fs.rmSync(bin, { recursive: true, force: true });
      }
    },
  },
];
