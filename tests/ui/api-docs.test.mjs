// The API reference page renders the description the service serves, from the vendored
// renderer alone. The page's content security policy keeps everything on the service's
// origin: the renderer's attempts to fetch its maker's logo from a CDN and to evaluate a
// string are refused, and nothing else is tried. Every operation of the description has its
// section.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {useFixture} from './lib/fixture.mjs';
import {screenshot} from './lib/harness.mjs';

const fixture = useFixture();
// What the renderer tries and the page's policy refuses: [directive, what was blocked].
const REFUSED = [
  ['img-src', 'https://cdn.redoc.ly/redoc/logo-mini-full.svg'],
  ['script-src', 'eval'],
];

describe('API reference', () => {
  test('/api-docs renders every operation of the served description, all from this origin',
       async () => {
         const corvane = await fixture.corvane();
         const browser = await (await import('./lib/harness.mjs')).launchBrowser();
         fixture.defer(() => browser.close());
         const origin = new URL(corvane.url).origin;
         const context = await browser.newContext({viewport: {width: 1280, height: 860}});
         // Belt and braces: a request for another origin never reaches the network.
         const foreign = [];
         await context.route((url) => !['blob:', 'data:'].includes(url.protocol) && url.origin !== origin,
                             (route) => {
                               foreign.push(route.request().url());
                               return route.abort();
                             });
         await context.addInitScript(() => {
           window.refused = [];
           document.addEventListener('securitypolicyviolation',
                                     (e) => window.refused.push([e.violatedDirective, e.blockedURI]));
         });
         const page = await context.newPage();
         const errors = [];
         page.on('pageerror', (error) => errors.push(error.message));
         await page.goto(new URL('api-docs', corvane.url).href);
         // The directory's address without a slash is redirected to it.
         assert.equal(new URL(page.url()).pathname, '/api-docs/');

         const served = await (await fetch(new URL('api/v1.0/openapi.json', corvane.url))).json();
         await page.getByText('Answers that differ from common REST habits').first().waitFor();
         // The sidebar shows the operations of one tag at a time.
         for (const tag of served.tags) {
           await page.getByText(tag.name, {exact: true}).first().click();
           const text = await page.locator('body').innerText();
           for (const item of Object.values(served.paths)) {
             for (const [key, operation] of Object.entries(item)) {
               if (key === 'parameters' || !operation.tags.includes(tag.name)) continue;
               assert.ok(text.includes(operation.summary), `no entry for "${operation.summary}"`);
             }
           }
         }
         const text = await page.locator('#reference').innerText();
         assert.ok(text.includes(`Corvane API (${served.info.version})`));
         await screenshot(page, 'api-docs');

         assert.deepEqual(errors, []);
         const refused = await page.evaluate(() => window.refused);
         assert.deepEqual(refused.filter(([d, u]) => !REFUSED.some(([rd, ru]) => rd === d && ru === u)), []);
         assert.deepEqual(foreign, []);
         await context.close();
       });
});
