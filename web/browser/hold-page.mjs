// Keeps one inspector page open in Chromium until standard input closes:
// prints "ready" once the page is shown and its live-update socket is open,
// then, at the end, how many round trips the page lists.
//
// usage: node hold-page.mjs PAGE_URL
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const url = process.argv[2];
const dir = mkdtempSync(join(tmpdir(), 'tavro-chromium-'));
const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const ctx = await chromium.launchPersistentContext(dir, { executablePath: '/usr/bin/chromium', headless: true, args });
const page = await ctx.newPage();
const opened = new Promise((resolve) => page.on('websocket', (ws) => resolve(ws)));
await page.goto(url);
await opened;
await page.waitForTimeout(300);
console.log('ready');
process.stdin.resume();
await new Promise((resolve) => process.stdin.on('end', resolve));
console.log('rows ' + (await page.locator('.rt-list').getAttribute('data-count')));
await ctx.close();
rmSync(dir, { recursive: true, force: true });
