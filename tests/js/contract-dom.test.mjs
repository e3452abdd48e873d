// The contract's resolvers and clickers on small pages in a real browser engine: the exactly-one
// rule, the summary states, the phases and the probe, case by case.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {inPage, launchBrowser, newSnippetPage, setSnippet, WAIT_MS} from './support/harness.mjs';

let browser;
let page;

before(async () => {
    browser = await launchBrowser();
    page = await newSnippetPage(browser);
});

after(async () => {
    await browser?.close();
});

// Records every press and click that reaches an element marked with data-watch.
const WATCH = `
  if (!window.__watching) window.__watching = document.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest('[data-watch]');
    if (el) window.__events.push(el.getAttribute('data-watch'));
  }, true) || true;
`;

async function watchClicks() {
    await page.evaluate(WATCH);
}

async function clicked() {
    return page.evaluate(() => window.__events);
}

async function expectMismatch(body, arg, message) {
    const result = await inPage(page, body, arg);
    assert.equal(result.ok, false, `expected a failure from ${body}`);
    assert.equal(result.name, 'UiMismatchError');
    assert.equal(result.message, message);
}

const STREAM = '/v2/note/audio/stream?noteId=n_1';
const MORE_PATH = 'M12 8c1.1 0 2-.9 2-2s-.9-2-2-2-2 .9-2 2 .9 2 2 2z';

function actionBar({children = 4, path = MORE_PATH, paths = 1} = {}) {
    const more = `<button data-watch="more"><svg viewBox="0 0 24 24">${
        `<path d="${path}"></path>`.repeat(paths)}</svg></button>`;
    const cells = [`<div><audio src="${STREAM}"></audio></div>`, '<div><button>1x</button></div>',
                   '<div><span>00:00</span></div>', `<div>${more}</div>`];
    while (cells.length < children) {
        cells.splice(1, 0, '<div></div>');
    }
    return `<div class="bar">${cells.slice(0, children).join('')}</div>`;
}

function comboboxField(label, value, expanded = false) {
    return `<div><label>${label}</label><div role="combobox" data-watch="${label}" aria-expanded="${
        expanded}">${value}</div></div>`;
}

const OLD_LAYOUT = `
  <h1>ノート</h1>
  <section id="note-content-area"><h1>20250101-093000-A.hda</h1>
    <h2>要約をカスタマイズ</h2>
    <button>🗒️ 通常会議 デフォルト</button><button>1on1</button>
    ${comboboxField('言語', '日本語')}${comboboxField('AIモデル', 'GPT-5')}
    <button data-watch="generate">今すぐ生成</button>
    ${actionBar()}
  </section>`;

const NEW_LAYOUT = `
  <section id="note-content-area"><h1>20250101-093000-A.hda</h1>
    <button>文字起こしと要約</button><button>文字起こしのみ</button>
    <button>通常会議</button>
    ${comboboxField('言語', '日本語')}${comboboxField('AIモデル', 'GPT-5')}
    <button data-watch="generate">文字起こしと要約を生成</button>
    ${actionBar()}
  </section>`;

const SUMMARIZED = `
  <section id="note-content-area"><h1>週次定例</h1>
    <h2>概要</h2><p>進捗を確認した。</p><h2>文字起こし</h2><p>...</p>
    ${actionBar()}
  </section>`;

const EXPORT_DIALOG = ({checked = [], txtChecked = true, txtDisabled = false, confirm = true} = {}) => `
  <div class="modal">
    ${['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約']
        .map((t) => `<label data-watch="label:${t}"><input type="checkbox" data-watch="input:${t}" ${
                 checked.includes(t) ? 'checked' : ''}> ${t}</label>`)
        .join('')}
    <label><input type="radio" name="f" value="TXT" data-watch="txt" ${txtChecked ? 'checked' : ''} ${
        txtDisabled ? 'disabled' : ''}> TXT</label>
    <label><input type="radio" name="f" value="PDF" ${txtChecked ? '' : 'checked'}> PDF</label>
    <button data-watch="cancel">キャンセル</button>
    ${confirm ? '<button data-watch="confirm">エクスポート</button>' : ''}
  </div>`;

describe('page phases', () => {
    test('the address decides outside a note, the note id rule first', async () => {
        await setSnippet(page, '<div></div>');
        const cases = [
            ['https://h.example/login', 'login'],
            ['https://h.example/login?redirect=/note', 'login'],
            ['https://h.example/login?next=/note/n_12', 'note-ui-mismatch'],
            ['https://h.example/note', 'note-list'],
            ['https://h.example/note/', 'note-list'],
            ['https://h.example/note?sort=new', 'note-list'],
            ['https://h.example/notes', 'unknown'],
            ['https://h.example/home', 'home'],
            ['https://h.example/home?x=1', 'home'],
            ['https://h.example/homepage', 'unknown'],
            ['https://h.example/', 'unknown'],
        ];
        for (const [url, phase] of cases) {
            const result = await inPage(page, 'return contract.detectPhase(document, arg);', url);
            assert.deepEqual(result, {ok: true, value: phase}, url);
        }
    });

    test('a note address takes its phase from the summary state', async () => {
        const cases = [
            [OLD_LAYOUT, 'note-unsummarized'],
            [NEW_LAYOUT, 'note-unsummarized'],
            [SUMMARIZED, 'note-summarized'],
            ['<section id="note-content-area"><h1>A</h1><p>生成中...</p></section>', 'note-generating'],
            ['<section id="note-content-area"><h1>A</h1></section>', 'note-ui-mismatch'],
        ];
        for (const [html, phase] of cases) {
            await setSnippet(page, html);
            const result =
                await inPage(page, 'return contract.detectPhase(document, arg);', 'https://h.example/note/n_1');
            assert.deepEqual(result, {ok: true, value: phase}, html);
        }
    });

    test('the export dialog over a note page wins over its summary state', async () => {
        await setSnippet(page, OLD_LAYOUT + EXPORT_DIALOG());
        const result =
            await inPage(page, 'return contract.detectPhase(document, arg);', 'https://h.example/note/n_1');
        assert.equal(result.value, 'export-dialog');
    });
});

