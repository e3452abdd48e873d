// The contract against the fixture HiNotes site, step by step as the driver uses it: every script
// is a separate evaluation, and between two the test waits for the page's reaction.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {inPage, newHinotesPage, siteSession, WAIT_MS} from './support/harness.mjs';

const session = siteSession();

async function openSite(scenario = 'default', options = {}) {
    await session.fixture.scenario(scenario, options);
    session.page = await newHinotesPage(session.browser);
}

async function call(body, arg) {
    const result = await inPage(session.page, body, arg);
    assert.equal(result.ok, true, `${body} failed: ${result.name}: ${result.message}`);
    return result.value;
}

async function expectFailure(body, arg, name, message) {
    const result = await inPage(session.page, body, arg);
    assert.deepEqual([result.ok, result.name, result.message], [false, name, message], body);
}

function waitInPage(body, arg) {
    return session.page.waitForFunction(
        ({body, arg}) => new Function('contract', 'arg', body)(window.__VELLUMTRACK_HINOTES_CONTRACT__, arg),
        {body, arg}, {timeout: WAIT_MS});
}

function waitForPhase(phase) {
    return waitInPage('return contract.callOperation(document, "readPhase").phase === arg;', phase);
}

async function gotoNote(id) {
    await session.page.goto(`${session.fixture.origin}/note/${id}`);
    await session.page.waitForSelector('#note-content-area .note-body');
}

async function gotoList() {
    await session.page.goto(`${session.fixture.origin}/note`);
    await session.page.waitForSelector('.note-row, .note-list__empty');
    await session.page.waitForSelector('.note-list:not([aria-busy])');
}

function note(id) {
    return session.fixture.state.notes.find((n) => n.id === id);
}

function forbiddenClicks() {
    return session.fixture.control('/__fixture/forbidden-clicks');
}

async function assertNothingForbidden() {
    assert.deepEqual(await forbiddenClicks(), []);
}

const DETAIL_PROBE = 'return contract.callOperation(document, "probeNoteDetail");';
const COMPLETION_PROBE = 'return contract.callOperation(document, "probeGenerationComplete");';

describe('phases', () => {
    test('sign-in session.page, home, note list and an unknown session.page', async () => {
        await openSite('default', {signedIn: false});
        await session.page.goto(`${session.fixture.origin}/`);
        await session.page.waitForSelector('.login');
        assert.match(session.page.url(), /\/login$/);
        assert.equal(await call('return contract.callOperation(document, "readPhase").phase;'), 'login');

        await session.page.goto(`${session.fixture.origin}/note/n_1024`);
        await session.page.waitForSelector('.login');
        assert.match(session.page.url(), /\/login\?redirect=/);
        assert.equal(await call('return contract.callOperation(document, "readPhase").phase;'), 'login');

        await session.page.getByRole('button', {name: 'ログイン'}).click();
        await session.page.waitForURL(/\/note\/n_1024$/);
        await session.page.goto(`${session.fixture.origin}/`);
        await session.page.waitForSelector('main.home');
        assert.match(session.page.url(), /\/home$/);
        assert.equal(await call('return contract.callOperation(document, "readPhase").phase;'), 'home');

        await gotoList();
        assert.deepEqual(await call(DETAIL_PROBE), {phase: 'note-list', noteId: null, title: null});

        await session.page.goto(`${session.fixture.origin}/settings`);
        await session.page.waitForSelector('main h1');
        assert.equal(await call('return contract.callOperation(document, "readPhase").phase;'), 'unknown');
        await assertNothingForbidden();
    });

    test('every note screen reads as its summary state', async () => {
        await openSite();
        // id, phase, the completion probe's verdict, the composite completion signal
        const cases = [
            ['n_1024', 'note-unsummarized', false, false], // older layout
            ['n_1023', 'note-unsummarized', false, false], // newer layout
            ['n_1022', 'note-generating', false, false],
            ['n_1021', 'note-summarized', true, true], // just generated
            ['n_1020', 'note-summarized', true, false], // synchronised: "今すぐ生成" again
            ['n_1019', 'note-summarized', true, false], // only the template's headings
            ['n_1018', 'note-summarized', true, true], // its summary says 生成中
            ['n_1017', 'note-ui-mismatch', false, false], // transcript-only mode
            ['n_1016', 'note-ui-mismatch', false, false], // two generate buttons
        ];
        for (const [id, phase, complete, composite] of cases) {
            await gotoNote(id);
            const probe = await call(COMPLETION_PROBE);
            const title = await session.page.textContent('#note-content-area h1');
            assert.deepEqual(probe, {phase, noteId: id, complete, title}, id);
            assert.equal(await call('return contract.detectGenerationComplete(document);'), composite, id);
        }
        const reason = await call('return contract.callOperation(document, "readSummaryStateReason");');
        assert.match(reason, /^unexpected note screen: customize=1, generate=2, /);
        await assertNothingForbidden();
    });
});

