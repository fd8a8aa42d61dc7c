// How full the server's ranges are (under node): the counts the browser tests rely on, for
// the range shapes the service's allocator treats apart.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {fullRanges, isNearlyFull, parseRange, rangeUse} from '../../ui/dist/js/address-pool.js';

const client = (...address) => ({address});

describe('address pool', () => {
  test('ranges are named by their network', () => {
    const cases = [
      ['10.252.1.1/24', '10.252.1.0/24'],
      ['10.6.6.77/30', '10.6.6.76/30'],
      ['fd9f:6666::10:6:6:1/64', 'fd9f:6666::/64'],
      ['FD9F:0:0:1::5/127', 'fd9f:0:0:1::4/127'],
      ['2001:db8:0:0:1:0:0:1/128', '2001:db8::1:0:0:1/128'],
      ['::ffff:10.0.0.1/120', '::ffff:10.0.0.0/120'],
      ['10.0.0.0/33', null],
      ['10.0.0.0', null],
    ];
    for (const [text, network] of cases) assert.equal(parseRange(text)?.text ?? null, network, text);
  });

  test('the network and the last address are never handed out; held ones count once', () => {
    const server = {address: ['10.252.1.1/30', 'fd00::1/126']};
    const cases = [
      // [range, clients, used, total]
      ['10.252.1.1/30', [], 1n, 2n],
      ['10.252.1.1/30', [client('10.252.1.2/32')], 2n, 2n],
      // Outside the range, its network or its last address: not counted.
      ['10.252.1.1/30', [client('10.252.1.0/32', '10.252.1.3/32', '10.9.9.9/32')], 1n, 2n],
      // Two clients naming the same address take one.
      ['10.252.1.1/30', [client('10.252.1.2/32'), client('10.252.1.2/32')], 2n, 2n],
      ['10.252.1.1/31', [], 0n, 0n],
      ['10.252.1.1/32', [], 0n, 0n],
      ['fd00::1/126', [client('fd00::2/128')], 2n, 2n],
      ['10.252.1.1/24', [], 1n, 254n],
      ['fd9f:6666::/64', [], 0n, 2n ** 64n - 2n],
    ];
    for (const [range, clients, used, total] of cases) {
      const use = rangeUse(range, server, clients);
      assert.deepEqual([use.used, use.total], [used, total], `${range} ${JSON.stringify(clients)}`);
    }
  });

  test('nearly full from nine tenths; full ranges named', () => {
    assert.equal(isNearlyFull({used: 8n, total: 10n}), false);
    assert.equal(isNearlyFull({used: 9n, total: 10n}), true);
    assert.equal(isNearlyFull({used: 0n, total: 0n}), true);
    const server = {address: ['10.252.1.1/30', 'fd00::1/64']};
    assert.deepEqual(
        fullRanges(['10.252.1.1/30', 'fd00::1/64'], server, [client('10.252.1.2/32')]),
        ['10.252.1.0/30']);
  });
});
