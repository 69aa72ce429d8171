// Drives the dashboard of a running server in headless Chromium, offline:
// the browser's proxy is a closed port of 127.0.0.1, so every request that
// leaves the loopback fails (and is listed), while the page's own requests
// go straight to the server. (No request interception: with it Chromium
// would not ask for the site's icon as it does for a user.)
//   node dashboard_check.mjs BASE_URL IMAGE SCREENSHOT
// The script adds a watchlist entry through the page's form, posts IMAGE to
// BASE_URL/api/anpr (a detection that matches the entry), waits for the live
// card with its thumbnail, the alert and the history row, switches the
// region, takes the screenshot and removes the entry again. Console errors
// (a failed load, one of /favicon.ico included) are collected throughout,
// and the log panel's lines of the alert counted. Prints one JSON line with the
// findings; exits 1 on failure.
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [base, imagePath, screenshot] = process.argv.slice(2);

function finish(result) {
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
}

async function detect() {
  const form = new FormData();
  form.append('image', new Blob([readFileSync(imagePath)], { type: 'image/png' }), 'car.png');
  const res = await fetch(`${base}/api/anpr`, { method: 'POST', body: form });
  if (!res.ok) throw new Error(`POST /api/anpr answered ${res.status}: ${await res.text()}`);
  return res.json();
}

async function run() {
  const host = new URL(base).host;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--proxy-server=http://127.0.0.1:1'],
  });
  const refused = [];
  const errors = [];
  let stage = 'start';
  let page;
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (url.host !== host && url.protocol !== 'data:' && url.protocol !== 'blob:') refused.push(url.href);
    });
    page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

    stage = 'load';
    await page.goto(`${base}/`);
    await page.waitForSelector('#conn.live', { timeout: 15000 });
    await page.waitForSelector('#region-select option', { state: 'attached', timeout: 15000 });

    stage = 'watchlist add';
    await page.fill('#watch-plate', 'ab12');
    await page.fill('#watch-label', 'Test car');
    await page.click('#watch-form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#watch-list').textContent.includes('AB12'), null, { timeout: 15000 });
    const watchMessage = await page.textContent('#watch-msg');

    stage = 'detection';
    const detection = await detect();
    await page.waitForFunction(() => [...document.querySelectorAll('.live-card')].some((c) => c.textContent.includes('AB12')),
      null, { timeout: 15000 });
    await page.waitForFunction(() => {
      const img = document.querySelector('.live-card img.thumb');
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll('#history-rows tr')].some((r) =>
      r.textContent.includes('AB12') && r.querySelector('img') && r.querySelector('img').naturalWidth > 0), null, { timeout: 15000 });

    stage = 'alert';
    await page.waitForFunction(() => document.querySelector('#banner').classList.contains('show'), null, { timeout: 15000 });
    const banner = await page.textContent('#banner');
    await page.waitForFunction(() => document.querySelector('#alert-list').textContent.includes('AB12'), null, { timeout: 15000 });

    stage = 'region';
    await page.selectOption('#region-select', 'univ');
    await page.click('#region-apply');
    await page.waitForFunction(() => document.querySelector('#region-msg').textContent.includes('→'), null, { timeout: 15000 });
    const regionMessage = await page.textContent('#region-msg');
    // The region change's log record comes after every record of the
    // detection (its alerts and their log lines) on the event stream.
    await page.waitForFunction(() => document.querySelector('#log').textContent.includes('Default region changed'),
      null, { timeout: 15000 });
    const alertLogLines = await page.evaluate(() =>
      [...document.querySelectorAll('#log div')].filter((d) => d.textContent.includes('WATCHLIST ALERT')).map((d) => d.textContent));

    stage = 'icon';
    // The icon the browser shows: the page's own (held in the page), a picture.
    const icon = await page.evaluate(async () => {
      const link = document.querySelector('link[rel~="icon"]');
      if (!link) return { declared: false };
      const img = new Image();
      img.src = link.href;
      await img.decode();
      return { declared: true, scheme: new URL(link.href).protocol, size: [img.naturalWidth, img.naturalHeight] };
    });

    stage = 'screenshot';
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
    const seen = await page.evaluate(() => ({
      liveCards: document.querySelectorAll('.live-card').length,
      liveText: document.querySelector('.live-card').textContent,
      historyRows: document.querySelectorAll('#history-rows tr').length,
      alertCount: document.querySelector('#alert-count').textContent,
      logLines: document.querySelectorAll('#log div').length,
    }));

    stage = 'watchlist remove';
    await page.click('#watch-list button');
    await page.waitForFunction(() => !document.querySelector('#watch-list').textContent.includes('AB12'), null, { timeout: 15000 });

    const ok = refused.length === 0 && errors.length === 0;
    return { ok, detection, watchMessage, banner, alertLogLines, icon, regionMessage, seen, refused, errors };
  } catch (e) {
    const seen = page ? await page.evaluate(() => document.body.innerText.slice(0, 1500)).catch(() => null) : null;
    return { ok: false, stage, error: String(e.message || e), seen, refused, errors };
  } finally {
    await browser.close();
  }
}

try {
  finish(await run());
} catch (e) {
  finish({ ok: false, error: String(e && e.message ? e.message : e) });
}
