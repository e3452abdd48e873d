// The dashboard's run tab: polling on a fake clock, a run started elsewhere, and the manual run
// with its four commands, the end the program answers to its notice, and its stop.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {dashboardState, frontendSession, lightPreview, reject, settle, waitText} from './support/frontend.mjs';
import {RUN_COMMANDS, hinotesSummary, openDashboard as open, resummarySummary, runCalls, runEnd} from './support/dashboard.mjs';

const session = frontendSession();
const openDashboard = (handlers) => open(session, handlers);

describe('polling', () => {
    test('state and schedule every 3 s, and not after the dashboard is left', async () => {
        const {page, backend} = await openDashboard();
        await backend.waitForCall('get_schedule_status');
        await page.clock.runFor(2999);
        await settle(page);
        assert.equal(backend.callsOf('get_dashboard_state').length, 1);
        await page.clock.runFor(1);
        await backend.waitForCall('get_dashboard_state', 2);
        await backend.waitForCall('get_schedule_status', 2);
        await page.clock.runFor(6000);
        await backend.waitForCall('get_dashboard_state', 4);

        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.shell-content h1', '設定');
        const before = backend.callsOf('get_dashboard_state').length;
        await page.clock.runFor(9000);
        await settle(page);
        assert.equal(backend.callsOf('get_dashboard_state').length, before);
    });

    test('a run started elsewhere shows as running, can be stopped, and ends in 待機中', async () => {
        let state = dashboardState({is_running: true, current_stage: 'hinotes', current_note: '20260718-0900 定例'});
        const {page, backend} = await openDashboard({get_dashboard_state: () => state});
        await waitText(page, '.run-panel .status-badge', '実行中');
        await waitText(page, '.run-note', '処理中: 20260718-0900 定例');
        assert.equal(await page.getAttribute('.run-note', 'title'), '20260718-0900 定例');
        assert.equal(await page.isDisabled('.run-btn:not(.primary)'), false);
        assert.equal(await page.isDisabled('.run-btn.primary'), true);
        assert.equal(await page.getAttribute('#dashboard-tab-run', 'aria-label'), '実行（実行中）');
        assert.equal(await page.locator('#dashboard-tab-run .dashboard-tab__spinner').count(), 1);

        await page.click('.run-btn:not(.primary)');
        await waitText(page, '.run-panel .status-badge', '停止しています');
        await waitText(page, '.run-message', '停止を指示しました — 進行中の処理の完了後に止まります。');
        assert.deepEqual(backend.callsOf('stop_current_run'), [{}]);

        state = dashboardState();
        await page.clock.runFor(3000);
        await waitText(page, '.run-panel .status-badge', '待機中');
        assert.equal(await page.getAttribute('#dashboard-tab-run', 'aria-label'), null);
    });

    test('an answer without notes or count keeps what is shown', async () => {
        const notes = [{
            note_id: 'n1',
            original_file_name: '20260718-090000-Rec01.hda',
            generated_title: null,
            state: 'exported',
            output_dir: '/out',
            attempt_count: 1,
            last_error: null,
            last_error_category: null,
            retryable: false,
            updated_at_ms: Date.UTC(2026, 6, 18, 0, 5),
        }];
        let state = dashboardState({notes});
        let light = lightPreview({resummarize_eligible_count: 4});
        const {page, backend} = await openDashboard({get_dashboard_state: () => state, get_run_preview_light: () => light});
        await page.click('#dashboard-tab-history');
        await waitText(page, '.history-item__title', '20260718-090000-Rec01.hda');
        state = dashboardState({notes: null});
        light = lightPreview({resummarize_eligible_count: null});
        await page.clock.runFor(3000);
        await backend.waitForCall('get_dashboard_state', 2);
        await settle(page);
        assert.equal(await page.locator('.history-item').count(), 1);
        await page.click('#dashboard-tab-run');
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 未取得 ・ 再要約 4件');
        // The count is asked again after the HiNotes count.
        backend.on('get_run_preview_hinotes', {hinotes_eligible_count: 1, current_template_labels: []});
        await page.click('.check button:has-text("件数を取得")');
        await backend.waitForCall('get_run_preview_light', 2);
        await waitText(page, '.check:nth-child(2) .check__detail', 'HiNotes 1件 ・ 再要約 4件');
    });
});

