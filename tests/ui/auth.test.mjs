// Access control in a real browser: signing in and out, a session that ends mid-edit, and
// pages of other origins that try to use the administrator's browser against the service.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {once} from 'node:events';
import http from 'node:http';
import {describe, test} from 'node:test';

import {cardOf, fillClientForm, listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

const PASSWORD = 'correct horse battery staple';
const HASH = execFileSync(process.env.CORVANE_BIN, ['hash-password'], {input: `${PASSWORD}\n`})
                 .toString()
                 .trim();

function secured(extra = {}) {
  return fixture.corvane({dotenv: {CORVANE_ADMIN_PASSWORD_HASH: `'${HASH}'`, ...extra}});
}

// An admin token made with the command line, for the test's own requests.
function adminToken(corvane) {
  return execFileSync(process.env.CORVANE_BIN, ['token', 'create', 'test'], {cwd: corvane.dir})
      .toString()
      .trim();
}

async function apiWith(corvane, token, method, path, body) {
  const response = await fetch(`${corvane.url}api/v1.0/${path}`, {
    method,
    headers: {Authorization: `Bearer ${token}`, 'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${path}`);
  return response.json();
}

async function signInOnScreen(page, password = PASSWORD) {
  const dialog = page.locator('#signin-dialog');
  await dialog.waitFor();
  await page.fill('#signin-password', password);
  await page.click('#signin-submit');
}

describe('signing in', () => {
  test('the start screen, a wrong password, signing in and out', async () => {
    const corvane = await secured();
    const {page} = await fixture.open(corvane);
    await page.locator('#signin-dialog.is-screen').waitFor();
    assert.equal(await page.isVisible('#signin-cancel'), false);
    assert.equal(await page.isVisible('#signin-none'), false);
    // Nothing is loaded behind the screen.
    assert.equal(await page.getAttribute('#client-list', 'aria-busy'), 'true');
    await screenshot(page, 'signin-screen');

    await signInOnScreen(page, 'not it');
    await page.locator('#signin-error', {hasText: 'Wrong password.'}).waitFor();
    // Escape does not dismiss the start screen.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#signin-dialog'), true);

    await signInOnScreen(page);
    await page.locator('#signin-dialog').waitFor({state: 'hidden'});
    await listLoaded(page);
    await page.locator('#clients-empty').waitFor();
    await page.locator('#signout').waitFor();
    const [cookie] = await page.context().cookies();
    assert.equal(cookie.name, 'corvane_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');

    await page.click('#signout');
    await page.locator('#signin-dialog.is-screen').waitFor();
    const answer = await fetch(
        `${corvane.url}api/v1.0/client`, {headers: {Cookie: `${cookie.name}=${cookie.value}`}});
    assert.equal(answer.status, 401);
    assert.doesNotMatch(corvane.stdout + corvane.stderr, new RegExp(cookie.value));
  });

  test('too many wrong passwords say how long to wait', async () => {
    const corvane = await secured();
    const {page} = await fixture.open(corvane);
    for (let i = 0; i < 5; i++) {
      await signInOnScreen(page, `guess ${i}`);
      await page.locator('#signin-error', {hasText: 'Wrong password.'}).waitFor();
      await page.locator('#signin-submit:not([aria-busy])').waitFor();
    }
    await signInOnScreen(page);
    await page
        .locator(
            '#signin-error', {hasText: /^Too many failed sign-ins\. Try again in \d+ seconds\.$/})
        .waitFor();
    await screenshot(page, 'signin-rate-limited');
  });

  test('without a password the footer says so and nothing else changes', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.locator('#signin-none', {hasText: 'no sign-in required'}).waitFor();
    assert.equal(await page.isVisible('#signout'), false);
    assert.equal(await page.isVisible('#signin-dialog'), false);
  });

  test('on a phone the sign-out button fits on the screen', async () => {
    const corvane = await secured();
    const {page} = await fixture.open(
        corvane, {viewport: {width: 360, height: 760}, isMobile: true, hasTouch: true});
    await signInOnScreen(page);
    await listLoaded(page);
    const button = page.getByRole('button', {name: 'Sign out'});
    const box = await button.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 360, `sign-out button at ${JSON.stringify(box)}`);
    await button.tap();
    await page.locator('#signin-dialog.is-screen').waitFor();
  });

  test('a session that ends mid-edit keeps the form and sends it after signing in', async () => {
    const corvane = await secured({CORVANE_SESSION_LIFETIME: '3s'});
    const {page, context} = await fixture.open(corvane);
    await signInOnScreen(page);
    await listLoaded(page);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await fillClientForm(page, {name: 'tablet', email: 'anna@example.com'});

    // Wait until the service has ended the session (asking does not prolong a lifetime).
    const [cookie] = await context.cookies();
    for (;;) {
      const response = await fetch(
          `${corvane.url}api/v1.0/session`, {headers: {Cookie: `${cookie.name}=${cookie.value}`}});
      if (!(await response.json()).signedIn) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }

    await page.click('#client-submit');
    await page.locator('#signin-dialog:not(.is-screen)').waitFor();
    assert.equal(await page.textContent('#signin-title'), 'Signed out');
    // The form is still there, as typed, under the dialog.
    assert.equal(await page.isVisible('#client-dialog'), true);
    assert.equal(await page.inputValue('#client-name'), 'tablet');
    assert.equal(await page.inputValue('#client-email'), 'anna@example.com');
    await screenshot(page, 'signin-mid-edit');

    await page.fill('#signin-password', PASSWORD);
    await page.press('#signin-password', 'Enter');
    await page.locator('#signin-dialog').waitFor({state: 'hidden'});
    await cardOf(page, 'tablet').waitFor();
    await page.locator('#client-dialog').waitFor({state: 'hidden'});
    const stored = await apiWith(corvane, adminToken(corvane), 'GET', 'client');
    assert.deepEqual(
        stored.map((client) => [client.name, client.email]), [['tablet', 'anna@example.com']]);
  });
});

// A page on another origin that tries to read the client list and to create a client through
// the browser it is opened in: with fetch (credentials sent, and not), and with a form whose
// text/plain body reads as JSON.
function attackPage(target) {
  const client = JSON.stringify({
    name: 'fetched',
    enable: true,
    allowedIPs: ['0.0.0.0/0'],
    address: ['10.6.6.1/24'],
  });
  return `<!doctype html><title>attack</title>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action="${target}api/v1.0/client">
<input name='{"name":"formed","enable":true,"allowedIPs":["0.0.0.0/0"],"address":["10.6.6.1/24"],"x":"' value='"}'>
</form>
<script>
(async () => {
  const results = {};
  for (const credentials of ['include', 'omit']) {
    try {
      const r = await fetch(${JSON.stringify(target)} + 'api/v1.0/client', {credentials});
      results['read ' + credentials] = r.status + ' ' + await r.text();
    } catch (e) {
      results['read ' + credentials] = 'blocked';
    }
  }
  try {
    await fetch(${JSON.stringify(target)} + 'api/v1.0/client', {
      method: 'POST', credentials: 'include', headers: {'Content-Type': 'text/plain'},
      body: ${JSON.stringify(client)},
    });
    results.post = 'answered';
  } catch (e) {
    results.post = 'blocked';
  }
  document.getElementById('f').submit();
  window.results = results;
})();
</script>`;
}

async function startAttacker(target) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(attackPage(target));
  });
  // Both address families, so that "localhost" reaches it whichever the browser tries first.
  server.listen(0, '::');
  await once(server, 'listening');
  fixture.defer(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

function postsLogged(corvane) {
  return corvane.stdout.split('\n')
      .filter((line) => /\| POST +"\/api\/v1\.0\/client"$/.test(line))
      .length;
}

describe('pages of other origins', () => {
  const cases = [
    // Today's behaviour without any setting, which shows that the page does attack.
    {name: 'nothing set', dotenv: {}, host: '127.0.0.1', signIn: false, open: true},
    {name: 'signed in, page on another host name', dotenv: null, host: 'localhost', signIn: true},
    {name: 'signed in, page on another port', dotenv: null, host: '127.0.0.1', signIn: true},
    {
      name: 'no password, origins listed',
      dotenv: {CORVANE_ALLOWED_ORIGINS: 'http://127.0.0.1:1'},
      host: '127.0.0.1',
      signIn: false,
    },
  ];
  for (const c of cases) {
    test(
        `${c.name}: ${c.open ? 'the page reads and creates' : 'nothing read, nothing created'}`,
        async () => {
          const corvane = c.dotenv ? await fixture.corvane({dotenv: c.dotenv}) : await secured();
          const token = c.dotenv ? null : adminToken(corvane);
          const setup = {
            name: 'secret-laptop',
            enable: true,
            allowedIPs: ['0.0.0.0/0'],
            address: ['10.6.6.1/24'],
          };
          const created = token ? await apiWith(corvane, token, 'POST', 'client', setup) :
                                  await corvane.createClient(setup);

          const {page, context} = await fixture.open(corvane);
          if (c.signIn) {
            await signInOnScreen(page);
            await listLoaded(page);
          }
          const port = await startAttacker(corvane.url);
          const before = postsLogged(corvane);
          const attack = await context.newPage();
          await attack.goto(`http://${c.host}:${port}/`);
          const results = await (await attack.waitForFunction(() => window.results)).jsonValue();
          // Both attempts to create have reached the service.
          for (let i = 0; i < 200 && postsLogged(corvane) < before + 2; i++) {
            await new Promise((resolve) => setTimeout(resolve, 25));
          }
          assert.equal(postsLogged(corvane), before + 2, corvane.stdout);

          const list = token ? await apiWith(corvane, token, 'GET', 'client') :
                               await corvane.apiOk('GET', 'client');
          const text = JSON.stringify(results);
          if (c.open) {
            assert.ok(text.includes(created.privateKey), text);
            assert.deepEqual(
                list.map((client) => client.name).sort(), ['fetched', 'formed', 'secret-laptop']);
          } else {
            assert.ok(!text.includes('secret-laptop') && !text.includes(created.privateKey), text);
            assert.deepEqual(list.map((client) => client.name), ['secret-laptop']);
          }
          await attack.close();
        });
  }
});
