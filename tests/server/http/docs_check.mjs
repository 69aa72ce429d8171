// Checks the API description of a running server, offline.
//   node docs_check.mjs validate BASE_URL
//     validates BASE_URL/openapi.json with @apidevtools/swagger-parser;
//   node docs_check.mjs render BASE_URL OPERATIONS [SCREENSHOT]
//     opens BASE_URL/docs and BASE_URL/redoc in headless Chromium, with
//     every request that leaves BASE_URL's host refused, and waits until
//     both list OPERATIONS operations.
// Prints one JSON line with the findings; exits 1 on any failure.
import SwaggerParser from '@apidevtools/swagger-parser';
import { chromium } from 'playwright-core';

const [mode, base, expectedText, screenshot] = process.argv.slice(2);

function finish(result) {
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
}

async function validate() {
  const doc = await (await fetch(`${base}/openapi.json`)).json();
  const api = await SwaggerParser.validate(doc);
  let operations = 0;
  for (const item of Object.values(api.paths)) operations += Object.keys(item).length;
  return { ok: true, openapi: api.openapi, operations };
}

async function render() {
  const expected = Number(expectedText);
  const host = new URL(base).host;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const refused = [];
  const errors = [];
  let stage = 'start';
  let page;
  try {
    const context = await browser.newContext();
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.host === host || url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
      refused.push(url.href);
      return route.abort();
    });
    page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));

    stage = 'docs';
    await page.goto(`${base}/docs`);
    await page.waitForFunction((n) => document.querySelectorAll('.opblock').length === n, expected, { timeout: 30000 });
    const swagger = await page.evaluate(() => ({
      title: document.title,
      operations: document.querySelectorAll('.opblock').length,
      tags: [...document.querySelectorAll('.opblock-tag')].map((t) => t.getAttribute('data-tag')),
    }));
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: false });

    stage = 'redoc';
    await page.goto(`${base}/redoc`);
    // Each operation's section id ends in "operation/<operationId>".
    const redocOperations = () => new Set([...document.querySelectorAll('[data-section-id*="operation/"]')]
      .map((e) => e.getAttribute('data-section-id').replace(/^.*operation\//, ''))).size;
    await page.waitForFunction(`(${redocOperations})() === ${expected}`, null, { timeout: 30000 });
    const redoc = { title: await page.title(), operations: await page.evaluate(redocOperations) };
    return { ok: refused.length === 0 && errors.length === 0, swagger, redoc, refused, errors };
  } catch (e) {
    const seen = page ? await page.evaluate(() => ({
      opblocks: document.querySelectorAll('.opblock').length,
      sections: [...document.querySelectorAll('[data-section-id]')].map((e) => e.getAttribute('data-section-id')).slice(0, 12),
      text: document.body ? document.body.innerText.slice(0, 300) : '',
    })).catch(() => null) : null;
    return { ok: false, stage, error: String(e.message || e), seen, refused, errors };
  } finally {
    await browser.close();
  }
}

try {
  finish(mode === 'validate' ? await validate() : await render());
} catch (e) {
  finish({ ok: false, error: String(e && e.message ? e.message : e) });
}
