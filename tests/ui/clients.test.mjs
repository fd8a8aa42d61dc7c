// The client views in a real browser against the real service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { decodeQr, launchBrowser, openPage, screenshot, startCorvane, startSmtpServer } from './lib/harness.mjs';

let browser;
const cleanups = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

async function corvaneFor(options) {
  const corvane = await startCorvane(options);
  cleanups.push(() => corvane.stop());
  return corvane;
}

// Opens the interface and waits for the client list to be loaded.
async function open(corvane, options) {
  const opened = await openPage(browser, corvane, options);
  cleanups.push(async () => {
    await opened.context.close();
    assert.deepEqual(opened.problems, [], 'problems inside the page');
  });
  await listLoaded(opened.page);
  return opened;
}

async function listLoaded(page) {
  await page.locator('#client-list[aria-busy="false"]').waitFor({ state: 'attached' });
}

function cardOf(page, name) {
  return page.locator('li.client-card', { has: page.locator('.client-name', { hasText: new RegExp(`^${name}$`) }) });
}

async function cardNames(page) {
  return page.locator('#client-list .client-name').allTextContents();
}

async function fillClientForm(page, fields) {
  const ids = { name: '#client-name', email: '#client-email', address: '#client-address', allowedIPs: '#client-allowed' };
  for (const [key, value] of Object.entries(fields)) await page.fill(ids[key], value);
}

async function createThroughForm(page, fields) {
  await page.getByRole('button', { name: 'New client', exact: true }).click();
  await fillClientForm(page, fields);
  await page.click('#client-submit');
  await page.locator('#client-dialog').waitFor({ state: 'hidden' });
  await cardOf(page, fields.name).waitFor();
}

describe('client list', () => {
  test('clients created through the form are listed newest first', async () => {
    const corvane = await corvaneFor();
    const { page } = await open(corvane);
    await page.locator('#clients-empty').waitFor();
    await screenshot(page, 'clients-empty');

    await page.getByRole('button', { name: 'New client', exact: true }).click();
    // The form starts from the server's ranges and full tunnelling.
    assert.equal(await page.inputValue('#client-address'), 'fd9f:6666::10:6:6:1/64, 10.6.6.1/24');
    assert.equal(await page.inputValue('#client-allowed'), '0.0.0.0/0, ::/0');
    assert.equal(await page.isChecked('#client-enable'), true);
    assert.equal(await page.isChecked('#client-ignore-keepalive'), false);
    await fillClientForm(page, { name: 'laptop', email: 'anna@example.com' });
    await screenshot(page, 'client-create');
    await page.click('#client-submit');
    await cardOf(page, 'laptop').waitFor();

    await createThroughForm(page, { name: 'phone' });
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
    const corvane = await corvaneFor();
    await corvane.createClient({ name: 'office-pc', email: 'it@example.com' });
    await corvane.createClient({ name: 'phone' });
    const { page } = await open(corvane);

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

    await page.getByRole('button', { name: 'New client', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.locator('#client-dialog').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'client-name');
    await page.keyboard.type('tablet');
    await page.keyboard.press('Enter');
    await cardOf(page, 'tablet').waitFor();
    assert.deepEqual(await cardNames(page), ['tablet', 'phone', 'office-pc']);

    // Escape leaves an untouched form at once, and asks first when something was typed.
    await page.getByRole('button', { name: 'New client', exact: true }).click();
    await page.keyboard.press('Escape');
    await page.locator('#client-dialog').waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'New client', exact: true }).click();
    await page.keyboard.type('half typed');
    await page.keyboard.press('Escape');
    await page.locator('#client-discard').waitFor();
    assert.equal(await page.locator('#client-dialog').isVisible(), true);
    await page.click('#client-discard-keep');
    assert.equal(await page.inputValue('#client-name'), 'half typed');
    await page.click('#client-dialog [data-close] >> nth=0');
    await page.click('#client-discard-yes');
    await page.locator('#client-dialog').waitFor({ state: 'hidden' });
  });
});

