// The bridge wrapper, the probe wrapper and the font-deferral script in a page of the fixture site,
// with a test double of the host's command channel and a record of every page title.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {
    BRIDGE_TITLE_PREFIX,
    PROBE_TITLE_PREFIX,
    fillBridgeWrapper,
    fillContractCall,
    fillProbeWrapper,
    fontDeferralSource,
    newHinotesPage,
    siteSession,
    WAIT_MS,
} from './support/harness.mjs';

// The host's command channel as the page sees it; `__ipcMode` picks how it answers. Every call
// reaches the test at once, as it would reach the host, even if the page then navigates away.
const HOST_DOUBLE = `
  window.__ipcMode = 'resolve';
  window.__VELLUMTRACK_IPC__ = {
    invoke: function (name, args) {
      window.__vtHostRecord(name, args);
      switch (window.__ipcMode) {
        case 'resolve': return Promise.resolve(null);
        case 'reject': return Promise.reject(new Error('Command ' + name + ' not allowed by ACL'));
        case 'reject-empty': return Promise.reject('');
        case 'throw': throw new Error('channel closed');
        case 'plain': return null;
      }
    }
  };
`;

// Every title the page shows, in order, as the host's title-change hook would see them.
const TITLE_RECORDER = `
  window.__titles = [];
  new MutationObserver(function () {
    var t = document.title;
    if (window.__titles[window.__titles.length - 1] !== t) window.__titles.push(t);
  }).observe(document, { subtree: true, childList: true, characterData: true });
`;

const session = siteSession();
let nextId = 1;
let hostCalls = [];
let hostCallArrived = () => {};

// The page's timers are fake unless asked otherwise: the title channel's 500 ms are stepped through.
async function openNotePage({withContract = true, fakeClock = true} = {}) {
    await session.fixture.scenario('default');
    session.page = await newHinotesPage(session.browser, {extraInitScripts: [HOST_DOUBLE, TITLE_RECORDER], withContract, fakeClock});
    hostCalls = [];
    await session.page.exposeFunction('__vtHostRecord', (name, args) => {
        hostCalls.push({name, args});
        hostCallArrived();
    });
    await session.page.goto(`${session.fixture.origin}/note/n_1024`);
    await session.page.waitForSelector('#note-content-area .note-body');
}

function titles() {
    return session.page.evaluate(() => window.__titles);
}

function setMode(mode) {
    return session.page.evaluate((m) => {
        window.__ipcMode = m;
        if (m === 'missing') {
            delete window.__VELLUMTRACK_IPC__;
        } else if (m === 'no-invoke') {
            window.__VELLUMTRACK_IPC__ = {invoke: 'not a function'};
        }
    }, mode);
}

// Evaluates a script the way the host does: its completion value is ignored. Promise handlers and
// mutation records of the script have run when this returns.
function evaluate(script) {
    return session.page.evaluate((source) => {
        (0, eval)(source);
    }, script);
}

// Resolves with the host calls that satisfy `match`, once there are `count` of them.
async function hostCallsMatching(match, count = 1) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        const found = hostCalls.filter(match);
        if (found.length >= count) {
            return found;
        }
        if (Date.now() > deadline) {
            throw new Error(`no host call after ${WAIT_MS} ms`);
        }
        let timer;
        await new Promise((resolve) => {
            hostCallArrived = resolve;
            timer = setTimeout(resolve, deadline - Date.now());
        });
        clearTimeout(timer);
    }
}

async function bridge(body) {
    return answerOf(fillBridgeWrapper, body);
}

// The answer of a contract call as the program sends it.
async function contractCall(operation, args) {
    return answerOf(fillContractCall, operation, args);
}

async function answerOf(fill, ...what) {
    const id = nextId++;
    await evaluate(await fill(id, ...what));
    const [call] = await hostCallsMatching((c) => c.name === 'submit_bridge_result' && JSON.parse(c.args.json).id === id);
    assert.deepEqual(Object.keys(call.args), ['json']);
    return {id, json: call.args.json, answer: JSON.parse(call.args.json)};
}

