// The settings screen: tabs and unsaved marks, the page's own checks, the two saving commands, the
// editors, the engine tab with the consent, the key and the Codex panel, and the leave guard.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {APP_VERSION, TEMPLATE, frontendSession, reject, scheduleStatus, settingsView, settle, waitText} from './support/frontend.mjs';

const session = frontendSession();

const STATUS = '.settings-actions .result';

async function openSettings({view = {}, handlers = {}, donation} = {}) {
    const opened = await session.open({handlers: {load_settings: () => settingsView(view), ...handlers}, donation});
    await waitText(opened.page, '.shell-content h1', 'ダッシュボード');
    await opened.page.click('.nav-item:has-text("設定")');
    await waitText(opened.page, '.shell-content h1', '設定');
    return opened;
}

// Each tab's label, with its mark: "" none, "*" unsaved, "!" error.
function tabMarks(page) {
    return page.locator('.settings-tab').evaluateAll((tabs) => tabs.map((tab) => {
        const mark = tab.querySelector('.settings-tab__dot--error') ? '!' : tab.querySelector('.settings-tab__dot') ? '*' : '';
        return `${tab.textContent}${mark}|${tab.getAttribute('aria-label') ?? ''}`;
    }));
}

function field(page, label) {
    return page.locator(`.field:has(> span:text-is("${label}"))`);
}

describe('tabs and unsaved marks', () => {
    test('the last tab shown comes back with freshly loaded values and an empty status line', async () => {
        const {page, backend} = await openSettings();
        await waitText(page, '.settings-tab[aria-selected="true"]', '保存先');
        assert.equal(await page.getAttribute('[role="tabpanel"]', 'class'), 'settings-panel settings-panel--first-tab');
        await page.click('#settings-tab-schedule');
        // The notice names what this system really uses.
        await waitText(page, '.settings-note__sub', '実行が終わると、デスクトップの通知でお知らせします。定期実行と、画面から実行したときの両方が対象です。');
        await page.click('text=定期実行を有効にする');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存できません。あと 1 件の修正が必要です。');
        await page.click('.nav-item:has-text("ダッシュボード")');
        await page.click('dialog.leave-guard button:has-text("破棄して移動")');
        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.settings-tab[aria-selected="true"]', '定期実行');
        assert.equal(await page.textContent(STATUS), '');
        assert.equal(await page.isChecked('.settings-toggle input'), false);
        assert.equal(backend.callsOf('load_settings').length, 3);
        assert.deepEqual(await page.evaluate(() => [document.querySelector('[role="tabpanel"]').id,
                                                    document.querySelector('[role="tabpanel"]').getAttribute('aria-labelledby'),
                                                    document.querySelector('#settings-tab-schedule').getAttribute('aria-controls'),
                                                    document.querySelector('#settings-tab-output').getAttribute('aria-controls')]),
                         ['settings-panel-schedule', 'settings-tab-schedule', 'settings-panel-schedule', null]);
    });

    test('typing the old value back clears the mark', async () => {
        const {page} = await openSettings();
        const input = field(page, 'エクスポート(txt)のファイル名').locator('input');
        await input.fill('{{会議日}}');
        assert.deepEqual((await tabMarks(page))[0], '保存先*|保存先（未保存の変更あり）');
        await input.fill('{{会議日}}_{{会議タイトル}}');
        assert.deepEqual((await tabMarks(page))[0], '保存先|');

        await page.click('#settings-tab-templates');
        const prompt = field(page, 'システムプロンプト').locator('textarea');
        await prompt.fill('別の指示');
        assert.equal((await tabMarks(page))[3], 'テンプレート*|テンプレート（未保存の変更あり）');
        await prompt.fill(TEMPLATE.system_instructions);
        assert.equal((await tabMarks(page))[3], 'テンプレート|');
    });
});

