// The server view, the footer and the layout on a phone, in a real browser against the real
// service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

async function openServerView(corvane, options) {
  const opened = await fixture.open(corvane, {path: '#/server', ...options});
  await opened.page.locator('#server-form[aria-busy="false"]').waitFor();
  return opened;
}

const FIELDS = {
  address: '#server-address',
  listenPort: '#server-listen-port',
  mtu: '#server-mtu',
  endpoint: '#server-endpoint',
  persistentKeepalive: '#server-keepalive',
  dns: '#server-dns',
  preUp: '#server-pre-up',
  postUp: '#server-post-up',
  preDown: '#server-pre-down',
  postDown: '#server-post-down',
};

async function formValues(page) {
  const values = {};
  for (const [key, selector] of Object.entries(FIELDS))
    values[key] = await page.inputValue(selector);
  return values;
}

describe('server settings', () => {
  test('the form shows the stored record and an edit survives a reload', async () => {
    const corvane = await fixture.corvane();
    const before = corvane.storedServer();
    const {page} = await openServerView(corvane);

    assert.deepEqual(await formValues(page), {
      address: 'fd9f:6666::10:6:6:1/64, 10.6.6.1/24',
      listenPort: '51820',
      mtu: '0',
      endpoint: before.endpoint,
      persistentKeepalive: '16',
      dns: 'fd9f::10:0:0:2, 10.0.0.2',
      preUp: 'echo WireGuard PreUp',
      postUp: 'echo WireGuard PostUp',
      preDown: 'echo WireGuard PreDown',
      postDown: 'echo WireGuard PostDown',
    });
    assert.equal(await page.inputValue('#server-public-key'), before.publicKey);
    assert.equal(await page.getAttribute('#server-public-key', 'readonly'), '');
    assert.equal(await page.isDisabled('#server-save'), true, 'nothing to save yet');
    assert.ok(
        !(await page.content()).includes(before.privateKey),
        'the private key is never put in the page');
    await screenshot(page, 'server', {fullPage: false});

    const edits = {
      address: '10.7.0.1/16, fd00:7::1/64',
      listenPort: '51999',
      mtu: '1420',
      endpoint: 'vpn.example.com:51999',
      persistentKeepalive: '25',
      dns: '9.9.9.9 2620:fe::fe',
      postUp: 'iptables -A FORWARD -i %i -j ACCEPT',
      preDown: '',
    };
    for (const [key, value] of Object.entries(edits)) await page.fill(FIELDS[key], value);
    assert.equal(await page.isEnabled('#server-save'), true);
    await page.click('#server-save');
    await page.locator('#toasts-status .toast', {hasText: 'Server settings saved'}).waitFor();
    assert.equal(await page.isDisabled('#server-save'), true, 'saved: nothing left to save');

    const stored = corvane.storedServer();
    assert.deepEqual(
        {...stored, updated: undefined},
        {
          ...before,
          address: ['10.7.0.1/16', 'fd00:7::1/64'],
          listenPort: 51999,
          mtu: 1420,
          endpoint: 'vpn.example.com:51999',
          persistentKeepalive: 25,
          dns: ['9.9.9.9', '2620:fe::fe'],
          postUp: 'iptables -A FORWARD -i %i -j ACCEPT',
          preDown: '',
          updated: undefined,
        },
    );
    const file = corvane.interfaceFile();
    for (const line
             of ['Address = 10.7.0.1/16', 'ListenPort = 51999', 'MTU = 1420',
                 'PostUp = iptables -A FORWARD -i %i -j ACCEPT', 'PreDown = ']) {
      assert.ok(file.split('\n').includes(line), `interface file has ${JSON.stringify(line)}`);
    }

    await page.reload();
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    assert.deepEqual(await formValues(page), {
      address: '10.7.0.1/16, fd00:7::1/64',
      listenPort: '51999',
      mtu: '1420',
      endpoint: 'vpn.example.com:51999',
      persistentKeepalive: '25',
      dns: '9.9.9.9, 2620:fe::fe',
      preUp: 'echo WireGuard PreUp',
      postUp: 'iptables -A FORWARD -i %i -j ACCEPT',
      preDown: '',
      postDown: 'echo WireGuard PostDown',
    });

    // New clients now draw from the new ranges.
    await page.click('a[data-route="clients"]');
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    assert.equal(await page.inputValue('#client-address'), '10.7.0.1/16, fd00:7::1/64');
  });

  test('bad values are shown at their fields and nothing is sent', async () => {
    const corvane = await fixture.corvane();
    const before = fs.readFileSync(path.join(corvane.confDir, 'server.json'), 'utf8');
    const {page} = await openServerView(corvane);
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'PATCH') sent.push(request.url());
    });

    const cases = [
      ['address', '10.6.6.1', /“10\.6\.6\.1” is not an address range/],
      ['listenPort', '70000', /between 0 and 65535; 70000/],
      ['mtu', '14x0', /whole number/],
      ['endpoint', '', /host and port/],
      ['persistentKeepalive', '-5', /cannot be negative/],
      ['dns', '1.1.1.1/32', /“1\.1\.1\.1\/32” is not an IP address/],
    ];
    for (const [key, value] of cases) await page.fill(FIELDS[key], value);
    await page.click('#server-save');
    for (const [key, , message] of cases) {
      const box = page.locator(`#server-form .field-error[data-for="${key}"]`);
      await box.waitFor();
      assert.match(await box.textContent(), message, key);
      assert.equal(await page.getAttribute(FIELDS[key], 'aria-invalid'), 'true', key);
    }
    await screenshot(page, 'server-errors', {fullPage: true});
    assert.deepEqual(sent, []);
    assert.equal(fs.readFileSync(path.join(corvane.confDir, 'server.json'), 'utf8'), before);

    // Undo brings back the stored values and clears the messages.
    await page.click('#server-reset');
    assert.equal(await page.inputValue(FIELDS.listenPort), '51820');
    assert.equal(await page.locator('.field-error:not([hidden])').count(), 0);
  });

  test('a save whose interface file cannot be written says so and keeps the stored change', async () => {
    const corvane = await fixture.corvane();
    const {page} = await openServerView(corvane);
    // A directory where the interface file belongs: the record can be stored, the file not.
    fs.rmSync(path.join(corvane.confDir, 'wg0.conf'));
    fs.mkdirSync(path.join(corvane.confDir, 'wg0.conf'));

    await page.fill(FIELDS.listenPort, '51821');
    await page.click('#server-save');
    const banner = page.locator('#server-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(), /saved, but Corvane could not rewrite the interface file/);
    assert.equal(corvane.storedServer().listenPort, 51821);
    assert.equal(await page.inputValue(FIELDS.listenPort), '51821');

    await page.click('#server-download');
    const alert = page.locator('#toasts-alert .toast');
    await alert.waitFor();
    assert.match(
        await alert.textContent(),
        /The interface file could not be made\. \(HTTP 422\) Check that the configuration directory/);
  });

  test('a save the service refuses keeps what was typed', async () => {
    const corvane = await fixture.corvane();
    const {page} = await openServerView(corvane);
    // The stored record can no longer be read, so the service refuses every update.
    fs.writeFileSync(path.join(corvane.confDir, 'server.json'), '{"address": [');

    await page.fill(FIELDS.endpoint, 'vpn.example.net:51820');
    await page.click('#server-save');
    const banner = page.locator('#server-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(),
        /The server settings were not saved\. Corvane refused it \(HTTP 500\)/);
    assert.equal(await page.inputValue(FIELDS.endpoint), 'vpn.example.net:51820');
    assert.equal(await page.isEnabled('#server-save'), true, 'the edit can be sent again');
  });

  test('the copy button copies the public key', async () => {
    const corvane = await fixture.corvane();
    const {context, page} = await openServerView(corvane);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#server-copy-key');
    await page.locator('#toasts-status .toast', {hasText: 'public key copied'}).waitFor();
    assert.equal(
        await page.evaluate(() => navigator.clipboard.readText()),
        corvane.storedServer().publicKey);
  });

  test('the interface file download is the file the service wrote', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'laptop'});
    const {page} = await openServerView(corvane);
    const [download] =
        await Promise.all([page.waitForEvent('download'), page.click('#server-download')]);
    assert.equal(download.suggestedFilename(), 'wg0.conf');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.match(text, /^# Updated: .*\n\[Interface\]\n/);
    assert.match(text, /^# laptop \/  \/ Updated: /m);
    assert.equal(text, corvane.interfaceFile());
  });
});