describe('manual run', () => {
    test('HiNotes run, re-summary, close and notification, with the end the program answers', async () => {
        let state = dashboardState();
        const text = '実行が完了しました（2件処理／失敗1件／所要 1分05秒）';
        const {page, backend} = await openDashboard({
            get_dashboard_state: () => state,
            notify_manual_run_finished: () => runEnd('completed', text, {failed: 1}),
        });
        const hinotes = backend.hold('run_hinotes_processing');
        const resummary = backend.hold('run_resummarization');
        state = dashboardState({is_running: true, current_stage: 'hinotes', processed_in_run: 1});
        await page.click('.run-btn.primary');
        const hinotesCall = await hinotes;
        await backend.waitForCall('get_dashboard_state', 2);
        await waitText(page, '.run-panel .status-badge', '実行中');
        assert.equal(await page.isDisabled('.check button:has-text("件数を取得")'), true);

        await page.clock.runFor(65000);
        await waitText(page, '.run-elapsed', '経過 1分05秒');
        hinotesCall.resolve(hinotesSummary({processed: [{note_id: 'A', outcome: 'exported', detail: 'a.txt'}]}));
        const resummaryCall = await resummary;
        assert.equal(await page.locator('.run-step--active').textContent(), '再要約');
        state = dashboardState();
        resummaryCall.resolve(resummarySummary({
            processed: [{note_id: 'A', outcome: 'completed', detail: 'a.md'}, {note_id: 'B', outcome: 'failed', detail: 'x'}],
        }));
        await waitText(page, '.run-message', text);
        assert.equal(await page.getAttribute('.run-message', 'class'), 'run-message run-message--ok');
        await waitText(page, '.run-panel .status-badge', '完了');
        // Some notes failed: said next to the badge.
        await waitText(page, '.run-panel__head .run-partial', '一部失敗 1件');
        await backend.waitForCall('notify_manual_run_finished');
        assert.deepEqual(runCalls(backend), RUN_COMMANDS);
        // The program decides the end from what its commands answered; the page sends nothing of it.
        assert.deepEqual(backend.callsOf('notify_manual_run_finished'), [{}]);
        await backend.waitForCall('get_run_preview_light', 2);
    });

    const endings = [
        {
            name: 'a stopped HiNotes run skips the re-summary',
            hinotes: hinotesSummary({stopped: true}),
            outcome: 'stopped',
            text: '停止指示により中断しました（0件処理／失敗0件／所要 0秒）',
            calls: ['run_hinotes_processing', 'close_hinotes', 'notify_manual_run_finished'],
            badge: '中断しました',
        },
        {
            name: 'an aborted HiNotes run still goes on to the re-summary',
            hinotes: hinotesSummary({aborted_reason: 'ログインが切れました', processed: [{note_id: 'A', outcome: 'failed', detail: 'x'}]}),
            resummary: resummarySummary({stopped: true}),
            outcome: 'stopped',
            text: '停止指示により中断しました（1件処理／失敗1件／所要 0秒）',
            calls: RUN_COMMANDS,
            badge: '中断しました',
        },
        {
            name: 'a run cut short by a lost sign-in fails with its reason and the notes left',
            hinotes: hinotesSummary({
                aborted_reason: 'HiNotesへのログインが確認できないため、以降のノートの処理を中断しました',
                processed: [{note_id: 'A', outcome: 'exported', detail: '/out'}, {note_id: 'B', outcome: 'failed', detail: 'HiNotesへのログインが確認できません'}],
                unprocessed_notes: 3,
            }),
            resummary: resummarySummary({processed: [{note_id: 'A', outcome: 'completed', detail: 'a.md'}]}),
            outcome: 'failed',
            text: '実行に失敗しました（2件処理／失敗1件／所要 0秒） HiNotesへのログインが確認できないため、以降のノートの処理を中断しました（未処理のノート 3件）',
            calls: RUN_COMMANDS,
            badge: '失敗',
        },
        ...[
            {
                why: 'once each fails with the first failure',
                details: ['再要約エンジンの認証に失敗しました。認証設定を確認してください', '再要約に失敗しました: 500'],
                line: '（2件処理／失敗2件／所要 0秒） 1 件: 再要約エンジンの認証に失敗しました。認証設定を確認してください',
            },
            {
                why: 'fails with the cause most of them met, with their number',
                details: ['エクスポートTXTの読み込みに失敗しました: EIO', ...Array(3).fill('再要約エンジンが時間内に応答しませんでした')],
                line: '（4件処理／失敗4件／所要 0秒） 3 件: 再要約エンジンが時間内に応答しませんでした',
            },
        ].map(({why, details, line}) => ({
            name: `a run whose every note failed ${why}`,
            resummary: resummarySummary({
                processed: details.map((detail, i) => ({note_id: `N${i}`, outcome: 'failed', detail})),
            }),
            outcome: 'failed',
            text: `実行に失敗しました${line}`,
            calls: RUN_COMMANDS,
            badge: '失敗',
        })),
        {
            name: 'an outage that touched no note counts nothing and names the outage',
            hinotes: hinotesSummary({processed: [{note_id: 'A', outcome: 'exported', detail: '/out'}]}),
            resummary: resummarySummary({
                processed: [],
                aborted_reason: '再要約エンジンを利用できないため、以降のノートの処理を中断しました: 再要約エンジンが時間内に応答しませんでした',
            }),
            outcome: 'failed',
            text: '実行に失敗しました（1件処理／失敗0件／所要 0秒） 再要約エンジンを利用できないため、以降のノートの処理を中断しました: 再要約エンジンが時間内に応答しませんでした',
            calls: RUN_COMMANDS,
            badge: '失敗',
        },
        {
            name: 'a re-summary cut short by its folder fails with the reason',
            resummary: resummarySummary({
                processed: [{note_id: 'A', outcome: 'completed', detail: 'a.md'}, {note_id: 'B', outcome: 'failed', detail: '再要約結果の保存に失敗しました: No space left on device'}],
                aborted_reason: '再要約の出力フォルダに書き込めないため、以降のノートの処理を中断しました: No space left on device',
            }),
            outcome: 'failed',
            text: '実行に失敗しました（2件処理／失敗1件／所要 0秒） 再要約の出力フォルダに書き込めないため、以降のノートの処理を中断しました: No space left on device',
            calls: RUN_COMMANDS,
            badge: '失敗',
        },
        {
            name: 'rows whose note did not open are named, and left to the next run',
            hinotes: hinotesSummary({
                processed: [{note_id: 'A', outcome: 'exported', detail: '/out'}],
                unopened: ['b.hda', 'c.hda', 'd.hda', 'e.hda'],
                unprocessed_notes: 4,
            }),
            outcome: 'completed',
            text: '実行が完了しました（1件処理／失敗0件／所要 0秒） 詳細画面を開けなかったノート 4件は次回の実行で再試行します: 「b.hda」、「c.hda」、「d.hda」ほか1件',
            calls: RUN_COMMANDS,
            badge: '完了',
        },
        {
            name: 'a refused HiNotes run fails with the back end text',
            hinotes: reject('すでに処理を実行中です'),
            outcome: 'failed',
            text: '実行に失敗しました（0件処理／失敗0件／所要 0秒） すでに処理を実行中です',
            calls: ['run_hinotes_processing', 'close_hinotes', 'notify_manual_run_finished'],
            badge: '失敗',
        },
        {
            name: 'a refused re-summary fails after counting the HiNotes run',
            hinotes: hinotesSummary({processed: [{note_id: 'A', outcome: 'exported', detail: 'a.txt'}]}),
            resummary: reject('選択された再要約テンプレートが見つかりません'),
            outcome: 'failed',
            text: '実行に失敗しました（1件処理／失敗0件／所要 0秒） 選択された再要約テンプレートが見つかりません',
            calls: RUN_COMMANDS,
            badge: '失敗',
        },
    ];
    for (const ending of endings) {
        test(ending.name, async () => {
            const {page, backend} = await openDashboard({
                run_hinotes_processing: () => ending.hinotes ?? hinotesSummary(),
                run_resummarization: () => ending.resummary ?? resummarySummary(),
                close_hinotes: reject('HiNotesウィンドウのクローズ完了を確認できませんでした'),
                // None of these ends is a plain success: the program says so with its kind.
                notify_manual_run_finished: () => runEnd(ending.outcome, ending.text, {kind: 'warn'}),
            });
            await page.click('.run-btn.primary');
            await waitText(page, '.run-message', ending.text);
            await waitText(page, '.run-panel .status-badge', ending.badge);
            assert.equal(await page.locator('.run-partial').count(), 0);
            await backend.waitForCall('notify_manual_run_finished');
            assert.deepEqual(runCalls(backend), ending.calls);
            assert.equal(await page.getAttribute('.run-message', 'class'), 'run-message run-message--warn');
            assert.equal(await page.isDisabled('.run-btn.primary'), false);
        });
    }

    test('the wait before the HiNotes work shows until when', async () => {
        const waitEnd = new Date(2026, 6, 18, 15, 42).getTime();
        let state = dashboardState();
        const {page, backend} = await openDashboard({get_dashboard_state: () => state});
        const hinotes = backend.hold('run_hinotes_processing');
        state = dashboardState({is_running: true, current_stage: 'hinotes-wait', wait_until_ms: waitEnd});
        await page.click('.run-btn.primary');
        const call = await hinotes;
        await waitText(page, '.run-count', '待機中 — 15:42 に HiNotes の処理を始めます');
        assert.equal(await page.locator('.run-bar.run-bar--indeterminate').count(), 1);
        state = dashboardState({is_running: true, current_stage: 'hinotes', processed_in_run: 0});
        await page.clock.runFor(3000);
        await waitText(page, '.run-count', '処理済み: 0 件');
        call.resolve(hinotesSummary());
        await backend.waitForCall('notify_manual_run_finished');
    });

    test('a quiet service shows in the count line until it answers again', async () => {
        let state = dashboardState({is_running: true, current_stage: 'hinotes', processed_in_run: 1, target_in_run: 3});
        const {page} = await openDashboard({get_dashboard_state: () => state});
        await waitText(page, '.run-count', '処理済み: 1 / 3 件');
        const stages = [
            {stage: 'hinotes', text: 'HiNotesの応答を待っています… — 処理済み: 1 / 3 件'},
            {stage: 'export', text: 'HiNotesの応答を待っています… — 処理済み: 1 / 3 件'},
            {stage: 'resummarize', text: '再要約エンジンの応答を待っています… — 処理済み: 1 / 3 件'},
        ];
        for (const {stage, text} of stages) {
            state = dashboardState({is_running: true, current_stage: stage, processed_in_run: 1, target_in_run: 3,
                                    waiting_for_service: true});
            await page.clock.runFor(3000);
            await waitText(page, '.run-count', text);
            assert.equal(await page.getAttribute('.run-count', 'class'), 'run-count run-count--waiting');
            state = dashboardState({is_running: true, current_stage: stage, processed_in_run: 1, target_in_run: 3});
            await page.clock.runFor(3000);
            await waitText(page, '.run-count', '処理済み: 1 / 3 件');
            assert.equal(await page.getAttribute('.run-count', 'class'), 'run-count hint');
        }
    });

    test('a finished HiNotes run confirms the sign-in; one that lost it does not', async () => {
        const unconfirmed = '未確認 — 未ログインのまま実行すると途中で失敗することがあります。「HiNotesを開く」でウィンドウを表示し、ログインしてください。確認できると数秒後に自動で閉じます。すでにログイン済みなら「ログイン済みにする」で先へ進めます。';
        const cases = [
            {hinotes: hinotesSummary({aborted_reason: 'HiNotesへのログインが確認できないため、以降のノートの処理を中断しました'}),
             row: unconfirmed},
            {hinotes: hinotesSummary({stopped: true}), row: '確認済み（自動判定）'},
        ];
        for (const {hinotes, row} of cases) {
            const {page, backend} = await openDashboard({
                detect_login_state: 'logged-out',
                run_hinotes_processing: () => hinotes,
            });
            await waitText(page, '.check:nth-child(1) .check__detail', unconfirmed);
            await page.click('.run-btn.primary');
            await backend.waitForCall('notify_manual_run_finished');
            await waitText(page, '.check:nth-child(1) .check__detail', row);
            await session.page.close();
            session.page = null;
        }
    });

    test('a failed run marks the run tab while another tab is shown', async () => {
        const {page} = await openDashboard({run_hinotes_processing: reject('処理の実行に失敗しました: panic')});
        await page.click('.run-btn.primary');
        await waitText(page, '.run-panel .status-badge', '失敗');
        assert.equal(await page.getAttribute('#dashboard-tab-run', 'aria-label'), null);
        await page.click('#dashboard-tab-history');
        assert.equal(await page.getAttribute('#dashboard-tab-run', 'aria-label'), '実行（失敗）');
        assert.equal(await page.locator('#dashboard-tab-run.settings-tab--error .settings-tab__dot--error').count(), 1);
        assert.equal(await page.getAttribute('#dashboard-tab-history', 'aria-label'), null);
    });

    test('leaving the dashboard during a run still finishes the run steps', async () => {
        const {page, backend} = await openDashboard();
        const hinotes = backend.hold('run_hinotes_processing');
        await page.click('.run-btn.primary');
        const call = await hinotes;
        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.shell-content h1', '設定');
        call.resolve(hinotesSummary());
        await backend.waitForCall('notify_manual_run_finished');
        assert.deepEqual(runCalls(backend), RUN_COMMANDS);
        assert.equal(await page.locator('.run-message').count(), 0);
        await waitText(page, '.shell-content h1', '設定');
    });

    test('a notice the program refuses still ends the run, with its text', async () => {
        const {page, backend} = await openDashboard({notify_manual_run_finished: reject('通知に失敗しました')});
        await page.click('.run-btn.primary');
        await waitText(page, '.run-message', '通知に失敗しました');
        await waitText(page, '.run-panel .status-badge', '完了');
        assert.deepEqual(runCalls(backend), RUN_COMMANDS);
        assert.equal(await page.isDisabled('.run-btn.primary'), false);
    });

    test('the last run the program kept shows on a dashboard opened later, until a run starts', async () => {
        const text = '実行に失敗しました（1件処理／失敗1件／所要 1分05秒） 1 件: APIエラー';
        const lastRun = {outcome: 'failed', text, kind: 'warn', finished_at_ms: new Date(2026, 6, 18, 9, 5).getTime()};
        let state = dashboardState({last_run: lastRun});
        const {page} = await openDashboard({get_dashboard_state: () => state});
        await waitText(page, '.run-panel .status-badge', '失敗');
        await waitText(page, '.run-message', text);
        assert.equal(await page.getAttribute('.run-message', 'class'), 'run-message run-message--warn');
        await waitText(page, '.run-elapsed', '終了 2026/07/18 09:05');
        // A ledger busy with a run answers no last run: what is shown stays.
        state = dashboardState({notes: null, last_run: null});
        await page.clock.runFor(3000);
        await settle(page);
        await waitText(page, '.run-panel .status-badge', '失敗');

        state = dashboardState({is_running: true, current_stage: 'hinotes', last_run: null});
        await page.clock.runFor(3000);
        await waitText(page, '.run-panel .status-badge', '実行中');
        assert.equal(await page.textContent('.run-message'), '');
        state = dashboardState({last_run: {...lastRun, outcome: 'completed', kind: 'ok', text: '実行が完了しました（0件処理／失敗0件／所要 3秒）'}});
        await page.clock.runFor(3000);
        await waitText(page, '.run-panel .status-badge', '完了');
        await waitText(page, '.run-message', '実行が完了しました（0件処理／失敗0件／所要 3秒）');
    });

    test('a refused stop says so', async () => {
        const {page} = await openDashboard({
            get_dashboard_state: () => dashboardState({is_running: true}),
            stop_current_run: reject('実行状態のロックに失敗しました'),
        });
        await waitText(page, '.run-panel .status-badge', '実行中');
        await page.click('.run-btn:not(.primary)');
        await waitText(page, '.run-message', '停止の指示に失敗しました: 実行状態のロックに失敗しました');
        await waitText(page, '.run-panel .status-badge', '実行中');
    });
});

