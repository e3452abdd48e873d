// The dashboard's checklist with the sign-in watch and the HiNotes count, the progress view, the
// run's outcome line, and the history and schedule tabs.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {dashboardState, frontendSession, lightPreview, reject, scheduleStatus, settle, waitText} from './support/frontend.mjs';
import {hinotesSummary, openDashboard as open, resummarySummary, runEnd} from './support/dashboard.mjs';

const session = frontendSession();
const openDashboard = (handlers) => open(session, handlers);

describe('progress and checklist', () => {
    test('more processed notes than the HiNotes total show the indeterminate bar', async () => {
        let state = dashboardState();
        const {page} = await openDashboard({
            get_dashboard_state: () => state,
            get_run_preview_hinotes: () => ({hinotes_eligible_count: 2, current_template_labels: []}),
        });
        await page.click('.check button:has-text("件数を取得")');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 2件 ・ 再要約 2件');
        state = dashboardState({is_running: true, current_stage: 'export', processed_in_run: 3});
        await page.clock.runFor(3000);
        await waitText(page, '.run-count', '対象 2 件（処理済み: 3 件）');
        assert.equal(await page.locator('.run-bar.run-bar--indeterminate').count(), 1);
        assert.deepEqual(await page.locator('.run-step').evaluateAll((nodes) => nodes.map((n) => n.className)),
                         ['run-step run-step--done', 'run-step run-step--active', 'run-step run-step--pending']);
    });

    test('a re-summary count that failed or lost the ledger is asked again until it arrives', async () => {
        let answer = reject('処理履歴データベースのロックに失敗しました');
        const {page, backend} = await openDashboard({get_run_preview_light: () => answer});
        await waitText(page, '.run-message', '処理履歴データベースのロックに失敗しました');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 未取得 ・ 再要約 取得中');
        answer = lightPreview({resummarize_eligible_count: null});
        await page.clock.runFor(3000);
        await waitText(page, '.run-message', '');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 未取得 ・ 再要約 取得中');
        answer = lightPreview({resummarize_eligible_count: 2});
        await page.clock.runFor(3000);
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 未取得 ・ 再要約 2件');
        await page.clock.runFor(6000);
        await backend.waitForCall('get_dashboard_state', 5);
        await settle(page);
        assert.equal(backend.callsOf('get_run_preview_light').length, 3);
    });

    test('before HiNotes is asked, the notes left are the ledger\'s', async () => {
        const {page, backend} = await openDashboard({get_run_preview_light: () => lightPreview({hinotes_unfinished_count: 3})});
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 3件（処理履歴より） ・ 再要約 2件');
        backend.on('get_run_preview_hinotes', {hinotes_eligible_count: 5, current_template_labels: []});
        await page.click('.check button:has-text("件数を取得")');
        await backend.waitForCall('get_run_preview_light', 2);
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 5件 ・ 再要約 2件');
    });

    test('the HiNotes count closes the window afterwards and shows a failure with its retry', async () => {
        const {page, backend} = await openDashboard({get_run_preview_hinotes: reject('HiNotesにログインしていません')});
        const preview = backend.hold('get_run_preview_hinotes');
        await page.click('.check button:has-text("件数を取得")');
        const call = await preview;
        await waitText(page, '.check:nth-child(2) .check__detail',
                       'HiNotesを確認しています…（ノート数によっては時間がかかります）');
        call.reject('HiNotesにログインしていません');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotesにログインしていません');
        assert.deepEqual(await page.locator('.check:nth-child(2) button').allTextContents(), ['HiNotesを開く', '再試行']);
        await backend.waitForCall('close_hinotes');
        await backend.waitForCall('get_run_preview_light', 2);

        backend.on('get_run_preview_hinotes', {hinotes_eligible_count: 5, current_template_labels: ['通常会議']});
        await page.click('.check:nth-child(2) button:has-text("再試行")');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 5件 ・ 再要約 2件');
        await waitText(page, '.check:nth-child(4) .check__detail', '設定テンプレート「通常会議」は現行UIに存在します。');
    });

    test('the template check names near labels, or warns without any', async () => {
        const cases = [
            {
                template: '会議',
                labels: ['日常通話', '通常会議', '授業'],
                text: 'テンプレート「会議」が現行UIに見つかりません。近い候補: 通常会議 / 授業',
            },
            {
                template: 'ポッドキャスト',
                labels: ['1on1ミーティング'],
                text: 'テンプレート「ポッドキャスト」が現行UIに見つかりません。このまま実行すると要約条件の設定に失敗する可能性があります。',
            },
        ];
        for (const {template, labels, text} of cases) {
            const {page} = await openDashboard({
                get_run_preview_light: () => lightPreview({hinotes_summary: {template, language: '日本語', model: 'GPT-5'}}),
                get_run_preview_hinotes: () => ({hinotes_eligible_count: 1, current_template_labels: labels}),
            });
            await waitText(page, '.check:nth-child(4) .check__detail',
                           `設定テンプレート「${template}」— 件数取得時に現行UIと照合します。`);
            await page.click('.check button:has-text("件数を取得")');
            await waitText(page, '.check:nth-child(4) .check__detail', text);
            assert.equal(await page.locator('.check:nth-child(4) .check__ic--warn').count(), 1);
            await session.page.close();
            session.page = null;
        }
    });

    test('the sign-in watch polls every 2 s, closes the window 5 s after a sign-in, and gives up after 150 polls', async () => {
        let login = 'logged-out';
        const {page, backend} = await openDashboard({detect_login_state: () => login});
        await waitText(page, '.check:nth-child(1) .check__detail',
                       '未確認 — 未ログインのまま実行すると途中で失敗することがあります。「HiNotesを開く」でウィンドウを表示し、ログインしてください。確認できると数秒後に自動で閉じます。すでにログイン済みなら「ログイン済みにする」で先へ進めます。');
        await page.click('.check:nth-child(1) button:has-text("HiNotesを開く")');
        await backend.waitForCall('open_hinotes');
        assert.deepEqual(backend.callsOf('open_hinotes'), [{forceVisible: true}]);
        await page.clock.runFor(2000 * 150);
        await backend.waitForCall('detect_login_state', 151);
        await page.clock.runFor(10000);
        await settle(page);
        assert.equal(backend.callsOf('detect_login_state').length, 151);
        assert.equal(await page.locator('.run-message').textContent(), '');

        await page.click('.check:nth-child(1) button:has-text("HiNotesを開く")');
        login = 'logged-in';
        await page.clock.runFor(2000);
        await waitText(page, '.run-message', 'ログインを確認しました。まもなく HiNotes ウィンドウを閉じます。');
        await waitText(page, '.check:nth-child(1) .check__detail', '確認済み（自動判定）');
        await page.clock.runFor(4999);
        await settle(page);
        assert.equal(backend.callsOf('close_hinotes').length, 0);
        await page.clock.runFor(1);
        await waitText(page, '.run-message', 'ログインを確認し、HiNotes ウィンドウを閉じました。');
        assert.equal(backend.callsOf('close_hinotes').length, 1);
        assert.equal(backend.callsOf('detect_login_state').length, 152);
    });

    test('while HiNotes does not answer, the sign-in row says so instead of asking to sign in', async () => {
        let login = 'unreachable';
        const {page} = await openDashboard({detect_login_state: () => login});
        await waitText(page, '.check:nth-child(1) .check__detail',
                       'HiNotesが応答しません — HiNotesのページを読み込めないため、ログイン状態を確認できません。しばらくしてから「HiNotesを開く」で再試行してください。');
        assert.equal(await page.locator('.check:nth-child(1) button').count(), 1);
        await page.click('.check:nth-child(1) button:has-text("HiNotesを開く")');
        login = 'logged-in';
        await page.clock.runFor(2000);
        await waitText(page, '.check:nth-child(1) .check__detail', '確認済み（自動判定）');
    });

    test('the hide-window switch waits for a sign-in, then saves at once', async () => {
        const {page, backend} = await openDashboard({set_hide_hinotes_window: reject('入出力エラー: disk full')});
        const toggle = page.locator('.run-body + .settings-toggle input');
        await waitText(page, '.check:nth-child(3) .check__detail',
                       'OpenAI API — 登録した APIキーで直接呼び出します。OpenAI の従量課金が発生します。');
        assert.equal(await toggle.isDisabled(), true);
        await waitText(page, '.run-body + .settings-toggle .settings-toggle__sub',
                       'ログイン確認後に有効化できます。未ログインのまま隠すと、処理中に必要なログイン操作ができず失敗するためです。上のログイン行で確認してください。');
        await page.click('.check button:has-text("ログイン済みにする")');
        await waitText(page, '.check:nth-child(1) .check__detail', '確認済み（手動で宣言）— 自動判定では確認できていません。');
        assert.equal(await toggle.isDisabled(), false);
        await toggle.click();
        await waitText(page, '.run-message', '設定の保存に失敗しました: 入出力エラー: disk full');
        assert.equal(await toggle.isChecked(), false);

        backend.on('set_hide_hinotes_window', null);
        await toggle.click();
        await waitText(page, '.run-message', '処理中は HiNotes ウィンドウを隠します。');
        assert.deepEqual(backend.callsOf('set_hide_hinotes_window').at(-1), {value: true});
        assert.equal(await toggle.isChecked(), true);
        await page.click('.check button:has-text("自動判定に戻す")');
        await waitText(page, '.check:nth-child(1) .check__ic', '!');
        assert.equal(await toggle.isDisabled(), true);
    });
});

