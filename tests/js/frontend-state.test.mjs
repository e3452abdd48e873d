// The state changes of the dashboard and the setup wizard, run in Node without a browser: each is a
// pure function of the state before and what arrived, so each case is one call.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {
    loginStatus, newDashboardMemory, newDashboardState, runFinished, runStarted, stopAnswered, tabIndicator,
    withDashboardState, withLightPreview, withLoginObserved, withLoginSeenByRun,
} from '../../frontend/assets/dashboard/state.js';
import {
    canGoOn, newWizardState, scheduleRefused, withDraft, wizardDraft, wizardMoved, wizardSettings, wizardStepComplete,
} from '../../frontend/assets/wizard/state.js';

// Deeply frozen, so that a change made in place throws instead of passing unseen.
function frozen(value) {
    if (value && typeof value === 'object') {
        Object.values(value).forEach(frozen);
        Object.freeze(value);
    }
    return value;
}

describe('dashboard state', () => {
    test('a poll moves the phase of a run seen from here, but not of the run this screen waits for', () => {
        const cases = [
            // [phase, inFlight, answer's is_running] → [phase, outcome, stage]
            ['idle', false, true, 'running', null, 'export'],
            ['done', false, true, 'running', null, 'export'],
            ['stopping', false, true, 'stopping', null, 'export'],
            ['running', false, false, 'idle', 'failed', null],
            ['stopping', false, false, 'idle', 'failed', null],
            ['done', false, false, 'done', 'failed', 'export'],
            ['starting', true, true, 'running', 'failed', 'export'],
            ['starting', true, false, 'starting', 'failed', 'export'],
            ['running', true, false, 'running', 'failed', 'export'],
        ];
        for (const [phase, inFlight, running, wantPhase, wantOutcome, wantStage] of cases) {
            const before = frozen({...newDashboardState(), phase, inFlight, outcome: 'failed', stage: 'hinotes'});
            const after = withDashboardState(before, {is_running: running, current_stage: 'export', notes: []});
            assert.deepEqual([after.phase, after.outcome, after.stage], [wantPhase, wantOutcome, wantStage],
                             `${phase} inFlight=${inFlight} running=${running}`);
        }
    });

    test('an answer without notes keeps the notes shown; an empty stage keeps the stage', () => {
        const shown = [{note_id: 'A'}];
        const before = frozen({...newDashboardState(), state: {notes: shown}, stage: 'hinotes', phase: 'running'});
        const after = withDashboardState(before, {is_running: true, current_stage: '', notes: null});
        assert.equal(after.state.notes, shown);
        assert.equal(after.stage, 'hinotes');
    });

    test('a finished run: the end the program answered, its time, or without it how the commands went', () => {
        const started = frozen(runStarted(newDashboardState(), 1000));
        assert.deepEqual([started.phase, started.inFlight, started.stage, started.message], ['starting', true, 'hinotes', null]);
        const text = '実行が完了しました（2件処理／失敗1件／所要 2秒）';
        const partly = runFinished(started, {outcome: 'completed', failure: null,
                                             end: {outcome: 'completed', text, kind: 'ok', failed: 1}}, 3000);
        assert.deepEqual(
            [partly.phase, partly.outcome, partly.inFlight, partly.startedAt, partly.elapsedMs, partly.partialFailures,
             partly.message],
            ['done', 'completed', false, null, 2000, 1, {text, kind: 'ok'}]);
        const failed = runFinished(started, {outcome: 'completed', failure: null,
                                             end: {outcome: 'failed', text: '実行に失敗しました', kind: 'warn', failed: 1}}, 3000);
        assert.deepEqual([failed.outcome, failed.partialFailures, failed.message.kind], ['failed', 0, 'warn']);
        const unanswered = runFinished(started, {outcome: 'failed', failure: 'すでに処理を実行中です'}, 1000);
        assert.deepEqual([unanswered.outcome, unanswered.message], ['failed', {text: 'すでに処理を実行中です', kind: 'warn'}]);
    });

    test('the last run the program kept: shown on an idle screen only', () => {
        const last = {outcome: 'stopped', text: '停止指示により中断しました', kind: 'warn', finished_at_ms: 5};
        const idle = frozen(newDashboardState());
        const shown = withDashboardState(idle, {is_running: false, notes: [], last_run: last});
        assert.deepEqual([shown.phase, shown.outcome, shown.endedAt, shown.message],
                         ['done', 'stopped', 5, {text: '停止指示により中断しました', kind: 'warn'}]);
        assert.equal(withDashboardState(frozen(runStarted(idle, 1)), {is_running: false, last_run: last}).phase, 'starting');
        const running = withDashboardState(shown, {is_running: true, last_run: null});
        assert.deepEqual([running.phase, running.outcome, running.endedAt, running.message], ['running', null, null, null]);
    });

    test('a stop: asked, refused, or arriving after the run ended', () => {
        const running = frozen({...newDashboardState(), phase: 'running'});
        assert.deepEqual([stopAnswered(running, null).phase, stopAnswered(running, null).message.kind], ['stopping', 'warn']);
        const refused = stopAnswered(running, 'ロックに失敗しました');
        assert.deepEqual([refused.phase, refused.message.text], ['running', '停止の指示に失敗しました: ロックに失敗しました']);
        assert.equal(stopAnswered(frozen({...newDashboardState(), phase: 'idle'}), null).phase, 'idle');
    });

    test('the sign-in row follows the checks, the user\'s word and the runs', () => {
        let memory = frozen(newDashboardMemory());
        assert.equal(loginStatus(memory), 'pending');
        assert.equal(loginStatus({...memory, manualOverride: true}), 'manual');
        memory = frozen(withLoginObserved(memory, 'weird'));
        assert.deepEqual([memory.login, loginStatus(memory)], ['unknown', 'unconfirmed']);
        memory = frozen({...memory, manualOverride: true});
        assert.equal(loginStatus(withLoginObserved(memory, 'logged-out')), 'manual');
        const seen = withLoginObserved(memory, 'logged-in');
        assert.deepEqual([seen.manualOverride, loginStatus(seen)], [false, 'auto']);
        assert.equal(loginStatus(withLoginSeenByRun(frozen(newDashboardMemory()))), 'auto');
    });

    test('a light preview without a count keeps the last count', () => {
        const memory = frozen({...newDashboardMemory(), light: {resummarize_eligible_count: 4}});
        assert.equal(withLightPreview(memory, {resummarize_eligible_count: null}).light.resummarize_eligible_count, 4);
        assert.equal(withLightPreview(memory, {resummarize_eligible_count: 0}).light.resummarize_eligible_count, 0);
        assert.equal(withLightPreview(frozen(newDashboardMemory()), {resummarize_eligible_count: null})
            .light.resummarize_eligible_count, null);
        // The ledger's HiNotes count likewise, while a run holds the ledger.
        const counted = frozen({...newDashboardMemory(), light: {resummarize_eligible_count: 4, hinotes_unfinished_count: 3}});
        assert.deepEqual(withLightPreview(counted, {resummarize_eligible_count: null, hinotes_unfinished_count: null}).light,
                         {resummarize_eligible_count: 4, hinotes_unfinished_count: 3});
    });

    test('tab marks: a run under way, a failure out of sight, a missed schedule', () => {
        const memory = frozen(newDashboardMemory());
        const failed = frozen({...newDashboardState(), phase: 'done', outcome: 'failed'});
        assert.equal(tabIndicator({...failed, phase: 'stopping'}, memory, 'run'), 'running');
        assert.equal(tabIndicator(failed, memory, 'run'), 'none');
        assert.equal(tabIndicator(failed, {...memory, tab: 'history'}, 'run'), 'failed');
        assert.equal(tabIndicator({...failed, schedule: {missed_today: true}}, memory, 'schedule'), 'attention');
        assert.equal(tabIndicator(failed, memory, 'history'), 'none');
    });
});

