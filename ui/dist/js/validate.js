// The record rules Corvane applies before it stores a client or the server, checked here
// first so that a mistake is shown next to its field instead of as a bare HTTP 500.
// No DOM access: the module also runs under node for its own tests.

const IPV4 = /^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$/;
const HEX_GROUP = /^[0-9a-fA-F]{1,4}$/;

// The address pattern the server matches e-mail addresses with, letter for letter.
export const EMAIL_PATTERN = new RegExp(
    '^[a-zA-Z0-9.!#$%&\'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?' +
        '(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$',
);

// Below U+0020 except tab, and DEL: they would break the interface file apart.
// eslint-disable-next-line no-control-regex -- control characters are what it looks for
const CONTROL_CHARACTER = /[\u0000-\u0008\u000a-\u001f\u007f]/;

// In the endpoint and the hook commands no control character at all, nor a Unicode line or
// paragraph separator: each is copied into a WireGuard file line as it is.
// eslint-disable-next-line no-control-regex -- control characters are what it looks for
const LINE_BREAKING = /[\u0000-\u001f\u007f\u2028\u2029]/;

function eachLineBreaking(server, fields) {
  return fields.filter((field) => LINE_BREAKING.test(server[field] ?? '')).map((field) => ({
    field,
    message: 'This text must stay on one line: no line breaks, tabs or other control characters.',
  }));
}

export const NAME_MIN_BYTES = 2;
export const NAME_MAX_BYTES = 40;

const encoder = new TextEncoder();

export function utf8Length(text) {
  return encoder.encode(text).length;
}

