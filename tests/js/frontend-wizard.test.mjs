// The first-run setup wizard: the seven steps and their tests, the engine choice with the Codex
// consent and inspection, and the two saving commands at the end.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {frontendSession, reject, settingsView, settle, waitText} from './support/frontend.mjs';

const session = frontendSession();

const HEAD = '.wizard-panel__head h2';
const MESSAGE = '.settings-actions .result';
const REASON = '.wizard-next__reason';

async function openWizard({view = {}, handlers = {}} = {}) {
    let completed = false;
    const opened = await session.open({
        handlers: {
            load_settings: () => settingsView({setup_completed: completed, ...(completed ? {} : view)}),
            complete_setup: () => {
                completed = true;
                return null;
            },
            ...handlers,
        },
    });
    await waitText(opened.page, HEAD, '1. HiNotesにログイン');
    return opened;
}

function nextDisabled(page) {
    return page.isDisabled('.wizard-next');
}

async function next(page, heading) {
    await page.click('.wizard-next');
    await waitText(page, HEAD, heading);
}

// Through the first three steps with a folder already set.
async function toEngineStep(page) {
    await page.click('text=ログイン済みを確認した');
    await next(page, '2. 自動転送の確認');
    await next(page, '3. 出力先フォルダ');
    await next(page, '4. 再要約エンジンの選択');
}

async function stepTitles(page) {
    return page.locator('.wizard-step__title').allTextContents();
}