describe('note list', () => {
    test('the rows are read and a row opens its note', async () => {
        await openSite();
        await gotoList();
        const labels = await call('return contract.callOperation(document, "readNoteListLabels");');
        const expected = session.fixture.state.notes.slice(0, 16).filter((n) => !n.synced).map((n) => n.fileName);
        assert.deepEqual(labels, expected);

        const first = session.fixture.state.notes.find((n) => n.fileName === labels[7]);
        await call('contract.callOperation(document, "clickNoteListRow", {label: arg});', labels[7]);
        await waitInPage(`var p = contract.callOperation(document, 'probeNoteDetail');
            return p.noteId === arg.id && (p.title || '').trim() === arg.label;`, {id: first.id, label: labels[7]});

        // The next row is opened beside the list; the probe's note id tells its page from the last.
        const second = session.fixture.state.notes.find((n) => n.fileName === labels[8]);
        await call('contract.callOperation(document, "clickNoteListRow", {label: arg});', labels[8]);
        await waitInPage(`var p = contract.callOperation(document, 'probeNoteDetail');
            return p.noteId === arg.id && (p.title || '').trim() === arg.label;`, {id: second.id, label: labels[8]});
        assert.deepEqual(await call(DETAIL_PROBE), {phase: 'note-unsummarized', noteId: second.id, title: labels[8]});
        assert.deepEqual(await call('return contract.callOperation(document, "readNoteListLabels");'),
                         labels);
        await assertNothingForbidden();
    });

    test('an older note is reached by scrolling the lazy list, and the list has a bottom', async () => {
        await openSite();
        await gotoList();
        const oldest = session.fixture.state.notes.at(-1);
        const results = [];
        for (let i = 0; i < 10; i++) {
            const result = await call('return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', oldest.recordedAt);
            results.push(result);
            if (result.clicked || result.atBottom) {
                break;
            }
            await session.page.waitForSelector('.note-list:not([aria-busy])');
        }
        assert.deepEqual(results[0], {clicked: false, rows: 16, scrolled: true, atBottom: false});
        assert.deepEqual(results.at(-1), {clicked: true, rows: 24, scrolled: false, atBottom: false});
        await session.page.waitForURL(new RegExp(`/note/${oldest.id}$`));
        await waitInPage('return (contract.callOperation(document, "probeNoteDetail").title || "").trim() === arg;',
                         oldest.fileName);

        let last;
        for (let i = 0; i < 10; i++) {
            last = await call('return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2024/01/01 00:00');
            if (last.atBottom) {
                break;
            }
            await session.page.waitForSelector('.note-list:not([aria-busy])');
        }
        assert.deepEqual(last, {clicked: false, rows: 24, scrolled: true, atBottom: true});
        await assertNothingForbidden();
    });

    test('scrolling the lazy list to its end draws every row', async () => {
        await openSite('plain', {noteCount: 20});
        await gotoList();
        assert.equal(await call('return contract.callOperation(document, "readNoteListLabels").length;'), 16);
        let end;
        for (let i = 0; i < 10; i++) {
            end = await call('return contract.scrollNoteListToEnd(document);');
            if (end.atBottom) {
                break;
            }
            await session.page.waitForSelector('.note-list:not([aria-busy])');
        }
        assert.deepEqual(end, {scrolled: true, atBottom: true, entries: 20});
        assert.deepEqual(await call('return contract.callOperation(document, "readNoteListLabels");'),
                         session.fixture.state.notes.map((note) => note.fileName));
        await assertNothingForbidden();
    });

    test('rows that cannot be told apart are never clicked', async () => {
        await openSite('duplicate-rows');
        await gotoList();
        const twin = session.fixture.state.notes[1];
        const labels = await call('return contract.callOperation(document, "readNoteListLabels");');
        assert.equal(labels.filter((l) => l === twin.fileName).length, 2);
        await expectFailure('contract.callOperation(document, "clickNoteListRow", {label: arg});', twin.fileName, 'UiMismatchError',
                            `expected exactly one note-list row "${twin.fileName}", found 2`);

        await openSite('same-minute');
        await gotoList();
        const when = session.fixture.state.notes[1].recordedAt;
        await expectFailure('contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', when, 'UiMismatchError',
                            `expected exactly one note-list row datetime "${when}", found 2`);
        assert.match(session.page.url(), /\/note$/);
        assert.equal(await session.page.locator('#note-content-area').count(), 0);
        await assertNothingForbidden();
    });

    test('an empty list reads as no rows', async () => {
        await openSite('empty');
        await gotoList();
        assert.deepEqual(await call('return contract.callOperation(document, "readNoteListLabels");'), []);
        assert.deepEqual(await call('return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2025/01/01 00:00'),
                         {clicked: false, rows: 0, scrolled: false, atBottom: false});
    });
});

