// The client list and the client form in a real browser against the real service.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {cardNames, cardOf, fillClientForm, listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

async function createThroughForm(page, fields) {
  await page.getByRole('button', {name: 'New client', exact: true}).click();
  await fillClientForm(page, fields);
  await page.click('#client-submit');
  await page.locator('#client-dialog').waitFor({state: 'hidden'});
  await cardOf(page, fields.name).waitFor();
}

describe('client list', () => {
  test('clients created through the form are listed newest first', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.locator('#clients-empty').waitFor();
    await screenshot(page, 'clients-empty');

    await page.getByRole('button', {name: 'New client', exact: true}).click();
    // The form starts from the server's ranges and full tunnelling.
    assert.equal(await page.inputValue('#client-address'), 'fd9f:6666::10:6:6:1/64, 10.6.6.1/24');
    assert.equal(await page.inputValue('#client-allowed'), '0.0.0.0/0, ::/0');
    assert.equal(await page.isChecked('#client-enable'), true);
    assert.equal(await page.isChecked('#client-ignore-keepalive'), false);
    await fillClientForm(page, {name: 'laptop', email: 'anna@example.com'});
    await screenshot(page, 'client-create');
    await page.click('#client-submit');
    await cardOf(page, 'laptop').waitFor();

    await createThroughForm(page, {name: 'phone'});
    assert.deepEqual(await cardNames(page), ['phone', 'laptop']);

    const stored = await corvane.apiOk('GET', 'client');
    assert.deepEqual(
        stored.map((client) => [client.name, client.email, client.address]),
        [
          ['phone', '', ['fd9f:6666::2/128', '10.6.6.3/32']],
          ['laptop', 'anna@example.com', ['fd9f:6666::1/128', '10.6.6.2/32']],
        ],
    );
    assert.ok(stored.every((client) => client.enable && !client.ignorePersistentKeepalive));
    assert.deepEqual(await cardOf(page, 'laptop').locator('.chip').allTextContents(), [
      'fd9f:6666::1/128',
      '10.6.6.2/32',
      '0.0.0.0/0',
      '::/0',
    ]);

    await page.reload();
    await listLoaded(page);
    assert.deepEqual(await cardNames(page), ['phone', 'laptop']);
    await screenshot(page, 'clients-list');
  });

  test('the filter narrows the list and the form works from the keyboard', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'office-pc', email: 'it@example.com'});
    await corvane.createClient({name: 'phone'});
    const {page} = await fixture.openClients(corvane);

    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'clients-filter');
    await page.keyboard.type('EXAMPLE.com');
    assert.deepEqual(await cardNames(page), ['office-pc']);
    await page.fill('#clients-filter', '10.6.6.3');
    assert.deepEqual(await cardNames(page), ['phone']);
    await page.fill('#clients-filter', 'nobody');
    assert.deepEqual(await cardNames(page), []);
    await page.locator('#clients-nomatch').waitFor();
    await page.fill('#clients-filter', '');
    assert.deepEqual(await cardNames(page), ['phone', 'office-pc']);

    await page.getByRole('button', {name: 'New client', exact: true}).focus();
    await page.keyboard.press('Enter');
    await page.locator('#client-dialog').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'client-name');
    await page.keyboard.type('tablet');
    await page.keyboard.press('Enter');
    await cardOf(page, 'tablet').waitFor();
    assert.deepEqual(await cardNames(page), ['tablet', 'phone', 'office-pc']);

    // Escape leaves an untouched form at once, and asks first when something was typed.
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await page.keyboard.press('Escape');
    await page.locator('#client-dialog').waitFor({state: 'hidden'});
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await page.keyboard.type('half typed');
    await page.keyboard.press('Escape');
    await page.locator('#client-discard').waitFor();
    assert.equal(await page.locator('#client-dialog').isVisible(), true);
    await page.click('#client-discard-keep');
    assert.equal(await page.inputValue('#client-name'), 'half typed');
    await page.click('#client-dialog [data-close] >> nth=0');
    await page.click('#client-discard-yes');
    await page.locator('#client-dialog').waitFor({state: 'hidden'});
  });
});

// Holds every request to URLs matching `pattern` until release() is called.
async function holdRequests(page, pattern) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const held = {count: 0, release};
  await page.route(pattern, async (route) => {
    held.count++;
    await released;
    await route.continue();
  });
  return held;
}

