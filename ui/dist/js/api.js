// Calls to Corvane's REST API. Every failure becomes an ApiError carrying the HTTP status
// (0 when the service could not be reached), since the API answers failures with a bare
// status and no body. A Corvane that names the reason in two headers gives it as `kind`
// and `reason` too.

const BASE = 'api/v1.0';

export class ApiError extends Error {
  constructor(status, message, {kind = '', reason = ''} = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.kind = kind;      // for example "invalid-input", "not-found"; '' when not said
    this.reason = reason;  // the service's own words; '' when not said
  }
}

function failureDetail(response) {
  const kind = response.headers.get('X-Corvane-Error-Kind') ?? '';
  let reason = response.headers.get('X-Corvane-Error') ?? '';
  try {
    reason = decodeURIComponent(reason);
  } catch {
    // shown as it came
  }
  return {kind, reason};
}

// status values that are not HTTP statuses
export const UNREACHABLE = 0;
export const NOT_OFFERED = -1;  // answered with the redirect meant for unknown paths
export const UNEXPECTED = -2;   // answered 200 with something that is not what was asked for

// Called when a request is answered 401; resolves true once signed in again, and the request
// is then sent once more.
let unauthorized = null;

export function onUnauthorized(handler) {
  unauthorized = handler;
}

async function send(method, path, body) {
  const init = {method, cache: 'no-store', redirect: 'manual', headers: {}};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const attempt = async () => {
    try {
      return await fetch(`${BASE}/${path}`, init);
    } catch {
      throw new ApiError(UNREACHABLE, 'Corvane could not be reached.');
    }
  };
  let response = await attempt();
  if (response.status === 401 && unauthorized && await unauthorized()) response = await attempt();
  // Paths the server does not know are redirected to the interface's start page.
  if (response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400)) {
    throw new ApiError(NOT_OFFERED, 'This Corvane does not offer that function.');
  }
  if (!response.ok) {
    throw new ApiError(
        response.status, `Corvane answered HTTP ${response.status}.`, failureDetail(response));
  }
  return response;
}

async function sendJson(method, path, body) {
  const response = await send(method, path, body);
  const type = response.headers.get('Content-Type') ?? '';
  if (!type.includes('json')) {
    throw new ApiError(UNEXPECTED, 'Corvane sent an answer that is not JSON.');
  }
  try {
    return await response.json();
  } catch {
    throw new ApiError(UNEXPECTED, 'Corvane sent an answer that could not be read.');
  }
}

function clientPath(id) {
  return `client/${encodeURIComponent(id)}`;
}

// An answer of the right JSON type, or UNEXPECTED: a page never works on a "null".
async function sendJsonOf(shape, method, path, body) {
  const value = await sendJson(method, path, body);
  const fits = shape === 'array' ? Array.isArray(value) :
                                   value !== null && typeof value === 'object' && !Array.isArray(value);
  if (!fits) throw new ApiError(UNEXPECTED, 'Corvane sent an answer that is not what was asked for.');
  return value;
}

export function listClients() {
  return sendJsonOf('array', 'GET', 'client');
}

export function readClient(id) {
  return sendJsonOf('object', 'GET', clientPath(id));
}

// `draft` holds name, email, enable, ignorePersistentKeepalive, allowedIPs, and as address
// the ranges to draw the client's addresses from.
export function createClient(draft) {
  return sendJsonOf('object', 'POST', 'client', draft);
}

// The server replaces the stored record with the body, so `client` must be the whole
// record as read, with the edited fields changed.
export function updateClient(client) {
  return sendJsonOf('object', 'PATCH', clientPath(client.id), client);
}

export async function deleteClient(id) {
  await sendJson('DELETE', clientPath(id));
}

// One change for many clients: `action` is "enable", "disable" or "delete". Answers
// {results: [{id, ok, error}], changed}, each id once in the order given.
export async function bulkClients(action, ids) {
  const answer = await sendJsonOf('object', 'POST', 'clients/bulk', {action, ids});
  if (!Array.isArray(answer.results)) {
    throw new ApiError(UNEXPECTED, 'Corvane sent an answer that is not what was asked for.');
  }
  return answer;
}

export async function clientConfig(id) {
  const response = await send('GET', `${clientPath(id)}/config`);
  return response.blob();
}

export async function clientQrCode(id) {
  const response = await send('GET', `${clientPath(id)}/config?qrcode=true`);
  const blob = await response.blob();
  if (!blob.type.startsWith('image/')) {
    throw new ApiError(UNEXPECTED, 'Corvane did not send an image.');
  }
  return blob;
}

// New keys for a client: a new key pair made by the service, or with `publicKey` the
// owner's own public key (the service then keeps no private key). Either way a new
// preshared key. Returns the stored record.
export function replaceKeys(id, {publicKey} = {}) {
  return sendJsonOf(
      'object', 'POST', `${clientPath(id)}/keys`, publicKey === undefined ? {} : {publicKey});
}

export async function emailClient(id) {
  await sendJson('GET', `${clientPath(id)}/email`);
}

export function readServer() {
  return sendJsonOf('object', 'GET', 'server');
}

// Like a client, the server record is replaced as a whole.
export function updateServer(server) {
  return sendJsonOf('object', 'PATCH', 'server', server);
}

// The interface file, with the name the server suggests for it.
export async function serverConfig() {
  const response = await send('GET', 'server/config');
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const match = /filename="?([^";]+)"?/.exec(disposition);
  return {blob: await response.blob(), filename: match ? match[1] : 'wg0.conf'};
}

// {emailConfigured, clientKeys}; NOT_OFFERED from a Corvane that does not say.
export function features() {
  return sendJsonOf('object', 'GET', 'server/features');
}

// The live device as Corvane reads it; NOT_OFFERED from a Corvane without that route.
export function status() {
  return sendJsonOf('object', 'GET', 'status');
}

// The running WireGuard device, its last apply and its peers.
export function readStatus() {
  return sendJson('GET', 'status');
}

export async function version() {
  const body = await sendJson('GET', 'server/version');
  return typeof body.version === 'string' ? body.version : '';
}