describe('saving', () => {
    test('the page checks the numbers and the time first, and sends nothing on a finding', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-conditions');
        await field(page, '待機時間（分）').locator('input').fill('');
        await page.click('#settings-tab-schedule');
        await page.click('text=定期実行を有効にする');
        await page.click('#settings-tab-output');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存できません。あと 2 件の修正が必要です。');
        assert.equal(await page.getAttribute(STATUS, 'class'), 'result warn');
        await waitText(page, '.settings-tab[aria-selected="true"]', '要約の条件');
        await waitText(page, '.field--error .field__error', '待機時間（分）は数字で入力してください。');
        await page.waitForFunction(() => document.activeElement === document.querySelector('.field--error input'));
        assert.equal(await page.getAttribute('.field--error input', 'aria-invalid'), 'true');
        const marks = await tabMarks(page);
        assert.equal(marks[1], '要約の条件!|要約の条件（エラーあり）');
        assert.equal(marks[4], '定期実行!|定期実行（エラーあり）');
        assert.equal(backend.callsOf('save_settings').length, 0);

        // A corrected field keeps its message until the next save.
        await field(page, '待機時間（分）').locator('input').fill('0');
        await page.click('#settings-tab-schedule');
        await page.click('#settings-tab-conditions');
        await waitText(page, '.field--error .field__error', '待機時間（分）は数字で入力してください。');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, '.field--error .field__error', '待機時間（分）は1以上で入力してください。');
        await page.click('#settings-tab-schedule');
        await waitText(page, '.field--error .field__error', '実行時刻はHH:MM形式で入力してください。');
        await page.fill('input[type="time"]', '06:45');
        await page.click('#settings-tab-conditions');
        await field(page, '待機時間（分）').locator('input').fill('4');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存しました。');
        assert.equal(await page.locator('.field--error').count(), 0);
        const [{settings}] = backend.callsOf('save_settings');
        assert.equal(settings.wait_minutes, 4);
        assert.deepEqual(settings.schedule, {enabled: true, time: '06:45'});
        assert.equal('has_api_key' in settings, false);
        assert.deepEqual(backend.callsOf('update_schedule'), [{schedule: {enabled: true, time: '06:45'}}]);
        assert.deepEqual(await tabMarks(page), ['保存先|', '要約の条件|', '再要約|', 'テンプレート|', '定期実行|', '情報|']);
    });

    test('no limit: an empty limit goes out as 1 and shows 1, a 0 goes out as 0', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-conditions');
        const limit = field(page, '1回の処理件数上限').locator('input');
        await limit.fill('');
        await page.click('text=上限を設けない');
        assert.equal(await limit.isDisabled(), true);
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存しました。');
        assert.equal(await limit.inputValue(), '1');
        assert.equal(backend.callsOf('save_settings')[0].settings.max_notes_per_run, 1);

        await page.click('text=上限を設けない');
        await limit.fill('0');
        await page.click('text=上限を設けない');
        await page.click('.settings-actions button:has-text("保存")');
        await backend.waitForCall('save_settings', 2);
        assert.equal(backend.callsOf('save_settings')[1].settings.max_notes_per_run, 0);
    });

    test('a schedule that could not be registered: the save says the file was written, the schedule shows off', async () => {
        const refusal = 'systemd のユーザーマネージャーに接続できないため、このセッションでは定期実行（systemd ユーザータイマー）を使用できません';
        const {page, backend} = await openSettings({handlers: {update_schedule: reject(refusal)}});
        await page.click('#settings-tab-templates');
        await field(page, 'テンプレート名').locator('input').fill('議事録');
        await page.click('#settings-tab-schedule');
        await page.click('text=定期実行を有効にする');
        await page.fill('input[type="time"]', '06:45');
        // As the back end leaves the file: everything saved, the schedule switched off.
        backend.on('load_settings', settingsView({
            schedule: {enabled: false, time: '06:45'},
            resummary_templates: [{...TEMPLATE, name: '議事録'}],
        }));
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, `保存しました。ただし、定期実行を登録できませんでした: ${refusal}`);
        assert.equal(await page.getAttribute(STATUS, 'class'), 'result warn');
        assert.equal(await page.isChecked('.settings-toggle input'), false);
        assert.equal(await page.locator('input[type="time"]').count(), 0);
        assert.deepEqual(await tabMarks(page), ['保存先|', '要約の条件|', '再要約|', 'テンプレート|', '定期実行|', '情報|']);

        // Switched on again and saved: both commands go out once more.
        backend.on('update_schedule', null);
        await page.click('text=定期実行を有効にする');
        assert.equal(await page.inputValue('input[type="time"]'), '06:45');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存しました。');
        assert.equal(await page.getAttribute(STATUS, 'class'), 'result ok');
        assert.deepEqual(backend.names().filter((name) => name === 'save_settings' || name === 'update_schedule'),
                         ['save_settings', 'update_schedule', 'save_settings', 'update_schedule']);
        assert.deepEqual(backend.callsOf('update_schedule')[1], {schedule: {enabled: true, time: '06:45'}});
        assert.equal(backend.callsOf('save_settings')[1].settings.resummary_templates[0].name, '議事録');
    });

    test('in a session without a user manager, switching the schedule on warns at once and says what to do', async () => {
        const warning = '.schedule-cannot-run';
        const cases = [['no_manager', true], [null, false]];
        for (const [index, [taskState, warned]] of cases.entries()) {
            const {page, backend} = await openSettings({handlers: {
                get_schedule_status: () => scheduleStatus({task_state: taskState}),
            }});
            const asked = backend.callsOf('get_schedule_status').length;
            await page.click('#settings-tab-schedule');
            await backend.waitForCall('get_schedule_status', asked + 1);
            await settle(page);
            assert.equal(await page.locator(warning).count(), 0, 'switched off, nothing to warn of');
            await page.click('text=定期実行を有効にする');
            await page.locator('input[type="time"]').waitFor();
            if (warned) {
                await waitText(page, warning,
                    'このセッションでは systemd のユーザーマネージャーに接続できないため、定期実行を有効にして保存することはできません。' +
                    'デスクトップに通常どおりログインしたセッションで Vellumtrack を起動し直してから、定期実行を設定し直してください。' +
                    'それまでは、ダッシュボードの「実行」から手動で処理できます。');
                assert.deepEqual(backend.callsOf('save_settings'), [], 'before any save');
                await page.click('text=定期実行を有効にする');
                await page.locator('input[type="time"]').waitFor({state: 'detached'});
            }
            assert.equal(await page.locator(warning).count(), 0, String(taskState));
            if (index < cases.length - 1) {
                await page.close();
            }
        }
    });

    test('a refused save keeps the marks, and "保存" sends both commands again', async () => {
        const {page, backend} = await openSettings({handlers: {save_settings: reject('入出力エラー: read-only')}});
        await page.click('#settings-tab-templates');
        await field(page, 'テンプレート名').locator('input').fill('議事録');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存に失敗しました: 入出力エラー: read-only');
        assert.equal((await tabMarks(page))[3], 'テンプレート*|テンプレート（未保存の変更あり）');
        assert.equal(backend.callsOf('update_schedule').length, 0);
        backend.on('save_settings', null);
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存しました。');
        assert.equal((await tabMarks(page))[3], 'テンプレート|');
    });

    test('"保存して移動" with a finding closes the guard and shows the first tab in error', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-schedule');
        await page.click('text=定期実行を有効にする');
        await page.click('#settings-tab-about');
        await page.click('.nav-item:has-text("ダッシュボード")');
        assert.deepEqual(await page.locator('.leave-guard__tabs li').allTextContents(), ['定期実行']);
        await page.click('dialog.leave-guard button:has-text("保存して移動")');
        await waitText(page, STATUS, '保存できません。あと 1 件の修正が必要です。');
        assert.equal(await page.locator('dialog').count(), 0);
        await waitText(page, '.settings-tab[aria-selected="true"]', '定期実行');
        assert.equal(backend.callsOf('save_settings').length, 0);
    });
});

