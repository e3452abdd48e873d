// The dashboard's state as one object and each change of it as a pure function: the screen keeps
// the answers of its polls, the phase of a run started here and the line under the run panel; the
// memory keeps what the page learnt for every dashboard mounted after this one.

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
        // When the last run, kept by the program, ended; none for a run started here.
        endedAt: null,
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
        // The end shown belongs to the run before this one.
        if (next.phase === 'done') {
            next.message = null;
        }
        if (next.phase !== 'stopping') {
            next.phase = 'running';
        }
        next.outcome = null;
        next.endedAt = null;
    } else if (next.phase === 'running' || next.phase === 'stopping') {
        next.phase = 'idle';
        next.stage = null;
    }
    return withLastRun(next, state.last_run);
}

// The schedule's status; no answer keeps the last one.
export function withScheduleStatus(s, answer) {
    return answer !== null && answer !== undefined ? {...s, schedule: answer} : s;
}

// The light preview; a count the ledger could not give now keeps the last one.
export function withLightPreview(memory, answer) {
    const preview = {...answer};
    for (const key of ['resummarize_eligible_count', 'hinotes_unfinished_count']) {
        if (preview[key] === null && memory.light) {
            preview[key] = memory.light[key];
        }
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
            endedAt: null, stage: 'hinotes', message: null};
}

// The end of a run started here, as the program decided it when the page sent its notice
// ({outcome, text, kind, failed}); without that answer, how its commands went and why not.
export function runFinished(s, ended, nowMs) {
    const end = ended.end ?? {outcome: ended.outcome, text: ended.failure ?? '', kind: 'warn', failed: 0};
    const outcome = end.outcome;
    return {
        ...s,
        elapsedMs: nowMs - s.startedAt,
        startedAt: null,
        endedAt: null,
        phase: 'done',
        outcome,
        stage: null,
        inFlight: false,
        partialFailures: outcome === 'completed' ? Number(end.failed) || 0 : 0,
        message: {text: end.text, kind: end.kind === 'ok' ? 'ok' : 'warn'},
    };
}

// How the last run ended, kept by the program ({outcome, text, kind, finished_at_ms}): shown on a
// screen that has nothing newer, such as the first one after a launch.
function withLastRun(s, last) {
    if (s.inFlight || s.phase !== 'idle' || !last || typeof last.text !== 'string') {
        return s;
    }
    return {...s, phase: 'done', outcome: last.outcome, elapsedMs: 0, endedAt: Number(last.finished_at_ms) || null,
            startedAt: null, stage: null, partialFailures: 0,
            message: {text: last.text, kind: last.kind === 'ok' ? 'ok' : 'warn'}};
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