describe('summary state', () => {
    const cases = [
        ['older layout', OLD_LAYOUT, 'unsummarized'],
        ['newer layout', NEW_LAYOUT, 'unsummarized'],
        ['older layout with a second generate button',
         OLD_LAYOUT.replace('</section>', '<button>今すぐ生成</button></section>'), 'ui-mismatch'],
        ['newer layout with a transcript already drawn',
         NEW_LAYOUT.replace('</section>', '<h2>文字起こし</h2></section>'), 'summarized'],
        ['newer layout with summary headings but no audio',
         NEW_LAYOUT.replace(actionBar(), '').replace('</section>', '<h2>概要</h2></section>'), 'ui-mismatch'],
        ['finished: composite signal', SUMMARIZED, 'summarized'],
        ['finished, generate button back after synchronisation',
         SUMMARIZED.replace('</section>', '<button>今すぐ生成</button></section>'), 'summarized'],
        ['finished, only the template headings',
         `<section id="note-content-area"><h1>A</h1><h2>概要</h2><button>今すぐ生成</button>${
             actionBar()}</section>`,
         'summarized'],
        ['finished, the summary text says 生成中',
         SUMMARIZED.replace('進捗を確認した。', '資料は生成中のため後日共有。'), 'summarized'],
        ['generating', `<section id="note-content-area"><h1>A</h1><button disabled>生成中...</button>${
                           actionBar()}</section>`,
         'generating'],
        ['transcript-only mode',
         `<section id="note-content-area"><h1>A</h1><button>文字起こしと要約</button><button>文字起こしのみ</button>
          <button>文字起こしを生成</button>${actionBar()}</section>`,
         'ui-mismatch'],
    ];
    for (const [name, html, state] of cases) {
        test(name, async () => {
            await setSnippet(page, html);
            const result = await inPage(page, 'return contract.detectSummaryState(document);');
            assert.equal(result.value.state, state, JSON.stringify(result.value));
        });
    }

    test('a mismatch explains what the screen shows', async () => {
        await setSnippet(page, `<h1>ノート</h1><section id="note-content-area"><h1>とても長いノートのタイトルで二十四文字を超えるもの</h1>
            <button>今すぐ生成</button><button>今すぐ生成</button><button></button></section>`);
        const result = await inPage(page, 'return contract.detectSummaryState(document);');
        assert.deepEqual(result.value, {
            state: 'ui-mismatch',
            reason: 'unexpected note screen: customize=0, generate=2, ' +
                'h1=["ノート","とても長いノートのタイトルで二十四文字を超えるも…"], h2=[], audio=0(stream=0), ' +
                'buttons=3["今すぐ生成","今すぐ生成"], contentArea=true, ' +
                'body="ノートとても長いノートのタイトルで二十四文字を超えるもの 今すぐ生成今すぐ生成"',
        });
    });

    test('the generate button is exactly one summary generate button', async () => {
        await setSnippet(page, OLD_LAYOUT.replace('</section>', '<button data-watch="second">今すぐ生成</button></section>'));
        await watchClicks();
        await expectMismatch('contract.callOperation(document, "clickGenerateButton");', undefined,
                             'expected exactly one generate button, found 2');
        await setSnippet(page, '<button data-watch="t">文字起こしを生成</button>');
        await watchClicks();
        await expectMismatch('contract.callOperation(document, "clickGenerateButton");', undefined,
                             'expected exactly one generate button, found 0');
        assert.deepEqual(await clicked(), []);
        await setSnippet(page, NEW_LAYOUT);
        await watchClicks();
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickGenerateButton");')).ok, true);
        assert.deepEqual(await clicked(), ['generate']);
    });
});

