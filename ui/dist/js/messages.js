// What to tell a person when a request fails. The API gives only a status, so each text
// says what failed and what is worth checking; the service's log holds the exact reason.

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
};

export function explain(error, action) {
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
      if (action === 'serverConfig') return `${failed} (HTTP 422) ${check} ${LOG_HINT}`;
      return `${
          failed} Corvane could not read the request (HTTP 422); reload the page and try again.`;
    case undefined:
      return `${failed} ${error?.message ?? ''}`.trim();
    default:
      return `${failed} Corvane refused it (HTTP ${error.status}). ${check} ${LOG_HINT}`;
  }
}
