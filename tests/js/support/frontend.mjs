// The main window's page in Chromium: frontend/ served over HTTP with the application's content
// security policy, and the back end replaced by a test double behind the page-side command channel.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, afterEach, before} from 'node:test';
import assert from 'node:assert/strict';
import {REPO_ROOT, WAIT_MS, launchBrowser} from './harness.mjs';

export {WAIT_MS};

const FRONTEND_DIR = path.join(REPO_ROOT, 'frontend');
// The build copies the template-label normaliser next to the page's module; the server does the same.
const EXTRA_FILES = {'assets/template-label.js': path.join(REPO_ROOT, 'app', 'scripts', 'template-label.js')};
const CONFIG = JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'config', 'vellumtrack.conf.json'), 'utf8'));
export const CSP = CONFIG.app.security.csp;

// The project's version, which the build writes into the configuration (config/CMakeLists.txt).
export const APP_VERSION = fs.readFileSync(path.join(REPO_ROOT, 'CMakeLists.txt'), 'utf8')
    .match(/^project\(vellumtrack VERSION ([^ )]+)/m)[1];

// The module that the build makes from the configuration (frontend/CMakeLists.txt).
export function configurationModule(donation = CONFIG.donation) {
    return `export const APP_VERSION = ${JSON.stringify(APP_VERSION)};\n` +
        `export const DONATION = ${JSON.stringify(donation)};\n`;
}
const GENERATED_FILES = {'assets/configuration.js': () => configurationModule()};

const MIME = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

// Serves the page's sources (and the files the build makes) on 127.0.0.1 under the program's
// content security policy; the files in `omit` answer 404, as a broken install would.
export function startFrontendServer({omit = []} = {}) {
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://localhost');
        let relative = decodeURIComponent(url.pathname).replace(/^\/+/, '');
        if (relative === '') {
            relative = 'index.html';
        }
        if (GENERATED_FILES[relative] && !omit.includes(relative)) {
            response.writeHead(200, {'Content-Type': MIME['.js'], 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store'});
            response.end(GENERATED_FILES[relative]());
            return;
        }
        const file = EXTRA_FILES[relative] || path.join(FRONTEND_DIR, relative);
        if (omit.includes(relative) || !file.startsWith(REPO_ROOT) || relative.includes('..') ||
            !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404, {'Content-Type': 'text/plain'});
            response.end('not found');
            return;
        }
        response.writeHead(200, {
            'Content-Type': MIME[path.extname(file)] || 'application/octet-stream',
            'Content-Security-Policy': CSP,
            'Cache-Control': 'no-store',
        });
        response.end(fs.readFileSync(file));
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => {
            resolve({
                origin: `http://127.0.0.1:${server.address().port}`,
                close: () => new Promise((done) => server.close(done)),
            });
        });
    });
}

// ---- the back end's double -------------------------------------------------------------------

class Rejection {
    constructor(text) {
        this.text = text;
    }
}

// A handler's answer that rejects the page's call with this text.
export function reject(text) {
    return new Rejection(text);
}

export const TEMPLATE = Object.freeze({
    id: 'default',
    name: '標準テンプレート',
    system_instructions: 'あなたは議事録の編集者です。',
    prompt_body: '{{文字起こし}}',
});

// The settings view of a completed setup, changed by `overrides`.
export function settingsView(overrides = {}) {
    return {
        wait_minutes: 3,
        output_root: '/home/user/notes',
        hinotes_summary: {template: '通常会議', language: '日本語', model: 'Gemini 3.1 Pro'},
        openai_model: 'gpt-5.4-mini',
        auto_transfer_confirmed: true,
        schedule: {enabled: false, time: null},
        setup_completed: true,
        max_notes_per_run: 3,
        max_notes_per_run_unlimited: false,
        resummary_templates: [{...TEMPLATE}],
        selected_resummary_template_id: 'default',
        hide_hinotes_window: false,
        resummary_output_root: '',
        export_file_name_template: '{{会議日}}_{{会議タイトル}}',
        resummary_file_name_template: '{{会議日}}_{{会議タイトル}}_再要約',
        resummary_engine: 'openai_api',
        codex_model: '',
        codex_executable_path: '',
        codex_mode_acknowledged: false,
        has_api_key: true,
        ...overrides,
    };
}

// The dashboard's state at rest, changed by `overrides`.
export function dashboardState(overrides = {}) {
    return {is_running: false, current_stage: null, processed_in_run: 0, current_note: null, notes: [], ...overrides};
}