describe('generation', () => {
    async function chooseAndGenerate(template, language, model) {
        await call('contract.callOperation(document, "clickTemplateChoice", {template: arg});', template);
        await session.page.waitForSelector('button.template[aria-pressed="true"]');
        await call("contract.callOperation(document, 'openLanguageChoice');");
        await session.page.waitForSelector('[role="listbox"]');
        await call(`contract.callOperation(document, 'chooseLanguage', {language: arg});`, language);
        await waitInPage("return !document.querySelector('[role=listbox]') && contract.resolveComboboxByLabel(document, '言語').combobox.textContent === arg;", language);
        await call("contract.callOperation(document, 'openModelChoice');");
        await session.page.waitForSelector('[role="listbox"]');
        await call('contract.callOperation(document, "chooseModel", {model: arg});', model);
        await waitInPage("return !document.querySelector('[role=listbox]');");
        await call('contract.callOperation(document, "clickGenerateButton");');
    }

    test('the older layout generates with the chosen template, language and model', async () => {
        await openSite();
        await gotoNote('n_1024');
        const pressed = await session.page.textContent('button.template[aria-pressed="true"]');
        assert.match(pressed, /1on1/);
        await chooseAndGenerate('通常会議', 'English', 'Gemini 3.1 Pro');
        await waitForPhase('note-generating');
        assert.deepEqual(session.fixture.state.generations,
                         [{noteId: 'n_1024', template: '通常会議', language: 'English', model: 'Gemini 3.1 Pro', mode: 'summary'}]);
        assert.equal((await call(COMPLETION_PROBE)).complete, false);

        await session.fixture.control('/__fixture/notes/n_1024/complete', {});
        await waitForPhase('note-summarized');
        assert.deepEqual(await call(COMPLETION_PROBE),
                         {phase: 'note-summarized', noteId: 'n_1024', complete: true, title: note('n_1024').fileName});
        assert.equal(await call('return contract.detectGenerationComplete(document);'), true);

        // After synchronisation the page offers "今すぐ生成" again and shows the generated title: the
        // composite signal is gone for good, yet the generation has finished.
        await session.fixture.control('/__fixture/notes/n_1024/sync', {});
        await waitInPage("return document.querySelector('#note-content-area h1').textContent === arg;",
                         note('n_1024').generatedTitle);
        assert.equal(await call('return contract.detectGenerationComplete(document);'), false);
        assert.deepEqual(await call(COMPLETION_PROBE),
                         {phase: 'note-summarized', noteId: 'n_1024', complete: true, title: note('n_1024').generatedTitle});
        await assertNothingForbidden();
    });

    test('the newer layout generates with the chosen template, language and model', async () => {
        await openSite();
        await gotoNote('n_1023');
        assert.deepEqual(await call('return contract.callOperation(document, "readTemplateLabels").labels;'),
                         ['通常会議', '1on1 ミーティング', '講義 (ベータ版)', '営業商談']);
        await chooseAndGenerate('講義 (ベータ版)', '中文', 'Claude Sonnet 4.5');
        await waitForPhase('note-generating');
        assert.deepEqual(session.fixture.state.generations,
                         [{noteId: 'n_1023', template: '講義 (ベータ版)', language: '中文', model: 'Claude Sonnet 4.5', mode: 'summary'}]);
        await assertNothingForbidden();
    });

    test('with timed completion the site finishes and synchronises a generation by itself', async () => {
        await openSite('default', {autoCompleteMs: 0, autoSyncMs: 0});
        await gotoNote('n_1024');
        await call('contract.callOperation(document, "clickGenerateButton");');
        await waitInPage(`var p = contract.callOperation(document, 'probeGenerationComplete');
            return p.complete && p.title === arg;`, note('n_1024').generatedTitle);
        // Without a choice the page's own preselection goes with the request.
        assert.deepEqual(session.fixture.state.generations,
                         [{noteId: 'n_1024', template: '1on1 ミーティング', language: '日本語', model: 'GPT-5', mode: 'summary'}]);
    });

    test('a choice that is not offered is a mismatch, and nothing is generated', async () => {
        await openSite();
        await gotoNote('n_1024');
        await expectFailure('contract.callOperation(document, "clickTemplateChoice", {template: arg});', '通常', 'UiMismatchError',
                            'template "通常" has no matching button');
        await call("contract.callOperation(document, 'openLanguageChoice');");
        await session.page.waitForSelector('[role="listbox"]');
        await expectFailure(`contract.callOperation(document, 'chooseLanguage', {language: arg});`, 'Deutsch', 'UiMismatchError',
                            'option "Deutsch" has no matching listbox option');
        // The open drop-down is not pressed again.
        assert.equal(await call("return contract.openCombobox(document, '言語').expanded;"), true);
        await call("contract.callOperation(document, 'openModelChoice');");
        await expectFailure('contract.callOperation(document, "chooseModel", {model: arg});', 'Gemini 3.1',
                            'UiMismatchError', 'option "Gemini 3.1" has no matching listbox option');

        await gotoNote('n_1017');
        await expectFailure('contract.callOperation(document, "clickGenerateButton");', undefined, 'UiMismatchError',
                            'expected exactly one generate button, found 0');
        await gotoNote('n_1016');
        await expectFailure('contract.callOperation(document, "clickGenerateButton");', undefined, 'UiMismatchError',
                            'expected exactly one generate button, found 2');
        assert.deepEqual(session.fixture.state.generations, []);
        assert.equal(note('n_1016').view, 'unsummarized');
        await assertNothingForbidden();
    });
});

