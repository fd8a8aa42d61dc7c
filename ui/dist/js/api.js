// Calls to Corvane's REST API. Every failure becomes an ApiError carrying the HTTP status
// (0 when the service could not be reached), since the API answers failures with a bare
// status and no body.

const BASE = 'api/v1.0';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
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
    throw new ApiError(response.status, `Corvane answered HTTP ${response.status}.`);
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

export function listClients() {
  return sendJson('GET', 'client');
}

export function readClient(id) {
  return sendJson('GET', clientPath(id));
}

// `draft` holds name, email, enable, ignorePersistentKeepalive, allowedIPs, and as address
// the ranges to draw the client's addresses from.
export function createClient(draft) {
  return sendJson('POST', 'client', draft);
}

// The server replaces the stored record with the body, so `client` must be the whole
// record as read, with the edited fields changed.
export function updateClient(client) {
  return sendJson('PATCH', clientPath(client.id), client);
}

export async function deleteClient(id) {
  await sendJson('DELETE', clientPath(id));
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

export async function emailClient(id) {
  await sendJson('GET', `${clientPath(id)}/email`);
}

export function readServer() {
  return sendJson('GET', 'server');
}

// Like a client, the server record is replaced as a whole.
export function updateServer(server) {
  return sendJson('PATCH', 'server', server);
}

// The interface file, with the name the server suggests for it.
export async function serverConfig() {
  const response = await send('GET', 'server/config');
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const match = /filename="?([^";]+)"?/.exec(disposition);
  return {blob: await response.blob(), filename: match ? match[1] : 'wg0.conf'};
}

export async function version() {
  const body = await sendJson('GET', 'server/version');
  return typeof body.version === 'string' ? body.version : '';
}
