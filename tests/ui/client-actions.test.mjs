// What can be done to one client, in a real browser against the real service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {describe, test} from 'node:test';

import {cardNames, cardOf, fillClientForm, listLoaded, useFixture} from './lib/fixture.mjs';
import {decodeQr, screenshot, startSmtpServer} from './lib/harness.mjs';

const fixture = useFixture();

describe('one client', () => {
  test('the QR code shows the configuration large enough to scan', async () => {
    const corvane = await fixture.corvane();
    const client = await corvane.createClient({name: 'phone'});
    const config = await corvane.apiOk('GET', `client/${client.id}/config`);
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'QR code: phone'}).click();
    const image = page.locator('#qr-image');
    await image.waitFor();
    await page.waitForFunction(
        () => document.querySelector('#qr-image').complete &&
            document.querySelector('#qr-image').naturalWidth > 0);
    assert.equal(await page.textContent('#qr-dialog-title'), 'QR code for phone');
    assert.equal(
        await image.evaluate((img) => [img.naturalWidth, img.naturalHeight].join('x')), '250x250');
    assert.equal(await image.evaluate((img) => getComputedStyle(img).imageRendering), 'pixelated');
    // Wait for the opening animation to settle before measuring.
    await page.waitForFunction(
        () => document.getAnimations().every((animation) => animation.playState !== 'running'));
    const box = await image.boundingBox();
    const [width, height] = [Math.round(box.width), Math.round(box.height)];
    assert.ok(width >= 250 && width <= 320 && width === height, `shown at ${width}x${height}`);
    assert.match(await image.getAttribute('alt'), /phone/);

    const shot = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-qr-')), 'qr.png');
    fixture.defer(() => fs.rmSync(path.dirname(shot), {recursive: true, force: true}));
    await image.screenshot({path: shot});
    assert.equal(decodeQr(shot), `${config}\n`);
    await screenshot(page, 'client-qr');

    await page.keyboard.press('Escape');
    await page.locator('#qr-dialog').waitFor({state: 'hidden'});
  });

  test('the download is the configuration file', async () => {
    const corvane = await fixture.corvane();
    const client = await corvane.createClient({name: 'Anna’s laptop'});
    const config = await corvane.apiOk('GET', `client/${client.id}/config`);
    const {page} = await fixture.openClients(corvane);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', {name: 'Download: Anna’s laptop'}).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Anna-s-laptop.conf');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), config);
  });

  test('an edit changes only the edited fields and keeps the rest of the record', async () => {
    const corvane = await fixture.corvane();
    const before = await corvane.createClient({name: 'laptop', email: 'anna@example.com'});
    const {page} = await fixture.openClients(corvane);

    await cardOf(page, 'laptop').getByRole('button', {name: 'Edit: laptop'}).click();
    assert.equal(await page.textContent('#client-dialog-title'), 'Edit laptop');
    assert.equal(await page.inputValue('#client-address'), 'fd9f:6666::1/128, 10.6.6.2/32');
    assert.equal(await page.textContent('#client-facts .key'), before.publicKey);
    await fillClientForm(
        page, {name: 'work laptop', email: '', allowedIPs: '10.6.6.0/24, fd9f:6666::/64'});
    await page.click('#client-ignore-keepalive');
    await screenshot(page, 'client-edit');
    await page.click('#client-submit');
    await cardOf(page, 'work laptop').waitFor();
    assert.deepEqual(await cardNames(page), ['work laptop']);
    assert.equal(
        await cardOf(page, 'work laptop').locator('.client-email').textContent(), 'No e-mail');

    const after = await corvane.apiOk('GET', `client/${before.id}`);
    assert.deepEqual(
        {...after, updated: undefined},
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

  test(
      'disabling a client takes it out of the interface file, enabling brings it back',
      async () => {
        const corvane = await fixture.corvane();
        const alpha = await corvane.createClient({name: 'alpha'});
        const beta = await corvane.createClient({name: 'beta'});
        const {page} = await fixture.openClients(corvane);
        assert.ok(corvane.interfaceFile().includes(alpha.publicKey));

        const toggle = page.getByRole('switch', {name: 'Enabled: alpha'});
        assert.equal(await toggle.isChecked(), true);
        await toggle.click();
        await page.locator('li.client-card.is-disabled').waitFor();
        assert.equal(await page.getByRole('switch', {name: 'Enabled: alpha'}).isChecked(), false);
        let file = corvane.interfaceFile();
        assert.ok(!file.includes(alpha.publicKey), 'alpha is left out');
        assert.ok(file.includes(beta.publicKey), 'beta stays');
        const stored = await corvane.apiOk('GET', `client/${alpha.id}`);
        assert.deepEqual(
            {...stored, updated: undefined}, {...alpha, enable: false, updated: undefined});
        await screenshot(page, 'clients-one-disabled');

        await page.reload();
        await listLoaded(page);
        assert.equal(await page.getByRole('switch', {name: 'Enabled: alpha'}).isChecked(), false);
        // From the keyboard this time; the focus stays on the switch.
        await page.getByRole('switch', {name: 'Enabled: alpha'}).focus();
        await page.keyboard.press('Space');
        await page.locator('li.client-card.is-disabled').waitFor({state: 'detached'});
        assert.equal(
            await page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
            'Enabled: alpha');
        file = corvane.interfaceFile();
        assert.ok(file.includes(alpha.publicKey) && file.includes(beta.publicKey));
      });

  test('deleting asks first, naming the client', async () => {
    const corvane = await fixture.corvane();
    const alpha = await corvane.createClient({name: 'alpha'});
    await corvane.createClient({name: 'beta'});
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'Delete: alpha'}).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Delete alpha\?/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'delete-cancel');
    await screenshot(page, 'client-delete');
    await page.keyboard.press('Enter');
    await dialog.waitFor({state: 'hidden'});
    assert.equal((await corvane.apiOk('GET', 'client')).length, 2);

    await page.getByRole('button', {name: 'Delete: alpha'}).click();
    await dialog.getByRole('button', {name: 'Delete'}).click();
    await cardOf(page, 'alpha').waitFor({state: 'detached'});
    assert.deepEqual(await cardNames(page), ['beta']);
    assert.deepEqual(
        (await corvane.apiOk('GET', 'client')).map((client) => client.name),
        ['beta'],
    );
    assert.ok(!corvane.interfaceFile().includes(alpha.publicKey));
  });

  test('a client deleted elsewhere is reported, not silently kept', async () => {
    const corvane = await fixture.corvane();
    const ghost = await corvane.createClient({name: 'ghost'});
    const {page} = await fixture.openClients(corvane);
    await corvane.apiOk('DELETE', `client/${ghost.id}`);

    await page.getByRole('switch', {name: 'Enabled: ghost'}).click();
    const alert = page.locator('#toasts-alert .toast');
    await alert.waitFor();
    assert.match(
        await alert.textContent(),
        /ghost: The client could not be switched\. Corvane refused it \(HTTP 500\)/);
    assert.equal(await page.getByRole('switch', {name: 'Enabled: ghost'}).isChecked(), true);

    await page.getByRole('button', {name: 'Delete: ghost'}).click();
    await page.getByRole('alertdialog').getByRole('button', {name: 'Delete'}).click();
    const banner = page.locator('#delete-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(), /The client was not deleted\..*already have been deleted/);
    // The list is read again and shows what is really stored.
    await cardOf(page, 'ghost').waitFor({state: 'detached'});
  });

  test('a change stored without a new interface file shows as stored, with a warning', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'alpha'});
    const {page} = await fixture.openClients(corvane);
    // A directory where the interface file belongs: records can be stored, the file not.
    fs.rmSync(path.join(corvane.confDir, 'wg0.conf'));
    fs.mkdirSync(path.join(corvane.confDir, 'wg0.conf'));
    const alert = page.locator('#toasts-alert .toast');

    await page.getByRole('switch', {name: 'Enabled: alpha'}).click();
    await alert
        .filter({hasText: 'alpha was disabled, but Corvane could not rewrite the interface file'})
        .waitFor();
    assert.equal(await page.getByRole('switch', {name: 'Enabled: alpha'}).isChecked(), false);

    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await fillClientForm(page, {name: 'beta'});
    await page.click('#client-submit');
    await alert.filter({hasText: 'beta was created, but Corvane could not rewrite'}).waitFor();
    await page.locator('#client-dialog').waitFor({state: 'hidden'});
    assert.deepEqual(await cardNames(page), ['beta', 'alpha']);
    assert.deepEqual(
        (await corvane.apiOk('GET', 'client')).map((client) => [client.name, client.enable]),
        [['beta', true], ['alpha', false]]);
  });

  test('e-mail is offered only with an address, and sends the configuration', async () => {
    const smtp = await startSmtpServer();
    fixture.defer(() => smtp.close());
    const corvane = await fixture.corvane({
      dotenv: {
        SMTP_HOST: '127.0.0.1',
        SMTP_PORT: String(smtp.port),
        SMTP_USERNAME: '',
        SMTP_PASSWORD: '',
        SMTP_FROM: 'corvane@localhost'
      },
    });
    await corvane.createClient({name: 'no-mail'});
    await corvane.createClient({name: 'anna', email: 'anna@example.com'});
    const {page} = await fixture.openClients(corvane);

    const disabled = page.getByRole('button', {name: 'E-mail: no-mail'});
    assert.equal(await disabled.getAttribute('aria-disabled'), 'true');
    const hintId = await disabled.getAttribute('aria-describedby');
    assert.match(await page.textContent(`#${hintId}`), /no e-mail address/);
    // Pressed anyway, it only says why it cannot send.
    await disabled.click({force: true});
    await page.locator('#toasts-status .toast', {hasText: 'Add an e-mail address to no-mail'})
        .waitFor();
    assert.equal(smtp.messages.length, 0);

    await page.getByRole('button', {name: 'E-mail: anna'}).click();
    const status = page.locator('#toasts-status .toast', {hasText: 'sent to anna@example.com'});
    await status.waitFor();
    assert.equal(smtp.messages.length, 1);
    assert.deepEqual(smtp.messages[0].to, ['<anna@example.com>']);
  });

  test('a failed e-mail says what to check', async () => {
    const closed = await startSmtpServer();
    const port = closed.port;
    await closed.close();
    const corvane = await fixture.corvane({
      dotenv: {SMTP_HOST: '127.0.0.1', SMTP_PORT: String(port), SMTP_FROM: 'corvane@localhost'}
    });
    await corvane.createClient({name: 'anna', email: 'anna@example.com'});
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'E-mail: anna'}).click();
    const alert = page.locator('#toasts-alert .toast');
    await alert.waitFor();
    assert.match(
        await alert.textContent(),
        /anna: The e-mail was not sent\. Corvane refused it \(HTTP 500\)\. Check .*SMTP_HOST/);
  });
});
