// What every browser test file shares: one browser per file; the services, pages and other
// things a test starts are stopped after it; a page that reported a problem fails its test.

import assert from 'node:assert/strict';
import {after, afterEach, before} from 'node:test';

import {launchBrowser, openPage, startCorvane} from './harness.mjs';

export function useFixture() {
  let browser;
  const cleanups = [];
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    while (cleanups.length) await cleanups.pop()();
  });
  return {
    defer(cleanup) {
      cleanups.push(cleanup);
    },
    async corvane(options) {
      const corvane = await startCorvane(options);
      cleanups.push(() => corvane.stop());
      return corvane;
    },
    async open(corvane, options) {
      const opened = await openPage(browser, corvane, options);
      cleanups.push(async () => {
        await opened.context.close();
        assert.deepEqual(opened.problems, [], 'problems inside the page');
      });
      return opened;
    },
    // Opens the client list and waits until it is loaded.
    async openClients(corvane, options) {
      const opened = await this.open(corvane, options);
      await listLoaded(opened.page);
      return opened;
    },
  };
}

export async function listLoaded(page) {
  await page.locator('#client-list[aria-busy="false"]').waitFor({state: 'attached'});
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function cardOf(page, name) {
  const title = page.locator('.client-name', {hasText: new RegExp(`^${escapeRegExp(name)}$`)});
  return page.locator('li.client-card', {has: title});
}

export async function cardNames(page) {
  return page.locator('#client-list .client-name').allTextContents();
}

const CLIENT_FIELDS = {
  name: '#client-name',
  email: '#client-email',
  address: '#client-address',
  allowedIPs: '#client-allowed',
};

export async function fillClientForm(page, fields) {
  for (const [key, value] of Object.entries(fields)) await page.fill(CLIENT_FIELDS[key], value);
}
