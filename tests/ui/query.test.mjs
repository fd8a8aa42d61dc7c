// The list's filter and sort on their own (under node): the cases the browser tests do not
// reach with the fixture's names and addresses.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {fold, matches, sortClients} from '../../ui/dist/js/clients/query.js';

describe('filter', () => {
  test('ignores case and accents, matches addresses from their start', () => {
    const client = {name: 'Øystein Ærø-Straße', email: 'Ø@Example.ORG', address: ['FD9F:6666::1A/128', '10.6.6.20/32']};
    const cases = [
      ['oystein aero-strasse', true],
      ['STRASSE', true],
      ['o@example.org', true],
      ['fd9f:6666::1a', true],
      ['10.6.6.2', true],
      ['6.6.20', false],
      ['::1a', false],
      ['zz', false],
    ];
    for (const [typed, expected] of cases) assert.equal(matches(client, fold(typed)), expected, typed);
    // Records that are not what a conforming service sends do not break the filter.
    assert.equal(matches({name: null, email: 3, address: [null, 7]}, fold('x')), false);
  });
});

describe('sort by address', () => {
  test('IPv4 numerically, then IPv6 numerically, then clients without an address', () => {
    const list = [
      {name: 'none', address: []},
      {name: 'v6-big', address: ['fd9f:6666::1:0/128']},
      {name: 'v4-10', address: ['fd00::1/128', '10.6.6.10/32']},
      {name: 'v6-small', address: ['fd9f:6666::ff/128']},
      {name: 'v4-9', address: ['10.6.6.9/32']},
      {name: 'bad', address: ['not an address']},
    ];
    assert.deepEqual(sortClients(list, 'address').map((c) => c.name), ['v4-9', 'v4-10', 'v6-small', 'v6-big', 'none', 'bad']);
    assert.deepEqual(sortClients(list, 'oldest').map((c) => c.name), list.map((c) => c.name).reverse());
    assert.deepEqual(sortClients(list, 'newest'), list);
  });
});
