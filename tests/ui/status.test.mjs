// The running device in the web interface: the cards' online state, last handshake and
// transfer, and the server view's device panel, from a status fixture served in place of
// the service's own answer (the live device is tested in tests/wireguard).

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {cardOf, listLoaded, useFixture} from './lib/fixture.mjs';
import {OUT_DIR, screenshot} from './lib/harness.mjs';

const fixture = useFixture();

function deviceStatus(peers, overrides = {}) {
  return {
    device: 'wg0',
    error: '',
    publicKey: 'VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOWw=',
    listenPort: 51820,
    lastApply: {time: new Date().toISOString(), success: true, error: ''},
    interfaceDiffers: false,
    interfaceDifferences: [],
    restartNeeded: false,
    restartReasons: [],
    peers,
    ...overrides,
  };
}

function peer(client, {handshakeAgoMs = null, received = 0, sent = 0} = {}) {
  return {
    publicKey: client.publicKey,
    client: {id: client.id, name: client.name},
    endpoint: '198.51.100.9:40001',
    latestHandshake:
        handshakeAgoMs === null ? null : new Date(Date.now() - handshakeAgoMs).toISOString(),
    bytesReceived: received,
    bytesSent: sent,
    allowedIPs: client.address,
  };
}

// Answers the status route with whatever `current.body` holds, counting the requests.
async function serveStatus(page, body) {
  const served = {body, count: 0};
  await page.route('**/api/v1.0/status', async (route) => {
    served.count++;
    await route.fulfill({status: 200, contentType: 'application/json; charset=utf-8',
                         body: JSON.stringify(served.body)});
  });
  return served;
}

// Runs the page's own refresh and waits until its answer is shown.
async function refresh(page) {
  await page.evaluate(() => import('./js/status.js').then((status) => status.refreshStatus()));
}

async function statusTexts(page, name) {
  const slot = cardOf(page, name).locator('.peer-status');
  if (await slot.isHidden()) return null;
  return slot.locator('strong:visible, .peer-detail:visible').allTextContents();
}

