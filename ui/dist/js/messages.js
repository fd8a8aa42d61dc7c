// What to tell a person when a request fails. A Corvane that names the reason has it
// shown; otherwise the API gives only a status, so each text says what failed and what is
// worth checking, and the service's log holds the exact reason.

import {NOT_OFFERED, UNEXPECTED, UNREACHABLE} from './api.js';

const LOG_HINT = 'Corvane’s log names the exact reason.';

// Per action: the failure line, then what to check when the service refused (HTTP 500).
const ACTIONS = {
  listClients:
      ['The clients could not be loaded.', 'Check that the configuration directory is readable.'],
  createClient: [
    'The client was not created.',
    'Check that each address range still has a free address (a /32 or /128 range has none) ' +
        'and that the values are valid.',
  ],
  updateClient: [
    'The changes were not saved.',
    'Check the values; the client may also have been changed or deleted elsewhere. Reload to see its current state.',
  ],
  toggleClient: [
    'The client could not be switched.', 'The client may have been changed or deleted elsewhere.'
  ],
  deleteClient: ['The client was not deleted.', 'It may already have been deleted elsewhere.'],
  clientConfig: [
    'The configuration could not be downloaded.',
    'The client or the server record may be unreadable.'
  ],
  clientQrCode: [
    'The QR code could not be made.',
    'A configuration too long for a QR code cannot be shown this way; download the file instead.',
  ],
  emailClient: [
    'The e-mail was not sent.',
    'Check the client’s e-mail address and the mail settings of the service ' +
        '(SMTP_HOST, SMTP_PORT, SMTP_USERNAME, SMTP_PASSWORD, SMTP_FROM).',
  ],
  readServer: [
    'The server settings could not be loaded.',
    'Check that server.json in the configuration directory is readable.'
  ],
  updateServer: [
    'The server settings were not saved.',
    'Check the values and that the configuration directory is writable.'
  ],
  serverConfig: [
    'The interface file could not be made.',
    'Check that the configuration directory and the interface file are writable.',
  ],

  replaceKeys: [
    'The keys were not replaced.',
    'Check that a public key given is a WireGuard key (44 characters ending in “=”) ' +
        'that no other client uses.',
  ],
};

// The field a violation named by the service is about, by its first word.
const REASON_FIELDS = {
  name: 'name',
  email: 'email',
  allowedIPs: 'allowedIPs',
  allowedIP: 'allowedIPs',
  address: 'address',
  presharedKey: 'presharedKey',
  publicKey: 'publicKey',
  listenPort: 'listenPort',
  endpoint: 'endpoint',
  persistentKeepalive: 'persistentKeepalive',
  MTU: 'mtu',
  dns: 'dns',
};

// The service's reasons of a refused record that belong next to a field: [{field, message}].
export function reasonsByField(error) {
  if (error?.kind !== 'invalid-input' || !error.reason) return [];
  return error.reason.split('; ')
      .map((message) => ({field: REASON_FIELDS[message.split(' ')[0]], message}))
      .filter(({field}) => field !== undefined);
}

function sentence(text) {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

// Today's careful wording, and the reason the service gave when it gave one (then in place
// of the pointer to its log).
export function explain(error, action) {
  const reason = typeof error?.reason === 'string' ? error.reason : '';
  if (!reason) return explainStatus(error, action, LOG_HINT);
  return `${explainStatus(error, action, '')} The reason given: ${sentence(reason)}`.replace(/\s+/g, ' ');
}

function explainStatus(error, action, logHint) {
  const [failed, check] = ACTIONS[action] ?? ['The request failed.', ''];
  switch (error?.status) {
    case UNREACHABLE:
      return `${
          failed} Corvane could not be reached: check that the service is running and that this computer can reach it.`;
    case NOT_OFFERED:
      return `${failed} This version of Corvane does not offer that function.`;
    case UNEXPECTED:
      return `${
          failed} Corvane sent an answer this page cannot read; it may be a different version.`;
    case 401:
      return `${failed} You are not signed in; sign in and try again.`;
    case 403:
      return `${failed} Corvane refused it (HTTP 403): this sign-in may not make changes.`;
    case 413:
      return `${failed} The request was too large for Corvane (HTTP 413).`;
    case 422:
      if (action === 'serverConfig') return `${failed} (HTTP 422) ${check} ${logHint}`.trim();
      return `${
          failed} Corvane could not read the request (HTTP 422); reload the page and try again.`;
    case undefined:
      // Never a bare "null" or "undefined" in front of a person.
      return `${failed} ${typeof error?.message === 'string' ? error.message : ''}`.trim();
    default:
      return `${failed} Corvane refused it (HTTP ${error.status}). ${check} ${logHint}`.trim();
  }
}

// A creation refused because one of its ranges has no free address left. An older Corvane
// names only the kind "internal" and its message for it.
export function isRangeFull(error) {
  if (error?.kind === 'range-full') return true;
  return error?.status === 500 && typeof error.reason === 'string' &&
      error.reason.includes('no more available address');
}

// `ranges`: the full ranges by their network ("10.252.1.0/24").
export function rangeFullText(ranges) {
  return `No free address left in ${ranges.join(', ')}: widen the server’s address range.`;
}
