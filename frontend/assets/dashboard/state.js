// The dashboard's state as one object and each change of it as a pure function: the screen keeps
// the answers of its polls, the phase of a run started here and the line under the run panel; the
// memory keeps what the page learnt for every dashboard mounted after this one.

import {formatElapsed} from '../lib/format.js';

export const DASHBOARD_TABS = Object.freeze([
    Object.freeze({id: 'run', label: '実行'}),
    Object.freeze({id: 'history', label: '処理結果'}),
    Object.freeze({id: 'schedule', label: '定期実行'}),
]);

const STOP_ASKED_TEXT = '停止を指示しました — 進行中の処理の完了後に止まります。';
const LOGIN_SEEN_TEXT = 'ログインを確認しました。まもなく HiNotes ウィンドウを閉じます。';
const LOGIN_CLOSED_TEXT = 'ログインを確認し、HiNotes ウィンドウを閉じました。';

// The screen's state when it is mounted.
export function newDashboardState() {
    return {
        state: null,
        stateError: null,
        schedule: null,
        scheduleError: null,
        lightError: null,
        hinotesError: null,
        hinotesBusy: false,
        phase: 'idle',
        outcome: null,
        partialFailures: 0,
        inFlight: false,
        startedAt: null,
        elapsedMs: 0,
        stage: null,
        message: null,
        // The failure of the last "出力フォルダを開く": {noteId, text}.
        folderError: null,
    };
}

// What the page remembers between dashboards: the tab, the two previews and the sign-in.
export function newDashboardMemory() {
    return {tab: 'run', light: null, hinotes: null, login: 'unknown', observedOnce: false, manualOverride: false};
}

// The tab remembered, or the first one when it names none.
export function selectedTab(memory) {
    return DASHBOARD_TABS.some((tab) => tab.id === memory.tab) ? memory.tab : DASHBOARD_TABS[0].id;
}

// The run panel's badge, buttons and controls in each phase of a run.
export function runPhaseView(phase, outcome) {
    switch (phase) {
    case 'starting':
        return {badgeLabel: '起動中…', badgeKind: 'accent', runIcon: 'spinner', runLabel: '起動中…',
                runDisabled: true, stopDisabled: true, controlsDisabled: true, active: true};
    case 'running':
        return {badgeLabel: '実行中', badgeKind: 'accent', runIcon: 'spinner', runLabel: '実行中…',
                runDisabled: true, stopDisabled: false, controlsDisabled: true, active: true};
    case 'stopping':
        return {badgeLabel: '停止しています', badgeKind: 'warn', runIcon: 'spinner', runLabel: '実行中…',
                runDisabled: true, stopDisabled: true, controlsDisabled: true, active: true};
    case 'done':
        return {
            badgeLabel: outcome === 'completed' ? '完了' : outcome === 'stopped' ? '中断しました' : '失敗',
            badgeKind: outcome === 'completed' ? 'ok' : 'warn',
            runIcon: 'play', runLabel: '実行', runDisabled: false, stopDisabled: true,
            controlsDisabled: false, active: false,
        };
    default:
        return {badgeLabel: '待機中', badgeKind: 'muted', runIcon: 'play', runLabel: '実行',
                runDisabled: false, stopDisabled: true, controlsDisabled: false, active: false};
    }
}

// A poll's answer: a run seen from here moves the phase, unless this screen's own run is still
// waiting for its commands; an answer without notes keeps the notes shown.
export function withDashboardState(s, answer) {
    const state = {...answer};
    if (state.notes === null && s.state) {
        state.notes = s.state.notes;
    }
    const next = {...s, state};
    if (typeof state.current_stage === 'string' && state.current_stage !== '') {
        next.stage = state.current_stage;
    }
    if (next.inFlight) {
        if (next.phase === 'starting' && state.is_running === true) {
            next.phase = 'running';
        }
        return next;
    }
    if (state.is_running === true) {
        if (next.phase !== 'stopping') {
            next.phase = 'running';
        }
        next.outcome = null;
    } else if (next.phase === 'running' || next.phase === 'stopping') {
        next.phase = 'idle';
        next.stage = null;
    }
    return next;
}