describe('the outcome line', () => {
    // The program's line for each kind of end, and what ends it: what the user reads last, and
    // where the advice stands.
    const longName = (letter) => `${letter.repeat(40)}_2026-07-18_定例ミーティングの録音.hda`;
    const loginLost = 'HiNotesへのログインが確認できないため、以降のノートの処理を中断しました。' +
        'ダッシュボードの「HiNotesを開く」からログインし直してから、もう一度実行してください。' +
        'ログインの画面が表示されない場合は、HiNotes のサイトに接続できるかを確かめてください';
    const busy = 'すでに処理を実行中です。実行中の処理が終わるか、「停止」で止めてから、もう一度実行してください。' +
        '定期実行の最中であれば、その処理が終わるまでお待ちください。終わった処理の結果は「処理結果」タブに表示されます';
    const answers = [
        {
            kind: 'completed',
            hinotes: hinotesSummary({processed: [{note_id: 'A', outcome: 'exported', detail: '/out'}]}),
            resummary: resummarySummary({processed: [{note_id: 'A', outcome: 'completed', detail: 'a.md'}]}),
            end: runEnd('completed', '実行が完了しました（1件処理／失敗0件／所要 0秒）'),
            tail: '）',
            tone: 'ok',
        },
        {
            kind: 'completed, with notes left for the next run',
            hinotes: hinotesSummary({
                processed: [{note_id: 'A', outcome: 'exported', detail: '/out'}],
                unopened: [longName('b'), longName('c'), longName('d'), longName('e')],
                unprocessed_notes: 4,
            }),
            end: runEnd('completed', '実行が完了しました（1件処理／失敗0件／所要 0秒） 詳細画面を開けなかったノート 4件は次回の実行で再試行します: ' +
                        `「${longName('b')}」、「${longName('c')}」、「${longName('d')}」ほか1件`, {kind: 'warn'}),
            tail: 'ほか1件',
            tone: 'warn',
        },
        {
            kind: 'failed, with the notes left at its end',
            hinotes: hinotesSummary({
                aborted_reason: loginLost,
                processed: [{note_id: 'A', outcome: 'failed', detail: 'HiNotesへのログインが確認できません'}],
                unprocessed_notes: 2,
            }),
            end: runEnd('failed', `実行に失敗しました（1件処理／失敗1件／所要 0秒） ${loginLost}（未処理のノート 2件）`),
            tail: '（未処理のノート 2件）',
            tone: 'warn',
        },
        {
            kind: 'stopped',
            hinotes: hinotesSummary({stopped: true}),
            end: runEnd('stopped', '停止指示により中断しました（0件処理／失敗0件／所要 0秒）'),
            tail: '）',
            tone: 'warn',
        },
        {
            kind: 'refused',
            hinotes: reject(busy),
            end: runEnd('failed', `実行に失敗しました（0件処理／失敗0件／所要 0秒） ${busy}`),
            tail: '「処理結果」タブに表示されます',
            tone: 'warn',
        },
    ];
    for (const answer of answers) {
        test(`${answer.kind}: shown whole, on as many lines as it takes`, async () => {
            const {page} = await openDashboard({
                run_hinotes_processing: () => answer.hinotes,
                run_resummarization: () => answer.resummary ?? resummarySummary(),
                notify_manual_run_finished: () => answer.end,
            });
            await page.setViewportSize({width: 900, height: 900});
            await page.click('.run-btn.primary');
            // Read in one go: every poll draws the panel anew.
            const measured = await page.waitForFunction((tail) => {
                const node = document.querySelector('.run-message');
                if (node === null || !node.textContent.endsWith(tail)) {
                    return null;
                }
                const range = document.createRange();
                range.selectNodeContents(node);
                const box = node.getBoundingClientRect();
                const rects = [...range.getClientRects()];
                return {
                    className: node.className,
                    // Every line of the text lies inside the box that is drawn.
                    clipped: node.scrollHeight > node.clientHeight || node.scrollWidth > node.clientWidth ||
                        rects.some((rect) => rect.bottom > box.bottom + 1 || rect.right > box.right + 1),
                    lines: new Set(rects.map((rect) => Math.round(rect.top))).size,
                    title: node.getAttribute('title'),
                    text: node.textContent,
                };
            }, answer.tail);
            const line = await measured.jsonValue();
            assert.equal(line.className, `run-message run-message--${answer.tone}`);
            assert.equal(line.clipped, false, line.text);
            assert.equal(line.title, null);
            if (line.text.length > 120) {
                assert.ok(line.lines > 2, `${line.lines} lines for ${line.text.length} characters`);
            }
        });
    }
});