export function isIpv4(text) {
  const m = IPV4.exec(text);
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

// Number of 16-bit groups a colon-separated run stands for, or -1 when it is malformed.
// Only the last group of the whole address may be a dotted IPv4 tail (two groups).
function countGroups(run, allowIpv4Tail) {
  if (run === '') return 0;
  const groups = run.split(':');
  let count = 0;
  for (let i = 0; i < groups.length; i++) {
    const group = groups[i];
    if (HEX_GROUP.test(group)) {
      count += 1;
    } else if (allowIpv4Tail && i === groups.length - 1 && isIpv4(group)) {
      count += 2;
    } else {
      return -1;
    }
  }
  return count;
}

export function isIpv6(text) {
  const halves = text.split('::');
  if (halves.length > 2) return false;
  if (halves.length === 1) return countGroups(text, true) === 8;
  const head = countGroups(halves[0], false);
  const tail = countGroups(halves[1], true);
  // "::" stands for at least one group of zeros.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// An address without prefix, zone or surrounding white space.
export function isIp(text) {
  return isIpv4(text) || isIpv6(text);
}

// An address, "/", and a prefix length that fits the address family.
export function isCidr(text) {
  const slash = text.indexOf('/');
  if (slash < 0) return false;
  const address = text.slice(0, slash);
  const bits = text.slice(slash + 1);
  if (!/^[0-9]+$/.test(bits)) return false;
  let maxBits;
  if (isIpv4(address)) {
    maxBits = 32;
  } else if (isIpv6(address)) {
    maxBits = 128;
  } else {
    return false;
  }
  return Number(bits) <= maxBits;
}

// Splits a typed list ("10.0.0.0/24, fd00::/64") into entries. None of the list fields can
// hold white space or commas inside an entry, so both separate entries.
export function parseList(text) {
  return text.split(/[\s,]+/).filter((entry) => entry !== '');
}

export function joinList(list) {
  return Array.isArray(list) ? list.join(', ') : '';
}

// A whole decimal number as typed in a form, or an error text.
export function parseInteger(text) {
  const trimmed = text.trim();
  if (!/^[+-]?[0-9]+$/.test(trimmed)) return {error: 'Enter a whole number.'};
  const value = Number(trimmed);
  if (!Number.isSafeInteger(value)) return {error: 'This number is too large.'};
  return {value};
}

function quote(text) {
  return `“${text}”`;
}

function eachInvalid(list, test, field, describe) {
  const errors = [];
  for (const entry of list ?? []) {
    if (!test(entry)) errors.push({field, message: describe(entry)});
  }
  return errors;
}

function cidrMessage(entry) {
  return `${
      quote(
          entry)} is not an address range in CIDR notation (for example 10.6.6.0/24 or fd00::/64).`;
}

// The client rules, in the server's order. Returns [{field, message}]; empty when valid.
// `mode` "create" reads `address` as ranges to draw from, "edit" as the client's addresses.
export function validateClient(client, mode = 'create') {
  const errors = [];
  const name = client.name ?? '';
  const bytes = utf8Length(name);
  if (name === '') {
    errors.push({field: 'name', message: 'Enter a name.'});
  } else if (bytes < NAME_MIN_BYTES || bytes > NAME_MAX_BYTES) {
    errors.push({
      field: 'name',
      message: `The name must be 2 to 40 bytes long; this one is ${bytes}.`,
    });
  }
  if (CONTROL_CHARACTER.test(name)) {
    errors.push({field: 'name', message: 'The name must not contain control characters.'});
  }
  const email = client.email ?? '';
  if (email !== '' && !EMAIL_PATTERN.test(email)) {
    errors.push({
      field: 'email',
      message:
          `${quote(email)} is not a valid e-mail address. Leave it empty if the client has none.`,
    });
  }
  if ((client.allowedIPs ?? []).length === 0) {
    errors.push({
      field: 'allowedIPs',
      message: 'Enter at least one allowed range, for example 0.0.0.0/0, ::/0.'
    });
  }
  errors.push(...eachInvalid(client.allowedIPs, isCidr, 'allowedIPs', cidrMessage));
  if ((client.address ?? []).length === 0) {
    errors.push({
      field: 'address',
      message: mode === 'create' ?
          'Enter at least one address range to draw the client’s address from.' :
          'Enter at least one tunnel address, for example 10.6.6.2/32.',
    });
  }
  errors.push(...eachInvalid(client.address, isCidr, 'address', cidrMessage));
  return errors;
}

// The server rules, in the server's order. Returns [{field, message}]; empty when valid.
export function validateServer(server) {
  const errors = [];
  if ((server.address ?? []).length === 0) {
    errors.push({
      field: 'address',
      message: 'Enter at least one interface address, for example 10.6.6.1/24.'
    });
  }
  errors.push(...eachInvalid(server.address, isCidr, 'address', cidrMessage));
  if (server.listenPort < 0 || server.listenPort > 65535) {
    errors.push({
      field: 'listenPort',
      message: `The port must be between 0 and 65535; ${server.listenPort} is not.`
    });
  }
  if ((server.endpoint ?? '') === '') {
    errors.push({
      field: 'endpoint',
      message: 'Enter the host and port clients connect to, for example vpn.example.com:51820.'
    });
  }
  errors.push(...eachLineBreaking(server, ['endpoint']));
  if (server.persistentKeepalive < 0) {
    errors.push({
      field: 'persistentKeepalive',
      message: 'The interval cannot be negative; use 0 for none.'
    });
  }
  if (server.mtu < 0) {
    errors.push({field: 'mtu', message: 'The MTU cannot be negative; use 0 to leave it unset.'});
  }
  errors.push(
      ...eachInvalid(
          server.dns, isIp, 'dns',
          (entry) =>
              `${quote(entry)} is not an IP address (no prefix length, for example 10.0.0.2).`),
  );
  errors.push(...eachLineBreaking(server, ['preUp', 'postUp', 'preDown', 'postDown']));
  return errors;
}

// A WireGuard key as text: 32 bytes in standard Base64, 44 characters ending in "=".
export function isWireGuardKey(text) {
  return /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/.test(text);
}

// The hook commands a new server record comes with: samples that only print a line.
export const SAMPLE_HOOKS = {
  preUp: 'echo WireGuard PreUp',
  postUp: 'echo WireGuard PostUp',
  preDown: 'echo WireGuard PreDown',
  postDown: 'echo WireGuard PostDown',
};

export function hasSampleHooks(server) {
  return Object.entries(SAMPLE_HOOKS).some(([key, sample]) => server?.[key] === sample);
}

// The endpoint and the DNS servers a new server record comes with.
export const SAMPLE_ENDPOINT = 'vpn.example.com:123';
export const SAMPLE_DNS = ['fd9f::10:0:0:2', '10.0.0.2'];

// The sample DNS servers the record still lists, in its order.
export function sampleDns(server) {
  const list = Array.isArray(server?.dns) ? server.dns : [];
  return list.filter((entry) => SAMPLE_DNS.includes(entry));
}

// Host and port of an endpoint as WireGuard reads it ("[v6]:port" for IPv6), or null.
export function splitEndpoint(text) {
  const m = /^(?:\[([^\]]+)\]|([A-Za-z0-9._-]+)):([0-9]{1,5})$/.exec(text ?? '');
  if (!m) return null;
  const port = Number(m[3]);
  if (port < 1 || port > 65535) return null;
  if (m[1] !== undefined && !isIpv6(m[1])) return null;
  const host = m[1] ?? m[2];
  if (m[2] !== undefined && (host.startsWith('.') || host.startsWith('-') || host.includes('..')))
    return null;
  return {host, port};
}

// Names reserved for examples and tests: no server answers there, so configurations that
// point at one cannot connect (a new server record holds one of them).
const RESERVED_DOMAINS = ['example.com', 'example.net', 'example.org'];
const RESERVED_TOP = ['example', 'invalid', 'test', 'localhost'];

export function isPlaceholderEndpoint(text) {
  const parts = splitEndpoint(text);
  if (!parts) return false;
  const host = parts.host.toLowerCase().replace(/\.$/, '');
  const top = host.split('.').pop();
  return RESERVED_TOP.includes(top) ||
      RESERVED_DOMAINS.some((domain) => host === domain || host.endsWith(`.${domain}`));
}

// The smallest and largest MTU that every WireGuard client takes; IPv6 needs 1280.
export const MTU_MIN = 576;
export const MTU_MAX = 65535;
const IPV6_MTU_MIN = 1280;
export const KEEPALIVE_MAX = 65535;

// Values the service stores but with which configurations fail to load or cannot connect:
// [{field, message}], shown beside the field without stopping a save.
export function serverWarnings(server) {
  const warnings = [];
  const endpoint = server.endpoint ?? '';
  if (endpoint !== '' && !splitEndpoint(endpoint)) {
    warnings.push({
      field: 'endpoint',
      message: `${quote(endpoint)} is not a host, a colon and a port from 1 to 65535 ` +
          '(an IPv6 address in brackets): WireGuard cannot load configurations with it.',
    });
  } else if (isPlaceholderEndpoint(endpoint)) {
    warnings.push({
      field: 'endpoint',
      message: `${quote(endpoint)} is a placeholder: configurations handed out with it cannot ` +
          'connect. Enter the public name or address of this server.',
    });
  }
  if (server.persistentKeepalive > KEEPALIVE_MAX) {
    warnings.push({
      field: 'persistentKeepalive',
      message: `WireGuard refuses a keepalive above ${KEEPALIVE_MAX} seconds: every client ` +
          'configuration would fail to load.',
    });
  }
  const mtu = server.mtu;
  if (mtu !== 0 && (mtu < MTU_MIN || mtu > MTU_MAX)) {
    warnings.push({
      field: 'mtu',
      message: `WireGuard apps refuse an MTU outside ${MTU_MIN} to ${MTU_MAX}: configurations ` +
          'with it would fail to load. Use 0 to leave it to WireGuard.',
    });
  } else if (mtu !== 0 && mtu < IPV6_MTU_MIN &&
             (server.address ?? []).some((entry) => isIpv6(String(entry).split('/')[0]))) {
    warnings.push({
      field: 'mtu',
      message: `Below ${IPV6_MTU_MIN}, IPv6 does not run over the tunnel.`,
    });
  }
  return warnings;
}
