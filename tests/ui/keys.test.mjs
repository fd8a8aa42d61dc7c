// A client's keys in a real browser against the real service: new ones made by Corvane, or
// the owner's own public key; and the reasons the service gives for a refusal.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import {describe, test} from 'node:test';

import {cardOf, fillClientForm, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

function ownKeyPair() {
  const privateKey = execFileSync('wg', ['genkey'], {encoding: 'utf8'}).trim();
  const publicKey = execFileSync('wg', ['pubkey'], {input: `${privateKey}\n`, encoding: 'utf8'}).trim();
  return {privateKey, publicKey};
}

describe('keys', () => {
  test('new keys after a warning; a later edit keeps them', async () => {
    const corvane = await fixture.corvane();
    const before = await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'Edit: laptop'}).click();
    await page.click('#client-new-keys');
    const dialog = page.locator('#keys-dialog');
    await dialog.waitFor();
    assert.match(await page.textContent('#keys-dialog-text'), /stops working once the interface file is applied/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'keys-cancel');
    await screenshot(page, 'client-new-keys');
    await page.keyboard.press('Enter');
    await dialog.waitFor({state: 'hidden'});
    assert.equal((await corvane.apiOk('GET', `client/${before.id}`)).publicKey, before.publicKey);

    await page.click('#client-new-keys');
    await page.click('#keys-confirm');
    await page.locator('#toasts-status .toast', {hasText: 'laptop has new keys'}).waitFor();
    const renewed = await corvane.apiOk('GET', `client/${before.id}`);
    assert.notEqual(renewed.publicKey, before.publicKey);
    assert.notEqual(renewed.presharedKey, before.presharedKey);
    assert.equal(await page.textContent('#client-facts .key'), renewed.publicKey);
    const file = corvane.interfaceFile();
    assert.ok(!file.includes(before.publicKey) && file.includes(renewed.publicKey));

    // Saved afterwards from the same dialog, the edit keeps the new preshared key.
    await page.fill('#client-name', 'work laptop');
    await page.click('#client-submit');
    await cardOf(page, 'work laptop').waitFor();
    const edited = await corvane.apiOk('GET', `client/${before.id}`);
    assert.equal(edited.presharedKey, renewed.presharedKey);
    assert.equal(edited.publicKey, renewed.publicKey);
  });

  test('a new client with its owner’s public key gets a configuration without a private key', async () => {
    const corvane = await fixture.corvane();
    const {privateKey, publicKey} = ownKeyPair();
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await fillClientForm(page, {name: 'own-keys'});
    await page.check('#client-own-key');
    await page.fill('#client-public-key', 'not a key');
    await page.click('#client-submit');
    await page.locator('#client-public-key-error').waitFor();
    assert.match(await page.textContent('#client-public-key-error'), /44 characters ending in “=”/);
    assert.deepEqual(await corvane.apiOk('GET', 'client'), []);

    await page.fill('#client-public-key', publicKey);
    await page.click('#client-submit');
    await page.locator('#toasts-status .toast', {hasText: 'empty PrivateKey line for the owner to fill in'}).waitFor();
    const [stored] = await corvane.apiOk('GET', 'client');
    assert.equal(stored.publicKey, publicKey);
    assert.equal(stored.privateKey, '');
    assert.ok(corvane.interfaceFile().includes(`PublicKey = ${publicKey}`));
    assert.ok(!JSON.stringify(await corvane.apiOk('GET', 'client')).includes(privateKey));

    const card = cardOf(page, 'own-keys');
    assert.match(await card.locator('.own-key-note').textContent(), /empty “PrivateKey =” line/);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      card.getByRole('button', {name: 'Download: own-keys'}).click(),
    ]);
    const config = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(config.split('\n')[2], 'PrivateKey = ');
    await card.getByRole('button', {name: 'QR code: own-keys'}).click();
    await page.locator('#qr-own-key').waitFor();
    await page.keyboard.press('Escape');
  });

  test('a key the service refuses is explained at its field in the service’s words', async () => {
    const corvane = await fixture.corvane();
    const taken = await corvane.createClient({name: 'phone'});
    await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.openClients(corvane);

    await page.getByRole('button', {name: 'Edit: laptop'}).click();
    await page.click('#client-new-keys');
    await page.check('#keys-source-owner');
    await page.fill('#keys-public-key', taken.publicKey);
    await page.click('#keys-confirm');
    const error = page.locator('#keys-public-key-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'publicKey is already used');
    assert.match(await page.textContent('#keys-error'), /The keys were not replaced\. Corvane refused it \(HTTP 500\)\..*The reason given: publicKey is already used\./);
    assert.equal(await page.locator('#keys-dialog').isVisible(), true);
  });
});

describe('reasons and what the service offers', () => {
  test('a refused creation shows the service’s reason', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await fillClientForm(page, {name: 'tiny', address: '10.9.9.9/32'});
    await page.click('#client-submit');
    const banner = page.locator('#client-form-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(),
        /The client was not created\. Corvane refused it \(HTTP 500\)\. Check that each address range still has a free address.* The reason given: .*available address/);
  });

  test('without a mail server the e-mail button says so before it is pressed', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'anna', email: 'anna@example.com'});
    const {page} = await fixture.openClients(corvane);
    const button = page.getByRole('button', {name: 'E-mail: anna'});
    await page.waitForFunction(() => document.querySelector('[data-action="mail"]')?.getAttribute('aria-disabled') === 'true');
    assert.equal(await button.getAttribute('title'), 'No mail server is configured');
    assert.match(await page.textContent(`#${await button.getAttribute('aria-describedby')}`), /no mail server is configured/);
    await button.click({force: true});
    await page.locator('#toasts-status .toast', {hasText: 'set SMTP_HOST, SMTP_PORT and SMTP_FROM'}).waitFor();
    assert.doesNotMatch(corvane.stderr, /failed to send email/);
  });
});