describe('device status on the client cards', () => {
  test('online, last handshake and transfer in human units', async () => {
    const corvane = await fixture.corvane();
    const laptop = await corvane.createClient({name: 'laptop'});
    const phone = await corvane.createClient({name: 'phone'});
    const tablet = await corvane.createClient({name: 'tablet'});
    await corvane.createClient({name: 'unapplied'});
    await corvane.createClient({name: 'old', enable: false});
    const {page, context} = await fixture.open(corvane, {path: '#/clients'});
    // The first page's own status request is over before the answer is replaced: only the
    // reloaded page's requests are counted.
    await listLoaded(page);
    await page.evaluate(() => import('./js/status.js').then((status) => status.latestStatus()));
    const served = await serveStatus(page, deviceStatus([
      peer(laptop, {handshakeAgoMs: 30_000, received: 1536, sent: 5 * 1024 * 1024}),
      peer(phone, {handshakeAgoMs: 2 * 3600_000, received: 3 * 1024 ** 3, sent: 1023}),
      peer(tablet),
    ]));
    await page.reload();
    await listLoaded(page);
    await cardOf(page, 'laptop').locator('.peer-status.is-online').waitFor();
    // Counted before the periodic refresh can come due on a slow host.
    assert.equal(served.count, 1, 'one status request serves every card');

    const [state, handshake, transfer] = await statusTexts(page, 'laptop');
    assert.equal(state, 'Online');
    assert.equal(handshake, 'last handshake less than a minute ago');
    assert.equal(transfer, '↓ 1.5 KiB received · ↑ 5 MiB sent');
    assert.deepEqual(await statusTexts(page, 'phone'),
                     ['Offline', 'last handshake 2 hours ago', '↓ 3 GiB received · ↑ 1023 B sent']);
    assert.deepEqual(await statusTexts(page, 'tablet'),
                     ['Offline', 'never connected', '↓ 0 B received · ↑ 0 B sent']);
    // Enabled but missing from the device (an apply that failed): said so.
    assert.deepEqual(await statusTexts(page, 'unapplied'), ['Not on the running interface']);
    // Disabled: not on the device, nothing to say.
    assert.equal(await statusTexts(page, 'old'), null);
    await screenshot(page, 'clients-device-status');

    // A refresh updates the card that changed and leaves the others alone.
    served.body = deviceStatus([
      peer(laptop, {handshakeAgoMs: 30_000, received: 1536, sent: 5 * 1024 * 1024}),
      peer(phone, {handshakeAgoMs: 5_000, received: 3 * 1024 ** 3 + 10 * 1024 ** 2, sent: 4096}),
      peer(tablet),
    ]);
    await page.evaluate(() => {
      window.touched = new Set();
      new MutationObserver((records) => {
        for (const record of records) {
          const card = (record.target.nodeType === 1 ? record.target : record.target.parentElement)
                           ?.closest('.client-card');
          window.touched.add(card?.querySelector('.client-name')?.textContent ?? '(list)');
        }
      }).observe(document.querySelector('#client-list'),
                 {subtree: true, childList: true, attributes: true, characterData: true});
    });
    await refresh(page);
    assert.deepEqual(await statusTexts(page, 'phone'),
                     ['Online', 'last handshake less than a minute ago',
                      '↓ 3.01 GiB received · ↑ 4 KiB sent']);
    assert.deepEqual(await page.evaluate(() => [...window.touched]), ['phone']);

    // The list's reload button asks for the status too.
    const answered = page.waitForResponse('**/api/v1.0/status');
    await page.click('#clients-refresh');
    await answered;
    await context.close();
  });

  test('a thousand clients refresh from one request, touching only the card that changed', async () => {
    const corvane = await fixture.corvane();
    const key = (i) => `${String(i).padStart(43, 'A')}=`;
    const records = Array.from({length: 1000}, (_, i) => ({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      name: `client ${i}`,
      email: '',
      enable: true,
      ignorePersistentKeepalive: false,
      presharedKey: '',
      allowedIPs: ['0.0.0.0/0'],
      address: [`10.6.${i >> 8}.${i & 255}/32`],
      privateKey: '',
      publicKey: key(i),
      created: new Date(Date.UTC(2026, 0, 1) - i * 1000).toISOString(),
      updated: new Date(Date.UTC(2026, 0, 1)).toISOString(),
    }));
    const {page} = await fixture.open(corvane, {path: '#/clients'});
    await page.route('**/api/v1.0/client', (route) => route.request().method() === 'GET' ?
        route.fulfill({status: 200, contentType: 'application/json; charset=utf-8',
                       body: JSON.stringify(records)}) :
        route.continue());
    const peers = records.map((record, i) => peer(record, {handshakeAgoMs: i % 2 ? 10_000 : null}));
    const served = await serveStatus(page, deviceStatus(peers));
    await page.reload();
    await listLoaded(page);
    // Cards come a page at a time: the newest 60 of the thousand are drawn.
    await cardOf(page, 'client 59').locator('.peer-status.is-online').waitFor();
    assert.equal(await page.locator('.peer-status.is-online').count(), 30);

    served.body = deviceStatus(peers.map((p, i) => i === 4 ? {...p, bytesSent: 2048} : p));
    await page.evaluate(() => {
      window.changed = new Set();
      new MutationObserver((records) => {
        for (const record of records) window.changed.add(record.target.closest?.('.client-card')?.dataset.id);
      }).observe(document.querySelector('#client-list'), {subtree: true, childList: true});
    });
    const before = served.count;
    await refresh(page);
    assert.equal(served.count - before, 1);
    assert.deepEqual(await statusTexts(page, 'client 4'),
                     ['Offline', 'never connected', '↓ 0 B received · ↑ 2 KiB sent']);
    assert.deepEqual(await page.evaluate(() => [...window.changed]), [records[4].id]);
  });
});

