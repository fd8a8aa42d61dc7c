// Signing in and out. When the service has access control on, the page starts with the
// sign-in screen; a session that ends later (expired, or signed out elsewhere) brings up the
// same form as a dialog over whatever is open, and the request that was refused is sent
// again once signed in, so nothing typed is lost.

import {onUnauthorized} from './api.js';
import {$} from './dom.js';

const SESSION = 'api/v1.0/session';

let enabled = false;
let pending = null;  // the sign-in the refused requests wait for

async function readSession() {
  const response = await fetch(SESSION, {cache: 'no-store', redirect: 'manual'});
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const state = await response.json();
  return {enabled: state.enabled === true, signedIn: state.signedIn === true};
}

function waitText(seconds) {
  if (seconds >= 90) return `${Math.ceil(seconds / 60)} minutes`;
  return seconds === 1 ? '1 second' : `${seconds} seconds`;
}

// What to say about a refused sign-in.
function refusal(response) {
  if (response.status === 401) return 'Wrong password.';
  if (response.status === 429) {
    const seconds = Number.parseInt(response.headers.get('Retry-After') ?? '', 10);
    const wait = Number.isFinite(seconds) && seconds > 0 ? ` in ${waitText(seconds)}` : ' later';
    return `Too many failed sign-ins. Try again${wait}.`;
  }
  return `Corvane refused the sign-in (HTTP ${response.status}).`;
}

function setError(message) {
  const box = $('#signin-error');
  box.textContent = message;
  box.hidden = !message;
}

function setSignedIn(signedIn) {
  $('#signout').hidden = !(enabled && signedIn);
}

// Shows the form and resolves true once signed in, or false when the dialog is dismissed
// (only possible over the page; the start screen cannot be dismissed).
function askForPassword({screen}) {
  const dialog = $('#signin-dialog');
  const form = $('#signin-form');
  const input = $('#signin-password');
  const submit = $('#signin-submit');
  dialog.classList.toggle('is-screen', screen);
  document.body.classList.toggle('is-signed-out', screen);
  $('#signin-cancel').hidden = screen;
  $('#signin-title').textContent = screen ? 'Sign in to Corvane' : 'Signed out';
  $('#signin-text').textContent = screen ?
      'Enter the administrator password.' :
      'Your session has ended. Sign in again to finish what you were doing; nothing you typed is lost.';
  setError('');
  input.value = '';

  return new Promise((resolve) => {
    const finish = (signedIn) => {
      form.removeEventListener('submit', onSubmit);
      dialog.removeEventListener('cancel', onCancel);
      $('#signin-cancel').removeEventListener('click', onDismiss);
      input.value = '';
      if (dialog.open) dialog.close();
      document.body.classList.remove('is-signed-out');
      setSignedIn(signedIn);
      resolve(signedIn);
    };
    const onSubmit = async (event) => {
      event.preventDefault();
      if (submit.getAttribute('aria-busy') === 'true') return;
      submit.setAttribute('aria-busy', 'true');
      submit.classList.add('is-busy');
      setError('');
      try {
        const response = await fetch(SESSION, {
          method: 'POST',
          cache: 'no-store',
          redirect: 'manual',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({password: input.value}),
        });
        if (response.ok) {
          finish(true);
          return;
        }
        setError(refusal(response));
        input.select();
      } catch {
        setError('Corvane could not be reached: check that the service is running.');
      } finally {
        submit.removeAttribute('aria-busy');
        submit.classList.remove('is-busy');
      }
    };
    const onCancel = (event) => {
      event.preventDefault();
      if (!screen) finish(false);
    };
    const onDismiss = () => finish(false);
    form.addEventListener('submit', onSubmit);
    dialog.addEventListener('cancel', onCancel);
    $('#signin-cancel').addEventListener('click', onDismiss);
    dialog.showModal();
    input.focus();
  });
}

// A request was answered 401: every one that waits shares the same sign-in.
function signInAgain() {
  enabled = true;
  setSignedIn(false);
  pending ??= askForPassword({screen: false}).finally(() => {
    pending = null;
  });
  return pending;
}

async function signOut() {
  try {
    await fetch(SESSION, {method: 'DELETE', cache: 'no-store', redirect: 'manual'});
  } finally {
    // A fresh page holds nothing of what was shown, and starts at the sign-in screen.
    location.reload();
  }
}

// Resolves once the page may load its data: at once when access control is off or the
// browser is signed in, otherwise after signing in on the start screen.
export async function initAuth() {
  onUnauthorized(signInAgain);
  $('#signout').addEventListener('click', signOut);
  let state;
  try {
    state = await readSession();
  } catch {
    return;  // the views report the service as unreachable
  }
  enabled = state.enabled;
  if (!enabled) {
    $('#signin-none').hidden = false;
    return;
  }
  setSignedIn(state.signedIn);
  if (!state.signedIn) await askForPassword({screen: true});
}
