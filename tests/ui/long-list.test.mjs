// The client list of an administrator with hundreds of clients: the table layout, its
// order, filter and status choice, the online state of a live device, and what it costs to
// show 1,000 and 10,000 clients (measured and printed, never asserted).

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

async function rowNames(page) {
  return page.locator('#client-rows tr:not(.spacer-row) .client-name').allTextContents();
}

async function useTable(page) {
  await page.click('#view-table');
  await page.locator('#client-table-wrap').waitFor();
}

// The fixture's clients are client-00000 (oldest) to client-NNNNN, the i-th holding
// 10.6.0.(i+1)/32 and fd9f:6666::(i+1 in hex)/128.
describe('table layout', () => {
  test('is remembered per browser, and filters, sorts and picks by status', async () => {
    const corvane = await fixture.corvane({clients: 30});
    const muller = await corvane.createClient({name: 'Jürgen Müller', email: 'jm@example.org'});
    await corvane.apiOk('PATCH', `client/${muller.id}`, {...muller, enable: false});
    await corvane.createClient({name: 'François', email: 'FRANCOIS@example.org'});
    const {page, context} = await fixture.openClients(corvane);

    assert.equal(await page.getAttribute('#view-cards', 'aria-pressed'), 'true');
    await useTable(page);
    assert.equal(await page.getAttribute('#view-table', 'aria-pressed'), 'true');
    assert.equal(await page.locator('#client-list').isHidden(), true);
    assert.deepEqual((await rowNames(page)).slice(0, 3), ['François', 'Jürgen Müller', 'client-00029']);
    await page.reload();
    await listLoaded(page);
    assert.equal(await page.locator('#client-table-wrap').isVisible(), true, 'still the table');
    // Another browser has its own choice: cards, as always.
    const other = await context.browser().newContext();
    fixture.defer(() => other.close());
    const fresh = await other.newPage();
    await fresh.goto(corvane.url);
    await listLoaded(fresh);
    assert.equal(await fresh.locator('#client-list .client-card').count() > 0, true);
    assert.equal(await fresh.locator('#client-table-wrap').isHidden(), true);

    const filters = [
      ['muller', ['Jürgen Müller']],
      ['MÜLLER', ['Jürgen Müller']],
      ['jurgen m', ['Jürgen Müller']],
      ['francois', ['François']],
      ['françois@', ['François']],
      // Addresses match from their start: 10.6.0.3 and 10.6.0.30, not 10.6.0.13.
      ['10.6.0.3', ['client-00029', 'client-00002']],
      ['FD9F:6666::1e/', ['client-00029']],
      ['10.6.0.3/32', ['client-00002']],
      ['0.3', []],
    ];
    for (const [typed, names] of filters) {
      await page.fill('#clients-filter', typed);
      assert.deepEqual(await rowNames(page), names, typed);
    }
    assert.equal(await page.locator('#clients-nomatch').isVisible(), true);
    await page.fill('#clients-filter', '');

    await page.selectOption('#clients-status', 'disabled');
    assert.deepEqual(await rowNames(page), ['Jürgen Müller']);
    assert.match(await page.textContent('#clients-summary'), /32 clients, 31 enabled · showing 1/);
    await page.selectOption('#clients-status', 'enabled');
    assert.equal((await rowNames(page)).includes('Jürgen Müller'), false);
    await page.selectOption('#clients-status', 'all');

    const sorts = [
      ['oldest', ['client-00000', 'client-00001', 'client-00002']],
      ['name', ['client-00000', 'client-00001', 'client-00002']],
      ['newest', ['François', 'Jürgen Müller', 'client-00029']],
    ];
    for (const [sort, first] of sorts) {
      await page.selectOption('#clients-sort', sort);
      assert.deepEqual((await rowNames(page)).slice(0, 3), first, sort);
    }
    // By address: IPv4 in numeric order (10.6.0.2 before 10.6.0.10), the API's clients,
    // drawn from 10.6.6.0/24, after the fixture's.
    await page.click('#client-table th[data-sort="address"] button');
    const byAddress = await rowNames(page);
    assert.deepEqual(byAddress.slice(0, 11), Array.from({length: 11}, (_, i) => `client-${String(i).padStart(5, '0')}`));
    assert.deepEqual(byAddress.slice(-2), ['Jürgen Müller', 'François']);
    assert.equal(await page.getAttribute('#client-table th[data-sort="address"]', 'aria-sort'), 'ascending');
    assert.equal(await page.inputValue('#clients-sort'), 'address');
    // Sorting by name ignores case and accents and counts numbers as numbers.
    await page.selectOption('#clients-sort', 'name');
    assert.deepEqual((await rowNames(page)).slice(-2), ['François', 'Jürgen Müller']);

    // Without a live device the online state is not shown at all, rather than guessed.
    assert.equal(await page.locator('#client-table th.col-online').isHidden(), true);
    assert.equal(
        await page.locator('#clients-status option[value="online"]').evaluate((o) => o.hidden), true);
  });

  test('rows act like cards: switch, download, delete', async () => {
    const corvane = await fixture.corvane({clients: 3});
    const {page} = await fixture.openClients(corvane);
    await useTable(page);
    const [newest] = await corvane.apiOk('GET', 'client');
    assert.equal(newest.name, 'client-00002');

    await page.getByRole('switch', {name: 'Enabled: client-00002'}).click();
    await page.locator('#client-rows tr.is-disabled').waitFor();
    assert.equal((await corvane.apiOk('GET', `client/${newest.id}`)).enable, false);
    assert.ok(!corvane.interfaceFile().includes(newest.publicKey));

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', {name: 'Download: client-00001'}).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'client-00001.conf');

    await page.getByRole('button', {name: 'Delete: client-00000'}).click();
    await page.getByRole('alertdialog').getByRole('button', {name: 'Delete'}).click();
    await page.locator('#client-rows tr', {hasText: 'client-00000'}).waitFor({state: 'detached'});
    assert.deepEqual(await rowNames(page), ['client-00002', 'client-00001']);
  });

  test('with a live device, shows who is online and filters by it', async () => {
    const corvane = await fixture.corvane({clients: 4});
    const clients = await corvane.apiOk('GET', 'client');
    const byName = Object.fromEntries(clients.map((client) => [client.name, client]));
    const {page} = await fixture.open(corvane);
    const now = Date.now();
    const peer = (name, secondsAgo) => ({
      publicKey: byName[name].publicKey,
      client: {id: byName[name].id, name},
      endpoint: null,
      latestHandshake: secondsAgo === null ? null : new Date(now - secondsAgo * 1000).toISOString(),
      bytesReceived: 0,
      bytesSent: 0,
      allowedIPs: byName[name].address,
    });
    // The device's answer as the running-interface route gives it.
    await page.route('**/api/v1.0/status', (route) => route.fulfill({
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({
        device: 'wg0',
        error: '',
        publicKey: null,
        listenPort: 51820,
        lastApply: null,
        interfaceDiffers: false,
        interfaceDifferences: [],
        restartNeeded: false,
        restartReasons: [],
        peers: [peer('client-00000', 30), peer('client-00001', 600), peer('client-00002', null)],
      }),
    }));
    await page.reload();
    await listLoaded(page);
    await useTable(page);
    await page.locator('#client-table th.col-online').waitFor();

    const presence = await page.locator('#client-rows tr:not(.spacer-row)').evaluateAll((rows) => rows.map(
        (row) => [row.querySelector('.client-name').textContent, row.querySelector('.col-online').textContent,
                  row.querySelector('.col-handshake').textContent]));
    assert.deepEqual(presence.map(([name, online]) => [name, online]), [
      ['client-00003', 'Offline'],
      ['client-00002', 'Offline'],
      ['client-00001', 'Offline'],
      ['client-00000', 'Online'],
    ]);
    assert.equal(presence[0][2], 'never', 'no peer on the device');
    assert.equal(presence[1][2], 'never', 'a peer without a handshake');
    assert.match(presence[2][2], /10 min/);

    await page.selectOption('#clients-status', 'online');
    assert.deepEqual(await rowNames(page), ['client-00000']);
    await page.selectOption('#clients-status', 'offline');
    assert.deepEqual(await rowNames(page), ['client-00003', 'client-00002', 'client-00001']);
  });
});

