// Small things found in daily use, each in a real browser against the real service.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {cardOf, useFixture} from './lib/fixture.mjs';

const fixture = useFixture();

describe('failures shown in words', () => {
  test('an answer that is not a record is said so, never shown as "null"', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane);
    await page.route('**/api/v1.0/server', (route) => (route.request().method() === 'GET' ?
        route.fulfill({contentType: 'application/json; charset=utf-8', body: 'null'}) :
        route.continue()));
    await page.click('a[data-route="server"]');
    const banner = page.locator('#server-error');
    await banner.waitFor();
    const text = await banner.textContent();
    assert.match(text, /The server settings could not be loaded\. Corvane sent an answer this page cannot read/);
    assert.doesNotMatch(text, /null|undefined/);
  });

  test('a list that could not be loaded does not say "Loading…"', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.open(corvane, {path: '#/server'});
    // The service is gone from the first listing on (the page itself is already here).
    await page.route('**/api/v1.0/client', (route) => route.abort('connectionrefused'));
    await page.reload();
    await page.click('a[data-route="clients"]');
    await page.locator('#clients-error').waitFor();
    assert.equal(await page.textContent('#clients-summary'), 'Not loaded');
    await page.click('#clients-refresh');
    await page.locator('#clients-refresh:not([aria-busy])').waitFor();
    assert.equal(await page.textContent('#clients-summary'), 'Not loaded');
    assert.match(await page.textContent('#clients-error'), /could not be reached/);

    await page.unroute('**/api/v1.0/client');
    await page.click('#clients-error button');
    await cardOf(page, 'laptop').waitFor();
    assert.equal(await page.textContent('#clients-summary'), '1 client, 1 enabled');
    assert.equal(await page.locator('#clients-error').isHidden(), true);
  });
});

describe('toasts', () => {
  test('a few at most, and never over a button that cannot be scrolled free', async () => {
    const corvane = await fixture.corvane();
    const names = ['one', 'two', 'three', 'four', 'five'];
    for (const name of names) await corvane.createClient({name});
    const {page} = await fixture.openClients(corvane, {viewport: {width: 1280, height: 700}});

    // Each of these says something different; pressed twice, one says it once.
    for (const name of [...names, 'five']) {
      await page.getByRole('button', {name: `E-mail: ${name}`}).click({force: true});
    }
    const toasts = page.locator('#toasts-status .toast');
    await page.waitForFunction(() => document.querySelectorAll('#toasts-status .toast').length === 3);
    assert.deepEqual(
        (await toasts.locator('.toast-text').allTextContents()).map((text) => text.match(/to (\w+) \(Edit\)/)[1]),
        ['three', 'four', 'five']);

    // The last card's buttons can be brought above the toasts.
    const last = page.getByRole('button', {name: 'Delete: one'});
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    const box = await last.boundingBox();
    const onTop = await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.getAttribute('aria-label'),
        [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(onTop, 'Delete: one');
  });
});

describe('delete dialog', () => {
  test('tells two clients of one name apart by e-mail and addresses', async () => {
    const corvane = await fixture.corvane();
    const older = await corvane.createClient({name: 'laptop', email: 'anna@example.com'});
    await corvane.createClient({name: 'laptop', email: 'ben@example.com'});
    const {page} = await fixture.openClients(corvane);

    await page.locator(`li.client-card[data-id="${older.id}"]`).getByRole('button', {name: 'Delete: laptop'}).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    const details = await page.textContent('#delete-dialog-details');
    assert.match(details, /anna@example\.com/);
    assert.match(details, /fd9f:6666::1\/128, 10\.6\.6\.2\/32/);
    assert.doesNotMatch(details, /ben@/);
    await dialog.getByRole('button', {name: 'Delete'}).click();
    await dialog.waitFor({state: 'hidden'});
    assert.deepEqual((await corvane.apiOk('GET', 'client')).map((client) => client.email), ['ben@example.com']);
  });
});
