// The browser tests: the control page and the local print API, driven from
// headless Chromium against the real bridge and the fakes in fakes.mjs.
import { FAKE_TOKEN } from './fakes.mjs';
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
async function expectGreenNote(page, text) {
  const note = page.getByRole('status');
  await note.waitFor({ timeout: 10000 });
  eq((await note.textContent()).trim(), text, 'green note');
  const fill = await note.evaluate((e) => getComputedStyle(e).backgroundColor);
  eq(fill, GREEN_NOTE_FILL, 'green note fill');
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
      await expectGreenNote(page, 'Bezig met zoeken naar printers…');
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
      const note = local.locator('p.muted');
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
];