// From the listing's arrival to the first painted screen, and from a keystroke in the filter
// to the painted result. Measured inside the page, printed for the record.
async function measure(page) {
  return page.evaluate(async () => {
    const paint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    const input = document.querySelector('#clients-filter');
    input.focus();
    const times = [];
    // Narrows step by step down to one client, then widens again.
    const typed = 'client-0123';
    for (let i = 1; i <= typed.length; i++) {
      const start = performance.now();
      input.value = typed.slice(0, i);
      input.dispatchEvent(new Event('input', {bubbles: true}));
      await paint();
      times.push(performance.now() - start);
    }
    for (let i = typed.length - 1; i >= 0; i--) {
      const start = performance.now();
      input.value = typed.slice(0, i);
      input.dispatchEvent(new Event('input', {bubbles: true}));
      await paint();
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return {
      firstPaint: window.firstPaintAfterData,
      median: times[Math.floor(times.length / 2)],
      max: times[times.length - 1],
    };
  });
}

// Set before the page's own scripts run: notes when the first screen after the listing's
// arrival has been painted.
function notePaint() {
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name !== 'corvane:clients-rendered' || window.firstPaintAfterData !== undefined) continue;
      const data = performance.getEntriesByName('corvane:clients-data')[0];
      requestAnimationFrame(() => setTimeout(() => {
        window.firstPaintAfterData = performance.now() - data.startTime;
      }));
    }
  }).observe({type: 'mark'});
}

