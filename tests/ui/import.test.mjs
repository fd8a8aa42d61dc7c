// Clients taken over from an existing server, in a real browser against the real service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {cardOf, useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();

describe('imported clients', () => {
  test('a client without a private key says so on its card, and only that one', async () => {
    const corvane = await fixture.corvane();
    const keyless = await corvane.createClient({name: 'phone'});
    await corvane.createClient({name: 'laptop'});
    // Stored as an import stores a peer whose client file it was not given.
    const file = path.join(corvane.confDir, keyless.id);
    const record = JSON.parse(fs.readFileSync(file, 'utf8'));
    fs.writeFileSync(file, JSON.stringify({...record, privateKey: ''}, null, 2));

    const {page} = await fixture.openClients(corvane);
    const note = cardOf(page, 'phone').locator('.client-note');
    assert.match(await note.textContent(), /^No private key: .*empty “PrivateKey =” line/);
    assert.equal(await cardOf(page, 'laptop').locator('.client-note').count(), 0);
    await screenshot(page, 'client-without-private-key');

    // Its download is what the owner completes.
    const config = await corvane.apiOk('GET', `client/${keyless.id}/config`);
    assert.equal(config.split('\n')[2], 'PrivateKey = ');
  });
});