describe('template, language and model choice', () => {
    test('a template button is chosen by its normalised name only', async () => {
        await setSnippet(page, `<button data-watch="a">🗒️ 通常会議 デフォルト</button>
            <button data-watch="b">通常会議 (ベータ版)</button><button data-watch="c"></button>`);
        await watchClicks();
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickTemplateChoice", {template: arg});', '通常会議')).ok, true);
        assert.deepEqual(await clicked(), ['a']);
        for (const name of ['通常', '通常会議 (ベータ', '', '   ']) {
            await expectMismatch('contract.callOperation(document, "clickTemplateChoice", {template: arg});', name,
                                 `template "${name}" has no matching button`);
        }
        assert.deepEqual(await clicked(), ['a']);
    });

    test('two buttons with the same normalised name are a mismatch', async () => {
        await setSnippet(page, '<button data-watch="a">通常会議</button><button data-watch="b">📝 通常会議 最後に使用</button>');
        await watchClicks();
        await expectMismatch('contract.callOperation(document, "clickTemplateChoice", {template: arg});', '通常会議',
                             'template/model "通常会議" matched 2 buttons');
        assert.deepEqual(await clicked(), []);
        const none = await inPage(
            page, 'return contract.findChoiceButton(document, arg, contract.normalizeTemplateLabel);', '1on1');
        assert.deepEqual(none, {ok: true, value: null});
    });

    test('a drop-down is found from its label', async () => {
        await setSnippet(page, comboboxField('言語', '日本語') + comboboxField('AIモデル', 'GPT-5', true));
        const lang = await inPage(page, 'const h = contract.resolveComboboxByLabel(document, arg); return [h.combobox.textContent, h.expanded];', '言語');
        assert.deepEqual(lang.value, ['日本語', false]);
        const model = await inPage(page, 'return contract.resolveComboboxByLabel(document, arg).expanded;', 'AIモデル');
        assert.equal(model.value, true);
        await expectMismatch('contract.resolveComboboxByLabel(document, arg);', '要約言語',
                             'expected exactly one combobox label "要約言語", found 0');
        await setSnippet(page, `<div><label>言語</label><div role="combobox"></div><div role="combobox"></div></div>`);
        await expectMismatch('contract.resolveComboboxByLabel(document, arg);', '言語',
                             'expected exactly one combobox under label "言語", found 2');
        await setSnippet(page, comboboxField('言語', 'a') + comboboxField('言語', 'b'));
        await expectMismatch('contract.callOperation(document, "openLanguageChoice");', undefined,
                             'expected exactly one combobox label "言語", found 2');
    });

    test('openCombobox presses a closed drop-down and leaves an open one alone', async () => {
        await setSnippet(page, comboboxField('言語', '日本語') + comboboxField('AIモデル', 'GPT-5', true));
        await watchClicks();
        const opened = await inPage(page, 'return contract.openCombobox(document, arg).expanded;', '言語');
        assert.deepEqual(opened, {ok: true, value: false});
        const already = await inPage(page, 'return contract.openCombobox(document, arg).expanded;', 'AIモデル');
        assert.deepEqual(already, {ok: true, value: true});
        assert.deepEqual(await clicked(), ['言語']);
    });

    test('an option is chosen by exact normalised text', async () => {
        await setSnippet(page, `<div role="listbox">
            <div role="option" data-watch="ja">日本語</div><div role="option" data-watch="en"> English </div>
            <div role="option" data-watch="gem">Gemini 3.1 Pro<span>BETA</span></div>
            <div role="option" data-watch="flash">Gemini 3.1 Flash</div></div>
            <div role="option" data-watch="stray">Français</div>`);
        await watchClicks();
        const pick = (name, operation, member) =>
            inPage(page, `contract.callOperation(document, '${operation}', {${member}: arg});`, name);
        assert.equal((await pick('English', 'chooseLanguage', 'language')).ok, true);
        assert.equal((await pick('Gemini 3.1 Pro', 'chooseModel', 'model')).ok, true);
        for (const name of ['Gemini', 'Français', '']) {
            await expectMismatch(`contract.callOperation(document, 'chooseModel', {model: arg});`, name,
                                 `option "${name}" has no matching listbox option`);
        }
        assert.deepEqual(await clicked(), ['en', 'gem']);
    });

    test('two options with the same text are a mismatch', async () => {
        await setSnippet(page, `<div role="listbox"><div role="option" data-watch="a">日本語</div>
            <div role="option" data-watch="b">日本語</div></div>`);
        await watchClicks();
        await expectMismatch('contract.callOperation(document, "chooseLanguage", {language: arg});',
                             '日本語', 'option "日本語" matched 2 listbox options');
        assert.deepEqual(await clicked(), []);
    });

    test('readTemplateLabels lists the note pane\'s template names', async () => {
        await setSnippet(page, '<button>通常会議</button>');
        assert.deepEqual((await inPage(page, 'return contract.callOperation(document, "readTemplateLabels").labels;')).value, []);
        await setSnippet(page, `<button>外の会議</button><section id="note-content-area">
            <button>🗒️ 通常会議 デフォルト</button><button>1on1</button><button>1on1</button>
            <button>1.5x</button><button>2x</button><button>削除</button><button> 今すぐ生成 </button>
            <button>生成中...</button><button>文字起こしのみ</button><button></button><button>講義 (ベータ版)</button>
            </section>`);
        assert.deepEqual((await inPage(page, 'return contract.callOperation(document, "readTemplateLabels").labels;')).value,
                         ['通常会議', '1on1', '1on1', '講義 (ベータ版)']);
    });
});