describe('long lists', () => {
  for (const count of [1000, 10000]) {
    test(`${count} clients: the table shows a window of rows; paint and filter times`, async () => {
      const corvane = await fixture.corvane({clients: count});
      const results = [];
      for (const layout of ['cards', 'table']) {
        const {page} = await fixture.open(corvane, {path: '#/clients'});
        await page.evaluate((value) => localStorage.setItem('corvane.clients.layout', value), layout);
        await page.addInitScript(notePaint);
        await page.reload();
        await listLoaded(page);
        await page.waitForFunction(() => window.firstPaintAfterData !== undefined);
        const summary = await page.textContent('#clients-summary');
        assert.equal(summary, `${count} clients, ${count} enabled`);
        const timings = await measure(page);
        results.push({layout, ...timings});

        if (layout === 'table') {
          // Only the rows around the view are in the page; all of them are reachable.
          const rows = await page.locator('#client-rows tr:not(.spacer-row)').count();
          assert.ok(rows > 10 && rows < 100, `${rows} rows in the page`);
          assert.equal(await page.getAttribute('#client-table', 'aria-rowcount'), String(count + 1));
          if (count === 1000) await screenshot(page, 'clients-table-1000');
          await page.locator('#client-table-wrap').evaluate((wrap) => { wrap.scrollTop = wrap.scrollHeight; });
          await page.locator('#client-rows tr', {hasText: 'client-00000'}).waitFor();
          const last = await page.locator('#client-rows tr', {hasText: 'client-00000'}).boundingBox();
          const wrap = await page.locator('#client-table-wrap').boundingBox();
          assert.ok(last.y + last.height <= wrap.y + wrap.height + 1, 'the oldest client is in view at the end');
        } else {
          const cards = await page.locator('#client-list .client-card').count();
          assert.ok(cards < 100, `${cards} cards in the page`);
          await page.click('#clients-more');
          assert.equal(await page.locator('#client-list .client-card').count(), cards * 2);
        }
      }
      for (const {layout, firstPaint, median, max} of results) {
        console.log(`# ${count} clients, ${layout}: first screen painted ${firstPaint.toFixed(1)} ms after the data; ` +
                    `filter keystroke to paint: median ${median.toFixed(1)} ms, max ${max.toFixed(1)} ms`);
      }
    });
  }
});