describe('client form checks', () => {
  test('each rule shows its message next to its field and nothing is sent', async () => {
    const corvane = await corvaneFor();
    const { page } = await open(corvane);
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'POST') sent.push(request.url());
    });

    const cases = [
      { input: '#client-name', value: 'x', error: '#client-name-error', message: /2 to 40 bytes long; this one is 1\./ },
      { input: '#client-email', value: 'anna at example', error: '#client-email-error', message: /“anna at example” is not a valid e-mail/ },
      { input: '#client-address', value: '', error: '#client-address-error', message: /at least one address range/ },
      { input: '#client-allowed', value: '10.0.0.1, ::/0, 10.0.0.0/33', error: '#client-allowed-error', message: /“10\.0\.0\.1”.*“10\.0\.0\.0\/33”/s },
    ];
    await page.getByRole('button', { name: 'New client', exact: true }).click();
    for (const { input, value } of cases) await page.fill(input, value);
    await page.click('#client-submit');
    for (const { input, error, message } of cases) {
      const box = page.locator(error);
      await box.waitFor();
      assert.match(await box.textContent(), message, error);
      assert.equal(await page.getAttribute(input, 'aria-invalid'), 'true', input);
      assert.ok((await page.getAttribute(input, 'aria-describedby')).split(' ').includes(error.slice(1)), input);
    }
    // The first field in error takes the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'client-name');
    await screenshot(page, 'client-form-errors');

    // Messages follow the corrections as they are typed.
    await page.fill('#client-name', 'ok name');
    await page.locator('#client-name-error').waitFor({ state: 'hidden' });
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
        await box.waitFor({ state: 'hidden' });
      }
    }
    assert.deepEqual(sent, []);
    assert.deepEqual(await corvane.apiOk('GET', 'client'), []);
  });

  test('a refusal by the service is explained and keeps what was typed', async () => {
    const corvane = await corvaneFor();
    const { page } = await open(corvane);
    await page.getByRole('button', { name: 'New client', exact: true }).click();
    // A valid range, but a /32 has no address left to give.
    await fillClientForm(page, { name: 'tiny', email: 'tiny@example.com', address: '10.9.9.9/32', allowedIPs: '10.9.0.0/16' });
    await page.click('#client-submit');
    const banner = page.locator('#client-form-error');
    await banner.waitFor();
    assert.match(await banner.textContent(), /The client was not created\. Corvane refused it \(HTTP 500\)\. Check that each address range still has a free address/);
    await screenshot(page, 'client-form-refused');
    assert.equal(await page.locator('#client-dialog').isVisible(), true);
    assert.deepEqual(
      await Promise.all(['#client-name', '#client-email', '#client-address', '#client-allowed'].map((id) => page.inputValue(id))),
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

describe('one client', () => {
  test('the QR code shows the configuration large enough to scan', async () => {
    const corvane = await corvaneFor();
    const client = await corvane.createClient({ name: 'phone' });
    const config = await corvane.apiOk('GET', `client/${client.id}/config`);
    const { page } = await open(corvane);

    await page.getByRole('button', { name: 'QR code: phone' }).click();
    const image = page.locator('#qr-image');
    await image.waitFor();
    await page.waitForFunction(() => document.querySelector('#qr-image').complete && document.querySelector('#qr-image').naturalWidth > 0);
    assert.equal(await page.textContent('#qr-dialog-title'), 'QR code for phone');
    assert.equal(await image.evaluate((img) => [img.naturalWidth, img.naturalHeight].join('x')), '250x250');
    assert.equal(await image.evaluate((img) => getComputedStyle(img).imageRendering), 'pixelated');
    // Wait for the opening animation to settle before measuring.
    await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== 'running'));
    const box = await image.boundingBox();
    const [width, height] = [Math.round(box.width), Math.round(box.height)];
    assert.ok(width >= 250 && width <= 320 && width === height, `shown at ${width}x${height}`);
    assert.match(await image.getAttribute('alt'), /phone/);

    const shot = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-qr-')), 'qr.png');
    cleanups.push(() => fs.rmSync(path.dirname(shot), { recursive: true, force: true }));
    await image.screenshot({ path: shot });
    assert.equal(decodeQr(shot), `${config}\n`);
    await screenshot(page, 'client-qr');

    await page.keyboard.press('Escape');
    await page.locator('#qr-dialog').waitFor({ state: 'hidden' });
  });

  test('the download is the configuration file', async () => {
    const corvane = await corvaneFor();
    const client = await corvane.createClient({ name: 'Anna’s laptop' });
    const config = await corvane.apiOk('GET', `client/${client.id}/config`);
    const { page } = await open(corvane);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download: Anna’s laptop' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Anna-s-laptop.conf');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), config);
  });

  test('an edit changes only the edited fields and keeps the rest of the record', async () => {
    const corvane = await corvaneFor();
    const before = await corvane.createClient({ name: 'laptop', email: 'anna@example.com' });
    const { page } = await open(corvane);

    await cardOf(page, 'laptop').getByRole('button', { name: 'Edit: laptop' }).click();
    assert.equal(await page.textContent('#client-dialog-title'), 'Edit laptop');
    assert.equal(await page.inputValue('#client-address'), 'fd9f:6666::1/128, 10.6.6.2/32');
    assert.equal(await page.textContent('#client-facts .key'), before.publicKey);
    await fillClientForm(page, { name: 'work laptop', email: '', allowedIPs: '10.6.6.0/24, fd9f:6666::/64' });
    await page.click('#client-ignore-keepalive');
    await screenshot(page, 'client-edit');
    await page.click('#client-submit');
    await cardOf(page, 'work laptop').waitFor();
    assert.deepEqual(await cardNames(page), ['work laptop']);
    assert.equal(await cardOf(page, 'work laptop').locator('.client-email').textContent(), 'No e-mail');

    const after = await corvane.apiOk('GET', `client/${before.id}`);
    assert.deepEqual(
      { ...after, updated: undefined },
      {
        ...before,
        name: 'work laptop',
        email: '',
        allowedIPs: ['10.6.6.0/24', 'fd9f:6666::/64'],
        ignorePersistentKeepalive: true,
        updated: undefined,
      },
    );
    assert.notEqual(after.updated, before.updated);
    assert.match(corvane.interfaceFile(), /^# work laptop \/  \/ Updated: /m);
    assert.ok(corvane.interfaceFile().includes(`PresharedKey = ${before.presharedKey}`));
  });

  test('disabling a client takes it out of the interface file, enabling brings it back', async () => {
    const corvane = await corvaneFor();
    const alpha = await corvane.createClient({ name: 'alpha' });
    const beta = await corvane.createClient({ name: 'beta' });
    const { page } = await open(corvane);
    assert.ok(corvane.interfaceFile().includes(alpha.publicKey));

    const toggle = page.getByRole('switch', { name: 'Enabled: alpha' });
    assert.equal(await toggle.isChecked(), true);
    await toggle.click();
    await page.locator('li.client-card.is-disabled').waitFor();
    assert.equal(await page.getByRole('switch', { name: 'Enabled: alpha' }).isChecked(), false);
    let file = corvane.interfaceFile();
    assert.ok(!file.includes(alpha.publicKey), 'alpha is left out');
    assert.ok(file.includes(beta.publicKey), 'beta stays');
    const stored = await corvane.apiOk('GET', `client/${alpha.id}`);
    assert.deepEqual({ ...stored, updated: undefined }, { ...alpha, enable: false, updated: undefined });
    await screenshot(page, 'clients-one-disabled');

    await page.reload();
    await listLoaded(page);
    assert.equal(await page.getByRole('switch', { name: 'Enabled: alpha' }).isChecked(), false);
    // From the keyboard this time; the focus stays on the switch.
    await page.getByRole('switch', { name: 'Enabled: alpha' }).focus();
    await page.keyboard.press('Space');
    await page.locator('li.client-card.is-disabled').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Enabled: alpha');
    file = corvane.interfaceFile();
    assert.ok(file.includes(alpha.publicKey) && file.includes(beta.publicKey));
  });

  test('deleting asks first, naming the client', async () => {
    const corvane = await corvaneFor();
    const alpha = await corvane.createClient({ name: 'alpha' });
    await corvane.createClient({ name: 'beta' });
    const { page } = await open(corvane);

    await page.getByRole('button', { name: 'Delete: alpha' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete alpha\?/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'delete-cancel');
    await screenshot(page, 'client-delete');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal((await corvane.apiOk('GET', 'client')).length, 2);

    await page.getByRole('button', { name: 'Delete: alpha' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await cardOf(page, 'alpha').waitFor({ state: 'detached' });
    assert.deepEqual(await cardNames(page), ['beta']);
    assert.deepEqual(
      (await corvane.apiOk('GET', 'client')).map((client) => client.name),
      ['beta'],
    );
    assert.ok(!corvane.interfaceFile().includes(alpha.publicKey));
  });

  test('a client deleted elsewhere is reported, not silently kept', async () => {
    const corvane = await corvaneFor();
    const ghost = await corvane.createClient({ name: 'ghost' });
    const { page } = await open(corvane);
    await corvane.apiOk('DELETE', `client/${ghost.id}`);

    await page.getByRole('switch', { name: 'Enabled: ghost' }).click();
    const alert = page.locator('#toasts-alert .toast');
    await alert.waitFor();
    assert.match(await alert.textContent(), /ghost: The client could not be switched\. Corvane refused it \(HTTP 500\)/);
    assert.equal(await page.getByRole('switch', { name: 'Enabled: ghost' }).isChecked(), true);

    await page.getByRole('button', { name: 'Delete: ghost' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    const banner = page.locator('#delete-error');
    await banner.waitFor();
    assert.match(await banner.textContent(), /The client was not deleted\..*already have been deleted/);
    // The list is read again and shows what is really stored.
    await cardOf(page, 'ghost').waitFor({ state: 'detached' });
  });

  test('e-mail is offered only with an address, and sends the configuration', async () => {
    const smtp = await startSmtpServer();
    cleanups.push(() => smtp.close());
    const corvane = await corvaneFor({
      dotenv: { SMTP_HOST: '127.0.0.1', SMTP_PORT: String(smtp.port), SMTP_USERNAME: '', SMTP_PASSWORD: '', SMTP_FROM: 'corvane@localhost' },
    });
    await corvane.createClient({ name: 'no-mail' });
    await corvane.createClient({ name: 'anna', email: 'anna@example.com' });
    const { page } = await open(corvane);

    const disabled = page.getByRole('button', { name: 'E-mail: no-mail' });
    assert.equal(await disabled.getAttribute('aria-disabled'), 'true');
    const hintId = await disabled.getAttribute('aria-describedby');
    assert.match(await page.textContent(`#${hintId}`), /no e-mail address/);
    // Pressed anyway, it only says why it cannot send.
    await disabled.click({ force: true });
    await page.locator('#toasts-status .toast', { hasText: 'Add an e-mail address to no-mail' }).waitFor();
    assert.equal(smtp.messages.length, 0);

    await page.getByRole('button', { name: 'E-mail: anna' }).click();
    const status = page.locator('#toasts-status .toast', { hasText: 'sent to anna@example.com' });
    await status.waitFor();
    assert.equal(smtp.messages.length, 1);
    assert.deepEqual(smtp.messages[0].to, ['<anna@example.com>']);
  });

  test('a failed e-mail says what to check', async () => {
    const closed = await startSmtpServer();
    const port = closed.port;
    await closed.close();
    const corvane = await corvaneFor({ dotenv: { SMTP_HOST: '127.0.0.1', SMTP_PORT: String(port), SMTP_FROM: 'corvane@localhost' } });
    await corvane.createClient({ name: 'anna', email: 'anna@example.com' });
    const { page } = await open(corvane);

    await page.getByRole('button', { name: 'E-mail: anna' }).click();
    const alert = page.locator('#toasts-alert .toast');
    await alert.waitFor();
    assert.match(await alert.textContent(), /anna: The e-mail was not sent\. Corvane refused it \(HTTP 500\)\. Check .*SMTP_HOST/);
  });
});