describe('editors', () => {
    test('file-name chips insert at the caret, and the preview follows every change', async () => {
        const {page} = await openSettings();
        const exportField = field(page, 'エクスポート(txt)のファイル名');
        const input = exportField.locator('input');
        const preview = exportField.locator('.field__hint');
        assert.equal(await preview.textContent(), 'プレビュー: 20260625_四半期事業レビュー.txt');
        // Untouched: the token goes at the end.
        await exportField.locator('button:has-text("実行日 (YYYYMMDD)")').click();
        assert.equal(await input.inputValue(), '{{会議日}}_{{会議タイトル}}{{実行日}}');
        assert.equal(await preview.textContent(), 'プレビュー: 20260625_四半期事業レビュー20260718.txt');
        assert.equal((await tabMarks(page))[0], '保存先*|保存先（未保存の変更あり）');

        await input.fill('abcdef');
        await input.evaluate((node) => node.setSelectionRange(3, 5));
        await exportField.locator('button:has-text("会議タイトル")').click();
        assert.equal(await input.inputValue(), 'abc{{会議タイトル}}def');
        assert.deepEqual(await input.evaluate((node) => [node.selectionStart, node.selectionEnd, document.activeElement === node]),
                         [13, 13, true]);
        // The caption names the input, not the first chip.
        await exportField.locator('> span').click();
        assert.equal(await input.inputValue(), 'abc{{会議タイトル}}def');

        const previews = [
            ['', 'プレビュー: .txt'],
            ['{{会議日}}/{{会議日}}?x', 'プレビュー: 20260625_20260625_x.txt'],
            ['{{会議}}:<a>|"*\\', 'プレビュー: {{会議}}__a_____.txt'],
            ['{{実行日時}}', 'プレビュー: 20260718-153000.txt'],
        ];
        for (const [typed, shown] of previews) {
            await input.fill(typed);
            assert.equal(await preview.textContent(), shown, typed);
        }
        const mdField = field(page, '再要約(md)のファイル名');
        assert.equal(await mdField.locator('.field__hint').textContent(), 'プレビュー: 20260625_四半期事業レビュー_再要約.md');
    });

    test('folders: a pick replaces the path, a cancel changes nothing, the re-summary folder can be cleared', async () => {
        let answer = null;
        const {page, backend} = await openSettings({
            view: {resummary_output_root: '/home/user/md'},
            handlers: {pick_output_folder: () => answer},
        });
        const mdFolder = page.locator('.field:has(> span:text-is("再要約(md)の保存先"))');
        await mdFolder.locator('button:has-text("クリア")').click();
        await waitText(page, '#settings-panel-output > div:nth-of-type(2) .settings-path', '空欄ならエクスポートと同じ保存先');
        assert.equal(await mdFolder.locator('button:has-text("クリア")').isDisabled(), true);

        const exportFolder = page.locator('.field:has(> span:text-is("エクスポート(txt)の保存先"))');
        assert.equal(await exportFolder.locator('button:has-text("クリア")').count(), 0);
        await exportFolder.locator('button:has-text("フォルダを選択")').click();
        await backend.waitForCall('pick_output_folder');
        await settle(page);
        await waitText(page, '#settings-panel-output > div:nth-of-type(1) .settings-path', '/home/user/notes');
        answer = '/mnt/data/議事録';
        await exportFolder.locator('button:has-text("フォルダを選択")').click();
        await waitText(page, '#settings-panel-output > div:nth-of-type(1) .settings-path', '/mnt/data/議事録');
        backend.on('pick_output_folder', reject('選択したフォルダを作成できません。別のフォルダを選択してください。'));
        await exportFolder.locator('button:has-text("フォルダを選択")').click();
        await waitText(page, STATUS, 'フォルダ選択に失敗しました: 選択したフォルダを作成できません。別のフォルダを選択してください。');
        await page.click('.settings-actions button:has-text("保存")');
        await backend.waitForCall('save_settings');
        const [{settings}] = backend.callsOf('save_settings');
        assert.equal(settings.output_root, '/mnt/data/議事録');
        assert.equal(settings.resummary_output_root, '');
    });

    test('templates: new, duplicate with edits, delete, and prompt chips', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-templates');
        const select = page.locator('.field--stack select');
        const optionTexts = () => select.locator('option').allTextContents();
        assert.equal(await page.isDisabled('button:has-text("削除")'), true);

        const system = field(page, 'システムプロンプト').locator('textarea');
        await field(page, 'システムプロンプト').locator('button:has-text("{{HiNotes要約}}")').click();
        assert.equal(await system.inputValue(), 'あなたは議事録の編集者です。{{HiNotes要約}}');
        await field(page, 'テンプレート名').locator('input').fill('要点');
        // The select shows a typed name only from the next redraw.
        assert.deepEqual(await optionTexts(), ['標準テンプレート']);
        await page.click('button:has-text("複製")');
        await page.waitForFunction(() => document.querySelectorAll('.field--stack select option').length === 2);
        assert.deepEqual(await optionTexts(), ['要点', '要点 のコピー']);
        assert.equal(await system.inputValue(), 'あなたは議事録の編集者です。{{HiNotes要約}}');
        const copyId = await select.inputValue();
        assert.match(copyId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

        await page.click('button:has-text("新規テンプレート")');
        await page.waitForFunction(() => document.querySelectorAll('.field--stack select option').length === 3);
        assert.equal(await field(page, 'テンプレート名').locator('input').inputValue(), '新しいテンプレート');
        assert.equal(await system.inputValue(), '');
        assert.equal(await field(page, '本文プロンプト').locator('textarea').inputValue(), '');
        assert.equal(await field(page, '本文プロンプト').locator('textarea').getAttribute('rows'), '10');

        await select.selectOption(copyId);
        await page.waitForFunction(() => document.querySelector('.field--w-name input')?.value === '要点 のコピー');
        await page.click('button:has-text("削除")');
        await page.waitForFunction(() => document.querySelectorAll('.field--stack select option').length === 2);
        assert.deepEqual(await optionTexts(), ['要点', '新しいテンプレート']);
        assert.equal(await select.inputValue(), 'default');

        await page.click('.settings-actions button:has-text("保存")');
        await backend.waitForCall('save_settings');
        const {settings} = backend.callsOf('save_settings')[0];
        assert.equal(settings.selected_resummary_template_id, 'default');
        assert.deepEqual(settings.resummary_templates.map((t) => t.name), ['要点', '新しいテンプレート']);
        assert.equal(settings.resummary_templates[0].system_instructions, 'あなたは議事録の編集者です。{{HiNotes要約}}');
    });

    test('a selected id that names no template shows the first one and keeps the id until a choice', async () => {
        const other = {id: 'b', name: '二つ目', system_instructions: '', prompt_body: '本文'};
        const {page, backend} = await openSettings({
            view: {resummary_templates: [{...TEMPLATE}, other], selected_resummary_template_id: 'gone'},
            handlers: {save_settings: reject('設定値が不正です: 選択された再要約テンプレートが見つかりません')},
        });
        await page.click('#settings-tab-templates');
        assert.equal(await page.locator('.field--stack select').inputValue(), 'default');
        assert.equal(await field(page, 'テンプレート名').locator('input').inputValue(), '標準テンプレート');
        await page.click('.settings-actions button:has-text("保存")');
        await waitText(page, STATUS, '保存に失敗しました: 設定値が不正です: 選択された再要約テンプレートが見つかりません');
        assert.equal(backend.callsOf('save_settings')[0].settings.selected_resummary_template_id, 'gone');
        await page.locator('.field--stack select').selectOption('b');
        await waitText(page, '.field--stack select option:checked', '二つ目');
        assert.equal(await field(page, '本文プロンプト').locator('textarea').inputValue(), '本文');
    });

    test('catalogue selects keep unknown values and offer free text where allowed', async () => {
        const {page} = await openSettings({
            view: {
                hinotes_summary: {template: '', language: '日本語', model: 'GPT-9'},
                openai_model: 'gpt-custom',
            },
        });
        await page.click('#settings-tab-conditions');
        const template = field(page, 'HiNotesテンプレート').locator('select');
        const model = field(page, 'HiNotesモデル').locator('select');
        assert.equal(await template.locator('option:checked').textContent(), '（未選択）');
        assert.equal(await template.locator('option').nth(1).textContent(), '通常会議（デフォルト）');
        assert.equal(await model.locator('option:checked').textContent(), 'GPT-9（現在の設定値）');
        assert.deepEqual((await model.locator('option').allTextContents()).slice(1, 3), ['GPT-5', 'GPT-5.4（BETA）']);
        assert.equal(await field(page, '言語').locator('option').count(), 77);
        await model.selectOption('GPT-4.1');
        assert.equal((await tabMarks(page))[1], '要約の条件*|要約の条件（未保存の変更あり）');

        await page.click('#settings-tab-resummary');
        const openaiModel = field(page, 'OpenAIモデル（再要約）');
        assert.equal(await openaiModel.locator('option:checked').textContent(), 'その他（手入力）');
        assert.equal(await openaiModel.locator('input[placeholder="手入力の値"]').inputValue(), 'gpt-custom');
        await openaiModel.locator('select').selectOption('gpt-5.4-nano');
        assert.equal(await openaiModel.locator('input[placeholder="手入力の値"]').isHidden(), true);
        await openaiModel.locator('select').selectOption('__vellumtrack_custom__');
        await openaiModel.locator('input[placeholder="手入力の値"]').fill('gpt-x');
        await page.click('.settings-actions button:has-text("保存")');
        await session.backend.waitForCall('save_settings');
        const {settings} = session.backend.callsOf('save_settings')[0];
        assert.equal(settings.openai_model, 'gpt-x');
        assert.deepEqual(settings.hinotes_summary, {template: '', language: '日本語', model: 'GPT-4.1'});
    });
});

