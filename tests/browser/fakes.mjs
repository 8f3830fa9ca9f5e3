// Fake peers for the browser tests, all on 127.0.0.1 with ephemeral ports:
// a backoffice that speaks the bridge's REST contract and serves a point-of-sale
// page, and a receipt printer that answers the paper query and records bytes.
import http from 'node:http';
import net from 'node:net';

const API = '/wp-json/kovra-printen/v1/';
export const PAIR_CODE = 'ABCD2345';
export const FAKE_TOKEN = 'f'.repeat(32) + '0123456789abcdef0123456789abcdef';

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// The point-of-sale page: a plain page whose script the test drives through fetch().
const KASSA_PAGE = `<!doctype html><html lang="nl"><head><meta charset="utf-8"><title>Kassa</title></head>
<body><h1>Kassa</h1><p id="uit">klaar</p></body></html>
`;

export class FakeBackoffice {
  constructor() {
    this.requests = [];
    this.printers = [];
    this.jobs = [];
    this.poll = 1;
    // Jobs offered again with every poll (a printer that stays off), and a
    // pairing revoked (every call answered 401).
    this.repeatJobs = [];
    this.revoked = false;
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  async start() {
    this.port = await listen(this.server);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // Requests to one REST path ("brug/werk"), bodies parsed when they are JSON.
  calls(path) {
    return this.requests.filter((r) => r.path === API + path);
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      const path = req.url.split('?')[0];
      this.requests.push({ method: req.method, path, headers: req.headers, body });
      const json = (status, value) => {
        const text = JSON.stringify(value);
        res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
        res.end(text);
      };
      if (this.revoked && path.startsWith(API)) {
        json(401, { code: 'rest_forbidden', message: 'Token ingetrokken' });
        return;
      }
      if (path === '/kassa/' && req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(KASSA_PAGE);
        return;
      }
      switch (path) {
        case API + 'brug/koppel':
          if (req.method === 'POST' && body && body.code === PAIR_CODE) {
            json(200, { token: FAKE_TOKEN, location: 1, name: 'Testzaak' });
          } else {
            json(400, { message: 'Deze koppelcode is onbekend of verlopen.' });
          }
          return;
        case API + 'brug/werk': {
          const jobs = [...this.jobs, ...this.repeatJobs];
          this.jobs = [];
          json(200, { printers: this.printers, jobs, poll: this.poll });
          return;
        }
        case API + 'brug/klaar':
        case API + 'brug/status':
        case API + 'brug/gevonden':
          res.writeHead(204);
          res.end();
          return;
        default:
          res.writeHead(404, { 'Content-Type': 'text/plain' });
          res.end('not found\n');
      }
    });
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// Receipt printer: every connection's bytes are kept; the paper query at the start
// of a connection gets 0x12 (paper present, online), 0x72 while paperOut, and
// no answer at all while silent.
export class FakePrinter {
  constructor() {
    this.paperOut = false;
    this.silent = false;
    this.connections = [];
    this.sockets = new Set();
    this.server = net.createServer((s) => {
      const conn = { bytes: Buffer.alloc(0), answered: false };
      this.connections.push(conn);
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
      s.on('error', () => {});
      s.on('data', (d) => {
        conn.bytes = Buffer.concat([conn.bytes, d]);
        if (!conn.answered && conn.bytes.length >= 3 &&
            conn.bytes[0] === 0x10 && conn.bytes[1] === 0x04 && conn.bytes[2] === 0x04) {
          conn.answered = true;
          if (!this.silent) s.write(Buffer.from([this.paperOut ? 0x72 : 0x12]));
        }
      });
    });
  }

  async start() {
    this.port = await listen(this.server);
    return this;
  }

  // Connections that carried more than the paper query: the delivered jobs.
  jobs() {
    return this.connections.filter((c) => c.bytes.length > 3);
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// A loopback port with nothing listening on it (taken and released at once).
export async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((resolve) => s.close(() => resolve()));
  return port;
}
