// The run's progress as the run tab shows it: the three steps, the bar and the count line.

import {formatWaitEnd} from '../lib/format.js';

const RUN_STEPS = Object.freeze([
    Object.freeze({key: 'hinotes', label: 'HiNotes要約', stages: ['hinotes-wait', 'hinotes']}),
    Object.freeze({key: 'export', label: 'エクスポート', stages: ['export']}),
    Object.freeze({key: 'resummarize', label: '再要約', stages: ['resummarize']}),
]);

// What the count line says first while the service of the stage has gone quiet.
function serviceWaitText(stage) {
    if (stage === 'resummarize') {
        return '再要約エンジンの応答を待っています…';
    }
    return stage === 'hinotes' || stage === 'export' ? 'HiNotesの応答を待っています…' : null;
}

// `runTarget`: the notes the stage under way works on, as the run counted them; the checklist's
// totals were counted before the run and stand in until the run knows. `waitingForService`: the
// run has heard nothing from the stage's service for a while.
export function progressView({running, stage, processed, hinotesTotal, resummaryTotal, runTarget = null,
                              waitUntilMs = null, waitingForService = false, nowMs = Date.now()}) {
    const index = running ? RUN_STEPS.findIndex((step) => step.stages.includes(stage)) : -1;
    const steps = RUN_STEPS.map((step, i) => ({
        key: step.key,
        label: step.label,
        status: index < 0 ? 'pending' : i < index ? 'done' : i === index ? 'active' : 'pending',
    }));
    const known = (n) => n !== null && n !== undefined;
    let total = null;
    if (index >= 0) {
        total = known(runTarget) ? runTarget
            : RUN_STEPS[index].key === 'resummarize' ? resummaryTotal : hinotesTotal;
    }
    total = known(total) ? total : null;
    const done = known(processed) ? processed : null;
    const waiting = running && stage === 'hinotes-wait';
    const degraded = running && (waiting || done === null || total === null || done > total);
    const determinate = !degraded && done !== null && total !== null && total > 0;
    let countText;
    if (!running) {
        countText = '実行するとここに進捗を表示します';
    } else if (waiting) {
        countText = known(waitUntilMs)
            ? `待機中 — ${formatWaitEnd(waitUntilMs, nowMs)} に HiNotes の処理を始めます`
            : '待機中 — 待機時間が過ぎると HiNotes の処理を始めます';
    } else if (determinate) {
        countText = `処理済み: ${done} / ${total} 件`;
    } else if (done === null) {
        countText = total !== null ? `対象 ${total} 件` : '処理中';
    } else {
        countText = total !== null ? `対象 ${total} 件（処理済み: ${done} 件）` : `処理済み: ${done} 件`;
    }
    const serviceWait = running && waitingForService ? serviceWaitText(stage) : null;
    return {
        steps,
        determinate,
        percent: determinate ? Math.floor(Math.min(1, done / total) * 100) : 0,
        indeterminate: running && !determinate,
        countText: serviceWait ? `${serviceWait} — ${countText}` : countText,
        serviceWait: serviceWait !== null,
    };
}
