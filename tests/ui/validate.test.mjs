// The browser-side record rules must accept exactly what the service accepts: a rule that
// is too strict blocks a valid save, one too loose lets the service refuse with a bare 500.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import {describe, test} from 'node:test';

import {isCidr, isIp, parseInteger, parseList, validateClient, validateServer,} from '../../ui/dist/js/validate.js';

function check(fn, cases) {
  for (const [input, expected] of cases) {
    assert.equal(fn(input), expected, `${fn.name}(${JSON.stringify(input)})`);
  }
}

describe('addresses', () => {
  test('IP addresses', () => {
    check(isIp, [
      ['10.0.0.2', true],
      ['0.0.0.0', true],
      ['255.255.255.255', true],
      ['fd9f::10:0:0:2', true],
      ['::', true],
      ['::1', true],
      ['1:2:3:4:5:6:7:8', true],
      ['1:2:3:4:5:6:7::', true],
      ['::ffff:10.0.0.1', true],
      ['64:ff9b::192.0.2.33', true],
      ['FD9F::ABCD', true],
      ['10.0.0.2/32', false],
      ['010.0.0.2', false],
      ['10.0.0.256', false],
      ['10.0.0', false],
      ['10.0.0.2.5', false],
      ['', false],
      [' 10.0.0.2', false],
      ['10.0.0.2\n', false],
      ['1:2:3:4:5:6:7:8:9', false],
      ['1:2:3:4:5:6:7', false],
      ['1:2:3:4:5:6:7:8::', false],
      ['1::2::3', false],
      [':1:2:3:4:5:6:7', false],
      ['12345::', false],
      ['fe80::1%eth0', false],
      ['10.0.0.1::', false],
      ['::10.0.0.1:1', false],
      ['::ffff:010.0.0.1', false],
      ['g::1', false],
    ]);
  });

  test('address ranges in CIDR notation', () => {
    check(isCidr, [
      ['10.6.6.1/24', true],
      ['10.6.6.77/24', true],
      ['0.0.0.0/0', true],
      ['10.0.0.1/32', true],
      ['::/0', true],
      ['fd9f:6666::10:6:6:1/64', true],
      ['fd9f::1/128', true],
      ['::ffff:10.0.0.1/128', true],
      ['10.0.0.1', false],
      ['10.0.0.1/33', false],
      ['fd9f::1/129', false],
      ['10.0.0.1/', false],
      ['/24', false],
      ['10.0.0.1/-1', false],
      ['10.0.0.1/+8', false],
      ['10.0.0.1/24/8', false],
      ['10.0.0.1/ 24', false],
      ['010.0.0.1/24', false],
      ['fe80::1%eth0/64', false],
      ['10.0.0.1/999999999999999999999', false],
    ]);
  });
});

describe('typed values', () => {
  test('lists split on commas and white space and drop empty entries', () => {
    const cases = [
      ['0.0.0.0/0, ::/0', ['0.0.0.0/0', '::/0']],
      ['  10.0.0.0/24 ,,fd00::/64\n', ['10.0.0.0/24', 'fd00::/64']],
      ['a b\tc', ['a', 'b', 'c']],
      ['', []],
      [' , ', []],
    ];
    for (const [text, expected] of cases)
      assert.deepEqual(parseList(text), expected, JSON.stringify(text));
  });

  test('whole numbers', () => {
    const cases = [
      ['51820', {value: 51820}],
      [' 0 ', {value: 0}],
      ['-1', {value: -1}],
      ['+5', {value: 5}],
      ['1.5', 'error'],
      ['1e3', 'error'],
      ['', 'error'],
      ['12a', 'error'],
      ['99999999999999999999', 'error'],
    ];
    for (const [text, expected] of cases) {
      const parsed = parseInteger(text);
      if (expected === 'error')
        assert.ok(parsed.error, `${JSON.stringify(text)} should be refused`);
      else
        assert.deepEqual(parsed, expected, JSON.stringify(text));
    }
  });
});

const VALID_CLIENT = {
  name: 'laptop',
  email: '',
  allowedIPs: ['0.0.0.0/0', '::/0'],
  address: ['fd9f:6666::10:6:6:1/64', '10.6.6.1/24'],
};

function clientFields(changes) {
  return validateClient({...VALID_CLIENT, ...changes}).map((error) => error.field);
}