describe('bridge wrapper', () => {
    test('answers every kind of body through the command channel', async () => {
        await openNotePage();
        const cases = [
            ['return contract.callOperation(document, "readPhase");', true, {phase: 'note-unsummarized'}],
            ['var unused = 1;', true, null],
            ['return undefined;', true, null],
            ["return contract.callOperation(document, 'readTemplateLabels').labels.length;", true, 4],
            ["throw new Error('boom');", false, 'boom'],
            ["throw 'plain text';", false, 'plain text'],
            ["contract.callOperation(document, 'clickNoteListRow', {label: 'nope.hda'});", false, 'expected exactly one note-list row "nope.hda", found 0'],
            ["contract.callOperation(document, 'clickTemplateChoice', {template: '削除'});", false, 'refusing to automate forbidden action: "削除"'],
            ["return '__REQUEST_ID__ __BRIDGE_TITLE_PREFIX__ __BODY__';", true, '__REQUEST_ID__ __BRIDGE_TITLE_PREFIX__ __BODY__'],
            ['return typeof window.__VELLUMTRACK_HINOTES_CONTRACT__ === typeof contract && location.href === document.URL;', true, true],
        ];
        for (const [body, ok, value] of cases) {
            const {id, json, answer} = await bridge(body);
            assert.deepEqual(answer, {id, ok, value}, body);
            assert.ok(json.startsWith(`{"id":${id},"ok":${ok},"value":`), json);
        }
        // Nothing went through the title.
        assert.deepEqual(await titles(), ['HiNotes']);
    });

    test('a value that cannot be written as JSON is answered as a failure', async () => {
        await openNotePage();
        const {answer} = await bridge('var a = {}; a.self = a; return a;');
        assert.equal(answer.ok, false);
        assert.match(answer.value, /circular/i);
    });

    test('a session.page without the contract is reported', async () => {
        await openNotePage({withContract: false});
        const {id, answer} = await bridge('return 1;');
        assert.deepEqual(answer, {id, ok: false, value: '契約スクリプトが注入されていない'});
    });

    test('answers through the title, once, when the command channel cannot take it', async () => {
        for (const mode of ['missing', 'no-invoke', 'throw', 'plain', 'reject']) {
            await session.page?.close();
            await openNotePage();
            await setMode(mode);
            const id = nextId++;
            await evaluate(await fillBridgeWrapper(id, 'return contract.callOperation(document, "readPhase");'));
            const shown = `${BRIDGE_TITLE_PREFIX}{"id":${id},"ok":true,"value":{"phase":"note-unsummarized"}}`;
            assert.deepEqual(await titles(), ['HiNotes', shown], mode);
            await session.page.clock.runFor(499);
            assert.equal(await session.page.title(), shown, mode);
            await session.page.clock.runFor(1);
            assert.deepEqual(await titles(), ['HiNotes', shown, 'HiNotes'], mode);
        }
    });

    test('two title answers within 500 ms leave the session.page its own title', async () => {
        await openNotePage();
        await setMode('missing');
        await evaluate(await fillBridgeWrapper(101, 'return 1;'));
        await session.page.clock.runFor(200);
        await evaluate(await fillBridgeWrapper(102, 'return 2;'));
        await session.page.clock.runFor(300);
        await session.page.clock.runFor(300);
        assert.deepEqual(await titles(), [
            'HiNotes',
            `${BRIDGE_TITLE_PREFIX}{"id":101,"ok":true,"value":1}`,
            `${BRIDGE_TITLE_PREFIX}{"id":102,"ok":true,"value":2}`,
            'HiNotes',
        ]);
    });

    test('the navigation the driver calls answers before the session.page goes', async () => {
        await openNotePage({fakeClock: false});
        const target = `${session.fixture.origin}/note`;
        const {answer} = await contractCall('navigateTo', {address: target});
        assert.equal(answer.value, true);
        await session.page.waitForURL(target);
        await session.page.waitForSelector('.note-row');
        const again = await contractCall('navigateTo', {address: target});
        assert.equal(again.answer.value, false);
    });

    test('a call\'s name and texts reach the contract as they are, and never run', async () => {
        await openNotePage();
        const hostile = ['"); location.href = "/home"; ("', "'; location.href = '/home'; '", '\\', 'a\u2028b\u2029c',
                         '</script><script>location.href = "/home"</script>', '${location.href = "/home"}'];
        for (const text of hostile) {
            const named = await contractCall(text, {});
            assert.deepEqual([named.answer.ok, named.answer.value], [false, `unknown operation: ${JSON.stringify(text)}`]);
            const label = await contractCall('clickNoteListRow', {label: text});
            assert.deepEqual([label.answer.ok, label.answer.value],
                             [false, `expected exactly one note-list row "${text}", found 0`]);
        }
        const {answer} = await contractCall('readPhase', {label: hostile});
        assert.deepEqual(answer.value, {phase: 'note-unsummarized'});
        assert.match(session.page.url(), /\/note\/n_1024$/);
    });
});

