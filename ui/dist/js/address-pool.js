// How full the server's address ranges are. A new client takes the first free address of
// each range it is created with; the range's first address (its network) and its last are
// never handed out, and every address a client or the server holds is taken. No DOM access:
// the module also runs under node for its own tests.

import {isIpv4, isIpv6} from './validate.js';

function ipv4Bits(text) {
  return text.split('.').reduce((value, part) => (value << 8n) | BigInt(Number(part)), 0n);
}

// An IPv6 address as a 128-bit number; a dotted IPv4 tail counts as its last two groups.
function ipv6Bits(text) {
  let address = text.toLowerCase();
  const tail = /(\d+\.\d+\.\d+\.\d+)$/.exec(address);
  if (tail) {
    const v4 = ipv4Bits(tail[1]);
    address = address.slice(0, -tail[1].length) +
        `${(v4 >> 16n).toString(16)}:${(v4 & 0xffffn).toString(16)}`;
  }
  const [head, rest] = address.split('::');
  const groups = (part) => (part ? part.split(':') : []);
  const front = groups(head);
  const back = rest === undefined ? [] : groups(rest);
  const zeros = rest === undefined ? [] : Array(8 - front.length - back.length).fill('0');
  return [...front, ...zeros, ...back].reduce(
      (value, group) => (value << 16n) | BigInt(Number.parseInt(group, 16)), 0n);
}

// {family: 4 | 6, value} of an address text, or null.
export function parseAddress(text) {
  if (typeof text !== 'string') return null;
  if (isIpv4(text)) return {family: 4, value: ipv4Bits(text)};
  if (isIpv6(text)) {
    const value = ipv6Bits(text);
    // An IPv4-mapped address is an IPv4 address to the service.
    if (value >> 32n === 0xffffn) return {family: 4, value: value & 0xffffffffn};
    return {family: 6, value};
  }
  return null;
}

function ipv4Text(value) {
  return [24n, 16n, 8n, 0n].map((shift) => String((value >> shift) & 255n)).join('.');
}

// RFC 5952: lower case, no leading zeros, the first longest run of two or more zero groups
// as "::"; an IPv4-mapped address with its IPv4 part dotted.
function ipv6Text(value) {
  if (value >> 32n === 0xffffn) return `::ffff:${ipv4Text(value & 0xffffffffn)}`;
  const groups = [];
  for (let shift = 112n; shift >= 0n; shift -= 16n) groups.push(Number((value >> shift) & 0xffffn));
  let best = {start: -1, length: 0};
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > best.length && j - i >= 2) best = {start: i, length: j - i};
    i = j;
  }
  const hex = (list) => list.map((group) => group.toString(16)).join(':');
  if (best.start < 0) return hex(groups);
  return `${hex(groups.slice(0, best.start))}::${hex(groups.slice(best.start + best.length))}`;
}

// A range in CIDR text as {family, prefix, network, last, text}, where `text` names the
// network ("10.252.1.1/24" gives 10.252.1.0/24); null when it is not a range.
export function parseRange(text) {
  if (typeof text !== 'string') return null;
  const slash = text.indexOf('/');
  if (slash < 0 || !/^[0-9]+$/.test(text.slice(slash + 1))) return null;
  const address = text.slice(0, slash);
  const family = isIpv4(address) ? 4 : isIpv6(address) ? 6 : 0;
  if (!family) return null;
  const width = family === 4 ? 32n : 128n;
  const prefix = BigInt(Number(text.slice(slash + 1)));
  if (prefix > width) return null;
  const value = family === 4 ? ipv4Bits(address) : ipv6Bits(address);
  const hostMask = (1n << (width - prefix)) - 1n;
  const network = value & ~hostMask & ((1n << width) - 1n);
  const name = family === 4 ? ipv4Text(network) : ipv6Text(network);
  return {family, prefix: Number(prefix), network, last: network | hostMask, text: `${name}/${prefix}`};
}

// The address part of each entry of a record's address list ("10.6.6.2/32" gives 10.6.6.2).
function heldAddresses(records) {
  const held = [];
  for (const record of records) {
    for (const entry of Array.isArray(record?.address) ? record.address : []) {
      if (typeof entry !== 'string') continue;
      const parsed = parseAddress(entry.split('/')[0]);
      if (parsed) held.push(parsed);
    }
  }
  return held;
}

// {range, used, total, free} for one range: `total` the addresses a client can get, `used`
// those of them that the server or a client holds. Numbers are BigInts (an IPv6 range
// holds more than a Number counts exactly).
export function rangeUse(rangeText, server, clients) {
  const range = parseRange(rangeText);
  if (!range) return null;
  const span = range.last - range.network + 1n;
  const total = span > 2n ? span - 2n : 0n;
  const taken = new Set();
  for (const {family, value} of heldAddresses([server ?? {}, ...(clients ?? [])])) {
    if (family !== range.family || value <= range.network || value >= range.last) continue;
    taken.add(value);
  }
  const used = BigInt(taken.size);
  return {range, used, total, free: total - used};
}

// The use of each of the server's ranges, in its order.
export function serverRangeUse(server, clients) {
  const list = Array.isArray(server?.address) ? server.address : [];
  return list.map((entry) => rangeUse(entry, server, clients)).filter(Boolean);
}

// Nine in ten addresses taken or more: time to widen the range.
export function isNearlyFull({used, total}) {
  return total === 0n || used * 10n >= total * 9n;
}

// The ranges among `ranges` that have no free address left, as network texts.
export function fullRanges(ranges, server, clients) {
  return ranges.map((entry) => rangeUse(entry, server, clients))
      .filter((use) => use && use.free <= 0n)
      .map((use) => use.range.text);
}