describe('setup wizard', () => {
    test('the OpenAI road from the first step to the shell', async () => {
        let folder = null;
        const {page, backend} = await openWizard({
            view: {has_api_key: false, output_root: '', auto_transfer_confirmed: false},
            handlers: {
                pick_output_folder: () => folder,
                set_openai_api_key: ({apiKey}) => (apiKey === 'sk-good' ? null : reject('APIキーが無効です')),
            },
        });
        assert.deepEqual(await stepTitles(page), ['HiNotesにログイン', '自動転送の確認', '出力先フォルダ', '再要約エンジンの選択',
                                                  'OpenAI APIキー', 'HiNotes要約条件と待機時間', '定期実行設定']);
        assert.equal(await page.getAttribute('.wizard-step:nth-child(1)', 'aria-current'), 'step');
        assert.equal(await page.locator('.settings-actions button:has-text("戻る")').count(), 0);
        assert.equal(await nextDisabled(page), true);
        await page.click('text=ログイン済みを確認した');
        assert.equal(await nextDisabled(page), false);
        await next(page, '2. 自動転送の確認');
        assert.equal(await page.locator('.wizard-step:nth-child(1).wizard-step--done svg.icon').count(), 1);
        assert.equal(await nextDisabled(page), true);
        await page.click('text=自動転送を確認した');
        await next(page, '3. 出力先フォルダ');

        assert.equal(await nextDisabled(page), true);
        await waitText(page, '.settings-path', '未選択');
        await page.click('button:has-text("フォルダを選択")');
        await backend.waitForCall('pick_output_folder');
        await settle(page);
        assert.equal(await page.locator(MESSAGE).count(), 0);
        backend.on('pick_output_folder', reject('選択したフォルダに書き込めません。別のフォルダを選択してください。'));
        await page.click('button:has-text("フォルダを選択")');
        await waitText(page, MESSAGE, 'フォルダ選択に失敗しました: 選択したフォルダに書き込めません。別のフォルダを選択してください。');
        folder = '/home/user/議事録';
        backend.on('pick_output_folder', () => folder);
        await page.click('button:has-text("フォルダを選択")');
        await waitText(page, '.settings-path', '/home/user/議事録');
        assert.equal(await page.locator(MESSAGE).count(), 0);
        await next(page, '4. 再要約エンジンの選択');

        assert.equal(await page.isChecked('input[value="openai_api"]'), true);
        assert.equal(await page.locator('.engine-choice__details').count(), 0);
        await next(page, '5. OpenAI APIキー');
        await waitText(page, '.settings-panel__lead', 'OpenAI APIキーを登録します。接続を確認したうえで システムのキーリング（Secret Service）に保存します。APIキーを用意せずに使いたい場合は、前のステップで Codex CLI を選んでください。');
        await waitText(page, '.settings-keyline .status-badge', '未登録');
        assert.equal(await nextDisabled(page), true);
        await page.fill('input[type="password"]', 'sk-bad');
        await page.click('button:has-text("APIキーを保存")');
        await waitText(page, MESSAGE, 'APIキーが無効です');
        assert.equal(await nextDisabled(page), true);
        await page.fill('input[type="password"]', 'sk-good');
        await page.click('button:has-text("APIキーを保存")');
        await waitText(page, '.settings-keyline .status-badge', '登録済み');
        assert.equal(await page.inputValue('input[type="password"]'), '');
        assert.equal(await page.locator(MESSAGE).count(), 0);
        assert.deepEqual(backend.callsOf('set_openai_api_key'), [{apiKey: 'sk-bad'}, {apiKey: 'sk-good'}]);
        await next(page, '6. HiNotes要約条件と待機時間');

        const wait = page.locator('.field:has-text("待機時間（分）") input');
        assert.equal(await nextDisabled(page), false);
        await wait.fill('');
        assert.equal(await nextDisabled(page), true);
        await wait.fill('0');
        assert.equal(await nextDisabled(page), true);
        assert.equal(await page.locator('.field__error').count(), 0);
        // Why the button is off, in the settings screen's words, beside it.
        assert.equal(await page.textContent(REASON), '待機時間（分）は1以上で入力してください。');
        await wait.fill('1a2');
        assert.equal(await wait.inputValue(), '12');
        assert.equal(await nextDisabled(page), false);
        assert.equal(await page.isHidden(REASON), true);
        await page.fill('.field:has-text("1回の処理件数上限") input', '');
        assert.equal(await nextDisabled(page), true);
        assert.equal(await page.textContent(REASON), '1回の処理件数上限は1以上で入力してください。');
        await page.click('text=上限を設けない');
        assert.equal(await page.isHidden(REASON), true);
        await waitText(page, '.field-check-wrap .field__hint', '上限を設けず、見つかった未要約ノートを最後まで処理します。');
        assert.equal(await page.isDisabled('.field:has-text("1回の処理件数上限") input'), true);
        assert.equal(await nextDisabled(page), false);
        await page.selectOption('.field:has-text("HiNotesモデル") select', 'GPT-5');
        await next(page, '7. 定期実行設定');

        assert.equal(await page.textContent('.wizard-next'), 'セットアップを完了');
        await page.click('text=定期実行を有効にする');
        assert.equal(await nextDisabled(page), true);
        assert.equal(await page.textContent(REASON), '実行時刻はHH:MM形式で入力してください。');
        await page.fill('input[type="time"]', '07:30');
        assert.equal(await nextDisabled(page), false);
        assert.equal(await page.isHidden(REASON), true);
        await page.click('text=定期実行を有効にする');
        assert.equal(await page.locator('input[type="time"]').count(), 0);
        await page.click('.wizard-next');
        await waitText(page, '.shell-content h1', 'ダッシュボード');

        const [{settings}] = backend.callsOf('complete_setup');
        assert.deepEqual(settings, settingsView({
            setup_completed: false,
            has_api_key: false,
            auto_transfer_confirmed: true,
            output_root: '/home/user/議事録',
            hinotes_summary: {template: '通常会議', language: '日本語', model: 'GPT-5'},
            wait_minutes: 12,
            max_notes_per_run: 1,
            max_notes_per_run_unlimited: true,
            schedule: {enabled: false, time: null},
        }));
        assert.deepEqual(backend.callsOf('update_schedule'), [{schedule: {enabled: false, time: null}}]);
        assert.deepEqual(backend.names().filter((name) => ['complete_setup', 'update_schedule', 'load_settings'].includes(name)),
                         ['load_settings', 'complete_setup', 'update_schedule', 'load_settings']);
    });

    test('Codex needs the consent first, then inspects once on entering its step', async () => {
        const {page, backend} = await openWizard({
            handlers: {
                set_codex_mode_acknowledged: reject('入出力エラー: read-only'),
                inspect_codex_environment: {
                    executable_path: '/usr/local/bin/codex',
                    source: 'detected',
                    version: 'codex-cli 0.40.0',
                    login: 'api_key',
                    error: null,
                },
            },
        });
        await toEngineStep(page);
        await page.click('input[value="codex_cli"]');
        await waitText(page, '#codex-consent-title', 'Codex CLI モードの利用条件');
        assert.equal(await page.isChecked('input[value="openai_api"]'), true);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), '同意しない');
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('dialog').count(), 0);
        assert.equal(await page.isChecked('input[value="openai_api"]'), true);

        // A refused agreement closes as a decline and says why.
        await page.click('input[value="codex_cli"]');
        await page.click('dialog button:has-text("同意して切り替える")');
        await waitText(page, MESSAGE, '同意の保存に失敗しました: 入出力エラー: read-only');
        assert.equal(await page.locator('dialog').count(), 0);
        assert.equal(await page.isChecked('input[value="openai_api"]'), true);

        backend.on('set_codex_mode_acknowledged', null);
        await page.click('input[value="codex_cli"]');
        await page.click('dialog button:has-text("同意して切り替える")');
        await page.waitForFunction(() => document.querySelector('input[value="codex_cli"]')?.checked === true);
        assert.deepEqual(backend.callsOf('set_codex_mode_acknowledged').at(-1), {value: true});
        assert.equal(await page.locator(MESSAGE).count(), 0);
        assert.equal(await page.locator('.engine-choice__details .consent-points li').count(), 3);
        assert.match(await page.textContent('.engine-choice__details .settings-note'), /^この再要約は、あなたの PC に/);
        assert.deepEqual((await stepTitles(page)).slice(4), ['Codex CLI の確認', 'HiNotes要約条件と待機時間', '定期実行設定']);

        const inspection = backend.hold('inspect_codex_environment');
        await page.click('.wizard-next');
        const call = await inspection;
        await waitText(page, HEAD, '5. Codex CLI の確認');
        assert.deepEqual(call.args, {executablePath: ''});
        await waitText(page, '.settings-path', '検査中…');
        assert.equal(await page.isDisabled('button:has-text("再検査")'), true);
        assert.equal(await nextDisabled(page), false);
        call.resolve({executable_path: '/usr/local/bin/codex', source: 'detected', version: 'codex-cli 0.40.0', login: 'api_key',
                      error: null});
        await waitText(page, '.settings-path', '/usr/local/bin/codex（自動検出）');
        await waitText(page, '.field--stack .status-badge', 'APIキーでログイン');
        assert.deepEqual(await page.locator('.field--stack p.hint').allTextContents(), [
            'バージョン: codex-cli 0.40.0',
            'APIキーでログインしています。ChatGPT サブスク枠ではなくご自身の API アカウントに課金されます。',
        ]);

        await page.click('button:has-text("戻る")');
        await next(page, '5. Codex CLI の確認');
        await settle(page);
        assert.equal(backend.callsOf('inspect_codex_environment').length, 1);
        await waitText(page, '.settings-path', '/usr/local/bin/codex（自動検出）');

        backend.on('inspect_codex_environment', reject('spawn failed'));
        await page.fill('input[placeholder="空欄なら PATH から自動検出します"]', 'C:\\tools\\codex.exe');
        await page.click('button:has-text("再検査")');
        await waitText(page, '.settings-path', '見つかりません');
        assert.deepEqual(backend.callsOf('inspect_codex_environment').at(-1), {executablePath: 'C:\\tools\\codex.exe'});
        assert.deepEqual(await page.locator('.field--stack p.hint').allTextContents(), [
            'バージョン: —',
            'Codex CLI の検査に失敗しました: spawn failed',
            'Codex CLI が見つかりません。Node.js を入れたうえで npm install -g @openai/codex を実行し、PATH を通すか、上の欄に実行ファイルのフルパスを入力してください。',
        ]);
        await waitText(page, '.field--stack .status-badge', '未検出');
        assert.equal(await page.inputValue('input[placeholder="空欄なら PATH から自動検出します"]'), 'C:\\tools\\codex.exe');
    });

    test('stored Codex without consent asks on the engine step; declining goes back to OpenAI', async () => {
        const {page, backend} = await openWizard({view: {resummary_engine: 'codex_cli'}});
        await toEngineStep(page);
        await waitText(page, '#codex-consent-title', 'Codex CLI モードの利用条件');
        assert.equal(await page.locator('dialog').count(), 1);
        await page.click('dialog button:has-text("同意しない")');
        await page.waitForFunction(() => document.querySelector('input[value="openai_api"]')?.checked === true);
        assert.equal(await page.locator('dialog').count(), 0);
        // A key already stored lets the key step pass at once.
        await next(page, '5. OpenAI APIキー');
        assert.equal(await nextDisabled(page), false);
        assert.equal(backend.callsOf('set_codex_mode_acknowledged').length, 0);
    });

    test('failed saves stay on the last step with the text, a schedule not registered is off; a second press repeats both calls', async () => {
        const {page, backend} = await openWizard({
            view: {schedule: {enabled: true, time: '21:05'}},
            handlers: {complete_setup: reject('必須項目が未入力です')},
        });
        await toEngineStep(page);
        await next(page, '5. OpenAI APIキー');
        await next(page, '6. HiNotes要約条件と待機時間');
        await next(page, '7. 定期実行設定');
        assert.equal(await page.inputValue('input[type="time"]'), '21:05');
        await page.click('.wizard-next');
        await waitText(page, MESSAGE, '必須項目が未入力です');
        assert.equal(backend.callsOf('update_schedule').length, 0);

        // The settings are written, the timer is not: the schedule stays stored switched off.
        backend.on('complete_setup', null);
        backend.on('update_schedule', reject('定期実行タスクの登録に失敗しました（systemctl 終了コード 1）'));
        backend.on('load_settings', settingsView({setup_completed: true, schedule: {enabled: false, time: '21:05'}}));
        await page.click('.wizard-next');
        await waitText(page, MESSAGE, '設定を保存しました。ただし、定期実行を登録できませんでした: ' +
                                      '定期実行タスクの登録に失敗しました（systemctl 終了コード 1）');
        await waitText(page, HEAD, '7. 定期実行設定');
        assert.equal(await page.isChecked('.settings-toggle input'), false);
        assert.equal(await page.locator('input[type="time"]').count(), 0);

        // Switched on again, both calls are repeated.
        await page.click('text=定期実行を有効にする');
        assert.equal(await page.inputValue('input[type="time"]'), '21:05');
        backend.on('update_schedule', null);
        backend.on('load_settings', settingsView());
        await page.click('.wizard-next');
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(backend.callsOf('complete_setup').length, 3);
        assert.deepEqual(backend.callsOf('update_schedule'), Array(2).fill({schedule: {enabled: true, time: '21:05'}}));
        assert.equal(backend.callsOf('complete_setup')[2].settings.max_notes_per_run, 3);
    });

    test('messages go with the next success of their kind and with a step change', async () => {
        const {page} = await openWizard({handlers: {open_hinotes: reject('ウィンドウを作成できません')}});
        await page.click('button:has-text("HiNotesを開く")');
        await waitText(page, MESSAGE, 'HiNotesを開けませんでした: ウィンドウを作成できません');
        session.backend.on('open_hinotes', null);
        await page.click('button:has-text("HiNotesを開く")');
        await page.waitForFunction((selector) => document.querySelector(selector) === null, MESSAGE);
        assert.deepEqual(session.backend.callsOf('open_hinotes').at(-1), {forceVisible: true});

        await page.click('text=ログイン済みを確認した');
        await next(page, '2. 自動転送の確認');
        await next(page, '3. 出力先フォルダ');
        session.backend.on('pick_output_folder', reject('選択したパスを解決できません。'));
        await page.click('button:has-text("フォルダを選択")');
        await waitText(page, MESSAGE, 'フォルダ選択に失敗しました: 選択したパスを解決できません。');
        await page.click('button:has-text("戻る")');
        await waitText(page, HEAD, '2. 自動転送の確認');
        assert.equal(await page.locator(MESSAGE).count(), 0);
    });
});