describe('requests in flight', () => {
  test('a busy button shows it and a second press sends nothing', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.openClients(corvane);

    const config = await holdRequests(page, '**/api/v1.0/client/*/config');
    const download = page.getByRole('button', {name: 'Download: laptop'});
    await download.click();
    await page.locator('[data-action="download"][aria-busy="true"]').waitFor();
    await download.click({force: true});
    const downloaded = page.waitForEvent('download');
    config.release();
    await downloaded;
    await page.locator('[data-action="download"][aria-busy="true"]').waitFor({state: 'detached'});
    assert.equal(config.count, 1);

    const create = await holdRequests(page, '**/api/v1.0/client');
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await page.fill('#client-name', 'tablet');
    await page.press('#client-name', 'Enter');
    await page.locator('#client-submit[aria-busy="true"]').waitFor();
    await page.press('#client-name', 'Enter');
    await page.click('#client-submit', {force: true});
    create.release();
    await cardOf(page, 'tablet').waitFor();
    assert.deepEqual(
        (await corvane.apiOk('GET', 'client')).map((client) => client.name), ['tablet', 'laptop']);
  });
});

describe('client form checks', () => {
  test('each rule shows its message next to its field and nothing is sent', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'POST') sent.push(request.url());
    });

    const cases = [
      {
        input: '#client-name',
        value: 'x',
        error: '#client-name-error',
        message: /2 to 40 bytes long; this one is 1\./
      },
      {
        input: '#client-email',
        value: 'anna at example',
        error: '#client-email-error',
        message: /“anna at example” is not a valid e-mail/
      },
      {
        input: '#client-address',
        value: '',
        error: '#client-address-error',
        message: /at least one address range/
      },
      {
        input: '#client-allowed',
        value: '10.0.0.1, ::/0, 10.0.0.0/33',
        error: '#client-allowed-error',
        message: /“10\.0\.0\.1”.*“10\.0\.0\.0\/33”/s
      },
    ];
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    for (const {input, value} of cases) await page.fill(input, value);
    await page.click('#client-submit');
    for (const {input, error, message} of cases) {
      const box = page.locator(error);
      await box.waitFor();
      assert.match(await box.textContent(), message, error);
      assert.equal(await page.getAttribute(input, 'aria-invalid'), 'true', input);
      assert.ok(
          (await page.getAttribute(input, 'aria-describedby')).split(' ').includes(error.slice(1)),
          input);
    }
    // The first field in error takes the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'client-name');
    await screenshot(page, 'client-form-errors');

    // Messages follow the corrections as they are typed.
    await page.fill('#client-name', 'ok name');
    await page.locator('#client-name-error').waitFor({state: 'hidden'});
    assert.equal(await page.getAttribute('#client-name', 'aria-invalid'), null);

    // Names are measured in bytes, and control characters are refused.
    const names = [
      ['é'.repeat(20), null],
      ['é'.repeat(21), /this one is 42/],
      ['tab\there', null],
      ['bell\u0007here', /control characters/],
    ];
    for (const [name, message] of names) {
      await page.fill('#client-name', name);
      const box = page.locator('#client-name-error');
      if (message) {
        await box.waitFor();
        assert.match(await box.textContent(), message, JSON.stringify(name));
      } else {
        await box.waitFor({state: 'hidden'});
      }
    }
    assert.deepEqual(sent, []);
    assert.deepEqual(await corvane.apiOk('GET', 'client'), []);
  });

  test('a refusal by the service is explained and keeps what was typed', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    // A valid range, but a /32 has no address left to give.
    await fillClientForm(page, {
      name: 'tiny',
      email: 'tiny@example.com',
      address: '10.9.9.9/32',
      allowedIPs: '10.9.0.0/16'
    });
    await page.click('#client-submit');
    const banner = page.locator('#client-form-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(),
        /The client was not created\. Corvane refused it \(HTTP 500\)\. Check that each address range still has a free address/);
    await screenshot(page, 'client-form-refused');
    assert.equal(await page.locator('#client-dialog').isVisible(), true);
    assert.deepEqual(
        await Promise.all([
          '#client-name', '#client-email', '#client-address', '#client-allowed'
        ].map((id) => page.inputValue(id))),
        ['tiny', 'tiny@example.com', '10.9.9.9/32', '10.9.0.0/16'],
    );
    assert.deepEqual(await corvane.apiOk('GET', 'client'), []);
    assert.match(corvane.stderr, /failed to create client/);

    // Corrected, the same form goes through.
    await page.fill('#client-address', '10.9.9.0/24');
    await page.click('#client-submit');
    await cardOf(page, 'tiny').waitFor();
    const [stored] = await corvane.apiOk('GET', 'client');
    assert.deepEqual(stored.address, ['10.9.9.1/32']);
    assert.deepEqual(stored.allowedIPs, ['10.9.0.0/16']);
  });
});