describe('note list', () => {
    test('rows are the innermost recording names outside the note pane', async () => {
        await setSnippet(page, `<div class="list">
            <div draggable="true"><div>20250101-093000-A.hda</div><span>2025/01/01 09:30</span></div>
            <div draggable="true"><div>20250102-100000-B.HDA</div><span>2025/01/02 10:00</span></div>
            <div draggable="true"><div>notes.hda.bak</div></div>
            <div draggable="true"><div><b>20250103-110000-C.hda</b></div></div>
          </div><section id="note-content-area"><h1>20250101-093000-A.hda</h1><span>2025/01/02 10:00</span></section>`);
        const rows = await inPage(page, 'return contract.resolveNoteListRows(document).map((r) => [r.element.tagName, r.label]);');
        assert.deepEqual(rows.value, [['DIV', '20250101-093000-A.hda'], ['DIV', '20250102-100000-B.HDA'],
                                      ['B', '20250103-110000-C.hda']]);
        const byTime = await inPage(page, 'return contract.resolveNoteListRowByDateTime(document, arg).tagName;',
                                    '2025/01/02 10:00');
        assert.deepEqual(byTime, {ok: true, value: 'SPAN'});
    });

    test('a row is clicked only when exactly one shows the label', async () => {
        await setSnippet(page, `<div data-watch="a">20250101-093000-A.hda</div><div data-watch="b">20250101-093000-A.hda</div>
            <div data-watch="c">20250102-093000-C.hda</div>`);
        await watchClicks();
        await expectMismatch('contract.callOperation(document, "clickNoteListRow", {label: arg});', '20250101-093000-A.hda',
                             'expected exactly one note-list row "20250101-093000-A.hda", found 2');
        await expectMismatch('contract.callOperation(document, "clickNoteListRow", {label: arg});', '20250103-093000-X.hda',
                             'expected exactly one note-list row "20250103-093000-X.hda", found 0');
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickNoteListRow", {label: arg});', '20250102-093000-C.hda')).ok, true);
        assert.deepEqual(await clicked(), ['c']);
    });

    test('the date-time search clicks the row container, and refuses two rows of one minute', async () => {
        await setSnippet(page, `<div draggable="true" data-watch="row1"><div>定例</div><span>2025/01/01 09:30</span></div>
            <div draggable="true" data-watch="row2"><div>別件</div><span>2025/01/02 09:30</span></div>
            <div draggable="true" data-watch="row3"><div>別件2</div><span>2025/01/02 09:30</span></div>`);
        await watchClicks();
        const one = await inPage(page, 'return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2025/01/01 09:30');
        assert.deepEqual(one.value, {clicked: true, rows: 3, scrolled: false, atBottom: false});
        await expectMismatch('contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2025/01/02 09:30',
                             'expected exactly one note-list row datetime "2025/01/02 09:30", found 2');
        await expectMismatch('contract.clickNoteListRowByDateTime(document, arg);', '2025/01/02 09:30',
                             'expected exactly one note-list row datetime "2025/01/02 09:30", found 2');
        const none = await inPage(page, 'return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2024/12/31 23:59');
        assert.deepEqual(none.value, {clicked: false, rows: 3, scrolled: false, atBottom: false});
        assert.deepEqual(await clicked(), ['row1']);
    });

    test('a row not drawn yet scrolls the list until its bottom', async () => {
        const rows = Array.from({length: 30}, (_, i) =>
            `<div draggable="true" style="height:50px"><div>R${i}.hda</div><span>2025/01/${String(i + 1).padStart(2, '0')} 09:00</span></div>`);
        await setSnippet(page, `<div style="height:300px"><div class="scroller" style="height:200px; overflow-y:auto">${
            rows.join('')}</div></div>`);
        const call = () => inPage(page, 'return contract.callOperation(document, "clickNoteListRowByDateTimeOrScroll", {dateTime: arg});', '2026/01/01 00:00');
        assert.deepEqual((await call()).value, {clicked: false, rows: 30, scrolled: true, atBottom: false});
        assert.deepEqual((await call()).value, {clicked: false, rows: 30, scrolled: true, atBottom: true});
        await setSnippet(page, rows.slice(0, 2).join(''));
        assert.deepEqual((await call()).value, {clicked: false, rows: 2, scrolled: false, atBottom: false});
    });

    test('the list is scrolled to its end, which it then reports', async () => {
        const rows = Array.from({length: 30}, (_, i) =>
            `<div draggable="true" style="height:50px"><div>R${i}.hda</div><span>2025/01/${String(i + 1).padStart(2, '0')} 09:00</span></div>`);
        await setSnippet(page, `<div class="scroller" style="height:200px; overflow-y:auto">${rows.join('')}</div>`);
        const scroll = () => inPage(page, 'return contract.scrollNoteListToEnd(document);');
        assert.deepEqual((await scroll()).value, {scrolled: true, atBottom: false, entries: 30});
        assert.deepEqual((await scroll()).value, {scrolled: true, atBottom: true, entries: 30});
        assert.equal((await inPage(page, 'var s = document.querySelector(".scroller"); ' +
                                          'return s.scrollTop + s.clientHeight >= s.scrollHeight - 1;')).value, true);
        await setSnippet(page, rows.slice(0, 2).join(''));
        assert.deepEqual((await scroll()).value, {scrolled: false, atBottom: false, entries: 2});
    });

    test('the list is kept at its end while older rows arrive', async () => {
        const row = (i) =>
            `<div draggable="true" style="height:50px"><div>R${i}.hda</div><span>2025/01/${String(i % 28 + 1).padStart(2, '0')} 09:00</span></div>`;
        await setSnippet(page, `<div class="scroller" style="height:200px; overflow-y:auto">${
            Array.from({length: 10}, (_, i) => row(i)).join('')}</div>`);
        assert.equal((await inPage(page, 'contract.keepNoteListAtEnd(document, 60000); return true;')).ok, true);
        await inPage(page, 'document.querySelector(".scroller").insertAdjacentHTML("beforeend", arg);',
                     Array.from({length: 20}, (_, i) => row(10 + i)).join(''));
        await page.waitForFunction(() => {
            const s = document.querySelector('.scroller');
            return s.scrollHeight > 1000 && s.scrollTop + s.clientHeight >= s.scrollHeight - 1;
        }, null, {timeout: WAIT_MS});
        await inPage(page, 'contract.keepNoteListAtEnd(document, 0); return true;');
    });
});