describe('probe wrapper', () => {
    async function probeReports(count) {
        const calls = await hostCallsMatching((c) => c.name === 'submit_dom_probe', count);
        return calls.map((c) => JSON.parse(c.args.json));
    }

    test('posts the report through the command channel with a sequence number', async () => {
        await openNotePage();
        await evaluate(await fillProbeWrapper());
        await evaluate(await fillProbeWrapper());
        const reports = await probeReports(2);
        assert.deepEqual(reports.map((r) => [r.seq, r.phase, r.noteId]), [[1, 'note-unsummarized', 'n_1024'], [2, 'note-unsummarized', 'n_1024']]);
        assert.deepEqual(Object.keys(reports[0]), ['url', 'noteId', 'phase', 'checks', 'seq']);
        assert.equal(reports[0].url, `${session.fixture.origin}/note/n_1024`);
        assert.equal(reports[0].checks.length, 11);
    });

    test('falls back to the title with the reason', async () => {
        const cases = [
            ['missing', '__VELLUMTRACK_IPC__ が注入されていない'],
            ['no-invoke', '__VELLUMTRACK_IPC__.invoke がない'],
            ['plain', 'invoke が Promise を返さない'],
            ['throw', 'channel closed'],
            ['reject', 'Command submit_dom_probe not allowed by ACL'],
            ['reject-empty', '不明'],
        ];
        for (const [mode, reason] of cases) {
            await session.page?.close();
            await openNotePage();
            await setMode(mode);
            await evaluate(await fillProbeWrapper());
            const shown = (await titles()).filter((t) => t.startsWith(PROBE_TITLE_PREFIX));
            assert.equal(shown.length, 1, mode);
            const report = JSON.parse(shown[0].slice(PROBE_TITLE_PREFIX.length));
            assert.equal(report.ipcFallbackReason, reason, mode);
            assert.deepEqual([report.seq, report.phase], [1, 'note-unsummarized'], mode);
            await session.page.clock.runFor(500);
            assert.equal(await session.page.title(), 'HiNotes', mode);
        }
    });

    test('two probes within 500 ms both reach the host and the session.page keeps its title', async () => {
        await openNotePage();
        await setMode('missing');
        await evaluate(await fillProbeWrapper());
        await session.page.clock.runFor(200);
        await evaluate(await fillProbeWrapper());
        await session.page.clock.runFor(300);
        assert.equal(await session.page.title(), 'HiNotes');
        await session.page.clock.runFor(300);
        const seen = await titles();
        assert.deepEqual(seen.map((t) => (t.startsWith(PROBE_TITLE_PREFIX) ? JSON.parse(t.slice(PROBE_TITLE_PREFIX.length)).seq : t)),
                         ['HiNotes', 1, 2, 'HiNotes']);
    });

    test('a session.page without the contract still gets a report', async () => {
        await openNotePage({withContract: false});
        await evaluate(await fillProbeWrapper());
        const [report] = await probeReports(1);
        assert.deepEqual(report, {
            url: `${session.fixture.origin}/note/n_1024`,
            noteId: null,
            phase: 'unknown',
            checks: [{id: 'probe-bootstrap', label: 'プローブの実行', status: 'mismatch', detail: '契約スクリプトが注入されていない'}],
            seq: 1,
        });
    });
});