// The run preview's light answer, changed by `overrides`.
export function lightPreview(overrides = {}) {
    return {
        resummarize_eligible_count: 2,
        hinotes_summary: {template: '通常会議', language: '日本語', model: 'Gemini 3.1 Pro'},
        resummary_template: {...TEMPLATE},
        resummary_engine: 'openai_api',
        hide_hinotes_window: false,
        ...overrides,
    };
}

// The schedule's status with the schedule off, changed by `overrides`.
export function scheduleStatus(overrides = {}) {
    return {enabled: false, time: null, next_run_at_ms: null, missed_today: false, recent_runs: [], task_state: null, ...overrides};
}

// Every command the page may call; any other name is refused as the framework would.
const KNOWN_COMMANDS = new Set([
    'apply_update', 'check_for_update', 'clear_openai_api_key', 'close_hinotes', 'complete_setup',
    'detect_login_state', 'get_dashboard_state', 'get_run_preview_hinotes', 'get_run_preview_light',
    'get_schedule_status', 'inspect_codex_environment', 'inspect_settings_file', 'load_settings', 'notify_manual_run_finished', 'open_hinotes',
    'open_output_folder', 'open_settings_folder', 'pick_output_folder', 'run_hinotes_processing', 'run_resummarization', 'save_settings',
    'set_aside_settings_file', 'set_codex_mode_acknowledged', 'set_hide_hinotes_window', 'set_openai_api_key', 'stop_current_run',
    'update_schedule', 'plugin:event|listen', 'plugin:event|unlisten', 'plugin:opener|open_url',
]);

function defaultHandlers() {
    return {
        load_settings: () => settingsView(),
        get_dashboard_state: () => dashboardState(),
        get_schedule_status: () => scheduleStatus(),
        get_run_preview_light: () => lightPreview(),
        detect_login_state: () => 'unknown',
        check_for_update: () => ({available: false, version: null, notes: null, current_version: '1.1.0'}),
    };
}

export class FakeBackend {
    constructor(handlers = {}) {
        this.calls = [];
        this.handlers = {...defaultHandlers(), ...handlers};
        this.holds = new Map();
        this.watchers = [];
    }

    // Replaces the answer of a command: a value, or a function of the arguments (may be async).
    on(name, handler) {
        this.handlers[name] = handler;
        return this;
    }

    // The next call of `name` waits for the test: resolves, when the page calls, to
    // {args, resolve(value), reject(text)}.
    hold(name) {
        return new Promise((resolveHeld) => {
            const queue = this.holds.get(name) || [];
            queue.push(resolveHeld);
            this.holds.set(name, queue);
        });
    }

    callsOf(name) {
        return this.calls.filter((call) => call.name === name).map((call) => call.args);
    }

    names() {
        return this.calls.map((call) => call.name);
    }

    // Resolves once the page has called `name` at least `count` times in all.
    waitForCall(name, count = 1) {
        if (this.callsOf(name).length >= count) {
            return Promise.resolve();
        }
        return new Promise((resolve, rejectWait) => {
            const timer = setTimeout(() => {
                rejectWait(new Error(`timed out waiting for call ${count} of ${name}; calls: ${this.names().join(', ')}`));
            }, WAIT_MS);
            this.watchers.push({name, count, resolve: () => {
                clearTimeout(timer);
                resolve();
            }});
        });
    }

    // Records one call of the page and answers it: not found for an unknown command, else the
    // test's held answer, else its handler's value (a Rejection or a throw rejects the call).
    async answer(name, args) {
        this.calls.push({name, args});
        this.watchers = this.watchers.filter((watcher) => {
            if (watcher.name === name && this.callsOf(name).length >= watcher.count) {
                watcher.resolve();
                return false;
            }
            return true;
        });
        if (!KNOWN_COMMANDS.has(name)) {
            return {ok: false, value: `Command ${name} not found`};
        }
        const queue = this.holds.get(name);
        if (queue && queue.length > 0) {
            const resolveHeld = queue.shift();
            return new Promise((settle) => {
                resolveHeld({
                    args,
                    resolve: (value) => settle({ok: true, value: value ?? null}),
                    reject: (text) => settle({ok: false, value: text}),
                });
            });
        }
        const handler = this.handlers[name];
        try {
            const value = typeof handler === 'function' ? await handler(args) : handler;
            if (value instanceof Rejection) {
                return {ok: false, value: value.text};
            }
            return {ok: true, value: value ?? null};
        } catch (error) {
            return {ok: false, value: String(error && error.message ? error.message : error)};
        }
    }
}

