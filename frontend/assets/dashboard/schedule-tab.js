// The schedule tab: whether the daily run is on and registered, its next time and its recent runs.

import {el, skeletonLine} from '../lib/dom.js';
import {formatDateTime, formatTimeOnDay} from '../lib/format.js';
import {
    SCHEDULE_CHECKING_TEXT,
    SCHEDULE_NO_MANAGER_TEXT,
    SCHEDULE_NOT_REGISTERED_TEXT,
    SCHEDULE_RESULT_LABELS,
} from './labels.js';

// What the timer's state says instead of the next run, when it cannot run.
const TASK_STATE_WARNINGS = Object.freeze({
    not_registered: SCHEDULE_NOT_REGISTERED_TEXT,
    no_manager: SCHEDULE_NO_MANAGER_TEXT,
});

// A run that started shows when it really ran, with its set time where that is another minute (a
// run held up by the session, or started by hand); one that did not run shows its set time.
function scheduleRunLine(run) {
    const label = SCHEDULE_RESULT_LABELS[run.result] ?? '未実行';
    const detail = run.detail ? `（${run.detail}）` : '';
    const started = typeof run.started_at_ms === 'number' ? run.started_at_ms : null;
    if (started === null) {
        return `${formatDateTime(run.scheduled_at_ms)} — ${label}${detail}`;
    }
    const sameMinute = Math.floor(started / 60000) === Math.floor(run.scheduled_at_ms / 60000);
    const slot = sameMinute ? '' : `（予定 ${formatTimeOnDay(run.scheduled_at_ms, started)}）`;
    return `${formatDateTime(started)}${slot} — ${label}${detail}`;
}

// The schedule tab, or grey bars until its first answer; a run missed today and a timer that
// cannot run are said before the next time.
export function scheduleTab(d) {
    const s = d.s;
    const parts = [];
    if (s.scheduleError !== null) {
        parts.push(el('p', {class: 'result warn', text: s.scheduleError}));
    }
    const status = s.schedule;
    if (!status) {
        parts.push(skeletonLine('md'), skeletonLine('lg'), skeletonLine('lg'));
        return parts;
    }
    if (status.enabled !== true) {
        parts.push(el('p', {class: 'hint', text: '定期実行は無効です。'}));
        return parts;
    }
    if (status.missed_today === true) {
        parts.push(el('p', {class: 'result warn', text: '本日の定期実行が実行されませんでした。'}));
    }
    const warning = Object.hasOwn(TASK_STATE_WARNINGS, status.task_state) ? TASK_STATE_WARNINGS[status.task_state] : null;
    if (warning) {
        parts.push(el('p', {class: 'result warn', text: warning}));
    } else {
        const next = status.next_run_at_ms ? formatDateTime(status.next_run_at_ms) : '未設定';
        parts.push(el('p', {class: 'schedule-next', text: `次回実行予定: ${next}`}));
    }
    if (status.task_state === 'checking') {
        parts.push(el('p', {class: 'hint', text: SCHEDULE_CHECKING_TEXT}));
    }
    const runs = Array.isArray(status.recent_runs) ? status.recent_runs : [];
    if (runs.length === 0) {
        parts.push(el('p', {class: 'hint', text: '定期実行の履歴はまだありません。'}));
    }
    for (const run of runs) {
        parts.push(el('p', {class: 'hint', text: scheduleRunLine(run)}));
    }
    return parts;
}