describe('history and schedule tabs', () => {
    function note(i, overrides = {}) {
        return {
            note_id: `n${i}`,
            original_file_name: `rec-${i}.hda`,
            generated_title: null,
            state: 'completed',
            output_dir: null,
            attempt_count: 1,
            last_error: null,
            last_error_category: null,
            retryable: false,
            updated_at_ms: new Date(2026, 6, 1, 8, i).getTime(),
            ...overrides,
        };
    }

    test('the 20 newest notes, with badges, causes and their buttons', async () => {
        // As the back end answers: the 20 newest of a longer ledger, newest first.
        const notes = Array.from({length: 20}, (_, i) => note(i + 5)).reverse();
        notes[0] = note(24, {
            generated_title: '定例会議',
            state: 'retry_pending',
            output_dir: '/out',
            last_error: 'ボタンが見つかりません',
            last_error_category: 'ui_mismatch',
            retryable: true,
        });
        notes[1] = note(23, {state: 'stopped', last_error_category: 'login_lost'});
        // Done since an earlier failure: the ledger keeps the error for the history alone.
        notes[2] = note(22, {last_error: '応答がありません', last_error_category: 'other', retryable: true});
        const {page, backend} = await openDashboard({
            get_dashboard_state: () => dashboardState({notes}),
            open_output_folder: reject('開けるフォルダがありません'),
        });
        await page.click('#dashboard-tab-history');
        await waitText(page, '.history-item__title', '定例会議');
        assert.equal(await page.locator('.history-item').count(), 20);
        const titles = await page.locator('.history-item__title').allTextContents();
        assert.deepEqual(titles.slice(0, 3), ['定例会議', 'rec-23.hda', 'rec-22.hda']);
        assert.equal(titles.at(-1), 'rec-5.hda');
        assert.equal(await page.locator('.history-item__meta').first().textContent(), '2026/07/01 08:24');
        assert.deepEqual(await page.locator('.history-item .status-badge').evaluateAll((nodes) =>
            nodes.slice(0, 3).map((n) => `${n.textContent}|${n.className}`)), [
            '再試行待ち|status-badge status-badge--warn',
            '停止（再試行上限）|status-badge status-badge--warn',
            '完了|status-badge status-badge--ok',
        ]);
        assert.deepEqual(await page.locator('.history-item__cause').allTextContents(),
                         ['原因: 画面変更 — ボタンが見つかりません', '原因: ログイン切れ']);

        // The failure shows where the user clicked.
        await page.click('.history-item button:has-text("出力フォルダを開く")');
        await backend.waitForCall('open_output_folder');
        assert.deepEqual(backend.callsOf('open_output_folder'), [{noteId: 'n24'}]);
        await waitText(page, '.history-item:first-child .history-item__folder-error', '開けるフォルダがありません');
        assert.equal(await page.locator('.history-item__folder-error').count(), 1);
        backend.on('open_output_folder', null);
        await page.click('.history-item button:has-text("出力フォルダを開く")');
        await page.waitForFunction(() => document.querySelector('.history-item__folder-error') === null);
        await page.click('#dashboard-tab-run');
        assert.equal(await page.textContent('.run-message'), '');

        await page.click('#dashboard-tab-history');
        await page.click('.history-item__error button:has-text("再試行")');
        await backend.waitForCall('run_hinotes_processing');
        assert.deepEqual(backend.callsOf('run_hinotes_processing'), [{}]);
    });

    test('placeholders before the first answer, then the empty text', async () => {
        const {page, prepared} = await session.open({
            fakeClock: true,
            prepare: (backend) => ({state: backend.hold('get_dashboard_state'), status: backend.hold('get_schedule_status')}),
        });
        const {state, status} = prepared;
        await page.click('#dashboard-tab-history');
        assert.equal(await page.locator('.history-item--skeleton').count(), 3);
        (await state).resolve(dashboardState());
        await waitText(page, '.history-list .hint', '処理履歴はまだありません。');
        await page.click('#dashboard-tab-schedule');
        assert.equal(await page.locator('#dashboard-panel-schedule .skeleton-line').count(), 3);
        (await status).resolve(scheduleStatus());
        await waitText(page, '#dashboard-panel-schedule .hint', '定期実行は無効です。');
    });

    test('the schedule tab shows a missed run, the next time and the history', async () => {
        const next = new Date(2026, 6, 18, 21, 0).getTime();
        let status = scheduleStatus({
            enabled: true,
            time: '21:00',
            next_run_at_ms: next,
            missed_today: true,
            recent_runs: [
                {scheduled_at_ms: next - 86400000, started_at_ms: null, finished_at_ms: null, result: 'missed', detail: null},
                // Two runs of the same set time held up to different minutes, and one on time.
                {scheduled_at_ms: next - 2 * 86400000, started_at_ms: next - 2 * 86400000 + 37 * 60000 + 5000,
                 finished_at_ms: next - 2 * 86400000 + 40 * 60000, result: 'failed', detail: '再要約に失敗しました: x'},
                {scheduled_at_ms: next - 2 * 86400000, started_at_ms: next - 2 * 86400000 + 35 * 60000,
                 finished_at_ms: next - 2 * 86400000 + 36 * 60000, result: 'completed', detail: null},
                {scheduled_at_ms: next - 3 * 86400000, started_at_ms: next - 3 * 86400000 + 20000,
                 finished_at_ms: next - 3 * 86400000 + 60000, result: 'completed', detail: '定期実行が完了しました'},
                // Started by hand the day after its set time.
                {scheduled_at_ms: next - 5 * 86400000, started_at_ms: next - 4 * 86400000 - 3 * 3600000,
                 finished_at_ms: next - 4 * 86400000, result: 'completed', detail: null},
            ],
        });
        const {page, backend} = await openDashboard({get_schedule_status: () => status});
        await backend.waitForCall('get_schedule_status');
        await waitText(page, '#dashboard-tab-schedule', '定期実行');
        await page.waitForFunction(() => document.querySelector('#dashboard-tab-schedule').getAttribute('aria-label') === '定期実行（未実行あり）');
        await page.click('#dashboard-tab-schedule');
        // In Japanese form, whatever the engine's language.
        const expected = [
            '本日の定期実行が実行されませんでした。',
            '次回実行予定: 2026/07/18 21:00',
            '2026/07/17 21:00 — 未実行',
            '2026/07/16 21:37（予定 21:00） — 失敗（再要約に失敗しました: x）',
            '2026/07/16 21:35（予定 21:00） — 完了',
            '2026/07/15 21:00 — 完了（定期実行が完了しました）',
            '2026/07/14 18:00（予定 2026/07/13 21:00） — 完了',
        ];
        await waitText(page, '#dashboard-panel-schedule p', expected[0]);
        assert.deepEqual(await page.locator('#dashboard-panel-schedule p').allTextContents(), expected);

        status = null;
        backend.on('get_schedule_status', reject('処理履歴データベースのロックに失敗しました'));
        await page.clock.runFor(3000);
        await waitText(page, '#dashboard-panel-schedule p', '処理履歴データベースのロックに失敗しました');
        // The last status stays shown under the failure.
        assert.equal(await page.locator('#dashboard-panel-schedule p').count(), 8);
    });

    test('a schedule whose timer is not in place says why instead of a next run', async () => {
        const next = new Date(2026, 6, 18, 21, 0).getTime();
        const cases = [
            ['not_registered', ['定期実行のタイマーが登録されていないため、自動では実行されません。設定の「定期実行」タブで保存し直してください。']],
            ['no_manager', ['このセッションでは systemd のユーザーマネージャーに接続できないため、定期実行は自動では実行されません。' +
                            'デスクトップに通常どおりログインしたセッションで Vellumtrack を起動し直してから、定期実行を設定し直してください。' +
                            'それまでは、ダッシュボードの「実行」から手動で処理できます。']],
            ['checking', ['次回実行予定: 2026/07/18 21:00', '定期実行のタイマーの状態を確認しています…']],
            ['registered', ['次回実行予定: 2026/07/18 21:00']],
        ];
        for (const [state, lines] of cases) {
            const {page} = await openDashboard({
                get_schedule_status: () => scheduleStatus({enabled: true, time: '21:00', next_run_at_ms: next, task_state: state}),
            });
            await page.click('#dashboard-tab-schedule');
            await waitText(page, '#dashboard-panel-schedule p', lines[0]);
            assert.deepEqual(await page.locator('#dashboard-panel-schedule p').allTextContents(),
                             [...lines, '定期実行の履歴はまだありません。'], state);
            const warned = state === 'not_registered' || state === 'no_manager';
            assert.equal(await page.getAttribute('#dashboard-panel-schedule p', 'class'),
                         warned ? 'result warn' : 'schedule-next', state);
        }
    });

    test('arrow keys, Home and End move between the tabs', async () => {
        const {page} = await openDashboard();
        await page.focus('#dashboard-tab-run');
        const steps = [['ArrowRight', 'history'], ['ArrowRight', 'schedule'], ['ArrowRight', 'run'], ['ArrowLeft', 'schedule'],
                       ['Home', 'run'], ['End', 'schedule']];
        for (const [key, id] of steps) {
            await page.keyboard.press(key);
            assert.deepEqual(await page.evaluate(() => [document.activeElement.id,
                                                        document.querySelector('[role="tabpanel"]').id]),
                             [`dashboard-tab-${id}`, `dashboard-panel-${id}`], key);
        }
        // The selected tab is remembered for the next dashboard of the page.
        await page.click('.nav-item:has-text("設定")');
        await page.click('.nav-item:has-text("ダッシュボード")');
        await waitText(page, '#dashboard-tab-schedule[aria-selected="true"]', '定期実行');
    });
});