// The page-side channel as the desktop layer provides it: invoke answers a Promise that rejects with
// the error text; listen registers through "plugin:event|listen" and answers an unlisten function.
const FAKE_IPC = `(() => {
  const listeners = new Map();
  let nextId = 1;
  const call = (cmd, args) => window.__vtHost(cmd, args).then((answer) =>
    answer.ok ? answer.value : Promise.reject(answer.value));
  const invoke = (cmd, args = {}) => call(String(cmd), JSON.parse(JSON.stringify(args === undefined ? {} : args)));
  const listen = async (event, handler) => {
    const eventId = nextId++;
    listeners.set(eventId, {event, handler});
    try {
      await call('plugin:event|listen', {event, handler: eventId});
    } catch (error) {
      listeners.delete(eventId);
      throw error;
    }
    return () => {
      listeners.delete(eventId);
      return call('plugin:event|unlisten', {event, eventId});
    };
  };
  window.__vtEmit = (event, payload) => {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event === event) listener.handler({event, payload});
    }
  };
  window.__vtListeners = (event) => Array.from(listeners.values()).filter((l) => l.event === event).length;
  window.__vtCspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__vtCspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  Object.defineProperty(window, '__VELLUMTRACK_IPC__', {value: Object.freeze({invoke, listen}), writable: false});
})();`;

export const CLOCK_START = new Date('2026-07-18T06:30:00Z');

// One browser and one page server for a test file; a fresh page and back end per test.
export function frontendSession() {
    const session = {browser: null, server: null, page: null, backend: null, pageErrors: []};
    before(async () => {
        session.browser = await launchBrowser();
        session.server = await startFrontendServer();
    });
    after(async () => {
        await session.browser?.close();
        await session.server?.close();
    });
    afterEach(async () => {
        const page = session.page;
        session.page = null;
        if (!page) {
            return;
        }
        const violations = await page.evaluate(() => window.__vtCspViolations || []).catch(() => []);
        await page.close();
        assert.deepEqual(session.pageErrors, [], 'the page threw');
        assert.deepEqual(violations, [], 'the page broke its content security policy');
    });

    // Opens the page with the double answering. With `fakeClock` the page's timers stand still
    // until the test moves them with page.clock.runFor().
    // `prepare` gets the double before the page loads (to hold the first calls). `donation`
    // replaces the configuration's donation section for this page.
    session.open = async ({handlers = {}, fakeClock = false, server = session.server, prepare, donation} = {}) => {
        const backend = new FakeBackend(handlers);
        const prepared = prepare ? prepare(backend) : undefined;
        // The engine's language as under the C.UTF-8 locale, which browser engines read as
        // American English: what the page shows must not follow it.
        const page = await session.browser.newPage({locale: 'en-US'});
        session.pageErrors = [];
        page.on('pageerror', (error) => session.pageErrors.push(error.message));
        if (fakeClock) {
            // Installed a minute early: the clock runs until it pauses, and on a busy machine more
            // than a second can pass before it does, which it cannot go back over. The blank page
            // has no timers for the jump to fire.
            await page.clock.install({time: new Date(CLOCK_START.getTime() - 60_000)});
            await page.clock.pauseAt(new Date(CLOCK_START.getTime() + 1000));
        }
        await page.exposeBinding('__vtHost', (_source, name, args) => backend.answer(name, args));
        await page.addInitScript({content: FAKE_IPC});
        if (donation !== undefined) {
            await page.route('**/assets/configuration.js', (route) => route.fulfill({
                status: 200,
                headers: {'Content-Type': MIME['.js'], 'Content-Security-Policy': CSP},
                body: configurationModule(donation),
            }));
        }
        session.page = page;
        session.backend = backend;
        await page.goto(`${server.origin}/index.html`);
        return {page, backend, prepared};
    };
    return session;
}

// Waits until the first element matching `selector` reads exactly `expected`; on a time-out the
// failure names what it read instead.
export async function waitText(page, selector, expected) {
    try {
        await page.waitForFunction(({selector, expected}) => {
            const node = document.querySelector(selector);
            return node !== null && node.textContent === expected;
        }, {selector, expected}, {timeout: WAIT_MS});
    } catch (error) {
        const actual = await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
        assert.equal(actual, expected, `text of ${selector}`);
        throw error;
    }
}

// Every call the page sent before this point has reached the double.
export async function settle(page) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await page.evaluate(() => 0);
}
