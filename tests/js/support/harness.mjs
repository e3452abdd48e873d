// Shared set-up of the browser tests: Debian's Chromium driven headless, the page scripts as the
// HiNotes window carries them, and the fixture HiNotes site.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';
import {startFixtureServer} from '../../fixtures/hinotes-site/server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, '..', '..', '..');
export const SCRIPTS_DIR = path.join(REPO_ROOT, 'app', 'scripts');

export const BRIDGE_TITLE_PREFIX = 'VELLUMTRACK_BRIDGE ';
export const PROBE_TITLE_PREFIX = 'VELLUMTRACK_PROBE ';

// Generous: the tests must pass on a loaded two-core machine.
export const WAIT_MS = 30000;

export function readScript(name) {
    return fs.readFileSync(path.join(SCRIPTS_DIR, name), 'utf8');
}

export const contractSource = readScript('hinotes-contract.js');
export const fontDeferralSource = readScript('font-deferral.js');

export async function launchBrowser() {
    const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellumtrack-chromium-'));
    const context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: process.env.VT_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        chromiumSandbox: false,
        acceptDownloads: true,
        viewport: {width: 1100, height: 820},
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
        timeout: WAIT_MS,
    });
    context.setDefaultTimeout(WAIT_MS);
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(userDataDir, {recursive: true, force: true});
        },
    };
}

// A page set up like the HiNotes window: the font-deferral script first, then the contract, both
// at the start of every document. `extraInitScripts` run before them (test doubles of the host).
export async function newHinotesPage(browser, {extraInitScripts = [], withContract = true} = {}) {
    const page = await browser.context.newPage();
    for (const content of extraInitScripts) {
        await page.addInitScript({content});
    }
    await page.addInitScript({content: fontDeferralSource});
    if (withContract) {
        await page.addInitScript({content: contractSource});
    }
    return page;
}

// A bare page for contract cases built from small HTML snippets.
export async function newSnippetPage(browser) {
    const page = await browser.context.newPage();
    await page.setContent('<!doctype html><html><body></body></html>');
    await page.addScriptTag({content: contractSource});
    return page;
}

export async function setSnippet(page, html) {
    await page.evaluate((markup) => {
        document.body.innerHTML = markup;
        window.__events = [];
    }, html);
}

// Runs `body` in the page with `contract` and `arg` in scope; a thrown error comes back as data.
export function inPage(page, body, arg) {
    return page.evaluate(({body, arg}) => {
        const contract = window.__VELLUMTRACK_HINOTES_CONTRACT__;
        try {
            // eslint-disable-next-line no-new-func
            return {ok: true, value: new Function('contract', 'arg', body)(contract, arg)};
        } catch (e) {
            return {ok: false, name: e && e.name, message: e && e.message};
        }
    }, {body, arg});
}

export async function startFixture(scenario = 'default', options = {}) {
    const fixture = await startFixtureServer({scenario, options});
    return {
        ...fixture,
        async control(pathname, body) {
            const response = await fetch(fixture.origin + pathname, {
                method: body === undefined ? 'GET' : 'POST',
                headers: {'Content-Type': 'application/json'},
                body: body === undefined ? undefined : JSON.stringify(body),
            });
            if (!response.ok) {
                throw new Error(`${pathname}: HTTP ${response.status} ${await response.text()}`);
            }
            return response.json();
        },
        scenario(name, opts = {}) {
            return this.control('/__fixture/scenario', {name, options: opts});
        },
    };
}

// The three plain-text replacements that the native bridge makes, in its order.
export function fillBridgeWrapper(id, body) {
    return readScript('bridge-wrapper.js')
        .split('__REQUEST_ID__')
        .join(String(id))
        .split('__BRIDGE_TITLE_PREFIX__')
        .join(BRIDGE_TITLE_PREFIX)
        .split('__BODY__')
        .join(body);
}

export function fillProbeWrapper() {
    return readScript('probe-wrapper.js').split('__PROBE_TITLE_PREFIX__').join(PROBE_TITLE_PREFIX);
}