describe('client rules', () => {
  test('a complete client passes', () => {
    assert.deepEqual(validateClient(VALID_CLIENT), []);
  });

  test('name length is counted in UTF-8 bytes, 2 to 40', () => {
    const cases = [
      ['ab', []],
      ['a'.repeat(40), []],
      ['é'.repeat(20), []],
      ['a', ['name']],
      ['a'.repeat(41), ['name']],
      ['é'.repeat(21), ['name']],
      ['é', []],
      ['😀'.repeat(10), []],
      ['😀'.repeat(11), ['name']],
      ['', ['name']],
    ];
    for (const [name, fields] of cases)
      assert.deepEqual(clientFields({name}), fields, `name ${JSON.stringify(name)}`);
  });

  test('control characters in the name are refused, tab is allowed', () => {
    const cases = [
      ['my\tlaptop', []],
      ['my\nlaptop', ['name']],
      ['my\rlaptop', ['name']],
      ['my\u0000laptop', ['name']],
      ['my\u001flaptop', ['name']],
      ['my\u007flaptop', ['name']],
      ['my laptop', []],
      ['Zoë’s phone', []],
    ];
    for (const [name, fields] of cases)
      assert.deepEqual(clientFields({name}), fields, `name ${JSON.stringify(name)}`);
  });

  test('e-mail addresses follow the service pattern', () => {
    const cases = [
      ['', true],
      ['bob@example.com', true],
      ['bob@localhost', true],
      ['a.b!#$%&\'*+/=?^_`{|}~-@x-y.z', true],
      [`bob@${'a'.repeat(63)}.com`, true],
      ['bob@example.com.', false],
      ['bob@-example.com', false],
      ['bob@example-.com', false],
      [`bob@${'a'.repeat(64)}.com`, false],
      ['bob @example.com', false],
      ['bob@example.com\n', false],
      ['bob@exa mple.com', false],
      ['bob', false],
      ['@example.com', false],
      ['bob@@example.com', false],
      ['bøb@example.com', false],
    ];
    for (const [email, valid] of cases) {
      assert.deepEqual(
          clientFields({email}), valid ? [] : ['email'], `email ${JSON.stringify(email)}`);
    }
  });

  test('every bad list entry is reported, and an empty list once', () => {
    assert.deepEqual(clientFields({allowedIPs: []}), ['allowedIPs']);
    assert.deepEqual(clientFields({allowedIPs: undefined}), ['allowedIPs']);
    assert.deepEqual(
        clientFields({allowedIPs: ['10.0.0.1', '::/0', 'x']}), ['allowedIPs', 'allowedIPs']);
    assert.deepEqual(clientFields({address: []}), ['address']);
    assert.deepEqual(clientFields({address: ['10.6.6.1']}), ['address']);
    const messages =
        validateClient({...VALID_CLIENT, allowedIPs: ['10.0.0.1']}).map((error) => error.message);
    assert.match(messages[0], /10\.0\.0\.1/);
  });

  test('all rules apply at once, in the service order', () => {
    const fields = validateClient({name: 'x', email: 'nope', allowedIPs: ['1'], address: []})
                       .map((error) => error.field);
    assert.deepEqual(fields, ['name', 'email', 'allowedIPs', 'address']);
  });
});

const VALID_SERVER = {
  address: ['fd9f:6666::10:6:6:1/64', '10.6.6.1/24'],
  listenPort: 51820,
  mtu: 0,
  endpoint: 'vpn.example.org:123',
  persistentKeepalive: 16,
  dns: ['fd9f::10:0:0:2', '10.0.0.2'],
};

function serverFields(changes) {
  return validateServer({...VALID_SERVER, ...changes}).map((error) => error.field);
}

describe('server rules', () => {
  test('bounds of each field', () => {
    const cases = [
      [{}, []],
      [{listenPort: 0}, []],
      [{listenPort: 65535}, []],
      [{listenPort: 65536}, ['listenPort']],
      [{listenPort: -1}, ['listenPort']],
      [{mtu: 1280}, []],
      [{mtu: -1}, ['mtu']],
      [{persistentKeepalive: 0}, []],
      [{persistentKeepalive: 100000}, []],
      [{persistentKeepalive: -1}, ['persistentKeepalive']],
      [{endpoint: ''}, ['endpoint']],
      [{endpoint: 'anything at all'}, []],
      [{dns: []}, []],
      [{dns: undefined}, []],
      [{dns: ['1.1.1.1/32']}, ['dns']],
      [{dns: ['1.1.1.1', 'x', 'fd00::1']}, ['dns']],
      [{address: []}, ['address']],
      [{address: ['10.6.6.1']}, ['address']],
    ];
    for (const [changes, fields] of cases)
      assert.deepEqual(serverFields(changes), fields, JSON.stringify(changes));
  });

  test('several violations come in the service order', () => {
    assert.deepEqual(
        serverFields({address: [], endpoint: '', mtu: -5}), ['address', 'endpoint', 'mtu']);
  });

  test('the endpoint and the hooks stay on one line, each reported in the service order', () => {
    assert.deepEqual(
        serverFields({endpoint: 'x\n', mtu: -1, postDown: 'y\n', preUp: 'z\n'}),
        ['endpoint', 'mtu', 'preUp', 'postDown']);
  });
});

// The table the service's own unit tests run: each case sets one field of a valid record and
// lists the service's messages (none: valid). The page words its messages its own way, so
// what must agree is whether the record passes, the field blamed, and one message per bad
// list entry.
const RULES =
    JSON.parse(fs.readFileSync(new URL('../data/record_rules.json', import.meta.url), 'utf8'));

function checkRules(kind, validate) {
  const {valid, cases} = RULES[kind];
  assert.deepEqual(validate(valid), [], `the valid ${kind}`);
  assert.ok(cases.length > 0);
  // Every disagreement at once, so that a drift shows its whole extent.
  const problems = [];
  for (const {field, input, errors} of cases) {
    const what = `${field} ${JSON.stringify(input)}`;
    const found = validate({...valid, [field]: input});
    const fields = new Set(found.map((error) => error.field));
    if (errors.length === 0) {
      if (found.length > 0) problems.push(`${what} is refused; the service accepts it`);
    } else if (found.length === 0) {
      problems.push(`${what} passes; the service says ${errors.join('; ')}`);
    } else if (fields.size !== 1 || !fields.has(field)) {
      problems.push(`${what} is blamed on ${[...fields].join(', ')}`);
    } else if (Array.isArray(input) && input.length > 0 && found.length !== errors.length) {
      problems.push(`${what} gives ${found.length} messages; the service ${errors.length}`);
    }
  }
  assert.deepEqual(problems, [], kind);
}

describe('rules shared with the service', () => {
  test('client', () => checkRules('client', validateClient));
  test('server', () => checkRules('server', validateServer));
});
