// The run tab: the run and stop buttons, the progress of a run, the line under it, the checklist
// before a run and the switch that hides the HiNotes window.

import {button, el, keyed} from '../lib/dom.js';
import {formatDateTime, formatElapsed} from '../lib/format.js';
import {progressView} from './progress.js';
import {loginStatus, runPhaseView} from './state.js';
import {checklist} from './checklist.js';
import {toggleField} from '../forms/fields.js';

const HIDE_WINDOW_TITLE = '処理中は HiNotes ウィンドウを非表示にする';
const HIDE_WINDOW_HINT = '処理中は HiNotes ウィンドウを非表示にし、作業の邪魔になりません。';
const HIDE_WINDOW_LOCKED_HINT =
    'ログイン確認後に有効化できます。未ログインのまま隠すと、処理中に必要なログイン操作ができず失敗するためです。上のログイン行で確認してください。';

// The time shown beside the badge: running since the start, what the last run took, or, for the
// last run that the program kept, when it ended.
export function elapsedText(s, nowMs) {
    if (s.phase === 'idle') {
        return '';
    }
    if (s.phase === 'done') {
        if (s.endedAt) {
            return `終了 ${formatDateTime(s.endedAt)}`;
        }
        return s.elapsedMs > 0 ? `経過 ${formatElapsed(s.elapsedMs)}` : '';
    }
    return s.startedAt !== null ? `経過 ${formatElapsed(nowMs - s.startedAt)}` : '';
}

function messageLine(s) {
    if (s.message) {
        return s.message;
    }
    if (s.lightError) {
        return {text: s.lightError, kind: 'warn'};
    }
    if (s.stateError) {
        return {text: s.stateError, kind: 'warn'};
    }
    return null;
}

function runButtons(d, v) {
    return el('div', {class: 'row'}, [
        keyed(button(v.runLabel, {
            icon: v.runIcon,
            className: 'primary run-btn',
            disabled: v.runDisabled,
            onClick: () => d.actions.startManualRun(),
        }), 'run'),
        keyed(button('停止', {
            icon: 'stop',
            className: 'run-btn',
            disabled: v.stopDisabled,
            onClick: () => d.actions.stopRun(),
        }), 'stop'),
    ]);
}

function progressBlock(d, v) {
    const {s, memory} = d;
    const progress = progressView({
        running: v.active,
        stage: v.active ? s.stage : null,
        processed: s.state ? s.state.processed_in_run ?? null : null,
        hinotesTotal: memory.hinotes ? memory.hinotes.hinotes_eligible_count ?? null : null,
        resummaryTotal: memory.light ? memory.light.resummarize_eligible_count ?? null : null,
        runTarget: s.state ? s.state.target_in_run ?? null : null,
        waitUntilMs: s.state ? s.state.wait_until_ms ?? null : null,
        waitingForService: Boolean(s.state && s.state.waiting_for_service === true),
    });
    const fill = el('div', {class: 'run-bar__fill'});
    fill.style.width = `${progress.percent}%`;
    return el('div', {class: 'run-progress'}, [
        el('ol', {class: 'run-steps'}, progress.steps.map((step) => el('li', {
            class: `run-step run-step--${step.status}`,
            text: step.label,
        }))),
        el('div', {class: progress.indeterminate ? 'run-bar run-bar--indeterminate' : 'run-bar'}, [fill]),
        el('p', {class: progress.serviceWait ? 'run-count run-count--waiting' : 'run-count hint', text: progress.countText}),
    ]);
}

function runPanel(d, v) {
    const s = d.s;
    const currentNote = v.active && s.state && s.state.current_note ? s.state.current_note : null;
    const message = messageLine(s);
    d.elapsedNode = el('span', {class: 'run-elapsed', text: elapsedText(s, Date.now())});
    return el('div', {class: 'run-panel'}, [
        el('div', {class: 'run-panel__head'}, [
            el('span', {class: `status-badge status-badge--${v.badgeKind}`, text: v.badgeLabel}),
            s.phase === 'done' && s.outcome === 'completed' && s.partialFailures > 0
                ? el('span', {class: 'status-badge status-badge--warn run-partial', text: `一部失敗 ${s.partialFailures}件`})
                : null,
            d.elapsedNode,
        ]),
        progressBlock(d, v),
        el('p', {class: 'run-note', text: currentNote ? `処理中: ${currentNote}` : '', title: currentNote ?? ''}),
        el('p', {
            class: message && message.kind ? `run-message run-message--${message.kind}` : 'run-message',
            text: message ? message.text : '',
        }),
    ]);
}

function hideWindowSwitch(d, controlsDisabled) {
    const login = loginStatus(d.memory);
    const confirmed = login === 'auto' || login === 'manual';
    const light = d.memory.light;
    const toggle = toggleField(HIDE_WINDOW_TITLE, Boolean(light && light.hide_hinotes_window === true),
                               (value) => d.actions.setHideWindow(value), {
                                   disabled: controlsDisabled || !light || !confirmed,
                                   sub: confirmed ? HIDE_WINDOW_HINT : HIDE_WINDOW_LOCKED_HINT,
                               });
    keyed(toggle.querySelector('input'), 'hide-window');
    return toggle;
}

// The run tab: the buttons, the progress panel, the checklist and the switch that hides HiNotes'
// window.
export function runTab(d) {
    const v = runPhaseView(d.s.phase, d.s.outcome);
    return [
        runButtons(d, v),
        runPanel(d, v),
        el('div', {class: 'run-body'}, [checklist(d, v.controlsDisabled)]),
        hideWindowSwitch(d, v.controlsDisabled),
    ];
}