describe('device panel of the server view', () => {
  test('device, last apply and its error, restart needed', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane, {path: '#/server'});
    await serveStatus(page, deviceStatus([], {
      lastApply: {time: '2026-12-21T08:00:00Z', success: false,
                  error: 'Unable to modify interface: Operation not permitted'},
      restartNeeded: true,
      restartReasons: ['MTU', 'PostUp'],
      interfaceDiffers: true,
      interfaceDifferences: ['listenPort'],
    }));
    await page.reload();
    const panel = page.locator('#device-panel');
    await panel.waitFor();
    assert.equal(await panel.locator('h2').textContent(), 'Running interface wg0');
    const notes = await panel.locator('.device-note').allTextContents();
    assert.deepEqual(notes, [
      'The last apply failed: Unable to modify interface: Operation not permitted',
      'Restart of the interface needed: MTU, PostUp changed, which only wg-quick applies ' +
          '(down, then up; its tunnels drop meanwhile).',
      'The running interface differs from the file: listen port.',
    ]);
    assert.match(await panel.locator('dd').nth(2).textContent(), / · failed$/);
    assert.equal(await page.locator('#footer-apply').textContent(),
                 'Changes are applied to the running interface wg0 at once.');
    await screenshot(page, 'server-device-panel');
  });

  test('without a device nothing of it shows', async () => {
    const corvane = await fixture.corvane();
    await corvane.createClient({name: 'laptop'});
    const status = await corvane.apiOk('GET', 'status');
    assert.equal(status.device, null);
    const {page} = await fixture.openClients(corvane);
    await refresh(page);
    assert.equal(await page.locator('.peer-status:visible').count(), 0);
    await page.goto(corvane.url + '#/server');
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    assert.equal(await page.locator('#device-panel:visible').count(), 0);
    assert.equal(await page.locator('#footer-apply').textContent(),
                 'Changes are written to the interface file; apply them on the host with the ' +
                     'WireGuard tools.');
  });
});

describe('layout of the live state', () => {
  test('the card’s live line sits inside the card’s padding, its parts apart', async () => {
    const corvane = await fixture.corvane();
    const tablet = await corvane.createClient({name: 'tablet'});
    const {page} = await fixture.open(corvane, {path: '#/clients'});
    await serveStatus(page, deviceStatus([peer(tablet)]));
    await page.reload();
    await listLoaded(page);
    const card = cardOf(page, 'tablet');
    const line = card.locator('.peer-status');
    await line.waitFor();
    const cardBox = await card.boundingBox();
    const lineBox = await line.boundingBox();
    const inset = 16;  // the card's padding, as its head and facts have it
    assert.ok(lineBox.x >= cardBox.x + inset - 1, `left edge ${lineBox.x} in ${cardBox.x}+${inset}`);
    assert.ok(lineBox.x + lineBox.width <= cardBox.x + cardBox.width - inset + 1,
              'right edge inside the padding');
    assert.equal(await line.evaluate((element) => getComputedStyle(element).display), 'flex');
    // Each part starts clear of the one before it, on the same line or the next.
    const parts = await line.locator('.status-dot, strong, .peer-detail:visible').evaluateAll(
        (elements) => elements.map((element) => element.getBoundingClientRect().toJSON()));
    assert.equal(parts.length, 4);
    for (let i = 1; i < parts.length; i++) {
      const [before, part] = [parts[i - 1], parts[i]];
      const apart = part.left >= before.right + 4 || part.top >= before.bottom;
      assert.ok(apart, `part ${i} (${part.left}) clear of part ${i - 1} (${before.right})`);
    }
    await card.screenshot({path: `${OUT_DIR}/clients-live-line.png`});
  });

  test('the server view’s device panel is a padded card at full width', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane, {path: '#/server'});
    await serveStatus(page, deviceStatus([], {restartNeeded: true, restartReasons: ['MTU']}));
    await page.reload();
    const panel = page.locator('#device-panel');
    await panel.waitFor();
    const style = await panel.evaluate((element) => {
      const css = getComputedStyle(element);
      return {padding: css.padding, marginBottom: css.marginBottom};
    });
    assert.deepEqual(style, {padding: '16px 20px', marginBottom: '16px'});
    const note = panel.locator('.device-note');
    assert.equal(await note.evaluate((element) => getComputedStyle(element).display), 'flex');
    await screenshot(page, 'server-device-panel-wide');
  });
});