// The schedule's status; no answer keeps the last one.
export function withScheduleStatus(s, answer) {
    return answer !== null && answer !== undefined ? {...s, schedule: answer} : s;
}

// The light preview; a count the ledger could not give now keeps the last one.
export function withLightPreview(memory, answer) {
    const preview = {...answer};
    if (preview.resummarize_eligible_count === null && memory.light) {
        preview.resummarize_eligible_count = memory.light.resummarize_eligible_count;
    }
    return {...memory, light: preview};
}

// Whether the light preview has given the number of notes to re-summarize.
export function resummaryCountKnown(memory) {
    return Boolean(memory.light) && memory.light.resummarize_eligible_count !== null &&
        memory.light.resummarize_eligible_count !== undefined;
}

// A run is under way from its start until it has stopped.
export function isRunActive(s) {
    return s.phase === 'starting' || s.phase === 'running' || s.phase === 'stopping';
}

// A run asked for from here: it waits for its commands, timed from now.
export function runStarted(s, nowMs) {
    return {...s, inFlight: true, phase: 'starting', outcome: null, startedAt: nowMs, elapsedMs: 0,
            stage: 'hinotes', message: null};
}

// Distinct notes over the runs' answers; a note listed by both runs counts once.
export function countRunOutcomes(answers) {
    const processed = new Set();
    const failed = new Set();
    for (const answer of answers) {
        for (const entry of (answer && Array.isArray(answer.processed)) ? answer.processed : []) {
            processed.add(entry.note_id);
            if (entry.outcome === 'failed') {
                failed.add(entry.note_id);
            }
        }
    }
    return {processed: processed.size, failed: failed.size};
}

// A run that came to its end may still be no success: cut short (its reason and the notes left
// over), or every note it worked on failed (the cause most of them met).
export function runVerdict(answers) {
    for (const answer of answers) {
        if (answer && typeof answer.aborted_reason === 'string' && answer.aborted_reason !== '') {
            const left = Number.isInteger(answer.unprocessed_notes)
                ? `（未処理のノート ${answer.unprocessed_notes}件）` : '';
            return {failed: true, error: `${answer.aborted_reason}${left}`};
        }
    }
    const counts = countRunOutcomes(answers);
    if (counts.processed === 0 || counts.failed < counts.processed) {
        return {failed: false, error: null};
    }
    return {failed: true, error: mainCause(answers)};
}

// The failure most notes met, with their number; the first one met among equals. One note's own
// diagnostic never hides the cause that many shared.
function mainCause(answers) {
    const causes = new Map();
    for (const answer of answers) {
        for (const entry of (answer && Array.isArray(answer.processed)) ? answer.processed : []) {
            if (entry.outcome !== 'failed' || entry.detail === null || entry.detail === undefined) {
                continue;
            }
            const text = typeof entry.detail === 'string' ? entry.detail : JSON.stringify(entry.detail);
            causes.set(text, (causes.get(text) ?? 0) + 1);
        }
    }
    let most = null;
    for (const [text, count] of causes) {
        if (most === null || count > most.count) {
            most = {text, count};
        }
    }
    return most === null ? null : `${most.count} 件: ${most.text}`;
}

const UNOPENED_NAMED = 3;

// The list rows whose note did not open, named (the first few) so that the user can look at them;
// the next run tries them again.
function unopenedText(answers) {
    const labels = answers.flatMap((answer) => (answer && Array.isArray(answer.unopened) ? answer.unopened : []));
    if (labels.length === 0) {
        return '';
    }
    const named = labels.slice(0, UNOPENED_NAMED).map((label) => `「${label}」`).join('、');
    const more = labels.length > UNOPENED_NAMED ? `ほか${labels.length - UNOPENED_NAMED}件` : '';
    return `詳細画面を開けなかったノート ${labels.length}件は次回の実行で再試行します: ${named}${more}`;
}

// The line under the progress, and the completion notice's body: the same without the headline,
// which the notice's title already says.
function runSummaryTexts(outcome, processed, failed, elapsedMs, notes) {
    const headline = outcome === 'completed' ? '実行が完了しました'
        : outcome === 'stopped' ? '停止指示により中断しました' : '実行に失敗しました';
    const counts = `${processed}件処理／失敗${failed}件／所要 ${formatElapsed(elapsedMs)}`;
    return {
        text: [`${headline}（${counts}）`, ...notes.filter(Boolean)].join(' '),
        notice: [counts, ...notes.filter(Boolean)].join(' '),
    };
}

