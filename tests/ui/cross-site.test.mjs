// Pages on another port of the same host, which browsers treat as the same site: the session
// cookie goes along with their requests, and an image request carries no Origin. With access
// control on, and with the packaged settings, such a page must neither read nor change
// anything, nor make the service send mail.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {listLoaded, useFixture} from './lib/fixture.mjs';

const fixture = useFixture();
const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const PASSWORD = 'correct horse battery staple';
const HASH = execFileSync(process.env.CORVANE_BIN, ['hash-password'], {input: `${PASSWORD}\n`})
                 .toString()
                 .trim();

// The origin and host lists as the package ships them.
function packagedLists() {
  const text = fs.readFileSync(path.join(REPO, 'dist', 'corvane.env.in'), 'utf8');
  const settings = {};
  for (const line of text.split('\n')) {
    const match = /^(CORVANE_ALLOWED_ORIGINS|CORVANE_ALLOWED_HOSTS)=(.*)$/.exec(line);
    if (match) settings[match[1]] = match[2];
  }
  assert.deepEqual(Object.keys(settings).sort(),
                   ['CORVANE_ALLOWED_HOSTS', 'CORVANE_ALLOWED_ORIGINS']);
  return settings;
}

// An image, a script's fetch (with and without the cookie) and a form, all aimed at the
// service; the page reports what it could read.
function attackPage(target, id) {
  return `<!doctype html><title>other port</title>
<img id="mail" src="${target}api/v1.0/client/${id}/email">
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action="${target}api/v1.0/client">
<input name='{"name":"formed","enable":true,"allowedIPs":["0.0.0.0/0"],"address":["10.6.6.1/24"],"x":"' value='"}'>
</form>
<script>
(async () => {
  const results = {};
  for (const what of ['client', 'client/${id}', 'server']) {
    for (const credentials of ['include', 'omit']) {
      try {
        const r = await fetch(${JSON.stringify(target)} + 'api/v1.0/' + what, {credentials});
        results[what + ' ' + credentials] = r.status + ' ' + await r.text();
      } catch (e) {
        results[what + ' ' + credentials] = 'blocked';
      }
    }
  }
  document.getElementById('f').submit();
  await new Promise((resolve) => setTimeout(resolve, 300));
  window.results = results;
})();
</script>`;
}

async function startOtherPort(target, id) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(attackPage(target, id));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  fixture.defer(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

// The request-log lines of the API paths the page aimed at, with their status.
function answered(corvane, pattern) {
  return corvane.stdout.split('\n').filter((line) => pattern.test(line)).map((line) => {
    const status = /\| (\d{3}) \|/.exec(line);
    return status ? Number(status[1]) : 0;
  });
}

async function waitFor(condition) {
  for (let i = 0; i < 200 && !condition(); i++) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

describe('a page on another port of the same host', () => {
  const cases = [
    {name: 'signed in', dotenv: {CORVANE_ADMIN_PASSWORD_HASH: `'${HASH}'`}, signIn: true},
    {name: 'the packaged settings', dotenv: packagedLists(), signIn: false},
  ];
  for (const c of cases) {
    test(`${c.name}: nothing read, nothing changed, no mail`, async () => {
      const corvane = await fixture.corvane({dotenv: c.dotenv});
      let token = null;
      if (c.signIn) {
        token = execFileSync(process.env.CORVANE_BIN, ['token', 'create', 'test'],
                             {cwd: corvane.dir})
                    .toString()
                    .trim();
      }
      const setup = {
        name: 'secret-laptop',
        email: 'owner@example.org',
        enable: true,
        allowedIPs: ['0.0.0.0/0'],
        address: ['10.6.6.1/24'],
      };
      const api = async (method, apiPath, body) => {
        const response = await fetch(`${corvane.url}api/v1.0/${apiPath}`, {
          method,
          headers: {
            ...(token ? {Authorization: `Bearer ${token}`} : {}),
            'Content-Type': 'application/json',
          },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        assert.equal(response.status, 200, `${method} ${apiPath}`);
        return response.json();
      };
      const created = await api('POST', 'client', setup);

      const {page, context} = await fixture.open(corvane);
      if (c.signIn) {
        await page.locator('#signin-dialog').waitFor();
        await page.fill('#signin-password', PASSWORD);
        await page.click('#signin-submit');
      }
      await listLoaded(page);

      const port = await startOtherPort(corvane.url, created.id);
      const other = await context.newPage();
      await other.goto(`http://127.0.0.1:${port}/`);
      const results = await (await other.waitForFunction(() => window.results)).jsonValue();
      const email = new RegExp(`GET +"/api/v1\\.0/client/${created.id}/email"$`);
      const form = /\| POST +"\/api\/v1\.0\/client"$/;
      await waitFor(() => answered(corvane, email).length >= 1 &&
                          answered(corvane, form).length >= 2);

      // The image reached the service and was refused before the mail was even tried.
      assert.deepEqual(answered(corvane, email), [403], corvane.stdout);
      assert.doesNotMatch(corvane.stderr, /failed to send email to client/);
      // The form (after the test's own creation) was refused too.
      assert.deepEqual(answered(corvane, form).slice(1), [403], corvane.stdout);
      const text = JSON.stringify(results);
      assert.ok(!text.includes(created.privateKey) && !text.includes('secret-laptop'), text);
      const list = await api('GET', 'client');
      assert.deepEqual(list.map((client) => client.name), ['secret-laptop']);
      assert.equal(list[0].privateKey, created.privateKey);
      // The service's own page still works.
      assert.equal(await page.isVisible('text=secret-laptop'), true);
      await other.close();
    });
  }
});
