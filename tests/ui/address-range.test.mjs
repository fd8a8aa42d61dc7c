// A server address range that runs out: the creation that finds no free address says which
// range and links to its field, and the server view says how full each range is.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {fillClientForm, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

// The server record with `address` in place of its own.
async function setServerAddress(corvane, address) {
  const server = await corvane.apiOk('GET', 'server');
  await corvane.apiOk('PATCH', 'server', {...server, address});
}

async function useLines(page) {
  await page.locator('#server-address-use li').first().waitFor();
  return page.locator('#server-address-use li').evaluateAll((items) => items.map(
      (item) => [item.dataset.range, item.classList.contains('is-warning'), item.textContent]));
}

describe('address range', () => {
  test('the creation that finds no free address names the range and leads to it', async () => {
    const corvane = await fixture.corvane();
    // Two addresses a client can get: the server holds one, the first client the other.
    await setServerAddress(corvane, ['10.252.1.1/30']);
    await corvane.createClient({name: 'first', address: ['10.252.1.1/30']});
    const refused = await corvane.api('POST', 'client', {
      name: 'probe', email: '', enable: true, ignorePersistentKeepalive: false,
      allowedIPs: ['0.0.0.0/0'], address: ['10.252.1.1/30'],
    });
    assert.equal(refused.status, 500);
    // "range-full" names the case; a service before it said "internal" with the same message.
    assert.ok(['range-full', 'internal'].includes(refused.headers.get('x-corvane-error-kind')),
              refused.headers.get('x-corvane-error-kind'));
    assert.match(decodeURIComponent(refused.headers.get('x-corvane-error') ?? ''),
                 /no more available address from cidr/);

    const {page} = await fixture.openClients(corvane);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    await page.waitForFunction(() => document.querySelector('#client-address').value === '10.252.1.1/30');
    await fillClientForm(page, {name: 'second'});
    await page.click('#client-submit');
    const banner = page.locator('#client-form-error');
    await banner.waitFor();
    assert.equal(await banner.textContent(),
                 'No free address left in 10.252.1.0/30: widen the server’s address range. ' +
                     'Widen the address range');
    await screenshot(page, 'clients-range-full');

    await banner.getByRole('link', {name: 'Widen the address range'}).click();
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'server-address');
    assert.equal(await page.locator('#client-dialog[open]').count(), 0);
    assert.deepEqual(await useLines(page), [[
      '10.252.1.0/30', true,
      '10.252.1.0/30: all 2 addresses in use; new clients get none from it. Widen the range.',
    ]]);
    await screenshot(page, 'server-range-full');
  });

  test('the server view counts the addresses in use and warns from nine tenths', async () => {
    const corvane = await fixture.corvane();
    // 14 addresses a client can get; the server holds one.
    await setServerAddress(corvane, ['10.252.2.1/28', 'fd9f:2::1/64']);
    for (let i = 0; i < 11; i++)
      await corvane.createClient({name: `c${i}`, address: ['10.252.2.1/28', 'fd9f:2::1/64']});
    const {page} = await fixture.open(corvane, {path: '#/server'});
    assert.deepEqual(await useLines(page), [
      ['10.252.2.0/28', false, '10.252.2.0/28: 12 of 14 addresses in use.'],
      ['fd9f:2::/64', false,
       'fd9f:2::/64: 12 of 18,446,744,073,709,551,614 addresses in use.'],
    ]);

    // The thirteenth of fourteen: 93 %.
    await corvane.createClient({name: 'c11', address: ['10.252.2.1/28']});
    await page.reload();
    const [v4] = await useLines(page);
    assert.deepEqual(v4, ['10.252.2.0/28', true,
                          '10.252.2.0/28: 13 of 14 addresses in use; nearly full, widen the range soon.']);
    await screenshot(page, 'server-range-nearly-full');

    // A wider range typed in is counted as typed, before it is saved.
    await page.fill('#server-address', '10.252.2.1/24, fd9f:2::1/64');
    await page.locator('#server-address-use li[data-range="10.252.2.0/24"]').waitFor();
    assert.equal(await page.locator('#server-address-use li').first().textContent(),
                 '10.252.2.0/24: 13 of 254 addresses in use.');
  });
});