// The end of a run started here: its outcome (a completed run whose verdict is a failure failed),
// the counts and the summary line. `ended` is {answers, outcome, error} as the commands answered.
export function runFinished(s, ended, nowMs) {
    let {outcome, error} = ended;
    if (outcome === 'completed') {
        const verdict = runVerdict(ended.answers);
        if (verdict.failed) {
            outcome = 'failed';
            error = verdict.error;
        }
    }
    const elapsedMs = nowMs - s.startedAt;
    const counts = countRunOutcomes(ended.answers);
    const unopened = unopenedText(ended.answers);
    const {text, notice} = runSummaryTexts(outcome, counts.processed, counts.failed, elapsedMs, [error, unopened]);
    return {
        ...s,
        elapsedMs,
        startedAt: null,
        phase: 'done',
        outcome,
        stage: null,
        inFlight: false,
        partialFailures: outcome === 'completed' ? counts.failed : 0,
        message: {text, kind: outcome === 'completed' && unopened === '' ? 'ok' : 'warn'},
        notice,
    };
}

// The end of a run whose page went before it ended, as the program sent it
// ({outcome, text, kind, elapsed_ms}); a run of this screen's own keeps its phase.
export function runEndedWithoutPage(s, end) {
    if (s.inFlight || !end || typeof end.text !== 'string') {
        return s;
    }
    return {...s, phase: 'done', outcome: end.outcome, elapsedMs: Number(end.elapsed_ms) || 0,
            startedAt: null, stage: null, partialFailures: 0,
            message: {text: end.text, kind: end.kind === 'ok' ? 'ok' : 'warn'}};
}

// The answer to a stop: the run stops after the note under way, or the failure's text.
export function stopAnswered(s, failureText) {
    if (failureText !== null) {
        return {...s, message: {text: `停止の指示に失敗しました: ${failureText}`, kind: 'warn'}};
    }
    return {...s, phase: s.phase === 'running' ? 'stopping' : s.phase, message: {text: STOP_ASKED_TEXT, kind: 'warn'}};
}

// The line under the run panel.
export function withMessage(s, text, kind) {
    return {...s, message: {text, kind}};
}

// The line saying that the sign-in was seen, and whether HiNotes' window is closed yet.
export function loginSeenMessage(s, closed) {
    return withMessage(s, closed ? LOGIN_CLOSED_TEXT : LOGIN_SEEN_TEXT, 'ok');
}

// What the sign-in row says: not asked yet, seen signed in, declared by the user, HiNotes not
// answering, or unconfirmed.
export function loginStatus(memory) {
    if (!memory.observedOnce && !memory.manualOverride) {
        return 'pending';
    }
    if (memory.login === 'logged-in') {
        return 'auto';
    }
    if (memory.manualOverride) {
        return 'manual';
    }
    return memory.login === 'unreachable' ? 'unreachable' : 'unconfirmed';
}

const LOGIN_STATES = ['logged-in', 'logged-out', 'unreachable'];

// An answer of the sign-in check; anything but its three states is unknown. Seen signed in, the
// user's own declaration is no longer needed.
export function withLoginObserved(memory, answer) {
    const login = LOGIN_STATES.includes(answer) ? answer : 'unknown';
    return {...memory, login, observedOnce: true, manualOverride: login === 'logged-in' ? false : memory.manualOverride};
}

// A run that read the note list saw the user signed in: HiNotes shows it to no one else.
export function withLoginSeenByRun(memory) {
    return {...memory, login: 'logged-in', observedOnce: true, manualOverride: false};
}

// The mark beside a tab: the run under way or failed out of sight, or a missed schedule.
export function tabIndicator(s, memory, id) {
    if (id === 'run') {
        if (runPhaseView(s.phase, s.outcome).active) {
            return 'running';
        }
        return s.outcome === 'failed' && selectedTab(memory) !== 'run' ? 'failed' : 'none';
    }
    if (id === 'schedule') {
        return s.schedule && s.schedule.missed_today === true ? 'attention' : 'none';
    }
    return 'none';
}
