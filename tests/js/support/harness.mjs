// Shared set-up of the browser tests: Debian's Chromium driven headless, the page scripts as the
// HiNotes window carries them, and the fixture HiNotes site.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';
import {after, afterEach, before} from 'node:test';
import {chromium} from 'playwright-core';
import {startFixtureServer} from '../../fixtures/hinotes-site/server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, '..', '..', '..');
export const SCRIPTS_DIR = path.join(REPO_ROOT, 'app', 'scripts');

export const BRIDGE_TITLE_PREFIX = 'VELLUMTRACK_BRIDGE ';
export const PROBE_TITLE_PREFIX = 'VELLUMTRACK_PROBE ';

// The cap on one wait of a test; every wait ends on its event, so the cap only decides when a
// test that will never see it fails. Generous for a loaded two-core machine, and longer by the
// build's time scale (VT_TEST_TIME_SCALE, as ctest passes it) and by the load per usable core when
// the suite starts (at most four times).
function slowness() {
    const scale = Number.parseInt(process.env.VT_TEST_TIME_SCALE ?? '1', 10);
    const perCore = os.loadavg()[0] / os.availableParallelism();
    return (scale >= 1 ? scale : 1) * Math.min(Math.max(perCore, 1), 4);
}
export const WAIT_MS = Math.ceil(30000 * slowness());

// The text of one of the scripts sent into HiNotes (app/scripts/).
export function readScript(name) {
    return fs.readFileSync(path.join(SCRIPTS_DIR, name), 'utf8');
}

// The contract as the HiNotes window carries it: behind the template-label normaliser it uses.
export const contractSource = readScript('template-label.js') + '\n' + readScript('hinotes-contract.js');
export const fontDeferralSource = readScript('font-deferral.js');

// Playwright starts Chromium with a fresh temporary profile; every page gets a context of its own,
// so clocks, routes and storage never leak from one test into the next.
export async function launchBrowser() {
    const browser = await chromium.launch({
        executablePath: process.env.VT_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        chromiumSandbox: false,
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
        // No session bus for the browser: it needs none, and it would start desktop portals that
        // outlive the test session.
        env: {...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:'},
        timeout: WAIT_MS,
    });
    return {
        async newPage(options = {}) {
            const page = await browser.newPage({acceptDownloads: true, viewport: {width: 1100, height: 820}, ...options});
            page.setDefaultTimeout(WAIT_MS);
            return page;
        },
        close: () => browser.close(),
    };
}

// A page set up like the HiNotes window: the font-deferral script first, then the contract, both
// at the start of every document. `extraInitScripts` run before them (test doubles of the host).
// With `fakeClock` the page's timers run only when the test advances them.
export async function newHinotesPage(browser, {extraInitScripts = [], withContract = true, fakeClock = false} = {}) {
    const page = await browser.newPage();
    if (fakeClock) {
        // Paused from the start: time moves only by runFor().
        const start = new Date('2025-04-01T09:00:00Z');
        await page.clock.install({time: start});
        // Far enough ahead that a slow, loaded machine has not passed it before the pause.
        await page.clock.pauseAt(new Date(start.getTime() + 10 * 60 * 1000));
    }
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
    const page = await browser.newPage();
    await page.setContent('<!doctype html><html><body></body></html>');
    await page.addScriptTag({content: contractSource});
    return page;
}

// Replaces the page's body with `html` and forgets the events recorded so far.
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
            return {ok: true, value: new Function('contract', 'arg', body)(contract, arg)};
        } catch (e) {
            return {ok: false, name: e && e.name, message: e && e.message};
        }
    }, {body, arg});
}

// Starts the fixture site; its `control` posts to the site's test endpoints and `scenario`
// resets it to another scenario.
export async function startFixture(scenario = 'default', options = {}) {
    const fixture = await startFixtureServer({scenario, options});
    return {
        origin: fixture.origin,
        // The server's live state; a scenario reset replaces it.
        get state() {
            return fixture.state;
        },
        close: () => fixture.close(),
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

// The wrappers as the program fills them: its own filler, built with it (ctest names it), one
// process for the whole file, started at the first request. Answers come in the order asked.
let filler = null;

function startFiller() {
    const program = process.env.VT_PAGE_SCRIPT_FILLER;
    if (!program) {
        throw new Error('VT_PAGE_SCRIPT_FILLER is not set: run these tests through ctest');
    }
    const child = spawn(program, [], {stdio: ['pipe', 'pipe', 'inherit']});
    const waiting = [];
    createInterface({input: child.stdout}).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
    const fail = (error) => {
        for (const answer of waiting.splice(0)) {
            answer({error});
        }
        filler = null;
    };
    child.on('error', (e) => fail(`the filler did not start: ${e.message}`));
    child.on('exit', (code, signal) => fail(`the filler ended (${signal ?? code})`));
    return {
        fill(words) {
            return new Promise((resolve, reject) => {
                waiting.push((answer) => ('script' in answer ? resolve(answer.script) : reject(new Error(answer.error))));
                child.stdin.write(JSON.stringify(words) + '\n');
            });
        },
        close: () => child.stdin.end(),
    };
}

function fillAsTheProgramDoes(...words) {
    filler ??= startFiller();
    return filler.fill(words);
}

// The bridge wrapper around `body` with request number `id`, as the program fills it.
export function fillBridgeWrapper(id, body) {
    return fillAsTheProgramDoes('bridge', String(id), body);
}

// The bridge wrapper around the program's call of the contract's `operation` with `args`.
export function fillContractCall(id, operation, args) {
    return fillAsTheProgramDoes('call', String(id), operation, JSON.stringify(args));
}

// The contract probe's wrapper as the program fills it.
export function fillProbeWrapper() {
    return fillAsTheProgramDoes('probe');
}

// One browser and one fixture server for a test file, and the page of each test, closed after it.
export function siteSession() {
    const session = {browser: null, fixture: null, page: null};
    before(async () => {
        session.browser = await launchBrowser();
        session.fixture = await startFixture();
    });
    after(async () => {
        await session.browser?.close();
        await session.fixture?.close();
        filler?.close();
    });
    afterEach(async () => {
        await session.page?.close();
        session.page = null;
    });
    return session;
}