describe('engine, key and about tab', () => {
    test('consent: declining a stored Codex engine marks the tab; agreeing alone does not', async () => {
        const {page, backend} = await openSettings({view: {resummary_engine: 'codex_cli'}});
        await waitText(page, '#codex-consent-title', 'Codex CLI モードの利用条件');
        await page.click('dialog button:has-text("同意しない")');
        await page.waitForFunction(() => document.querySelector('dialog') === null);
        assert.equal((await tabMarks(page))[2], '再要約*|再要約（未保存の変更あり）');
        await page.click('#settings-tab-resummary');
        assert.equal(await page.isChecked('input[value="openai_api"]'), true);

        // Back to the stored engine through the consent: the tab is clean again.
        await page.click('input[value="codex_cli"]');
        await page.click('dialog button:has-text("同意して切り替える")');
        await page.waitForFunction(() => document.querySelector('input[value="codex_cli"]')?.checked === true);
        assert.equal((await tabMarks(page))[2], '再要約|');
        assert.deepEqual(backend.callsOf('set_codex_mode_acknowledged'), [{value: true}]);
        await waitText(page, '.consent-terms__summary', 'Codex CLI モードの利用条件');
        assert.equal(await page.getAttribute('.consent-terms', 'open'), null);
        // The focus stays on the radio group across the redraw.
        await page.click('input[value="openai_api"]');
        assert.equal(await page.evaluate(() => document.activeElement.value), 'openai_api');
    });

    test('a consented Codex engine is inspected once in the background, then on "再検査"', async () => {
        const environment = {executable_path: 'C:\\codex.cmd', source: 'configured', version: null, login: 'chatgpt', error: null};
        const {page, backend} = await openSettings({
            view: {resummary_engine: 'codex_cli', codex_mode_acknowledged: true, codex_executable_path: 'C:\\codex.cmd'},
            handlers: {inspect_codex_environment: environment},
        });
        await backend.waitForCall('inspect_codex_environment');
        assert.deepEqual(backend.callsOf('inspect_codex_environment'), [{executablePath: 'C:\\codex.cmd'}]);
        await page.click('#settings-tab-resummary');
        await waitText(page, '.engine-choice__details .settings-path', 'C:\\codex.cmd（手入力）');
        assert.deepEqual(await page.locator('.engine-choice__details p.hint').allTextContents(), ['バージョン: 取得できませんでした']);
        await waitText(page, '.engine-choice__details .status-badge', 'ChatGPT ログイン済み');
        assert.equal(await page.locator('.engine-choice__details .status-badge--ok').count(), 1);
        await page.fill('input[placeholder="空欄なら PATH から自動検出します"]', '');
        assert.equal((await tabMarks(page))[2], '再要約*|再要約（未保存の変更あり）');
        await page.click('button:has-text("再検査")');
        await backend.waitForCall('inspect_codex_environment', 2);
        assert.deepEqual(backend.callsOf('inspect_codex_environment')[1], {executablePath: ''});
        await page.click('#settings-tab-output');
        await settle(page);
        assert.equal(backend.callsOf('inspect_codex_environment').length, 2);
    });

    test('the key is stored and removed at once, without marks', async () => {
        const {page, backend} = await openSettings({view: {has_api_key: false}, handlers: {set_openai_api_key: reject('APIキーを入力してください')}});
        await page.click('#settings-tab-resummary');
        await waitText(page, '.settings-keyline .status-badge', '未登録');
        await page.click('button:has-text("APIキーを保存")');
        await waitText(page, STATUS, 'APIキーを入力してください');
        backend.on('set_openai_api_key', null);
        await page.fill('input[placeholder="新しいAPIキー"]', ' sk-new ');
        await page.click('button:has-text("APIキーを保存")');
        await waitText(page, STATUS, 'APIキーを保存しました。');
        await waitText(page, '.settings-keyline .status-badge', '登録済み');
        assert.deepEqual(backend.callsOf('set_openai_api_key').at(-1), {apiKey: ' sk-new '});
        assert.equal(await page.inputValue('input[placeholder="新しいAPIキー"]'), '');
        await page.click('button:has-text("APIキーを削除")');
        await waitText(page, STATUS, 'APIキーを削除しました。');
        await waitText(page, '.settings-keyline .status-badge', '未登録');
        backend.on('clear_openai_api_key', reject('システムのキーリング（Secret Service）にアクセスできません'));
        await page.click('button:has-text("APIキーを削除")');
        await waitText(page, STATUS, 'システムのキーリング（Secret Service）にアクセスできません');
        assert.deepEqual(await tabMarks(page), ['保存先|', '要約の条件|', '再要約|', 'テンプレート|', '定期実行|', '情報|']);
    });

    test('the donation button opens the configured page through the opener; a refusal is shown', async () => {
        const url = 'https://ko-fi.com/vellumtrack';
        const {page, backend} = await openSettings({
            donation: {url},
            handlers: {'plugin:opener|open_url': reject('Command plugin:opener|open_url not allowed by ACL')},
        });
        await page.click('#settings-tab-about');
        await waitText(page, '.about-version', `Vellumtrack ${APP_VERSION}`);
        assert.deepEqual(await page.locator('.about-list li').count(), 3);
        await page.click('button:has-text("Ko-fi で応援する")');
        await waitText(page, STATUS, 'ブラウザを開けませんでした: Command plugin:opener|open_url not allowed by ACL');
        assert.deepEqual(backend.callsOf('plugin:opener|open_url'), [{url}]);
        assert.ok((await page.locator('.about-section').last().textContent()).endsWith(url));
    });

    test('no donation link while the configuration holds no real address', async () => {
        // undefined: the configuration as it is in the repository.
        const cases = [undefined, {url: 'https://donate.vellumtrack.invalid/'}, {url: 'https://INVALID./x'},
                       {url: 'http://ko-fi.com/vellumtrack'}, {url: 'ko-fi.com'}, {}, null];
        for (const [index, donation] of cases.entries()) {
            const {page} = await openSettings({donation});
            await page.click('#settings-tab-about');
            await waitText(page, '.about-version', `Vellumtrack ${APP_VERSION}`);
            const headings = await page.locator('.about-section h2').allTextContents();
            assert.deepEqual(headings, ['バージョン', 'アップデート', 'このアプリについて'], JSON.stringify(donation));
            assert.equal(await page.locator('button:has-text("で応援する")').count(), 0);
            assert.deepEqual(session.pageErrors, []);
            if (index < cases.length - 1) {
                await page.close();
            }
        }
    });

    test('answers that arrive after the screen was left change nothing on the page', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-resummary');
        const key = backend.hold('set_openai_api_key');
        await page.fill('input[placeholder="新しいAPIキー"]', 'sk-late');
        await page.click('button:has-text("APIキーを保存")');
        const call = await key;
        await page.click('.nav-item:has-text("ダッシュボード")');
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        call.resolve(null);
        await settle(page);
        assert.equal(await page.locator('.settings-screen').count(), 0);
        assert.equal(await page.locator('.shell-content .settings-actions').count(), 0);
        await waitText(page, '.shell-content h1', 'ダッシュボード');
    });

    test('the wizard opened here starts from the edited values; leaving it asks about them', async () => {
        const {page, backend} = await openSettings();
        await page.click('#settings-tab-conditions');
        await field(page, '待機時間（分）').locator('input').fill('8');
        await page.click('button:has-text("セットアップウィザードを開く")');
        await waitText(page, '.shell-content .wizard-panel__head h2', '1. HiNotesにログイン');
        assert.equal(await page.locator('.sidebar').count(), 1);
        await page.click('text=ログイン済みを確認した');
        for (const heading of ['2. 自動転送の確認', '3. 出力先フォルダ', '4. 再要約エンジンの選択', '5. OpenAI APIキー',
                               '6. HiNotes要約条件と待機時間']) {
            await page.click('.wizard-next');
            await waitText(page, '.wizard-panel__head h2', heading);
        }
        assert.equal(await field(page, '待機時間（分）').locator('input').inputValue(), '8');
        await page.click('.nav-item:has-text("ダッシュボード")');
        assert.deepEqual(await page.locator('.leave-guard__tabs li').allTextContents(), ['要約の条件']);
        await page.click('dialog.leave-guard button:has-text("キャンセル")');
        await waitText(page, '.wizard-panel__head h2', '6. HiNotes要約条件と待機時間');
        await page.click('.wizard-next');
        await page.click('.wizard-next');
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(backend.callsOf('complete_setup')[0].settings.wait_minutes, 8);
        // The shell was built again; the start-up check ran only once.
        assert.equal(backend.callsOf('check_for_update').length, 1);
    });
});
