// A first run: what a new server record still holds is pointed out, values that would make
// configurations fail are warned about beside their field, and nothing of it stops a save or
// a creation.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {cardOf, fillClientForm, listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

async function checklistSteps(page) {
  return page.locator('#clients-checklist-items li').evaluateAll((items) => items.map((item) => item.dataset.step));
}

describe('first run', () => {
  test('the checklist leads to the server form and goes once the record is set up', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.locator('#clients-checklist').waitFor();
    assert.deepEqual(await checklistSteps(page), ['endpoint', 'dns', 'hooks']);
    assert.match(await page.textContent('#clients-checklist'), /still the placeholder vpn\.example\.com:123/);
    await screenshot(page, 'clients-first-run-checklist');

    // Creating a client is still possible, and says where its configuration points.
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    const warning = page.locator('#client-placeholder-warning');
    await warning.waitFor();
    assert.match(await warning.textContent(), /will point at vpn\.example\.com:123, the placeholder endpoint/);
    await fillClientForm(page, {name: 'early'});
    await page.click('#client-submit');
    await page.locator('#toasts-status .toast', {hasText: 'points at the placeholder endpoint vpn.example.com:123'}).waitFor();
    await cardOf(page, 'early').waitFor();

    await page.click('#clients-checklist a[href="#/server/endpoint"]');
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'server-endpoint');
    assert.match(await page.textContent('#server-endpoint-warning'), /is a placeholder/);
    await page.fill('#server-endpoint', 'vpn.corvane.net:51820');
    await page.locator('#server-endpoint-warning').waitFor({state: 'hidden'});
    for (const hook of ['#server-pre-up', '#server-post-up', '#server-pre-down', '#server-post-down'])
      await page.fill(hook, '');
    await page.fill('#server-dns', '');
    await page.click('#server-save');
    await page.locator('#toasts-status .toast', {hasText: 'Server settings saved'}).waitFor();

    await page.click('a[data-route="clients"]');
    await listLoaded(page);
    assert.equal(await page.locator('#clients-checklist').isHidden(), true);
    await page.getByRole('button', {name: 'New client', exact: true}).click();
    assert.equal(await page.locator('#client-placeholder-warning').isHidden(), true);
  });

  test('the hooks link leads to the hooks; hook fields are as wide as the form', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    await page.click('#clients-checklist a[href="#/server/hooks"]');
    await page.waitForFunction(() => document.activeElement?.id === 'server-pre-up');
    const hook = await page.locator('#server-post-up').boundingBox();
    const wide = await page.locator('#server-address').boundingBox();
    assert.equal(Math.round(hook.width), Math.round(wide.width), 'a hook field spans the form');
    // Still one line: a line break would split the interface file.
    assert.equal(await page.getAttribute('#server-post-up', 'type'), 'text');
  });
});

describe('first-run checklist texts', () => {
  test('the sample DNS servers are flagged, and a typed test domain is not called the placeholder', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.openClients(corvane);
    const step = (key) => page.locator(`#clients-checklist-items li[data-step="${key}"]`);
    await step('dns').waitFor();
    assert.equal(await step('dns').textContent(),
                 'Replace the sample DNS servers (fd9f::10:0:0:2, 10.0.0.2) with ones the clients ' +
                     'can reach, or empty the field: a configuration with a DNS line also makes ' +
                     'wg-quick up fail on client hosts without resolvconf. Set the DNS servers');
    await screenshot(page, 'clients-first-run-dns');

    const server = await corvane.apiOk('GET', 'server');
    const cases = [
      // [endpoint, dns, the endpoint step's text or null, the DNS step's list or null]
      ['vpn.ux.test:51820', ['10.0.0.2'],
       'vpn.ux.test:51820 points at a reserved test domain', '(10.0.0.2)'],
      ['VPN.Example.ORG:51820', ['1.1.1.1', 'fd9f::10:0:0:2'],
       'VPN.Example.ORG:51820 points at a reserved test domain', '(fd9f::10:0:0:2)'],
      ['vpn.example.com:123', [], 'it is still the placeholder vpn.example.com:123', null],
      ['vpn.corvane.net:51820', ['1.1.1.1'], null, null],
    ];
    for (const [endpoint, dns, endpointText, dnsText] of cases) {
      await corvane.apiOk('PATCH', 'server', {...server, endpoint, dns, preUp: '', postUp: '', preDown: '', postDown: ''});
      await page.reload();
      await listLoaded(page);
      // The checklist follows the server record; once this read is in, it shows what to set.
      await page.evaluate(() => import('./js/state.js').then((state) => state.fetchServer()));
      const shown = endpointText || dnsText;
      await page.locator('#clients-checklist').waitFor({state: shown ? 'visible' : 'hidden'});
      if (endpointText) assert.match(await step('endpoint').textContent(), new RegExp(`: ${endpointText.replace(/[.:()]/g, '\\$&')}, so`), endpoint);
      else assert.equal(await step('endpoint').count(), 0, endpoint);
      if (dnsText) assert.ok((await step('dns').textContent()).includes(dnsText), String(dns));
      else assert.equal(await step('dns').count(), 0, String(dns));
    }
  });
});

describe('server form warnings', () => {
  test('values that make configurations fail are warned about and can still be saved', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane, {path: '#/server'});
    await page.locator('#server-form[aria-busy="false"]').waitFor();

    const warnings = (field) => page.locator(`#server-form .field-warning[data-warn-for="${field}"]`);
    const cases = [
      ['#server-endpoint', 'endpoint', 'vpn.corvane.net', /not a host, a colon and a port from 1 to 65535/],
      ['#server-endpoint', 'endpoint', 'vpn.corvane.net:0', /not a host, a colon and a port/],
      ['#server-endpoint', 'endpoint', 'fd00::1:51820', /an IPv6 address in brackets/],
      ['#server-endpoint', 'endpoint', '[fd00::1]:51820', null],
      ['#server-endpoint', 'endpoint', '203.0.113.5:65535', null],
      ['#server-keepalive', 'persistentKeepalive', '65536', /refuses a keepalive above 65535/],
      ['#server-keepalive', 'persistentKeepalive', '65535', null],
      ['#server-mtu', 'mtu', '70000', /outside 576 to 65535/],
      ['#server-mtu', 'mtu', '500', /outside 576 to 65535/],
      ['#server-mtu', 'mtu', '1000', /Below 1280, IPv6/],
      ['#server-mtu', 'mtu', '1420', null],
      ['#server-mtu', 'mtu', '0', null],
    ];
    for (const [input, field, value, message] of cases) {
      await page.fill(input, value);
      const box = warnings(field);
      if (message) {
        await box.waitFor();
        assert.match(await box.textContent(), message, `${field} ${value}`);
      } else {
        await box.waitFor({state: 'hidden'});
      }
    }

    // Warned, not refused: the service accepts any non-empty endpoint.
    await page.fill('#server-endpoint', 'vpn.corvane.net');
    await page.fill('#server-keepalive', '70000');
    await page.click('#server-save');
    await page.locator('#toasts-status .toast', {hasText: 'Server settings saved'}).waitFor();
    await screenshot(page, 'server-warnings', {fullPage: true});
    const stored = corvane.storedServer();
    assert.equal(stored.endpoint, 'vpn.corvane.net');
    assert.equal(stored.persistentKeepalive, 70000);
    assert.equal(await page.getAttribute('#server-endpoint', 'aria-invalid'), null);
    await warnings('endpoint').waitFor();
  });
});