describe('font deferral and slow-load recovery', () => {
    const FONT_CSS = 'body { --vt-web-font: 1; }';

    // Holds every web-font style sheet request until the test lets it through.
    async function holdFontRequests() {
        const held = [];
        let waiting = null;
        await session.page.route(/fonts\.(googleapis|gstatic)\.com/, (route) => {
            held.push(route);
            if (waiting) {
                waiting();
            }
        });
        return {
            async next() {
                if (held.length === 0) {
                    await new Promise((resolve) => {
                        waiting = resolve;
                    });
                }
                return held.shift();
            },
        };
    }

    const linkState = (selector) => session.page.evaluate((s) => {
        const link = document.querySelector(s);
        return link && [link.media, link.dataset.vellumtrackFontsDeferred || null];
    }, selector);

    test('a web-font style sheet of the session.page is loaded as print media, then applied', async () => {
        await session.fixture.scenario('default', {fontStylesheet: true});
        session.page = await newHinotesPage(session.browser);
        const fonts = await holdFontRequests();
        await session.page.goto(`${session.fixture.origin}/home`, {waitUntil: 'commit'});
        const request = await fonts.next();
        await session.page.waitForFunction(() => document.querySelector('link[href*="fonts.googleapis.com"]'));
        assert.deepEqual(await linkState('link[href*="fonts.googleapis.com"]'), ['print', '1']);
        assert.deepEqual(await linkState('link[href="/static/app.css"]'), ['', null]);
        await request.fulfill({status: 200, contentType: 'text/css', body: FONT_CSS});
        await session.page.waitForFunction(() => document.querySelector('link[href*="fonts.googleapis.com"]').media === 'all');

        // A link added later by the page is handled the same way.
        await session.page.evaluate(() => {
            const link = document.createElement('link');
            link.rel = 'preload stylesheet';
            link.id = 'late';
            link.href = 'https://fonts.gstatic.com/s/late.css';
            document.head.appendChild(link);
        });
        const late = await fonts.next();
        await session.page.waitForFunction(() => document.getElementById('late').media === 'print');
        assert.deepEqual(await linkState('#late'), ['print', '1']);
        await late.fulfill({status: 200, contentType: 'text/css', body: FONT_CSS});
        await session.page.waitForFunction(() => document.getElementById('late').media === 'all');
    });

    test('a style sheet that has already loaded is only flagged', async () => {
        await session.fixture.scenario('default');
        session.page = await session.browser.newPage();
        await session.page.route(/fonts\.googleapis\.com/, (route) =>
            route.fulfill({status: 200, contentType: 'text/css', body: FONT_CSS}));
        await session.page.goto(`${session.fixture.origin}/home`);
        await session.page.evaluate(() => new Promise((resolve) => {
            const link = document.createElement('link');
            link.rel = 'stylesheet';
            link.href = 'https://fonts.googleapis.com/css2?family=Early';
            link.onload = resolve;
            document.head.appendChild(link);
        }));
        await session.page.evaluate(fontDeferralSource);
        assert.deepEqual(await linkState('link[href*="Early"]'), ['', '1']);
    });

    const recoveryCases = [
        ['a session.page that draws nothing gets the reload overlay once', {blankRoot: true}, '/home', true],
        ['a session.page that has drawn its application gets none', {}, '/home', false],
        ['a session.page without the application root gets none', {}, '/elsewhere', false],
    ];
    for (const [name, options, path, shown] of recoveryCases) {
        test(name, async () => {
            await session.fixture.scenario('default', options);
            session.page = await newHinotesPage(session.browser, {fakeClock: true});
            await session.page.route(`${session.fixture.origin}/elsewhere`, (route) => route.fulfill({
                status: 200,
                contentType: 'text/html',
                body: '<!doctype html><title>Sign in</title><p>Sign in with your account</p>',
            }));
            await session.page.goto(`${session.fixture.origin}${path}`);
            if (path === '/home' && !options.blankRoot) {
                await session.page.waitForSelector('main.home');
            }
            const overlays = () => session.page.locator('#__vellumtrack_hinotes_recovery__').count();
            await session.page.clock.runFor(8999);
            assert.equal(await overlays(), 0);
            await session.page.clock.runFor(1);
            assert.equal(await overlays(), shown ? 1 : 0);
            await session.page.clock.runFor(30000);
            assert.equal(await overlays(), shown ? 1 : 0);
            if (!shown) {
                return;
            }
            const look = await session.page.evaluate(() => {
                const overlay = document.getElementById('__vellumtrack_hinotes_recovery__');
                const style = getComputedStyle(overlay);
                const button = overlay.querySelector('button');
                return {
                    parent: overlay.parentElement.tagName,
                    texts: [...overlay.children].map((el) => [el.tagName, el.textContent]),
                    buttonType: button.type,
                    position: style.position,
                    zIndex: style.zIndex,
                    background: style.backgroundColor,
                    buttonColor: getComputedStyle(button).color,
                };
            });
            assert.deepEqual(look, {
                parent: 'BODY',
                texts: [['DIV', 'HiNotes の読み込みに時間がかかっています'], ['BUTTON', '再読み込み']],
                buttonType: 'button',
                position: 'fixed',
                zIndex: '2147483647',
                background: 'rgb(27, 191, 203)',
                buttonColor: 'rgb(8, 123, 132)',
            });
            await Promise.all([
                session.page.waitForEvent('load'),
                session.page.getByRole('button', {name: '再読み込み'}).click(),
            ]);
            assert.equal(await overlays(), 0);
        });
    }
});
