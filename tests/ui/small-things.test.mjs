// Small things of the client views: the room left in a name, what a QR code holds, the
// table's address column, avatar initials, the last-seen order and the theme choice.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {cardOf, listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();
const OWNER_KEY = 'VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOWw=';

async function useTable(page) {
  await page.click('#view-table');
  await page.locator('#client-table-wrap').waitFor();
}

describe('client form and dialogs', () => {
  test('the name hint says how much room is left as the name is typed', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    assert.doesNotMatch(await page.textContent('#client-name-hint'), /bytes/);
    const cases = [
      ['', ''],
      ['laptop', 'room for 34 more'],
      // The limit is as it was: most accented letters take two of its places.
      ['Jürgen', 'room for 33 more'],
      ['x'.repeat(40), 'no room left'],
      ['x'.repeat(38) + 'é', 'no room left'],
      ['x'.repeat(39) + 'é', '1 too long'],
    ];
    for (const [name, room] of cases) {
      await page.fill('#client-name', name);
      assert.equal(await page.textContent('#client-name-count'), room, JSON.stringify(name));
    }
    assert.equal(await page.locator('#client-name-count.is-over').count(), 1);
    await page.fill('#client-name', 'Jürgen');
    await screenshot(page, 'client-name-room');
  });

  test('the QR code of a client without a private key says what it holds', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'server-made'});
    const own = await corvane.createClient({name: 'own-key'});
    await corvane.apiOk('POST', `client/${own.id}/keys`, {publicKey: OWNER_KEY});
    const {page} = await fixture.openClients(corvane);

    const hint = page.locator('#qr-dialog-hint');
    await cardOf(page, 'own-key').getByRole('button', {name: 'QR code: own-key'}).click();
    await page.locator('#qr-image:visible').waitFor();
    assert.equal(await hint.textContent(),
                 'In the WireGuard app on the phone, add a tunnel and choose to scan a QR code. ' +
                     'The code holds the client’s configuration without a private key: its owner ' +
                     'adds their own private key in the app after scanning, and only then does ' +
                     'the tunnel connect.');
    await screenshot(page, 'qr-own-key');
    await page.keyboard.press('Escape');

    await cardOf(page, 'server-made').getByRole('button', {name: 'QR code: server-made'}).click();
    await page.locator('#qr-image:visible').waitFor();
    assert.match(await hint.textContent(), /holds the client’s private key: show it only to its owner\.$/);
  });
});

describe('client list', () => {
  test('the table shows each IPv4 address whole, IPv6 after it', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.openClients(corvane);
    await useTable(page);
    const cell = page.locator('#client-rows td.col-address').first();
    await cell.waitFor();
    const shown = await cell.evaluate((td) => {
      const v4 = td.querySelector('.address-v4');
      const box = td.getBoundingClientRect();
      const line = v4.getBoundingClientRect();
      return {
        order: Array.from(td.querySelectorAll('span > span'), (span) => span.textContent),
        whole: v4.scrollWidth <= v4.clientWidth && line.right <= box.right,
      };
    });
    assert.deepEqual(shown.order, ['10.6.6.2/32', 'fd9f:6666::1/128']);
    assert.ok(shown.whole, 'the IPv4 address is not cut');
    assert.equal(await cell.getAttribute('title'), '10.6.6.2/32, fd9f:6666::1/128');
    await screenshot(page, 'clients-table-addresses');
  });

  test('avatar initials come from letters', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    const initials = await page.evaluate(async (names) => {
      const list = await import('./js/clients/list.js');
      return names.map((name) => list.initials(name));
    }, ['user-0942', 'anna laptop', 'Jürgen.Müller', 'laptop', '0942', 'élodie-2', '42 anna', '  ']);
    assert.deepEqual(initials, ['US', 'AL', 'JM', 'LA', '09', 'ÉL', 'AN', '?']);
    await corvane.createClient({name: 'user-0942'});
    await page.click('#clients-refresh');
    await cardOf(page, 'user-0942').waitFor();
    assert.equal(await cardOf(page, 'user-0942').locator('.avatar').textContent(), 'US');
  });

  test('with a device, the list sorts by last seen', async () => {
    const corvane = await fixture.corvane();
    const records = {};
    for (const name of ['never', 'hour', 'minute', 'gone']) records[name] = await corvane.createClient({name});
    const {page} = await fixture.open(corvane);
    assert.equal(await page.locator('#clients-sort option[value="seen"]').evaluate((o) => o.hidden), true,
                 'no device, no last-seen order');
    const now = Date.now();
    const peer = (name, secondsAgo) => ({
      publicKey: records[name].publicKey,
      client: {id: records[name].id, name},
      endpoint: null,
      latestHandshake: secondsAgo === null ? null : new Date(now - secondsAgo * 1000).toISOString(),
      bytesReceived: 0,
      bytesSent: 0,
      allowedIPs: records[name].address,
    });
    await page.route('**/api/v1.0/status', (route) => route.fulfill({
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({
        device: 'wg0', error: '', publicKey: null, listenPort: 51820, lastApply: null,
        interfaceDiffers: false, interfaceDifferences: [], restartNeeded: false, restartReasons: [],
        peers: [peer('never', null), peer('hour', 3600), peer('minute', 60)],
      }),
    }));
    await page.reload();
    await listLoaded(page);
    await page.locator('#clients-sort option[value="seen"]:not([hidden])').waitFor({state: 'attached'});
    await page.selectOption('#clients-sort', 'seen');
    const names = () => page.locator('#client-list .client-name').allTextContents();
    assert.deepEqual(await names(), ['minute', 'hour', 'gone', 'never']);

    await useTable(page);
    assert.equal(await page.getAttribute('#client-table th.col-handshake', 'aria-sort'), 'descending');
    await page.click('#client-table .sort-head[data-sort-key="name"]');
    await page.click('#client-table .sort-head[data-sort-key="seen"]');
    assert.deepEqual(await page.locator('#client-rows tr:not(.spacer-row) .client-name').allTextContents(),
                     ['minute', 'hour', 'gone', 'never']);
    await screenshot(page, 'clients-table-last-seen');
  });
});

describe('theme', () => {
  test('light, dark or as the system, remembered per browser', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane, {colorScheme: 'light'});
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme,
                                              getComputedStyle(document.body).backgroundColor]);
    assert.equal(await page.inputValue('#theme'), 'system');
    assert.deepEqual(await theme(), ['light', 'rgb(245, 246, 248)']);

    await page.selectOption('#theme', 'dark');
    assert.deepEqual(await theme(), ['dark', 'rgb(13, 17, 23)']);
    await page.reload();
    await listLoaded(page);
    assert.equal(await page.inputValue('#theme'), 'dark', 'remembered');
    assert.deepEqual(await theme(), ['dark', 'rgb(13, 17, 23)']);
    assert.deepEqual(await page.locator('meta[name="theme-color"]').evaluateAll(
                         (bars) => bars.map((bar) => bar.content)),
                     ['#0d1117', '#0d1117'], 'the browser bar is dark too');
    await screenshot(page, 'clients-theme-dark');

    // As the system: follows it, also when it changes.
    await page.selectOption('#theme', 'system');
    assert.equal((await theme())[0], 'light');
    await page.emulateMedia({colorScheme: 'dark'});
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.selectOption('#theme', 'light');
    assert.equal((await theme())[0], 'light', 'light over a dark system');
  });
});
