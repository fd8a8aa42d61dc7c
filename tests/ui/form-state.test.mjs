// The read-back after a failed save: a change is reported as stored only when the failure
// may have come after the store and the stored record carries what was sent. Anything else
// must leave the typed values in the form with the failure explained.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {NOT_OFFERED, UNEXPECTED, UNREACHABLE} from '../../ui/dist/js/api.js';
import {sameValues, storedAnyway} from '../../ui/dist/js/form-state.js';

describe('a failed save', () => {
  test('is read back only after a 500 or a lost connection', async () => {
    const record = {name: 'alpha'};
    const cases = [
      [500, record],
      [UNREACHABLE, record],
      [422, null],
      [413, null],
      [404, null],
      [NOT_OFFERED, null],
      [UNEXPECTED, null],
      [undefined, null],
    ];
    for (const [status, expected] of cases) {
      let reads = 0;
      const stored = await storedAnyway({status}, async () => {
        reads++;
        return record;
      });
      assert.equal(stored, expected, `status ${status}`);
      assert.equal(reads, expected ? 1 : 0, `status ${status}: reads`);
    }
  });

  test('is not stored when the read-back fails or finds nothing', async () => {
    const finds = [
      async () => {
        throw new Error('unreachable again');
      },
      async () => undefined,
      async () => null,
    ];
    for (const find of finds) assert.equal(await storedAnyway({status: 500}, find), null);
  });

  test('compares the sent fields only, absent and null alike', () => {
    const sent = {name: 'a', allowedIPs: ['0.0.0.0/0', '::/0'], email: undefined};
    const keys = ['name', 'allowedIPs', 'email'];
    const cases = [
      [{name: 'a', allowedIPs: ['0.0.0.0/0', '::/0'], email: null, id: 'x'}, true],
      [{name: 'a', allowedIPs: ['0.0.0.0/0', '::/0']}, true],
      [{name: 'a', allowedIPs: ['::/0', '0.0.0.0/0']}, false],
      [{name: 'a', allowedIPs: ['0.0.0.0/0']}, false],
      [{name: 'a', allowedIPs: ['0.0.0.0/0', '::/0'], email: ''}, false],
      [{name: 'b', allowedIPs: ['0.0.0.0/0', '::/0']}, false],
      [null, false],
    ];
    for (const [stored, same] of cases)
      assert.equal(sameValues(stored, sent, keys), same, JSON.stringify(stored));
  });
});
