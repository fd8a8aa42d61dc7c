// Shared harness of the browser tests: the real Corvane binary ($CORVANE_BIN) started in a
// temporary working directory with its own .env and the repository's ui/dist, and headless
// Debian Chromium driven by playwright-core.

import {execFileSync, spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '../../..');
export const UI_DIST = path.join(REPO, 'ui', 'dist');
export const OUT_DIR = path.join(REPO, 'tests', 'ui', 'out');

// Variables the test sets through .env; inherited values would win over the file.
const OWN_VARIABLES = /^(SERVER|PORT|WG_CONF_DIR|WG_INTERFACE_NAME|CORVANE_MODE|SMTP_.*)$/;

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const {port} = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export class Corvane {
  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.url = `http://127.0.0.1:${port}/`;
    this.confDir = path.join(dir, 'data');
    this.stdout = '';
    this.stderr = '';
    child.stdout.on('data', (chunk) => (this.stdout += chunk));
    child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(child, 'exit');
  }

  // Sends one API request; `path` is relative to /api/v1.0/.
  async api(method, apiPath, body) {
    const response = await fetch(`${this.url}api/v1.0/${apiPath}`, {
      method,
      redirect: 'manual',
      headers: body === undefined ? {} : {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return {status: response.status, headers: response.headers, text, json};
  }

  async apiOk(method, apiPath, body) {
    const answer = await this.api(method, apiPath, body);
    if (answer.status !== 200) {
      throw new Error(`${method} ${apiPath} answered ${answer.status}\n${this.stderr}`);
    }
    return answer.json ?? answer.text;
  }

  createClient(fields) {
    return this.apiOk('POST', 'client', {
      email: '',
      enable: true,
      ignorePersistentKeepalive: false,
      allowedIPs: ['0.0.0.0/0', '::/0'],
      address: ['fd9f:6666::10:6:6:1/64', '10.6.6.1/24'],
      ...fields,
    });
  }

  interfaceFile() {
    return fs.readFileSync(path.join(this.confDir, 'wg0.conf'), 'utf8');
  }

  storedServer() {
    return JSON.parse(fs.readFileSync(path.join(this.confDir, 'server.json'), 'utf8'));
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    await fsp.rm(this.dir, {recursive: true, force: true});
  }
}

// Writes `count` clients straight into `confDir` in the stored layout (the benchmarks'
// fixture writer): far quicker than one API call per client. `confDir` must not exist yet.
export function writeClientRecords(confDir, count) {
  execFileSync('python3', [path.join(REPO, 'bench', 'lib', 'fixture.py'), confDir, String(count)]);
}

// Starts Corvane on a fresh directory; `dotenv` adds or replaces .env entries; `clients`
// stored client records are written before it starts.
export async function startCorvane({dotenv = {}, clients = 0} = {}) {
  const bin = process.env.CORVANE_BIN;
  if (!bin) throw new Error('CORVANE_BIN must name the corvane binary to test');
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'corvane-ui-'));
  await fsp.mkdir(path.join(dir, 'ui'));
  await fsp.symlink(UI_DIST, path.join(dir, 'ui', 'dist'));
  if (clients > 0) writeClientRecords(path.join(dir, 'data'), clients);
  const port = await freePort();
  const entries = {
    SERVER: '127.0.0.1',
    PORT: String(port),
    WG_CONF_DIR: './data',
    WG_INTERFACE_NAME: 'wg0.conf',
    ...dotenv,
  };
  await fsp.writeFile(
      path.join(dir, '.env'),
      Object.entries(entries).map(([key, value]) => `${key}=${value}\n`).join(''),
  );
  const env =
      Object.fromEntries(Object.entries(process.env).filter(([key]) => !OWN_VARIABLES.test(key)));
  const child = spawn(bin, [], {cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe']});
  const corvane = new Corvane(dir, port, child);
  // Poll until the service answers; give up at once if it exits.
  let exited = false;
  corvane.exited.then(() => (exited = true));
  for (let attempt = 0; attempt < 400; attempt++) {
    if (exited) break;
    try {
      const response = await fetch(`${corvane.url}api/v1.0/server/version`);
      if (response.ok) return corvane;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  await corvane.stop();
  throw new Error(`Corvane did not start (exit ${child.exitCode}):\n${corvane.stderr}`);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error(`none of ${names.join(', ')} is on PATH`);
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch(
      {executablePath: findOnPath(['chromium', 'chromium-browser']), args: CHROMIUM_FLAGS});
}

// A page that records what goes wrong inside it: uncaught errors, console errors other
// than the browser's own note on a failed HTTP status, and requests to any other host.
export async function openPage(browser, corvane, {path: pagePath = '', ...options} = {}) {
  const context = await browser.newContext(
      {acceptDownloads: true, viewport: {width: 1280, height: 860}, ...options});
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${message.text()}`);
    }
  });
  const origin = new URL(corvane.url).origin;
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!['blob:', 'data:'].includes(url.protocol) && url.origin !== origin)
      problems.push(`foreign request: ${request.url()}`);
  });
  await page.goto(corvane.url + pagePath);
  return {context, page, problems};
}

export async function screenshot(page, name, options = {}) {
  await fsp.mkdir(OUT_DIR, {recursive: true});
  await page.screenshot({path: path.join(OUT_DIR, `${name}.png`), ...options});
}

// The text of the QR codes in a PNG file, as zbarimg reads them. Only QR codes are looked
// for: a screenshot's other shapes can pass for a one-dimensional barcode now and then.
export function decodeQr(file) {
  return execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file],
                      {encoding: 'utf8'});
}

// A minimal SMTP receiver on loopback (no TLS, no AUTH offered) that keeps each message.
export async function startSmtpServer() {
  const messages = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.setEncoding('latin1');
    let buffer = '';
    let message = null;
    const reply = (line) => socket.write(`${line}\r\n`);
    reply('220 localhost ESMTP test');
    socket.on('data', (chunk) => {
      buffer += chunk;
      for (;;) {
        if (message?.reading) {
          const end = buffer.indexOf('\r\n.\r\n');
          if (end < 0) return;
          message.data = buffer.slice(0, end + 2);
          message.reading = false;
          messages.push(message);
          buffer = buffer.slice(end + 5);
          reply('250 queued');
          continue;
        }
        const eol = buffer.indexOf('\r\n');
        if (eol < 0) return;
        const line = buffer.slice(0, eol);
        buffer = buffer.slice(eol + 2);
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') {
          reply('250 localhost');
        } else if (verb === 'MAIL') {
          message = {from: line.slice(10), to: [], data: ''};
          reply('250 ok');
        } else if (verb === 'RCPT') {
          message?.to.push(line.slice(8));
          reply('250 ok');
        } else if (verb === 'DATA') {
          message.reading = true;
          reply('354 go ahead');
        } else if (verb === 'QUIT') {
          reply('221 bye');
          socket.end();
          return;
        } else {
          reply('250 ok');
        }
      }
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    port: server.address().port,
    messages,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
