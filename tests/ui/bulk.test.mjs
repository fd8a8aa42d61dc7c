// Actions on several clients at once, picked in the table, against the real service.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {describe, test} from 'node:test';

import {listLoaded, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

async function openTable(corvane) {
  const opened = await fixture.open(corvane);
  await opened.page.evaluate(() => localStorage.setItem('corvane.clients.layout', 'table'));
  await opened.page.reload();
  await listLoaded(opened.page);
  await opened.page.locator('#client-table-wrap').waitFor();
  return opened;
}

async function pick(page, names) {
  for (const name of names) await page.getByRole('checkbox', {name: `Select: ${name}`}).check();
}

// The archive's entries and their texts, as python3's zipfile reads them (it checks every
// CRC-32 on reading).
function readZip(file) {
  const script = [
    'import json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(json.dumps({i.filename: z.read(i).decode() for i in z.infolist()}))',
  ].join('\n');
  return JSON.parse(execFileSync('python3', ['-c', script, file], {encoding: 'utf8'}));
}

describe('bulk actions', () => {
  test('disable, enable and download the selected clients', async () => {
    const corvane = await fixture.corvane({clients: 5});
    // Two clients of one name still get two files.
    await corvane.createClient({name: 'client-00001'});
    const byName = {};
    for (const client of await corvane.apiOk('GET', 'client')) (byName[client.name] ??= []).push(client);
    const {page} = await openTable(corvane);

    assert.equal(await page.locator('#bulk-bar').isHidden(), true);
    await pick(page, ['client-00004', 'client-00002']);
    assert.equal(await page.textContent('#bulk-count'), '2 selected');
    await screenshot(page, 'clients-bulk-selection');

    // A filter hides some of them: the bar says so, and acts on every one picked.
    await page.fill('#clients-filter', 'client-00004');
    assert.equal(await page.textContent('#bulk-count'), '2 selected, 1 of them hidden by the filter');
    await page.fill('#clients-filter', '');

    await page.click('#bulk-disable');
    await page.locator('#toasts-status .toast', {hasText: '2 clients are disabled.'}).waitFor();
    let stored = await corvane.apiOk('GET', 'client');
    assert.deepEqual(
        stored.filter((client) => !client.enable).map((client) => client.name).sort(),
        ['client-00002', 'client-00004']);
    let file = corvane.interfaceFile();
    assert.ok(!file.includes(byName['client-00004'][0].publicKey) && !file.includes(byName['client-00002'][0].publicKey));
    assert.ok(file.includes(byName['client-00003'][0].publicKey));

    await page.click('#bulk-enable');
    await page.locator('#toasts-status .toast', {hasText: '2 clients are enabled.'}).waitFor();
    stored = await corvane.apiOk('GET', 'client');
    assert.ok(stored.every((client) => client.enable));

    // The header box picks every client shown.
    await page.getByRole('checkbox', {name: 'Select every client shown'}).check();
    assert.equal(await page.textContent('#bulk-count'), '6 selected');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#bulk-download')]);
    assert.equal(download.suggestedFilename(), 'wireguard-configurations.zip');
    const entries = readZip(await download.path());
    const expected = {};
    for (const [name, clients] of Object.entries(byName)) {
      for (const [i, client] of clients.entries()) {
        expected[`${name}${i === 0 ? '' : `-${i + 1}`}.conf`] =
            await corvane.apiOk('GET', `client/${client.id}/config`);
      }
    }
    // Newest first, as listed: the duplicate name (the newest client) keeps the plain name.
    assert.deepEqual(Object.keys(entries).sort(), Object.keys(expected).sort());
    const configs = new Set(Object.values(entries));
    assert.deepEqual([...configs].sort(), Object.values(expected).sort());
  });

  test('delete asks once, naming the count and the first names', async () => {
    const corvane = await fixture.corvane({clients: 6});
    const {page} = await openTable(corvane);
    await pick(page, ['client-00005', 'client-00004', 'client-00003', 'client-00001', 'client-00000']);

    await page.click('#bulk-delete');
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.equal(await page.textContent('#delete-dialog-title'), 'Delete 5 clients?');
    assert.match(
        await page.textContent('#delete-dialog-text'),
        /^Delete client-00005, client-00004, client-00003 and 2 more\? Their configurations stop working/);
    // Each picked client is listed with what tells it apart.
    assert.match(await page.textContent('#delete-dialog-list'), /client-00000 · client0@example.org · 10\.6\.0\.1\/32/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'delete-cancel');
    await page.keyboard.press('Enter');
    await dialog.waitFor({state: 'hidden'});
    assert.equal((await corvane.apiOk('GET', 'client')).length, 6);

    await page.click('#bulk-delete');
    await dialog.getByRole('button', {name: 'Delete'}).click();
    await page.locator('#toasts-status .toast', {hasText: '5 clients were deleted.'}).waitFor();
    assert.deepEqual((await corvane.apiOk('GET', 'client')).map((client) => client.name), ['client-00002']);
    assert.deepEqual(
        await page.locator('#client-rows tr:not(.spacer-row) .client-name').allTextContents(), ['client-00002']);
    assert.equal(await page.locator('#bulk-bar').isHidden(), true, 'nothing picked any more');
  });

  test('a client deleted elsewhere is named and the others are deleted', async () => {
    const corvane = await fixture.corvane({clients: 3});
    const [, middle] = await corvane.apiOk('GET', 'client');
    const {page} = await openTable(corvane);
    await page.getByRole('checkbox', {name: 'Select every client shown'}).check();
    await corvane.apiOk('DELETE', `client/${middle.id}`);

    await page.click('#bulk-delete');
    await page.getByRole('alertdialog').getByRole('button', {name: 'Delete'}).click();
    const banner = page.locator('#delete-error');
    await banner.waitFor();
    assert.match(
        await banner.textContent(),
        /2 of 3 clients were deleted; one was not \(client-00001\)\. The client was not deleted\./);
    assert.deepEqual(await corvane.apiOk('GET', 'client'), []);
  });
  test('bulk disable is one request, and the outcome names what failed and why', async () => {
    const corvane = await fixture.corvane({clients: 4});
    const [, gone] = await corvane.apiOk('GET', 'client');
    const {page} = await openTable(corvane);
    const sent = [];
    page.on('request', (request) => {
      if (request.url().includes('/api/v1.0/client')) sent.push(`${request.method()} ${new URL(request.url()).pathname}`);
    });
    await page.getByRole('checkbox', {name: 'Select every client shown'}).check();
    // Deleted elsewhere meanwhile: only that one fails.
    await corvane.apiOk('DELETE', `client/${gone.id}`);

    await page.click('#bulk-disable');
    const outcome = page.locator('#toasts-alert .toast', {hasText: '3 of 4 clients disabled'});
    await outcome.waitFor();
    assert.match(await outcome.textContent(), new RegExp(`${gone.name} \\(client not found\\) could not be switched\\.`));
    await screenshot(page, 'clients-bulk-outcome');
    assert.deepEqual(sent.filter((line) => line.startsWith('POST') || line.startsWith('PATCH')),
                     ['POST /api/v1.0/clients/bulk']);
    const stored = await corvane.apiOk('GET', 'client');
    assert.equal(stored.length, 3);
    assert.ok(stored.every((client) => !client.enable));
    // The table shows what is stored: every remaining row disabled, the deleted one gone.
    await page.waitForFunction(() => document.querySelectorAll('#client-rows tr:not(.spacer-row)').length === 3);
  });
});