describe('wizard state', () => {
    const view = frozen({
        auto_transfer_confirmed: true,
        output_root: '/home/user/notes',
        resummary_engine: 'openai_api',
        has_api_key: false,
        hinotes_summary: {template: '通常会議', language: '日本語', model: 'GPT-5.4'},
        wait_minutes: 3,
        max_notes_per_run: 0,
        max_notes_per_run_unlimited: false,
        schedule: {enabled: true, time: '07:30'},
        openai_model: 'gpt-5.4-mini',
    });

    test('the steps follow the engine; a move clears the line and stops at both ends', () => {
        let w = frozen({...newWizardState(view), message: 'x'});
        assert.equal(wizardMoved(w, -1), w);
        for (let i = 0; i < 4; i += 1) {
            w = wizardMoved(w, 1);
        }
        assert.deepEqual([w.step, w.message], ['apiKey', '']);
        w = withDraft(wizardMoved(w, -1), {resummaryEngine: 'codex_cli'});
        assert.equal(w.step, 'engine');
        w = wizardMoved(w, 1);
        assert.equal(w.step, 'codexEnv');
        for (let i = 0; i < 5; i += 1) {
            w = wizardMoved(w, 1);
        }
        assert.equal(w.step, 'schedule');
    });

    test('each step asks for what it needs before "次へ"', () => {
        const draft = wizardDraft(view);
        const cases = [
            ['login', {}, false],
            ['login', {loginConfirmed: true}, true],
            ['outputFolder', {outputRoot: '  '}, false],
            ['engine', {resummaryEngine: 'codex_cli'}, false],
            ['engine', {resummaryEngine: 'codex_cli', codexModeAcknowledged: true}, true],
            ['apiKey', {}, false],
            ['codexEnv', {}, true],
            ['template', {}, false],
            ['template', {maxNotesPerRunUnlimited: true}, true],
            ['template', {maxNotesPerRun: 2, waitMinutes: 0}, false],
            ['schedule', {scheduleTime: '24:00'}, false],
            ['schedule', {scheduleTime: '24:00', scheduleEnabled: false}, true],
            ['schedule', {}, true],
        ];
        for (const [step, changes, complete] of cases) {
            assert.equal(wizardStepComplete(step, {...draft, ...changes}), complete, `${step} ${JSON.stringify(changes)}`);
        }
        const finishing = {...newWizardState(view), step: 'codexEnv', finishing: true};
        assert.equal(canGoOn(finishing), false);
        assert.equal(canGoOn({...finishing, finishing: false}), true);
    });

    test('the settings sent keep what the wizard does not show and hold no limit below one', () => {
        const draft = {...wizardDraft(view), maxNotesPerRunUnlimited: true, scheduleEnabled: false};
        const settings = wizardSettings(view, draft);
        assert.deepEqual(
            [settings.openai_model, settings.max_notes_per_run, settings.schedule, settings.hinotes_summary.model],
            ['gpt-5.4-mini', 1, {enabled: false, time: null}, 'GPT-5.4']);
        assert.equal(wizardSettings(view, wizardDraft(view)).schedule.time, '07:30');
    });

    test('a refused schedule shows what was stored and lets the user try again', () => {
        const w = frozen({...newWizardState(view), step: 'schedule', finishing: true});
        const refused = scheduleRefused(w, {enabled: false, time: null}, 'タイマーを登録できません');
        assert.deepEqual([refused.finishing, refused.draft.scheduleEnabled, refused.draft.scheduleTime, refused.message],
                         [false, false, '07:30', '設定を保存しました。ただし、定期実行を登録できませんでした: タイマーを登録できません']);
    });
});