describe('export dialog', () => {
    test('controls resolve with the options still to tick', async () => {
        await setSnippet(page, EXPORT_DIALOG({checked: ['文字起こし']}));
        const result = await inPage(page, `const c = contract.resolveExportControls(document);
            return { toClick: c.labelsToClick.map((i) => i.text), keys: Object.keys(c.checkboxes),
                     txt: [c.txt.checked, c.txt.disabled], confirm: c.confirmButton.textContent };`);
        assert.deepEqual(result.value, {
            toClick: ['タイムスタンプを含める', '話者名を含める', '要約'],
            keys: ['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約'],
            txt: [true, false],
            confirm: 'エクスポート',
        });
        await setSnippet(page, EXPORT_DIALOG({checked: ['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約']}));
        const none = await inPage(page, 'return contract.resolveExportControls(document).labelsToClick.length;');
        assert.equal(none.value, 0);
    });

    test('the checked state is the property, not the attribute', async () => {
        await setSnippet(page, EXPORT_DIALOG({checked: ['要約']}));
        const result = await inPage(page, `document.querySelectorAll('input[type=checkbox]')[3].checked = false;
            return contract.resolveExportControls(document).labelsToClick.map((i) => i.text);`);
        assert.deepEqual(result.value, ['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約']);
    });

    test('label and input clicks tick one option each', async () => {
        await setSnippet(page, EXPORT_DIALOG());
        await watchClicks();
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickExportCheckboxLabel", {label: arg});', '要約')).ok, true);
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickExportCheckboxInput", {label: arg});', '話者名を含める')).ok, true);
        const toClick = await inPage(page, 'return contract.resolveExportControls(document).labelsToClick.map((i) => i.text);');
        assert.deepEqual(toClick.value, ['文字起こし', 'タイムスタンプを含める']);
        await expectMismatch('contract.callOperation(document, "clickExportCheckboxLabel", {label: arg});', 'PDF',
                             '"PDF" is not a known export checkbox label');
        await expectMismatch('contract.callOperation(document, "clickExportCheckboxInput", {label: arg});', '削除',
                             '"削除" is not a known export checkbox label');
        assert.deepEqual(await clicked(), ['label:要約', 'input:要約', 'input:話者名を含める']);
    });

    test('TXT is clicked once, and never when disabled', async () => {
        await setSnippet(page, EXPORT_DIALOG({txtChecked: false}));
        await watchClicks();
        assert.deepEqual(await inPage(page, 'return contract.callOperation(document, "clickTxtRadioIfNeeded");'), {ok: true, value: true});
        assert.deepEqual(await inPage(page, 'return contract.callOperation(document, "clickTxtRadioIfNeeded");'), {ok: true, value: false});
        assert.deepEqual(await clicked(), ['txt']);
        await setSnippet(page, EXPORT_DIALOG({txtChecked: false, txtDisabled: true}));
        await expectMismatch('contract.callOperation(document, "clickTxtRadioIfNeeded");', undefined,
                             'TXT radio is disabled and not selected');
    });

    test('a missing confirm button fails every step that resolves the controls', async () => {
        await setSnippet(page, EXPORT_DIALOG({confirm: false, txtChecked: false}));
        await watchClicks();
        for (const body of ['contract.callOperation(document, "clickTxtRadioIfNeeded");', 'contract.callOperation(document, "clickExportConfirmButton");']) {
            await expectMismatch(body, undefined, 'expected exactly one export confirm button, found 0');
        }
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickExportCancelButton");')).ok, true);
        assert.deepEqual(await clicked(), ['cancel']);
    });

    test('the menu button is found from the bottom player', async () => {
        const cases = [
            [actionBar(), null],
            [actionBar({children: 5}), 'action bar has 5 children, expected 4'],
            [actionBar({path: 'M3 18h18v-2H3v2z'}), 'more-menu icon path does not match expected prefix'],
            [actionBar({paths: 2}), 'expected exactly one more-menu icon path, found 2'],
            ['<div><div><button></button></div></div>', 'expected exactly one stream audio (bottom player), found 0'],
            [actionBar() + actionBar(), 'expected exactly one stream audio (bottom player), found 2'],
            [`<audio src="${STREAM}"></audio>`, 'action bar has 2 children, expected 4'],
        ];
        for (const [html, message] of cases) {
            await setSnippet(page, html);
            if (message === null) {
                await watchClicks();
                assert.equal((await inPage(page, 'contract.callOperation(document, "clickMoreMenuButton");')).ok, true);
                assert.deepEqual(await clicked(), ['more']);
            } else {
                await expectMismatch('contract.resolveMoreMenuButton(document);', undefined, message);
            }
        }
        // An audio element right under the root element has no grandparent.
        await setSnippet(page, '');
        await page.evaluate((src) => {
            const audio = document.createElement('audio');
            audio.src = src;
            document.documentElement.appendChild(audio);
        }, STREAM);
        await expectMismatch('contract.resolveMoreMenuButton(document);', undefined,
                             'stream audio has no action-bar ancestor');
        await page.evaluate(() => document.querySelector('audio').remove());
    });

    test('the export menu item is clicked, the delete item never', async () => {
        await setSnippet(page, `<div role="menu"><div role="menuitem" data-watch="export">エクスポート</div>
            <div role="menuitem" data-watch="delete">削除</div></div>`);
        await watchClicks();
        assert.equal((await inPage(page, 'contract.callOperation(document, "clickExportMenuItem");')).ok, true);
        assert.deepEqual(await clicked(), ['export']);
    });
});