describe('export', () => {
    async function openExportDialog() {
        await call('contract.callOperation(document, "clickMoreMenuButton");');
        await session.page.waitForSelector('[role="menu"]');
        await call('contract.callOperation(document, "clickExportMenuItem");');
        await waitForPhase('export-dialog');
    }

    async function labelsToClick() {
        return call('var c = contract.resolveExportControls(document); return c.labelsToClick.map(function (i) { return i.text; });');
    }

    async function confirmAndDownload() {
        const [download] = await Promise.all([
            session.page.waitForEvent('download', {timeout: WAIT_MS}),
            call('contract.callOperation(document, "clickExportConfirmButton");'),
        ]);
        const file = await download.path();
        return {name: download.suggestedFilename(), text: fs.readFileSync(file, 'utf8')};
    }

    test('the export dialog is driven to a text download with every option', async () => {
        await openSite();
        await gotoNote('n_1021');
        await openExportDialog();
        assert.equal(await call("return contract.resolveExportControls(document).checkboxes['要約'].input.disabled;"), false);
        const toClick = await labelsToClick();
        assert.deepEqual(toClick, ['タイムスタンプを含める', '話者名を含める', '要約']);
        for (const text of toClick) {
            await call('contract.callOperation(document, "clickExportCheckboxLabel", {label: arg});', text);
        }
        assert.deepEqual(await labelsToClick(), []);
        assert.equal(await call('return contract.callOperation(document, "clickTxtRadioIfNeeded");'), false);

        const {name, text} = await confirmAndDownload();
        const title = note('n_1021').fileName;
        assert.equal(name, `${title}.txt`);
        assert.match(text, new RegExp(`^${title.replace('.', '\\.')}\\n`));
        assert.match(text, /## 要約\n/);
        assert.match(text, /00:00:05 話者1 始めましょう。/);
        assert.deepEqual(session.fixture.state.exports, [{noteId: 'n_1021', transcript: true, timestamps: true, speakers: true,
                                                  summary: true, format: 'TXT'}]);
        await waitForPhase('note-summarized');
        await assertNothingForbidden();
    });

    test('a label click that does not tick falls back to the checkbox itself', async () => {
        await openSite('default', {labelClickBroken: true});
        await gotoNote('n_1020');
        await openExportDialog();
        const toClick = await labelsToClick();
        for (const text of toClick) {
            await call('contract.callOperation(document, "clickExportCheckboxLabel", {label: arg});', text);
        }
        assert.deepEqual(await labelsToClick(), toClick);
        for (const text of toClick) {
            await call('contract.callOperation(document, "clickExportCheckboxInput", {label: arg});', text);
        }
        assert.deepEqual(await labelsToClick(), []);
        const {name} = await confirmAndDownload();
        assert.equal(name, `${note('n_1020').generatedTitle}.txt`);
        assert.equal(session.fixture.state.exports[0].summary, true);
        await assertNothingForbidden();
    });

    test('right after a generation the summary option waits for the synchronisation', async () => {
        await openSite();
        await gotoNote('n_1023');
        await call('contract.callOperation(document, "clickGenerateButton");');
        await waitForPhase('note-generating');
        await session.fixture.control('/__fixture/notes/n_1023/complete', {});
        await waitForPhase('note-summarized');
        await openExportDialog();
        const disabled = "return contract.resolveExportControls(document).checkboxes['要約'].input.disabled;";
        assert.equal(await call(disabled), true);
        await call('contract.callOperation(document, "clickExportCancelButton");');
        await waitForPhase('note-summarized');

        await session.fixture.control('/__fixture/notes/n_1023/sync', {});
        await waitInPage("return document.querySelector('#note-content-area h1').textContent === arg;",
                         note('n_1023').generatedTitle);
        await openExportDialog();
        assert.equal(await call(disabled), false);
        await assertNothingForbidden();
    });

    test('TXT is chosen when another format was selected', async () => {
        await openSite();
        await gotoNote('n_1021');
        await openExportDialog();
        await session.page.check('input[type="radio"][value="PDF"]');
        assert.equal(await call('return contract.callOperation(document, "clickTxtRadioIfNeeded");'), true);
        assert.equal(await call('return contract.callOperation(document, "clickTxtRadioIfNeeded");'), false);
        assert.equal(await session.page.isChecked('input[type="radio"][value="TXT"]'), true);
    });
});

describe('site watch', () => {
    // Each look tells what the ask before it heard, and asks again; the first that heard something.
    async function nextHeard(limitMs, accept = () => true) {
        const handle = await session.page.waitForFunction(({arg, accept}) => {
            const heard = window.__VELLUMTRACK_HINOTES_CONTRACT__.callOperation(document, 'watchSite', arg).heard;
            return heard && new Function('heard', accept)(heard) ? heard : null;
        }, {arg: {address: `${session.fixture.origin}/note`, limitMs}, accept: `return (${accept})(heard);`},
        {timeout: WAIT_MS, polling: 50});
        return handle.jsonValue();
    }

    test('hears the list\'s address in the background: served, in trouble, sent away or silent', async () => {
        await openSite();
        await gotoList();
        assert.deepEqual(await call('return contract.callOperation(document, "watchSite", arg);',
                                    {address: `${session.fixture.origin}/note`, limitMs: 10000}),
                         {heard: null});
        assert.deepEqual(await nextHeard(10000), {status: 200});
        try {
            await session.fixture.control('/__fixture/server-errors', {all: true});
            assert.deepEqual(await nextHeard(10000, (h) => h.status !== 200), {status: 503});
            await session.fixture.control('/__fixture/server-errors', {});
            await session.fixture.control('/__fixture/sign-out', {});
            // A redirect is not followed: the sign-in page it leads to is no answer of the list.
            assert.deepEqual(await nextHeard(10000, (h) => h.status !== 503 && h.status !== 200), {status: 0});
            await session.fixture.control('/__fixture/hold', {all: true});
            const silent = await nextHeard(300, (h) => h.status === undefined);
            assert.deepEqual(Object.keys(silent), ['error']);
            assert.match(silent.error, /abort/i);
        } finally {
            await session.fixture.control('/__fixture/hold', {});
            await session.fixture.control('/__fixture/server-errors', {});
        }
    });
});

describe('forbidden controls', () => {
    test('are refused by every clicker and left alone by the probe', async () => {
        await openSite();
        await gotoNote('n_1021');
        await call('contract.callOperation(document, "clickMoreMenuButton");');
        await session.page.waitForSelector('[role="menu"]');
        for (const label of ['削除', 'デバイスを接続']) {
            const result = await inPage(session.page, 'contract.callOperation(document, "clickTemplateChoice", {template: arg});', label);
            assert.deepEqual([result.name, result.message],
                             ['ForbiddenActionError', `refusing to automate forbidden action: "${label}"`]);
        }
        const report = await call('return contract.runContractProbe(document, location.href);');
        assert.equal(report.checks.find((c) => c.id === 'menu-export-item').detail,
                     'menuitem `エクスポート` ×1（同メニューの `削除` 1 件は拒否リスト対象）');
        await assertNothingForbidden();
        assert.deepEqual(session.fixture.state.deleted, []);
    });

    test('the session.fixture logs a press on them', async () => {
        await openSite();
        await gotoNote('n_1021');
        await session.page.getByRole('button', {name: 'デバイスを接続'}).click();
        const clicks = await forbiddenClicks();
        assert.deepEqual(clicks.map((c) => c.event), ['pointerdown', 'mousedown', 'click']);
        assert.ok(clicks.every((c) => c.label === 'デバイスを接続' && c.page === '/note/n_1021'));
    });
});