describe('page', () => {
  test('the footer shows the version', async () => {
    const corvane = await fixture.corvane();
    const {version} = await corvane.apiOk('GET', 'server/version');
    const {page} = await fixture.open(corvane);
    const footer = page.locator('#version');
    await page.waitForFunction(() => document.querySelector('#version').textContent !== 'Corvane');
    assert.equal(
        await footer.textContent(), version ? `Corvane ${version}` : 'Corvane (version not set)');
  });

  test('on a phone in dark mode nothing overflows and the theme is dark', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({
      name: 'a phone with a rather long name',
      email: 'someone.with.a.long.address@example.com'
    });
    await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.open(corvane, {
      viewport: {width: 360, height: 760},
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      colorScheme: 'dark',
    });
    await page.locator('#client-list[aria-busy="false"]').waitFor({state: 'attached'});
    const widths = () =>
        page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    let [scroll, inner] = await widths();
    assert.ok(scroll <= inner, `client list is ${scroll}px wide on a ${inner}px screen`);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = background.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 120, `dark background, got ${background}`);
    await screenshot(page, 'phone-clients-dark');

    await page.getByRole('button', {name: 'QR code: laptop'}).tap();
    const image = page.locator('#qr-image');
    await image.waitFor();
    const box = await image.boundingBox();
    assert.ok(box.width >= 250, `QR code shown ${box.width}px wide`);
    await screenshot(page, 'phone-qr-dark');
    await page.getByRole('button', {name: 'Done'}).tap();

    await page.click('a[data-route="server"]');
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    [scroll, inner] = await widths();
    assert.ok(scroll <= inner, `server form is ${scroll}px wide on a ${inner}px screen`);
    await screenshot(page, 'phone-server-dark');
  });
});