describe('clicks', () => {
    test('a click is a real press sequence at the element\'s centre', async () => {
        await setSnippet(page, '<button id="b" style="position:absolute; left:100px; top:40px; width:80px; height:20px">今すぐ生成</button>');
        const events = await inPage(page, `const el = document.getElementById('b'); const seen = [];
            for (const t of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'])
                el.addEventListener(t, (e) => seen.push([e.type, e.constructor.name, e.buttons, e.clientX, e.clientY,
                    e.bubbles, e.composed, e.pointerType || null, e.isPrimary === true]));
            contract.callOperation(document, 'clickGenerateButton'); return seen;`);
        assert.deepEqual(events.value.slice(0, 4), [
            ['pointerdown', 'PointerEvent', 1, 140, 50, true, true, 'mouse', true],
            ['mousedown', 'MouseEvent', 1, 140, 50, true, true, null, false],
            ['pointerup', 'PointerEvent', 0, 140, 50, true, true, 'mouse', true],
            ['mouseup', 'MouseEvent', 0, 140, 50, true, true, null, false],
        ]);
        // Last the element's own activation.
        assert.deepEqual(events.value.slice(4).map((e) => e[0]), ['click']);
    });

    test('a forbidden label is refused before any event reaches the element', async () => {
        await setSnippet(page, `<button data-watch="del">削除</button><button data-watch="dev">デバイスを接続</button>
            <div role="listbox"><div role="option" data-watch="opt">削除</div></div>`);
        await watchClicks();
        const bodies = [
            ['contract.callOperation(document, "clickTemplateChoice", {template: arg});', '削除'],
            ['contract.callOperation(document, "clickTemplateChoice", {template: arg});', 'デバイスを接続'],
            ['contract.callOperation(document, "chooseLanguage", {language: arg});', '削除'],
        ];
        for (const [body, arg] of bodies) {
            const result = await inPage(page, body, arg);
            assert.equal(result.name, 'ForbiddenActionError', body);
        }
        const presses = await page.evaluate(() => window.__events);
        assert.deepEqual(presses, []);
    });
});

describe('contract probe', () => {
    async function probe(url) {
        return (await inPage(page, 'return contract.runContractProbe(document, arg);', url)).value;
    }

    test('on the note list only the denylist check runs', async () => {
        await setSnippet(page, '<div>20250101-093000-A.hda</div>');
        const report = await probe('https://h.example/note');
        assert.equal(report.url, 'https://h.example/note');
        assert.equal(report.noteId, null);
        assert.equal(report.phase, 'note-list');
        assert.deepEqual(report.checks.map((c) => [c.id, c.status]), [
            ['action-denylist', 'ok'], ['note-id', 'skipped'], ['note-title', 'skipped'],
            ['unsummarized-signals', 'skipped'], ['template-buttons', 'skipped'], ['combobox-language', 'skipped'],
            ['combobox-model', 'skipped'], ['generation-complete', 'skipped'], ['more-menu-button', 'skipped'],
            ['menu-export-item', 'skipped'], ['export-controls', 'skipped'],
        ]);
        assert.deepEqual(Object.keys(report.checks[0]), ['id', 'label', 'status', 'detail']);
        assert.equal(report.checks[0].detail, 'ForbiddenActionError で停止: 削除 / デバイスを接続');
        assert.equal(report.checks[1].detail, '現在のフェーズ (note-list) では確認できない');
        assert.equal(report.checks[9].detail, 'メニューが開かれていない（三点メニューを開いた状態で再実行）');
    });

    test('on an unsummarised note the generation signals are checked', async () => {
        await setSnippet(page, OLD_LAYOUT);
        const report = await probe('https://h.example/note/n_1');
        const byId = Object.fromEntries(report.checks.map((c) => [c.id, [c.status, c.detail]]));
        assert.deepEqual(byId['note-id'], ['ok', 'n_1']);
        assert.deepEqual(byId['note-title'], ['ok', 'h1: "20250101-093000-A.hda"']);
        assert.deepEqual(byId['unsummarized-signals'], ['ok', 'h2 `要約をカスタマイズ` ×1 / button `今すぐ生成` ×1']);
        assert.deepEqual(byId['template-buttons'], ['ok', '一致: "🗒️ 通常会議 デフォルト"']);
        assert.deepEqual(byId['combobox-language'], ['ok', '解決: aria-expanded=false']);
        await setSnippet(page, NEW_LAYOUT);
        const newer = await probe('https://h.example/note/n_1');
        assert.equal(newer.checks[3].detail, 'モード切替（文字起こしと要約 / 文字起こしのみ）/ button `文字起こしと要約を生成` ×1');
    });

    test('mismatches are reported per check and the probe goes on', async () => {
        await setSnippet(page, `<h1>ノート</h1><section id="note-content-area" class=" pane main ">
            <h1>A</h1><h1 style="display:none">B</h1><p>生成中</p></section>`);
        const report = await probe('https://h.example/note/n_9');
        assert.equal(report.phase, 'note-generating');
        const title = report.checks.find((c) => c.id === 'note-title');
        assert.deepEqual(title, {
            id: 'note-title',
            label: 'ノート詳細の `h1`（#note-content-area 内・一覧のタイトルと対で検証する）',
            status: 'mismatch',
            detail: 'UiMismatchError: #note-content-area 内の h1 が 2 件: ' +
                '"A" [section#note-content-area.pane > h1] / "B"(未レイアウト) [section#note-content-area.pane > h1]',
        });
        await setSnippet(page, '<section id="note-content-area"><h1> </h1><p>生成中</p></section>');
        const empty = (await probe('https://h.example/note/n_9')).checks.find((c) => c.id === 'note-title');
        assert.equal(empty.detail, 'UiMismatchError: `h1` が空');
        await setSnippet(page, '<p>生成中</p>');
        const missing = (await probe('https://h.example/note/n_9')).checks.find((c) => c.id === 'note-title');
        assert.equal(missing.detail, 'UiMismatchError: #note-content-area がない');
    });

    test('on a synchronised note the composite signal is reported missing, the menu still found', async () => {
        await setSnippet(page, SUMMARIZED.replace('</section>', '<button>今すぐ生成</button></section>') +
            '<div role="menu"><div role="menuitem">エクスポート</div><div role="menuitem">削除</div></div>');
        const report = await probe('https://h.example/note/n_3');
        const byId = Object.fromEntries(report.checks.map((c) => [c.id, [c.status, c.detail]]));
        assert.deepEqual(byId['generation-complete'], ['mismatch', 'UiMismatchError: 完了シグナルが揃っていない']);
        assert.deepEqual(byId['more-menu-button'], ['ok', 'アクションバー（子 4 件）の 4 番目から 1 件に解決']);
        assert.deepEqual(byId['menu-export-item'],
                         ['ok', 'menuitem `エクスポート` ×1（同メニューの `削除` 1 件は拒否リスト対象）']);
    });

    test('in the export dialog the controls are described', async () => {
        await setSnippet(page, SUMMARIZED + EXPORT_DIALOG({checked: ['文字起こし', '要約']}));
        const report = await probe('https://h.example/note/n_3');
        assert.equal(report.phase, 'export-dialog');
        assert.deepEqual(report.checks.find((c) => c.id === 'export-controls').detail,
                         '文字起こし=✓ / タイムスタンプを含める=× / 話者名を含める=× / 要約=✓ / ' +
                         'TXT: checked=true, disabled=false / 要クリック: タイムスタンプを含める, 話者名を含める');
    });

    test('the probe clicks nothing', async () => {
        await setSnippet(page, OLD_LAYOUT + '<div role="menu"><div role="menuitem" data-watch="x">エクスポート</div></div>');
        await watchClicks();
        await probe('https://h.example/note/n_1');
        assert.deepEqual(await clicked(), []);
    });
});

