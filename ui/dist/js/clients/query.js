// What part of the client list is shown and in which order: the filter, the status choice
// and the sort. No DOM access: the module also runs under node for its own tests.

// Letters that no Unicode decomposition takes apart but that a person types without the
// accent all the same.
const PLAIN_LETTERS = {ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i'};
const PLAIN_PATTERN = new RegExp(`[${Object.keys(PLAIN_LETTERS).join('')}]`, 'g');

// Text as compared by the filter: without case and accents, so "muller" finds "Müller".
export function fold(text) {
  return String(text ?? '')
      .normalize('NFKD')
      .replace(/\p{M}+/gu, '')
      .toLowerCase()
      .replace(PLAIN_PATTERN, (letter) => PLAIN_LETTERS[letter]);
}

// Folded once per record: a filter keystroke over 10,000 clients then only compares.
const keys = new WeakMap();

function searchKey(client) {
  let key = keys.get(client);
  if (!key) {
    const strings = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);
    key = {
      text: `${fold(client.name)}\n${fold(client.email)}`,
      addresses: strings(client.address).map((address) => address.toLowerCase()),
    };
    keys.set(client, key);
  }
  return key;
}

// `needle` as fold() returns it. Names and e-mail addresses match anywhere, tunnel addresses
// from their start ("10.6.6.3" finds 10.6.6.3/32 and 10.6.6.30/32, not 10.6.6.13/32).
export function matches(client, needle) {
  if (needle === '') return true;
  const key = searchKey(client);
  return key.text.includes(needle) || key.addresses.some((address) => address.startsWith(needle));
}

// status: 'all', 'enabled', 'disabled', and with a live device 'online' or 'offline'.
// `online(client)` is true, false, or undefined when the device state is not known.
export function hasStatus(client, status, online) {
  switch (status) {
    case 'enabled':
      return client.enable === true;
    case 'disabled':
      return client.enable !== true;
    case 'online':
      return online(client) === true;
    case 'offline':
      return online(client) === false;
    default:
      return true;
  }
}

const collator = new Intl.Collator(undefined, {sensitivity: 'base', numeric: true});

function ipv4Value(text) {
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)(?:\/\d+)?$/.exec(text);
  return m ? m.slice(1).reduce((value, part) => value * 256 + Number(part), 0) : null;
}

function ipv6Value(text) {
  const address = text.split('/')[0].toLowerCase();
  if (!address.includes(':')) return null;
  const [head, tail = null] = address.split('::');
  const groups = (part) => (part ? part.split(':') : []);
  const front = groups(head);
  const back = tail === null ? [] : groups(tail);
  const zeros = tail === null ? [] : Array(Math.max(0, 8 - front.length - back.length)).fill('0');
  let value = 0n;
  for (const group of [...front, ...zeros, ...back]) {
    const number = Number.parseInt(group, 16);
    if (Number.isNaN(number)) return null;
    value = value * 65536n + BigInt(number);
  }
  return value;
}

// Sorts by the first IPv4 address, then by the first IPv6 address; a client without a
// readable address comes last.
function addressKey(client) {
  const list = Array.isArray(client.address) ? client.address : [];
  for (const entry of list) {
    const v4 = typeof entry === 'string' ? ipv4Value(entry) : null;
    if (v4 !== null) return [0, BigInt(v4)];
  }
  for (const entry of list) {
    const v6 = typeof entry === 'string' ? ipv6Value(entry) : null;
    if (v6 !== null) return [1, v6];
  }
  return [2, 0n];
}

function compareAddress([fa, va], [fb, vb]) {
  if (fa !== fb) return fa - fb;
  return va < vb ? -1 : va > vb ? 1 : 0;
}

// Orders offered by the list. `newest` is the service's own order. A sort key is computed
// once per client, not once per comparison.
export const SORTS = {
  newest: {label: 'Newest first'},
  oldest: {label: 'Oldest first'},
  name: {
    label: 'Name',
    key: (client) => (typeof client.name === 'string' ? client.name : ''),
    compare: (a, b) => collator.compare(a, b),
  },
  address: {label: 'Address', key: addressKey, compare: compareAddress},
  // Most recent handshake first, then those that never shook hands; needs the device.
  seen: {
    label: 'Last seen',
    key: (client, {lastSeen}) => lastSeen?.(client) ?? -Infinity,
    compare: (a, b) => b - a,
  },
};

// `newestFirst` is the list in the service's order; the result is a new array. Equal keys
// keep that order. `lastSeen(client)`: the latest handshake in ms, null or undefined for
// none.
export function sortClients(newestFirst, sort, {lastSeen} = {}) {
  if (sort === 'oldest') return [...newestFirst].reverse();
  const order = SORTS[sort];
  if (!order?.compare) return [...newestFirst];
  return newestFirst.map((client, index) => ({client, index, key: order.key(client, {lastSeen})}))
      .sort((a, b) => order.compare(a.key, b.key) || a.index - b.index)
      .map(({client}) => client);
}