describe('texts after a save', () => {
  async function saveMtu(page, value) {
    await page.fill('#server-mtu', value);
    await page.click('#server-save');
  }

  test('with a device: applied to the running interface, and the panel follows the status', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane, {path: '#/server'});
    const served = await serveStatus(page, deviceStatus([]));
    await page.reload();
    await page.locator('#device-panel').waitFor();
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    const notes = page.locator('#device-panel .device-note');
    assert.equal(await notes.count(), 0);

    // The service applies the change after answering; its status then says a restart is due.
    served.body = deviceStatus([], {
      lastApply: {time: new Date(Date.now() + 2000).toISOString(), success: true, error: ''},
      restartNeeded: true,
      restartReasons: ['MTU'],
    });
    const before = served.count;
    await saveMtu(page, '1380');
    const toast = page.locator('#toasts-status .toast', {hasText: 'Server settings saved'});
    await toast.waitFor();
    assert.equal(await toast.locator('.toast-text').textContent(),
                 'Server settings saved and applied to the running interface wg0. ' +
                     'Restart of the interface needed: MTU changed.');
    // Read again because of the save, not on the five-second round.
    await notes.first().waitFor({timeout: 2500});
    assert.match(await notes.first().textContent(), /^Restart of the interface needed: MTU changed/);
    assert.ok(served.count > before, 'the status is read again after the save');
    await screenshot(page, 'server-saved-with-device');

    served.body = deviceStatus([], {
      lastApply: {time: new Date(Date.now() + 4000).toISOString(), success: true, error: ''},
    });
    await page.locator('#toasts-status .toast').evaluateAll((all) => all.forEach((t) => t.remove()));
    await saveMtu(page, '0');
    await page.locator('#toasts-status .toast', {hasText: 'Server settings saved'}).waitFor();
    assert.equal(await page.locator('#toasts-status .toast-text').last().textContent(),
                 'Server settings saved and applied to the running interface wg0.');
    await notes.first().waitFor({state: 'detached', timeout: 2500});

    // An apply that failed is said, not hidden behind "applied".
    served.body = deviceStatus([], {
      lastApply: {time: new Date(Date.now() + 6000).toISOString(), success: false,
                  error: 'Unable to modify interface: Operation not permitted'},
    });
    await saveMtu(page, '1400');
    await page.locator('#toasts-alert .toast', {
      hasText: 'Server settings saved, but applying them to the running interface wg0 failed: ' +
          'Unable to modify interface: Operation not permitted.',
    }).waitFor();
  });

  test('without a device: the interface file is to be applied on the host', async () => {
    const corvane = await fixture.corvane();
    const {page} = await fixture.open(corvane, {path: '#/server'});
    await page.locator('#server-form[aria-busy="false"]').waitFor();
    await saveMtu(page, '1380');
    const toast = page.locator('#toasts-status .toast-text', {hasText: 'Server settings saved'});
    await toast.waitFor();
    assert.equal(await toast.textContent(),
                 'Server settings saved. Apply the interface file on the host for WireGuard to use them.');
    assert.equal(await page.locator('#device-panel:visible').count(), 0);
  });
});

describe('texts of the client dialogs', () => {
  test('with a device a deletion and new keys take effect at once; without one, with the file', async () => {
    const corvane = await fixture.corvane();
    const laptop = await corvane.createClient({name: 'laptop'});
    const {page} = await fixture.open(corvane, {path: '#/clients'});
    const deleteText = async () => {
      await cardOf(page, 'laptop').getByRole('button', {name: 'Delete: laptop'}).click();
      const text = await page.textContent('#delete-dialog-text');
      await page.click('#delete-cancel');
      return text.replace(/\s+/g, ' ').trim();
    };
    await listLoaded(page);
    assert.equal(await deleteText(),
                 'Delete laptop? Its configuration stops working once the interface file is ' +
                     'applied, and it cannot be restored.');

    await serveStatus(page, deviceStatus([peer(laptop)]));
    await page.reload();
    await listLoaded(page);
    await cardOf(page, 'laptop').locator('.peer-status:not([hidden])').waitFor();
    assert.equal(await deleteText(),
                 'Delete laptop? Its configuration stops working at once (the running interface ' +
                     'wg0 drops it), and it cannot be restored.');
    await page.getByRole('button', {name: 'Edit: laptop'}).click();
    await page.click('#client-new-keys');
    assert.equal(await page.textContent('#keys-dialog-text'),
                 'The configuration laptop uses now stops working at once (the running interface ' +
                     'wg0 takes the new keys): its device needs the new one.');
  });
});