describe('the driver\'s operations', () => {
    const LIST = `<div draggable="true" data-watch="row1"><div>20250101-093000-A.hda</div><span>2025/01/01 09:30</span></div>
        <div draggable="true" data-watch="row2"><div>定例</div><span>2025/01/02 10:00</span></div>
        <div draggable="true" data-watch="row3"><div>20250103-110000-C.hda</div><span>2025/01/03 11:00</span></div>`;
    const SCROLLING_LIST = `<div class="scroller" style="height:200px; overflow-y:auto">${
        Array.from({length: 30}, (_, i) => `<div draggable="true" style="height:50px"><div>R${i}.hda</div><span>2025/01/${
            String(i + 1).padStart(2, '0')} 09:00</span></div>`).join('')}</div>`;
    const SUMMARY_LOCKED = EXPORT_DIALOG({checked: ['文字起こし']})
        .replace('data-watch="input:要約"', 'data-watch="input:要約" disabled');
    const OPTIONS = `<div role="listbox"><div role="option" data-watch="en"> English </div>
        <div role="option" data-watch="ja">日本語</div><div role="option" data-watch="gemini">Gemini 3.1 ProBETA</div></div>`;
    const BLANK_SCREEN_REASON = 'unexpected note screen: customize=0, generate=0, h1=["A"], h2=[], ' +
        'audio=0(stream=0), buttons=0[], contentArea=true, body="A"';
    const states = (locked) => Object.fromEntries(['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約'].map(
        (text) => [text, {checked: text === '文字起こし', disabled: locked && text === '要約'}]));

    // [operation, page, arguments, answer, presses]; the snippet page's address is about:blank.
    const cases = [
        ['ready', '<div></div>', {}, true, []],
        ['readPhase', '<div></div>', {}, {phase: 'unknown'}, []],
        ['readPhase', EXPORT_DIALOG(), {}, {phase: 'export-dialog'}, []],
        // HiNotes shows itself only by its list, the list's own empty marker or its sign-in form;
        // its own error line in place of the list is no list.
        ['readNoteListShown', LIST, {}, {phase: 'unknown', shown: 'rows'}, []],
        ['readNoteListShown', '<div><h1>ノート</h1><p> ノートはまだありません </p></div>', {},
         {phase: 'unknown', shown: 'empty'}, []],
        ['readNoteListShown', '<div class="login"><input type="email"><input type="password"></div>', {},
         {phase: 'unknown', shown: 'sign-in'}, []],
        ['readNoteListShown', '<div><h1>ノート</h1><p>データを読み込めませんでした</p></div>', {},
         {phase: 'unknown', shown: null}, []],
        ['readNoteListShown', '<section id="note-content-area"><p>ノートはまだありません</p></section>', {},
         {phase: 'unknown', shown: null}, []],
        ['readSummaryStateReason', OLD_LAYOUT, {}, null, []],
        ['readSummaryStateReason', '<section id="note-content-area"><h1>A</h1></section>', {}, BLANK_SCREEN_REASON, []],
        ['probeNoteDetail', OLD_LAYOUT, {}, {phase: 'unknown', noteId: null, title: '20250101-093000-A.hda'}, []],
        ['probeGenerationComplete', SUMMARIZED, {},
         {phase: 'unknown', noteId: null, complete: true, title: '週次定例'}, []],
        ['navigateTo', '<div></div>', {address: 'about:blank'}, false, []],
        ['readNoteListLabels', LIST, {}, ['20250101-093000-A.hda', '20250103-110000-C.hda'], []],
        ['readNoteListAndKeepAtEnd', SCROLLING_LIST, {keepAtEndMs: 0},
         {labels: Array.from({length: 30}, (_, i) => `R${i}.hda`), scrolled: true, atBottom: false, entries: 30,
          phase: 'unknown'}, []],
        ['readNoteListAndKeepAtEnd', LIST, {keepAtEndMs: 0},
         {labels: ['20250101-093000-A.hda', '20250103-110000-C.hda'], scrolled: false, atBottom: false, entries: 3,
          phase: 'unknown'}, []],
        ['clickNoteListRow', LIST, {label: '20250103-110000-C.hda'}, null, ['row3']],
        // Rows sharing a file name are told apart by their place among them.
        ['clickNoteListRow', LIST.replace('定例', '20250101-093000-A.hda'), {label: '20250101-093000-A.hda', position: 1},
         null, ['row2']],
        ['clickNoteListRowByDateTimeOrScroll', LIST, {dateTime: '2025/01/02 10:00'},
         {clicked: true, rows: 3, scrolled: false, atBottom: false}, ['row2']],
        ['readTemplateLabels', OLD_LAYOUT, {}, {labels: ['通常会議', '1on1']}, []],
        ['clickTemplateChoice', '<button data-watch="t1">1on1</button><button data-watch="t2">🗒️ 通常会議 デフォルト</button>',
         {template: '通常会議'}, null, ['t2']],
        ['openLanguageChoice', comboboxField('言語', '日本語') + comboboxField('AIモデル', 'GPT-5'), {}, null, ['言語']],
        ['openLanguageChoice', comboboxField('言語', '日本語', true), {}, null, []],
        ['chooseLanguage', OPTIONS, {language: 'English'}, null, ['en']],
        ['openModelChoice', comboboxField('言語', '日本語') + comboboxField('AIモデル', 'GPT-5'), {}, null, ['AIモデル']],
        ['chooseModel', OPTIONS, {model: 'Gemini 3.1 Pro'}, null, ['gemini']],
        ['clickGenerateButton', NEW_LAYOUT, {}, null, ['generate']],
        ['clickMoreMenuButton', actionBar(), {}, null, ['more']],
        ['clickExportMenuItem', `<div role="menu"><div role="menuitem" data-watch="export">エクスポート</div>
            <div role="menuitem" data-watch="delete">削除</div></div>`, {}, null, ['export']],
        ['isSummaryCheckboxDisabled', EXPORT_DIALOG(), {}, false, []],
        ['isSummaryCheckboxDisabled', SUMMARY_LOCKED, {}, true, []],
        ['clickExportCancelButton', EXPORT_DIALOG(), {}, null, ['cancel']],
        ['readExportLabelsToClick', EXPORT_DIALOG({checked: ['文字起こし']}), {},
         ['タイムスタンプを含める', '話者名を含める', '要約'], []],
        ['clickExportCheckboxLabel', EXPORT_DIALOG(), {label: '要約'}, null, ['label:要約', 'input:要約']],
        ['clickExportCheckboxInput', EXPORT_DIALOG(), {label: '話者名を含める'}, null, ['input:話者名を含める']],
        ['readExportCheckboxStates', EXPORT_DIALOG({checked: ['文字起こし']}), {}, states(false), []],
        ['readExportCheckboxStates', SUMMARY_LOCKED, {}, states(true), []],
        ['clickTxtRadioIfNeeded', EXPORT_DIALOG({txtChecked: false}), {}, true, ['txt']],
        ['clickTxtRadioIfNeeded', EXPORT_DIALOG(), {}, false, []],
        ['clickExportConfirmButton', EXPORT_DIALOG(), {}, null, ['confirm']],
    ];

    test('each answers plain JSON and presses only what it names', async () => {
        for (const [name, html, args, answer, presses] of cases) {
            await setSnippet(page, html);
            await watchClicks();
            const result = await inPage(page, 'return JSON.parse(JSON.stringify(contract.callOperation(document, arg.name, arg.args)));',
                                        {name, args});
            assert.deepEqual(result, {ok: true, value: answer}, `${name} ${JSON.stringify(args)}`);
            assert.deepEqual(await clicked(), presses, name);
        }
        // The one operation that needs a site is a case of contract-site.
        const covered = new Set(cases.map(([name]) => name).concat(['watchSite']));
        const contract = await inPage(page, 'return contract.OPERATION_NAMES;');
        assert.deepEqual(contract.value.filter((name) => !covered.has(name)), []);
    });

    test('a step the page refuses is a mismatch, and an unknown name runs nothing', async () => {
        await setSnippet(page, LIST.replace('定例', '20250101-093000-A.hda'));
        await watchClicks();
        await expectMismatch('return contract.callOperation(document, "clickNoteListRow", arg);',
                             {label: '20250101-093000-A.hda'},
                             'expected exactly one note-list row "20250101-093000-A.hda", found 2');
        await setSnippet(page, EXPORT_DIALOG());
        await watchClicks();
        await expectMismatch('return contract.callOperation(document, "clickExportCheckboxLabel", arg);', {label: '削除'},
                             '"削除" is not a known export checkbox label');
        const unknown = await inPage(page, 'return contract.callOperation(document, "clickExportConfirmButtons", {});');
        assert.deepEqual(unknown, {ok: false, name: 'Error', message: 'unknown operation: "clickExportConfirmButtons"'});
        assert.deepEqual(await clicked(), []);
    });
});