describe('pure helpers', () => {
    test('elapsed times, suggestions and progress', async () => {
        const {page} = await openDashboard();
        // Each helper is called in the page on a few inputs, its answers compared below.
        const result = await page.evaluate(async () => {
            const m = {
                ...await import('/assets/lib/format.js'),
                ...await import('/assets/dashboard/state.js'),
                ...await import('/assets/dashboard/template-check.js'),
                ...await import('/assets/dashboard/progress.js'),
            };
            return {
                elapsed: [3725000, 65000, 400, -5, 600000].map((ms) => m.formatElapsed(ms)),
                suggestions: m.templateSuggestions('会議', ['日常通話', '通常会議', '授業']),
                found: [
                    m.checkTemplateLabel('通常会議', ['通常会議', '週次チームミーティング']).found,
                    m.checkTemplateLabel('', ['授業']).found,
                    m.checkTemplateLabel('授業', []).found,
                    m.checkTemplateLabel('通常会議', ['🗒️ 通常会議 デフォルト']).found,
                ],
                distance: [m.editDistance('会議', '授業'), m.editDistance('会議', '日常通話'), m.editDistance('', 'abc')],
                progress: [
                    m.progressView({running: true, stage: 'resummarize', processed: 1, hinotesTotal: 9, resummaryTotal: 4}),
                    m.progressView({running: true, stage: 'hinotes-wait', processed: null, hinotesTotal: null, resummaryTotal: 4}),
                    m.progressView({running: true, stage: 'hinotes-wait', processed: 0, hinotesTotal: 3, resummaryTotal: 4,
                                    waitUntilMs: new Date(2026, 6, 19, 0, 5).getTime(),
                                    nowMs: new Date(2026, 6, 18, 23, 58).getTime()}),
                    m.progressView({running: false, stage: 'hinotes', processed: 2, hinotesTotal: 2, resummaryTotal: 4}),
                    // Counted before the HiNotes work exported the notes: the run's own count wins.
                    m.progressView({running: true, stage: 'resummarize', processed: 0, hinotesTotal: 3, resummaryTotal: 0,
                                    runTarget: 3}),
                ].map((v) => [v.countText, v.percent, v.indeterminate, v.steps.map((s) => s.status).join(',')]),
            };
        });
        assert.deepEqual(result.elapsed, ['1時間02分05秒', '1分05秒', '0秒', '0秒', '10分00秒']);
        assert.deepEqual(result.suggestions, ['通常会議', '授業']);
        assert.deepEqual(result.found, [true, true, true, true]);
        assert.deepEqual(result.distance, [2, 4, 3]);
        assert.deepEqual(result.progress, [
            ['処理済み: 1 / 4 件', 25, false, 'done,done,active'],
            ['待機中 — 待機時間が過ぎると HiNotes の処理を始めます', 0, true, 'active,pending,pending'],
            ['待機中 — 2026/07/19 00:05 に HiNotes の処理を始めます', 0, true, 'active,pending,pending'],
            ['実行するとここに進捗を表示します', 0, false, 'pending,pending,pending'],
            ['処理済み: 0 / 3 件', 0, false, 'done,done,active'],
        ]);
    });
});
